// A bound on the bytes that one part of the service holds at once: a
// counter of bytes held, taken before they are held and given back once
// they are let go. The MCP gateway holds its messages against one.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace nv {

// Thread-safe. Must outlive every HeldBytes taken from it.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Counts `n` more bytes as held, unless that would take the count past
  // the limit: false then, and nothing is counted.
  bool take(std::size_t n);
  // Counts `n` more bytes as held whatever the count: for bytes that are
  // here already and cannot be refused, such as a reply that has come.
  void takeAnyway(std::size_t n) { held_.fetch_add(n, std::memory_order_relaxed); }
  void giveBack(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// Bytes taken from a budget, given back when this ends. Move-only; an
// empty one holds nothing.
class HeldBytes {
 public:
  HeldBytes() = default;
  // `n` bytes of `budget`, or nullopt when the budget has not that many.
  static std::optional<HeldBytes> take(ByteBudget& budget, std::size_t n);
  static HeldBytes takeAnyway(ByteBudget& budget, std::size_t n);

  HeldBytes(HeldBytes&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  HeldBytes& operator=(HeldBytes&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() { release(); }

  std::size_t bytes() const { return bytes_; }
  // Moves `n` of these bytes (all of them, when there are fewer) into a
  // HeldBytes of their own, to be given back apart from the rest.
  HeldBytes split(std::size_t n);
  // Gives the bytes back now.
  void release();

 private:
  HeldBytes(ByteBudget* budget, std::size_t n) : budget_(budget), bytes_(n) {}

  ByteBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace nv
