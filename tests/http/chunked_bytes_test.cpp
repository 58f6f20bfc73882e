/*
 * Checks how ChunkedBytes stores its data, comparing block addresses as well as contents, so that
 * a copy or a reallocation fails even when the bytes come out right.
 */
#include "base/chunked_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nv {
namespace {

// The pattern repeats every 23 bytes, so a shift by any other distance shows up in a comparison.
std::string sequence(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

TEST(ChunkedBytes, GrowsByNewBlocksWithoutMovingWhatItHolds) {
  const std::string expected = sequence(5 * ChunkedBytes::kMaxChunk + 17);
  ChunkedBytes bytes;
  std::vector<const char*> starts;
  for (std::size_t at = 0; at < expected.size();) {
    // Piece sizes vary between 1 and 9000 bytes, with the last one cut to what remains.
    const std::size_t n = std::min<std::size_t>(1 + at % 9000, expected.size() - at);
    bytes.append(expected.data() + at, n);
    at += n;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      ASSERT_EQ(bytes.blocks()[i].data(), starts[i]) << "block " << i << " moved";
    }
    while (starts.size() < bytes.blocks().size()) starts.push_back(bytes.blocks().back().data());
  }
  EXPECT_EQ(bytes.size(), expected.size());
  EXPECT_EQ(bytes.str(), expected);
  for (const ChunkedBytes::Block& block : bytes.blocks()) {
    EXPECT_FALSE(block.empty());
    EXPECT_LE(block.size(), ChunkedBytes::kMaxChunk);
  }
}

TEST(ChunkedBytes, TakesStringsAndOtherSequencesOverWhole) {
  // At 100 characters the text outgrows the usual in-object string buffer, so a move can keep its
  // address.
  std::string text = sequence(100);
  const char* where = text.data();
  ChunkedBytes bytes(std::move(text));
  ASSERT_EQ(bytes.blocks().size(), 1u);
  EXPECT_EQ(bytes.blocks()[0].data(), where);

  ChunkedBytes tail;
  tail.append(sequence(ChunkedBytes::kMaxChunk));
  const char* tailWhere = tail.blocks()[0].data();
  // The first block holds just 100 bytes, yet the tail's block is linked in whole, not merged into
  // it.
  bytes.appendBlocksOf(std::move(tail));
  EXPECT_TRUE(tail.empty());
  EXPECT_EQ(bytes.blocks()[1].data(), tailWhere);
  bytes.push_back('!');
  EXPECT_EQ(bytes.str(), sequence(100) + sequence(ChunkedBytes::kMaxChunk) + "!");
  EXPECT_TRUE(ChunkedBytes(std::string()).blocks().empty());
}

}  // namespace
}  // namespace nv
