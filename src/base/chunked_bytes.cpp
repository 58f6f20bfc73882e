#include "base/chunked_bytes.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace nv {
namespace {

// kMaxChunk bytes aligned to their size, from their own mapping. A huge page
// is asked for and the block is filled in at once: a fault per small page
// costs far more than the kernel's one pass over the block, and a block this
// size is started only when it will be written through. Both requests are
// hints: a kernel that has no huge page to give, or that predates the
// requests, backs the block with small pages, faulted in on first touch.
char* mapHugeBlock() {
  constexpr std::size_t kSize = ChunkedBytes::kMaxChunk;
  // Twice the size, so that an aligned block lies inside; the rest goes back.
  void* area = ::mmap(nullptr, 2 * kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
  if (area == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(area);
  const std::uintptr_t aligned = (start + kSize - 1) & ~(std::uintptr_t{kSize} - 1);
  if (aligned > start) ::munmap(area, aligned - start);
  if (const std::uintptr_t tail = start + 2 * kSize - (aligned + kSize); tail > 0) {
    ::munmap(reinterpret_cast<void*>(aligned + kSize), tail);
  }
  auto* block = reinterpret_cast<char*>(aligned);
  ::madvise(block, kSize, MADV_HUGEPAGE);
  ::madvise(block, kSize, MADV_POPULATE_WRITE);
  return block;
}

}  // namespace

ChunkedBytes::Block ChunkedBytes::Block::withCapacity(std::size_t capacity) {
  Block block;
  if (capacity == kMaxChunk) {
    block.mapped_ = mapHugeBlock();
  } else {
    block.text_.reserve(capacity);
  }
  return block;
}

ChunkedBytes::Block::Block(Block&& other) noexcept
    : text_(std::move(other.text_)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      mappedSize_(std::exchange(other.mappedSize_, 0)) {}

ChunkedBytes::Block& ChunkedBytes::Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    if (mapped_) ::munmap(mapped_, kMaxChunk);
    text_ = std::move(other.text_);
    mapped_ = std::exchange(other.mapped_, nullptr);
    mappedSize_ = std::exchange(other.mappedSize_, 0);
  }
  return *this;
}

ChunkedBytes::Block::~Block() {
  if (mapped_) ::munmap(mapped_, kMaxChunk);
}

void ChunkedBytes::Block::append(const char* bytes, std::size_t count) {
  if (mapped_) {
    std::memcpy(mapped_ + mappedSize_, bytes, count);
    mappedSize_ += count;
  } else {
    text_.append(bytes, count);
  }
}

ChunkedBytes::ChunkedBytes(std::string bytes) {
  if (bytes.empty()) return;
  size_ = bytes.size();
  blocks_.emplace_back(std::move(bytes));
}

void ChunkedBytes::appendToNewBlocks(const char* bytes, std::size_t count) {
  while (count > 0) {
    if (blocks_.empty() || blocks_.back().room() == 0) {
      blocks_.push_back(Block::withCapacity(std::clamp(size_, kFirstChunk, kMaxChunk)));
    }
    Block& last = blocks_.back();
    // Never past the capacity: a block that reallocated would copy again.
    const std::size_t taken = std::min(count, last.room());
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
  charge_.absorb(std::move(other.charge_));
}

std::string ChunkedBytes::str() const {
  std::string all;
  all.reserve(size_);
  for (const Block& block : blocks_) all.append(block.data(), block.size());
  return all;
}

}  // namespace nv
