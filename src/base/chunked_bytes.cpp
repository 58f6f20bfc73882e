#include "base/chunked_bytes.h"

#include <algorithm>
#include <iterator>

namespace nv {

ChunkedBytes::ChunkedBytes(std::string bytes) {
  if (bytes.empty()) return;
  size_ = bytes.size();
  blocks_.push_back(std::move(bytes));
}

void ChunkedBytes::appendToNewBlocks(const char* bytes, std::size_t count) {
  while (count > 0) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      std::string block;
      block.reserve(std::clamp(size_, kFirstChunk, kMaxChunk));
      blocks_.push_back(std::move(block));
    }
    std::string& last = blocks_.back();
    // Never past the capacity: a block that reallocated would copy again.
    const std::size_t taken = std::min(count, last.capacity() - last.size());
    last.append(bytes, taken);
    size_ += taken;
    bytes += taken;
    count -= taken;
  }
}

void ChunkedBytes::appendBlocksOf(ChunkedBytes&& other) {
  blocks_.insert(blocks_.end(), std::make_move_iterator(other.blocks_.begin()),
                 std::make_move_iterator(other.blocks_.end()));
  size_ += other.size_;
  other.blocks_.clear();
  other.size_ = 0;
}

std::string ChunkedBytes::str() const {
  std::string all;
  all.reserve(size_);
  for (const std::string& block : blocks_) all += block;
  return all;
}

}  // namespace nv
