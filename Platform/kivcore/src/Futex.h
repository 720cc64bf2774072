// Private to kivcore: sleeping on a 32-bit word until another thread
// changes it, for the recursive mutex's slow path and the main thread's
// wait for pending calls.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

namespace kivcore::detail {

// Sleeps while ioWord holds inExpected, until a wake on it, inTimeout (a
// relative time; null: none) or a signal: the caller looks at the word
// again. Returns at once when the word no longer holds inExpected.
inline void FutexWait(std::atomic<int>& ioWord, int inExpected, const timespec* inTimeout = nullptr) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&ioWord), FUTEX_WAIT_PRIVATE, inExpected, inTimeout, nullptr, 0);
}

// Wakes up to inCount threads sleeping on ioWord.
inline void FutexWake(std::atomic<int>& ioWord, int inCount) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&ioWord), FUTEX_WAKE_PRIVATE, inCount, nullptr, nullptr, 0);
}

}  // namespace kivcore::detail
