// A byte sequence held as a list of blocks, for bodies that may run to many
// megabytes: it grows without ever moving what it already holds, so building
// one costs a single copy of each byte however long it gets, and it is sent
// as it lies, block by block.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory_budget.h"

namespace nv {

class ChunkedBytes {
 public:
  // The largest block appending starts: one huge page (2 MiB), mapped on its
  // own and aligned to its size, so that the kernel may back it with a single
  // page and fill it in one step instead of faulting 512 small pages in as
  // they are first written. Blocks start smaller (kFirstChunk) and double up
  // to it, so a short body costs a short block; the blocks below the largest
  // come from the heap, a little under a multiple of pages so that the
  // allocation behind them, with its header and the terminator, fills whole
  // pages.
  static constexpr std::size_t kMaxChunk = 2 * 1024 * 1024;
  static constexpr std::size_t kFirstChunk = 4 * 1024 - 64;

  // One block: bytes that stay where they are while the block lives, even
  // when the block object itself is moved (unless it holds a string short
  // enough to live inside the string object, which only a string taken over
  // whole can be).
  class Block {
   public:
    // Takes `bytes` over without copying them; later appends go into its
    // spare capacity.
    explicit Block(std::string bytes) : text_(std::move(bytes)) {}
    // An empty block with room for `capacity` bytes: kMaxChunk bytes of a
    // huge page, or a heap allocation for anything else. Throws
    // std::bad_alloc when there is no memory.
    static Block withCapacity(std::size_t capacity);

    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block();

    const char* data() const { return mapped_ ? mapped_ : text_.data(); }
    std::size_t size() const { return mapped_ ? mappedSize_ : text_.size(); }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return {data(), size()}; }
    // How many more bytes fit without moving what it holds.
    std::size_t room() const {
      return mapped_ ? kMaxChunk - mappedSize_ : text_.capacity() - text_.size();
    }
    // Appends `count` bytes; `count` must not exceed room().
    void append(const char* bytes, std::size_t count);

   private:
    Block() = default;

    std::string text_;         // the bytes, unless the block is mapped
    char* mapped_ = nullptr;   // a mapped huge-page block, kMaxChunk bytes
    std::size_t mappedSize_ = 0;
  };

  ChunkedBytes() = default;
  // Takes `bytes` over as one block, without copying them. Implicit: every
  // string is a byte sequence.
  ChunkedBytes(std::string bytes);  // NOLINT(google-explicit-constructor)
  ChunkedBytes(const char* text) : ChunkedBytes(std::string(text)) {}  // NOLINT

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Appends a copy of `bytes`; earlier bytes stay where they are.
  void append(const char* bytes, std::size_t count) {
    if (!blocks_.empty() && blocks_.back().room() >= count) {
      blocks_.back().append(bytes, count);
      size_ += count;
      return;
    }
    appendToNewBlocks(bytes, count);
  }
  void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  void push_back(char byte) { append(&byte, 1); }

  // Appends `other`'s bytes by taking its blocks over, and its charge;
  // nothing is copied and `other` is left empty.
  void appendBlocksOf(ChunkedBytes&& other);

  // What the blocks take: the bytes and the room left in the last block,
  // where appending goes on.
  std::size_t footprint() const { return blocks_.empty() ? 0 : size_ + blocks_.back().room(); }

  // Ties `charge` to these bytes, so that it is given back when they go;
  // appendBlocksOf carries it over with the blocks.
  void keepCharge(MemoryCharge&& charge) { charge_.absorb(std::move(charge)); }

  // The charge tied to these bytes, which then hold none.
  MemoryCharge takeCharge() { return std::move(charge_); }

  // The blocks in order, none empty; views into them stay valid until this
  // object is changed or goes.
  const std::vector<Block>& blocks() const { return blocks_; }

  // All the bytes in one string (a copy).
  std::string str() const;

 private:
  // Fills the last block to its capacity, then starts new ones.
  void appendToNewBlocks(const char* bytes, std::size_t count);

  std::vector<Block> blocks_;
  std::size_t size_ = 0;
  MemoryCharge charge_;
};

}  // namespace nv
