#pragma once

#include <mutex>

#include "morvane/platform/core/ThreadAnnotations.h"

namespace morvane::platform {

// std::mutex and std::recursive_mutex as capabilities that clang's
// thread-safety analysis knows, with the scoped locks that go with them.
// Members a mutex guards are marked MORVANE_GUARDED_BY(mutex_); the analysis
// then checks every access. Header-only; every member may be called from any
// thread, like those of the standard types they wrap.
class MORVANE_CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() MORVANE_ACQUIRE() { mutex_.lock(); }
    void unlock() MORVANE_RELEASE() { mutex_.unlock(); }
    bool try_lock() MORVANE_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    // Tells the analysis that the caller holds this mutex, where it cannot
    // see that (a callback its caller runs under the lock). No run-time check.
    void assertHeld() const MORVANE_ASSERT_CAPABILITY(this) {}

    // For MORVANE_REQUIRES(!mutex_): "must not be held here".
    const Mutex& operator!() const { return *this; }

    // The wrapped mutex, for a std::condition_variable through UniqueLock;
    // locking it directly is invisible to the analysis.
    std::mutex& native() { return mutex_; }

  private:
    std::mutex mutex_;
};

// A mutex that its holder may lock again. The analysis treats it as
// non-recursive: a public function locks once and calls helpers marked
// MORVANE_REQUIRES.
class MORVANE_CAPABILITY("mutex") RecursiveMutex {
  public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock() MORVANE_ACQUIRE() { mutex_.lock(); }
    void unlock() MORVANE_RELEASE() { mutex_.unlock(); }
    bool try_lock() MORVANE_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    void assertHeld() const MORVANE_ASSERT_CAPABILITY(this) {}
    const RecursiveMutex& operator!() const { return *this; }

  private:
    std::recursive_mutex mutex_;
};

// Holds a mutex for its scope (std::lock_guard).
template <class M>
class MORVANE_SCOPED_CAPABILITY BasicMutexLock {
  public:
    explicit BasicMutexLock(M& mutex) MORVANE_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~BasicMutexLock() MORVANE_RELEASE() { mutex_.unlock(); }
    BasicMutexLock(const BasicMutexLock&) = delete;
    BasicMutexLock& operator=(const BasicMutexLock&) = delete;

  private:
    M& mutex_;
};

using MutexLock = BasicMutexLock<Mutex>;
using RecursiveMutexLock = BasicMutexLock<RecursiveMutex>;

// Holds a Mutex, may let it go and take it again, and waits on a
// std::condition_variable through native() (std::unique_lock). A predicate
// of such a wait is checked apart: mark it MORVANE_REQUIRES(mutex_).
class MORVANE_SCOPED_CAPABILITY UniqueLock {
  public:
    explicit UniqueLock(Mutex& mutex) MORVANE_ACQUIRE(mutex) : lock_(mutex.native()) {}
    // Not yet held: lock() takes it.
    UniqueLock(Mutex& mutex, std::defer_lock_t) MORVANE_EXCLUDES(mutex)
        : lock_(mutex.native(), std::defer_lock) {}
    // Unlocks if it still holds the mutex.
    ~UniqueLock() MORVANE_RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() MORVANE_ACQUIRE() { lock_.lock(); }
    void unlock() MORVANE_RELEASE() { lock_.unlock(); }
    bool ownsLock() const { return lock_.owns_lock(); }

    std::unique_lock<std::mutex>& native() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace morvane::platform
