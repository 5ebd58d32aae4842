// The line buffer of a local stream, shared by both systems' halves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/local_socket.h"

namespace korvel::platform::detail {

inline constexpr size_t kMinReadChunk = 8192;
inline constexpr size_t kMaxReadChunk = 1024 * 1024;

// Bytes received but not yet returned as lines. Grows without zero-filling and
// remembers how far it has searched for "\n", so a long line costs one scan
// and a few copies rather than one of each per read. Its capacity is charged
// to the stream's read budget, when it has one.
class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { reset(); }

  void set_budget(std::shared_ptr<ReadBudget> budget) {
    if (budget && cap_ > 0 && !budget->acquire(cap_)) {
      reset();  // an empty buffer charges nothing
    }
    if (budget_) budget_->release(cap_);
    budget_ = std::move(budget);
  }

  std::string_view filled() const { return {data_.get(), len_}; }
  size_t size() const { return len_; }
  size_t scanned() const { return scanned_; }
  void set_scanned(size_t n) { scanned_ = n; }

  // Room for `n` more bytes at tail(), never more than `most` in all; when
  // the budget cannot grant that, room for at least `least` (at most `n`).
  // False when the budget cannot grant even that.
  bool reserve_free(size_t n, size_t least, size_t most) {
    if (free() >= n) return true;
    // Doubling keeps the copies of a long line few.
    if (resize_to(std::max(len_ + n, std::min(cap_ * 2, most)))) return true;
    // Whether a line fits the budget must not depend on how its bytes
    // happened to arrive: short of the doubled size, a read goes on into the
    // room held, or into what the budget has left.
    if (free() >= least) return true;
    if (!budget_) return false;
    const size_t spare = budget_->limit() - std::min(budget_->used(), budget_->limit());
    const size_t wanted = std::min(len_ + n, most);
    return resize_to(std::max(len_ + least, std::min(wanted, cap_ + spare)));
  }
  char* tail() { return data_.get() + len_; }
  size_t free() const { return cap_ - len_; }
  void commit(size_t n) { len_ += n; }

  // Removes and returns the first `n` bytes, dropping `skip` more after them.
  std::string take(size_t n, size_t skip) {
    std::string out(data_.get(), n);
    size_t drop = std::min(len_, n + skip);
    std::memmove(data_.get(), data_.get() + drop, len_ - drop);
    len_ -= drop;
    scanned_ = 0;
    // Room charged to a shared budget goes back once the line is read, not
    // when the connection closes: an idle client holds none of it.
    if (budget_ && len_ == 0) {
      reset();
      return out;
    }
    // One huge line must not pin its memory for the life of the connection.
    if (cap_ > kKeepCapacity && len_ <= kMinReadChunk) {
      if (len_ == 0) {
        reset();
      } else {
        (void)resize_to(kMinReadChunk);
      }
    }
    return out;
  }

  void reset() {
    if (budget_) budget_->release(cap_);
    data_.reset();
    cap_ = len_ = scanned_ = 0;
  }

 private:
  static constexpr size_t kKeepCapacity = 64 * 1024;

  bool resize_to(size_t cap) {
    if (budget_ && cap > cap_ && !budget_->acquire(cap - cap_)) return false;
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    if (len_ > 0) std::memcpy(bigger.get(), data_.get(), len_);
    data_ = std::move(bigger);
    if (budget_ && cap < cap_) budget_->release(cap_ - cap);
    cap_ = cap;
    return true;
  }

  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t len_ = 0;
  size_t scanned_ = 0;
  std::shared_ptr<ReadBudget> budget_;
};

}  // namespace korvel::platform::detail
