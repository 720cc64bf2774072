// RecursiveMutex slow paths: a three-state futex lock (free, locked, locked
// with waiters). The fast paths are inline in the header.
#include <kivcore/RecursiveMutex.h>

#include "Futex.h"

#include <thread>

namespace kivcore::threads {

using detail::FutexWait;
using detail::FutexWake;

void RecursiveMutex::LockContended() {
  // Locks are held for a handful of instructions (a broadcaster picking its
  // next listener), so a short spin usually wins without a system call.
  for (int spin = 0; spin < 100; ++spin) {
    int expected = kFree;
    if (mState.load(std::memory_order_relaxed) == kFree &&
        mState.compare_exchange_weak(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // Marking the state "with waiters" makes the holder's Unlock wake one of
  // us; whoever takes the lock from here keeps the mark, since others may
  // still sleep.
  while (mState.exchange(kLockedWithWaiters, std::memory_order_acquire) != kFree) {
    FutexWait(mState, kLockedWithWaiters);
  }
}

void RecursiveMutex::WakeOne() noexcept { FutexWake(mState, 1); }

}  // namespace kivcore::threads
