/// @file
/// kivcore::threads::RecursiveMutex: a mutex its holder may lock again;
/// SpinLock: a one-byte lock for a few list operations; ScopedLock and
/// ScopedUnlock hold and let go of either for a scope. All are capabilities
/// of clang's thread-safety analysis (ThreadAnnotations.h).
///
/// @code{.cpp}
///   mMutex.Lock("Broadcaster::AddListener");   // the label names the site
///   ...                                          // for the reader only
///   mMutex.Unlock();
/// @endcode
///
/// Threading: Lock blocks until the mutex is free or held by the caller; each
/// Lock is matched by one Unlock on the same thread. The uncontended paths are
/// inline: one compare-and-swap to lock and one exchange to unlock, with no
/// call. A waiter spins briefly, then sleeps in the kernel. The mutex is
/// constant-initialised and trivially destructible, so a global one can be used
/// at any point of static initialisation or destruction. Not copyable.
#pragma once

#include <kivcore/Export.h>
#include <kivcore/ThreadAnnotations.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace kivcore::threads {

/// An identifier of the calling thread, unique among live threads: the
/// thread pointer, read from a register with no call.
inline std::uintptr_t CurrentThreadToken() noexcept {
  return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
}

/// A mutex its holder may lock again; each Lock is matched by one Unlock on
/// the same thread. Constant-initialised and trivially destructible, so a
/// global one works at any point of static initialisation or destruction.
class KIVCORE_API KIV_CAPABILITY("mutex") RecursiveMutex {
public:
  constexpr RecursiveMutex() noexcept = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  /// inLabel names the locking site ("Class::Operation") for the reader of
  /// the call; may be null. It is not kept.
  void Lock([[maybe_unused]] const char* inLabel) KIV_ACQUIRE() {
    const std::uintptr_t self = CurrentThreadToken();
    if (mOwner.load(std::memory_order_relaxed) == self) {
      ++mDepth;
      return;
    }
    int expected = kFree;
    if (!mState.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
      LockContended();
    }
    mOwner.store(self, std::memory_order_relaxed);
    mDepth = 1;
  }

  /// Undoes one Lock of the calling thread, which must hold the mutex; the
  /// last one frees it and wakes one waiter.
  void Unlock() KIV_RELEASE() {
    if (--mDepth != 0) return;
    mOwner.store(0, std::memory_order_relaxed);
    if (mState.exchange(kFree, std::memory_order_release) == kLockedWithWaiters) WakeOne();
  }

  /// True when the calling thread holds the mutex.
  bool IsHeldByCurrentThread() const noexcept {
    return mOwner.load(std::memory_order_relaxed) == CurrentThreadToken();
  }
private:
  enum : int { kFree = 0, kLocked = 1, kLockedWithWaiters = 2 };
  // The slow paths: spin briefly, then sleep on the state word (futex).
  void LockContended();
  void WakeOne() noexcept;

  std::atomic<int> mState{kFree};
  // Only the holder stores its own token here, so a thread that reads its
  // own token holds the mutex and one that does not cannot be the holder.
  std::atomic<std::uintptr_t> mOwner{0};
  unsigned int mDepth = 0;  // written only by the holder
};

/// A lock for a few list operations, where a mutex would cost more than the
/// work it guards: a waiter yields until the holder lets go. One byte,
/// constant-initialised and trivially destructible, as RecursiveMutex. Not
/// recursive; never held across a call that may block or take another lock.
class KIV_CAPABILITY("mutex") SpinLock {
public:
  constexpr SpinLock() noexcept = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  /// inLabel is not kept (a spin lock is held too briefly to be named).
  void Lock(const char* /*inLabel*/) noexcept KIV_ACQUIRE() {
    while (mBusy.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  void Unlock() noexcept KIV_RELEASE() { mBusy.store(false, std::memory_order_release); }

private:
  std::atomic<bool> mBusy{false};
};

/// Locks on construction, unlocks on destruction (every way out).
template <class Mutex>
class KIV_SCOPED_CAPABILITY ScopedLock {
public:
  /// Locks inMutex, naming the site inLabel; the mutex must outlive the lock.
  ScopedLock(Mutex& inMutex, const char* inLabel) KIV_ACQUIRE(inMutex) : mMutex(inMutex) { mMutex.Lock(inLabel); }
  ~ScopedLock() KIV_RELEASE() { mMutex.Unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

private:
  Mutex& mMutex;
};

/// The opposite for a scope inside a held lock: lets go of one level of
/// inMutex on construction and takes it again on destruction (every way out,
/// an exception included), for code that must not run under the lock (a
/// host's handler or report, a wait for another thread). The caller must
/// hold inMutex, and what the lock guards may change meanwhile.
class KIV_SCOPED_CAPABILITY ScopedUnlock {
public:
  /// Unlocks inMutex; the destructor locks it again, naming the site inLabel.
  ScopedUnlock(RecursiveMutex& inMutex, const char* inLabel) KIV_RELEASE(inMutex) : mMutex(inMutex), mLabel(inLabel) {
    mMutex.Unlock();
  }
  // KIV_RELEASE ends the scope, which for an unlocking scope takes inMutex again.
  ~ScopedUnlock() KIV_RELEASE() { mMutex.Lock(mLabel); }
  ScopedUnlock(const ScopedUnlock&) = delete;
  ScopedUnlock& operator=(const ScopedUnlock&) = delete;

private:
  RecursiveMutex& mMutex;
  const char* mLabel;
};

}  // namespace kivcore::threads
