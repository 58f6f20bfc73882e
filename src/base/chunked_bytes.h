// A byte sequence held as a list of blocks, for bodies that may run to many
// megabytes: it grows without ever moving what it already holds, so building
// one costs a single copy of each byte however long it gets, and it is sent
// as it lies, block by block.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nv {

class ChunkedBytes {
 public:
  // The largest block appending starts: a little under 256 KiB, so that the
  // allocation behind it, with its header and the terminator, fills whole
  // pages. Blocks start smaller (kFirstChunk) and double up to it, so a
  // short body costs a short block.
  static constexpr std::size_t kMaxChunk = 256 * 1024 - 64;
  static constexpr std::size_t kFirstChunk = 4 * 1024 - 64;

  ChunkedBytes() = default;
  // Takes `bytes` over as one block, without copying them. Implicit: every
  // string is a byte sequence.
  ChunkedBytes(std::string bytes);  // NOLINT(google-explicit-constructor)
  ChunkedBytes(const char* text) : ChunkedBytes(std::string(text)) {}  // NOLINT

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Appends a copy of `bytes`; earlier bytes stay where they are.
  void append(const char* bytes, std::size_t count) {
    if (!blocks_.empty()) {
      std::string& last = blocks_.back();
      if (last.capacity() - last.size() >= count) {
        last.append(bytes, count);
        size_ += count;
        return;
      }
    }
    appendToNewBlocks(bytes, count);
  }
  void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  void push_back(char byte) { append(&byte, 1); }

  // Appends `other`'s bytes by taking its blocks over; nothing is copied
  // and `other` is left empty.
  void appendBlocksOf(ChunkedBytes&& other);

  // The blocks in order, none empty; views into them stay valid until this
  // object is changed or goes.
  const std::vector<std::string>& blocks() const { return blocks_; }

  // All the bytes in one string (a copy).
  std::string str() const;

 private:
  // Fills the last block to its capacity, then starts new ones.
  void appendToNewBlocks(const char* bytes, std::size_t count);

  std::vector<std::string> blocks_;
  std::size_t size_ = 0;
};

}  // namespace nv
