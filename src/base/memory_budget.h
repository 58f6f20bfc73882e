// One budget over the bytes the service holds for its clients: request
// bodies, tool output as it arrives, reply bodies until they are sent.
//
// Each holder takes its bytes as it comes to hold them and gives them back
// when it lets them go, so the sum over every connection and run stays
// under one figure however many clients hold replies they do not read. A
// holder that finds no room is refused at once, never made to wait: the
// caller decides what a refusal means (a busy reply, a run ended).
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

namespace nv {

// What a request or a run that an allocation failed for is answered.
inline constexpr std::string_view kOutOfMemory = "the service ran out of memory";

class MemoryBudget {
 public:
  // A budget of `limit` bytes.
  explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}
  // A budget of `limit` bytes that is a share of `whole`: what it holds is
  // held against `whole` too, and a take fails when either has no room.
  // `whole` must outlive it.
  MemoryBudget(std::uint64_t limit, MemoryBudget& whole) : limit_(limit), whole_(&whole) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `bytes` when they fit under the limit with what is held already;
  // false, taking nothing, when they do not. Thread-safe.
  bool tryTake(std::uint64_t bytes);

  // Gives back bytes taken before. Thread-safe.
  void giveBack(std::uint64_t bytes) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    if (whole_ != nullptr) whole_->giveBack(bytes);
  }

  // Whether `bytes` more would fit now, without taking them.
  bool hasRoomFor(std::uint64_t bytes) const {
    return bytes <= limit() && held() <= limit() - bytes;
  }

  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }

  // Sets the limit; once at start, before anything is held.
  void setLimit(std::uint64_t limit) { limit_.store(limit, std::memory_order_relaxed); }

 private:
  // Takes `bytes` from this budget alone.
  bool tryTakeHere(std::uint64_t bytes);

  std::atomic<std::uint64_t> limit_;
  std::atomic<std::uint64_t> held_{0};
  MemoryBudget* whole_ = nullptr;  // the budget this is a share of, if any
};

// The service's one budget for what it holds for clients. Its limit is the
// VELLIX_MEMORY_BUDGET setting, set by main before serving starts; until
// then nothing is bounded.
MemoryBudget& clientMemory();

// Bytes held against a budget by one holder, given back when the charge is
// reset or destroyed, on any thread. An empty charge holds nothing. The
// budget must outlive the charge.
class MemoryCharge {
 public:
  MemoryCharge() = default;
  explicit MemoryCharge(MemoryBudget& budget) : budget_(&budget) {}
  MemoryCharge(MemoryCharge&& other) noexcept
      : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}
  MemoryCharge& operator=(MemoryCharge&& other) noexcept {
    if (this != &other) {
      reset();
      budget_ = other.budget_;
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;
  ~MemoryCharge() { reset(); }

  // Holds `bytes` more; false, holding no more, when the budget has no room
  // for them. A charge made without a budget always grows.
  bool grow(std::uint64_t bytes) {
    if (budget_ != nullptr && !budget_->tryTake(bytes)) return false;
    bytes_ += bytes;
    return true;
  }

  // Takes over what `other` holds (of the same budget); `other` holds
  // nothing afterwards.
  void absorb(MemoryCharge&& other) {
    if (budget_ == nullptr) budget_ = other.budget_;
    bytes_ += std::exchange(other.bytes_, 0);
  }

  // Gives back everything held.
  void reset() {
    if (budget_ != nullptr && bytes_ > 0) budget_->giveBack(bytes_);
    bytes_ = 0;
  }

  std::uint64_t bytes() const { return bytes_; }

 private:
  MemoryBudget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
};

}  // namespace nv
