// Request budget arithmetic: a token bucket refilled lazily from elapsed
// wall-clock seconds, and the lock that guards it.
//
// No interpreter here: the caller supplies the current time (seconds since
// the Unix epoch) and holds the lock around every call.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace talvex::core {

// A non-reentrant lock that, like Python's threading.Lock, may be released by
// another thread than the one that took it. Taking and releasing it without
// contention costs two atomic operations and no system call.
class BinaryLock {
  public:
    bool try_lock() noexcept {
        bool expected = false;
        return held_.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void lock() noexcept {
        while (!try_lock()) held_.wait(true, std::memory_order_relaxed);
    }
    // Wait at most `seconds` for the lock (polling: only Python callers of
    // the lock's acquire(timeout=...) use it).
    bool try_lock_for(double seconds) noexcept {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        auto pause = std::chrono::microseconds(50);
        while (!try_lock()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(5000));
        }
        return true;
    }
    // False (and nothing released) when the lock was not held.
    bool unlock() noexcept {
        if (!held_.exchange(false, std::memory_order_release)) return false;
        held_.notify_one();
        return true;
    }
    bool locked() const noexcept { return held_.load(std::memory_order_relaxed); }

  private:
    std::atomic<bool> held_{false};
};

// Wall-clock seconds since the Unix epoch with sub-second resolution (what
// Python's time.time() answers).
inline double wall_clock_seconds() noexcept {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

// The bucket's state. Every member function expects the caller to hold the
// bucket's lock.
struct TokenBucket {
    double capacity = 100.0;    // most tokens held
    double refill_rate = 100.0; // tokens earned per minute (> 0)
    double tokens = 100.0;      // available now, fractional between whole tokens
    double last_refill = 0.0;   // wall-clock seconds of the last refill

    // Add the tokens earned since last_refill. A clock that stepped back earns
    // nothing and takes nothing away; the count never passes the capacity.
    void refill(double now) noexcept {
        double elapsed = std::max(0.0, now - last_refill);
        double sum = tokens + (elapsed / 60.0) * refill_rate;
        tokens = sum >= capacity ? capacity : sum;
        last_refill = now;
    }

    // All or nothing: take `n` tokens when that many are available.
    bool consume(double n, double now) noexcept {
        refill(now);
        if (tokens >= n) {
            tokens -= n;
            return true;
        }
        return false;
    }

    // After a failed take: 0 when `n` tokens have arrived meanwhile (try again
    // at once), else how long to sleep before the next try, at most a second.
    double wait_seconds(double n, double now) noexcept {
        refill(now);
        if (tokens >= n) return 0.0;
        return std::min((n - tokens) / refill_rate * 60.0, 1.0);
    }
};

}  // namespace talvex::core
