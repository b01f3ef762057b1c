// A mutex that remembers being abandoned.
//
// If a thread leaves a critical section by an exception, the data the mutex
// guards may be half updated. The guard notices the unwinding and marks the
// mutex poisoned; every later lock() throws morlu::Fault with the mutex's
// message instead of handing out the possibly broken data.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

#include "error.hpp"

namespace morlu {

class PoisonMutex {
public:
    explicit PoisonMutex(const char* poisoned_message) : poisoned_message_(poisoned_message) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    class Guard {
    public:
        explicit Guard(PoisonMutex& m) : m_(m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {
            if (m_.poisoned_.load(std::memory_order_relaxed)) {
                lock_.unlock();
                throw Fault(m_.poisoned_message_);
            }
        }
        ~Guard() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
                m_.poisoned_.store(true, std::memory_order_relaxed);
            }
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        PoisonMutex& m_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    [[nodiscard]] Guard lock() { return Guard(*this); }
    // For tests: mark the mutex abandoned as a failing holder would.
    void poison() noexcept { poisoned_.store(true, std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    const char* poisoned_message_;
};

}  // namespace morlu
