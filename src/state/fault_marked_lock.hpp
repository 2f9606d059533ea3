#pragma once
// A mutex-guarded value whose lock carries a fault mark: if code holding the lock leaves it by an
// exception, the mark is set for good and every later attempt to take the lock fails.
#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <string>

inline constexpr const char* kStateLockPoisoned = "state lock poisoned";

template <class T>
class FaultMarkedLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_at_entry_) owner_->marked_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class FaultMarkedLock;
    Guard(FaultMarkedLock* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}
    FaultMarkedLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  FaultMarkedLock() = default;
  FaultMarkedLock(const FaultMarkedLock&) = delete;
  FaultMarkedLock& operator=(const FaultMarkedLock&) = delete;

  // The guard, or "state lock poisoned" when the mark is set.
  std::expected<Guard, std::string> lock() {
    std::unique_lock<std::mutex> held(mutex_);
    if (marked_) return std::unexpected<std::string>(kStateLockPoisoned);
    return Guard(this, std::move(held));
  }

  bool is_marked() const { return marked_; }

 private:
  std::mutex mutex_;
  std::atomic<bool> marked_{false};
  T value_{};
};
