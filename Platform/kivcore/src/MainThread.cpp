// Main-thread services: the registered main thread and the queue of calls it
// runs for other threads.
//
// The queue belongs to the process, not to an adaptor, so that calls queued
// while no main thread is registered wait for the next one. Producers append
// to one vector; RunPendingCalls swaps it with a spare, empty vector under the
// lock and runs the taken calls with the lock released. The two vectors trade
// places on every run and keep their capacity, so a steady stream of calls
// allocates nothing beyond the copies of the calls themselves; a run that
// drains a burst gives the burst's storage back, so that it is not kept.
//
// Invariants, each kept within one hold of the lock:
// - while a wakeup handler is installed, a non-empty queue has had exactly one
//   wakeup since it was last taken: the post that finds the queue un-armed
//   arms it, and the take disarms it;
// - each producer's calls stay in order: a run nested in another on the same
//   thread first finishes the outer run's calls, which were queued earlier,
//   and a run that throws puts the calls it has not run back in front.
//
// Putting calls back allocates nothing, so that a call that throws when
// storage runs short neither loses the calls behind it nor has its exception
// replaced by std::bad_alloc: they stay in the run's vector, which becomes,
// when the run ends, the put-back part of the queue, ahead of the main
// vector. The next run joins the two before it runs anything; when that
// needs storage it cannot have, it throws with both parts as they were.
#include <kivcore/Error.h>
#include <kivcore/MainThread.h>
#include <kivcore/SmallBlockAllocator.h>

#include <boost/weak_ptr.hpp>

#include "Futex.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kivcore::threads {

namespace {

using Call = boost::function<void()>;
using WakeupHandler = std::shared_ptr<const std::function<void()>>;

// An installed wakeup handler and the tag it was installed with.
struct WakeupOwner {
  const void* owner;
  WakeupHandler handler;
};

// pthread id of the registered main thread; 0 when none is. Constant-
// initialized and trivially destructible, so the query works at any time.
std::atomic<unsigned long> gMainThreadId{0};

// The calls one RunPendingCalls took from the queue, and how far it got; or
// the calls a run that threw put back, from next on.
struct Run {
  std::vector<Call> calls;
  std::size_t next = 0;
  bool putBack = false;  // a call threw: the rest waits for the next run
};

struct MainThreadState {
  std::mutex mutex;  // unchecked by the analysis
  // WaitForPendingCalls sleeps on this word (a futex), read under the lock,
  // with the lock let go; a call queued while threads wait there changes it
  // and wakes them once the lock is let go. Not a condition variable: its
  // wait takes the lock back marked contended, so that letting it go costs
  // a system call on the way from the wake-up to the calls.
  std::atomic<int> callQueued{0};
  std::vector<Call> queue;             // guarded by mutex
  Run putBack;                         // queued ahead of queue; guarded by mutex
  std::size_t heldBack = 0;            // calls put back but still in a run (Run::putBack); guarded by mutex
  std::vector<Call> spare;             // owned by the outermost RunPendingCalls while spareInUse
  bool spareInUse = false;             // guarded by mutex
  int waiters = 0;                     // threads in WaitForPendingCalls; guarded by mutex
  // A post has woken the waiters since the last one went to sleep: the posts
  // after it, until one sleeps again, need not. Guarded by mutex.
  bool wakeSent = false;
  // The installed handlers, oldest first; the last one is called. When it is
  // removed the newest remaining one takes over, so that an older integration
  // still running is woken again. Guarded by mutex.
  std::vector<WakeupOwner> wakeups;
  bool wakeupArmed = false;            // the queue's wakeup was called since its last take; guarded by mutex
  std::uint64_t armings = 0;           // times wakeupArmed was set; guarded by mutex
  // The high-water mark (the largest size for no mark) and whether passing
  // it reports; guarded by mutex.
  std::size_t highWaterMark = kDefaultPendingCallHighWaterMark;
  bool highWaterArmed = true;
  // Calls taken by recent runs, each run counting half the one before it:
  // storage a steady stream needs is kept; guarded by mutex.
  std::size_t recentlyTaken = 0;
  boost::weak_ptr<AsyncEventLoopAdaptor> adaptor;  // the live adaptor, if any; guarded by mutex
};

// Never destroyed: adaptors held by static objects of other modules are
// released during static destruction, and queued calls may be too.
MainThreadState& State() {
  static MainThreadState* state = new MainThreadState;
  return *state;
}

unsigned long CurrentThreadId() noexcept { return static_cast<unsigned long>(pthread_self()); }

// The number of calls queued, put-back ones included. state.mutex held.
std::size_t Waiting(const MainThreadState& inState) noexcept {
  return inState.queue.size() + inState.putBack.calls.size() - inState.putBack.next + inState.heldBack;
}

std::atomic<PendingCallCensus> sCensus{nullptr};

// The text of the high-water report on the queue as it is. state.mutex held;
// out of line, since the post that calls it is the hot path.
[[gnu::cold]] [[gnu::noinline]] std::string DescribeQueue(const MainThreadState& inState) noexcept {
  std::string text;
  try {
    text = "The main thread's queue holds " + std::to_string(inState.queue.size()) +
           " calls, past its high-water mark of " + std::to_string(inState.highWaterMark) +
           ": the main thread is not running its calls (RunPendingCalls) as fast as they are queued, and every "
           "queued call keeps its storage until it runs.";
    if (const PendingCallCensus census = sCensus.load(std::memory_order_acquire))
      text += " " + census(inState.queue.data(), inState.queue.size());
  } catch (...) {
    // Out of storage for the census: the count alone, or nothing.
  }
  return text;
}

// Reports a queue past its high-water mark; outside every lock of the queue.
[[gnu::cold]] void ReportHighWater(const std::string& inText) noexcept {
  try {
    const std::string key = kPendingCallHighWaterKey + inText;
    config::ErrorManager::Get(false)->GuardedCall([&key] {
      const config::ReplacementValue none;
      config::ThrowError(0, key.c_str(), 0u, 0, false, none, none, none, none);
      return 0;
    });
  } catch (...) {
    // No storage for the key: the queue matters more than its report.
  }
}

// A wakeup armed under the queue's lock, to be called once it is let go:
// the handler (null when none is due) and the arming it answers.
struct ArmedWakeup {
  WakeupHandler handler;
  std::uint64_t arming = 0;
};

// Arms the queue's wakeup if it needs one. state.mutex held.
ArmedWakeup ArmWakeup(MainThreadState& ioState) {
  if (ioState.wakeupArmed || ioState.wakeups.empty() || Waiting(ioState) == 0) return {};
  ioState.wakeupArmed = true;
  return {ioState.wakeups.back().handler, ++ioState.armings};
}

// Calls an armed wakeup handler, outside the lock. Its failure is not the
// caller's: the calls are queued whatever the handler does. The failure goes
// to the error manager and the queue is disarmed again, so that the next post
// retries the wakeup.
void CallWakeup(MainThreadState& ioState, const ArmedWakeup& inWakeup) noexcept {
  if (!inWakeup.handler) return;
  const int called = config::ErrorManager::Get(false)->GuardedCall([&inWakeup] {
    (*inWakeup.handler)();
    return 1;
  });
  if (called != 0) return;
  std::lock_guard<std::mutex> lock(ioState.mutex);
  if (ioState.armings == inWakeup.arming) ioState.wakeupArmed = false;
}

// Removes inOwner's handler, if any, and puts inHandler (unless empty) on top.
// When the handler on top changes, calls already queued were announced to the
// previous one, if to anyone, and the new one must hear of them. Returns
// whether inOwner had a handler.
bool ReplaceWakeupHandler(MainThreadState& ioState, const void* inOwner, WakeupHandler inHandler) {
  WakeupHandler removed;
  ArmedWakeup wakeup;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(ioState.mutex);
    std::vector<WakeupOwner>& owners = ioState.wakeups;
    // The one step that can fail (std::bad_alloc) comes before any change.
    if (inHandler) owners.reserve(owners.size() + 1);
    const WakeupHandler top = owners.empty() ? nullptr : owners.back().handler;
    for (auto it = owners.begin(); it != owners.end(); ++it) {
      if (it->owner != inOwner) continue;
      removed = std::move(it->handler);
      owners.erase(it);
      found = true;
      break;
    }
    if (inHandler) owners.push_back(WakeupOwner{inOwner, std::move(inHandler)});
    if ((owners.empty() ? nullptr : owners.back().handler) != top) {
      ioState.wakeupArmed = false;
      wakeup = ArmWakeup(ioState);
    }
  }
  CallWakeup(ioState, wakeup);
  // The removed handler is destroyed here, outside the lock.
  return found;
}

// The innermost run on this thread. A run nested in it (a call that runs
// pending calls itself) finishes it first: its calls were queued before any
// call the nested run could take.
thread_local Run* tCurrentRun = nullptr;

// Runs what is left of ioRun. When a call throws, the calls after it are put
// back (counted as queued at once, and the wakeup handler is called for
// them) and the exception propagates: a run nested in this one (a call that
// runs pending calls itself) still finishes them first, and otherwise the
// end of the run hands them to the front of the queue (PutBack).
void RunRemaining(MainThreadState& ioState, Run& ioRun) {
  if (ioRun.putBack) {
    std::lock_guard<std::mutex> lock(ioState.mutex);
    ioState.heldBack -= ioRun.calls.size() - ioRun.next;
    ioRun.putBack = false;
  }
  // The run's vector stays in place while the run lives: nested runs only
  // advance next.
  std::size_t running = 0;
  try {
    while (!ioRun.putBack && ioRun.next < ioRun.calls.size()) {
      running = ioRun.next++;
      ioRun.calls[running]();
      // Release what the call holds now rather than at the end of the run.
      ioRun.calls[running].clear();
    }
  } catch (...) {
    // Its destructor is the host's code, run here rather than under the
    // queue's lock later.
    ioRun.calls[running].clear();
    ArmedWakeup wakeup;
    {
      std::lock_guard<std::mutex> lock(ioState.mutex);
      // A nested run may have put the rest back already.
      if (!ioRun.putBack) ioState.heldBack += ioRun.calls.size() - ioRun.next;
      ioRun.putBack = true;
      wakeup = ArmWakeup(ioState);
    }
    CallWakeup(ioState, wakeup);
    throw;
  }
}

// At the end of a run, hands the calls it put back to the front of the queue
// (they were queued before anything in it) and calls the wakeup handler for
// them if a run took the queue since. The run's vector goes whole, so
// nothing is allocated.
void PutBack(MainThreadState& ioState, Run& ioRun) noexcept {
  ArmedWakeup wakeup;
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> lock(ioState.mutex);
    Run& putBack = ioState.putBack;
    ioState.heldBack -= ioRun.calls.size() - ioRun.next;
    if (putBack.next == putBack.calls.size()) {
      putBack.calls.swap(ioRun.calls);
      putBack.next = ioRun.next;
    } else {
      // Calls put back already: only runs on two threads at once, outside
      // the contract, get here. Joining them may fail for want of storage;
      // the calls are then lost, and the failure is reported.
      try {
        putBack.calls.insert(putBack.calls.begin() + static_cast<std::ptrdiff_t>(putBack.next),
                             std::make_move_iterator(ioRun.calls.begin() + static_cast<std::ptrdiff_t>(ioRun.next)),
                             std::make_move_iterator(ioRun.calls.end()));
      } catch (...) {
        failure = std::current_exception();
      }
    }
    ioRun.next = ioRun.calls.size();
    wakeup = ArmWakeup(ioState);
  }
  if (failure) {
    config::ErrorManager::Get(false)->GuardedCall([&failure]() -> int { std::rethrow_exception(failure); });
  }
  CallWakeup(ioState, wakeup);
}

}  // namespace

AsyncEventLoopAdaptor::~AsyncEventLoopAdaptor() {
  MainThreadState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // A new adaptor may have been registered between our count reaching zero
  // and this destructor taking the lock; its main thread must stay.
  if (state.adaptor.expired()) gMainThreadId.store(0, std::memory_order_release);
}

void AsyncEventLoopAdaptor::RunPendingCalls() {
  MainThreadState& state = State();
  if (tCurrentRun != nullptr) RunRemaining(state, *tCurrentRun);

  Run run;
  bool usingSpare = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    Run& putBack = state.putBack;
    if (putBack.next != putBack.calls.size()) {
      // Calls put back come first. When the queue cannot join them for want
      // of storage, this throws with both as they were (the run-out calls
      // dropped first hold nothing).
      if (!state.queue.empty()) {
        putBack.calls.erase(putBack.calls.begin(), putBack.calls.begin() + static_cast<std::ptrdiff_t>(putBack.next));
        putBack.next = 0;
        putBack.calls.insert(putBack.calls.end(), std::make_move_iterator(state.queue.begin()),
                             std::make_move_iterator(state.queue.end()));
        state.queue.clear();
      }
      run.calls.swap(putBack.calls);
      run.next = std::exchange(putBack.next, 0);
    } else {
      if (state.queue.empty()) return;
      if (!state.spareInUse) {
        state.spareInUse = true;
        usingSpare = true;
        run.calls.swap(state.spare);
      }
      run.calls.swap(state.queue);
    }
    // The first call queued from now on wakes the host loop for the next run.
    state.wakeupArmed = false;
    if (run.calls.size() <= state.highWaterMark / 2) state.highWaterArmed = true;
  }

  // On every way out, puts back the calls a throw left unrun, destroys the
  // run (and moved-from) calls outside the lock, since their destructors may
  // queue calls or drop the last adaptor, and hands the spare vector back.
  struct Finish {
    MainThreadState& state;
    Run& run;
    Run* outer;
    bool usingSpare;
    ~Finish() {
      tCurrentRun = outer;
      const std::size_t taken = run.calls.size();
      if (run.putBack) PutBack(state, run);
      run.calls.clear();
      if (!usingSpare) return;
      // A run that leaves the queue drained after a burst (far more calls
      // than recent runs took) gives the burst's storage back rather than
      // keep it as the spare.
      std::vector<Call> released;
      {
        std::lock_guard<std::mutex> lock(state.mutex);
        const std::size_t capacity = run.calls.capacity();
        if (capacity / 4 > std::max(state.recentlyTaken, kKeptCallStorage) && state.queue.size() < taken / 4)
          released.swap(run.calls);
        state.recentlyTaken = (state.recentlyTaken + taken) / 2;
        state.spare.swap(run.calls);
        state.spareInUse = false;
      }
      // The small blocks of a large burst's calls are free by now as well.
      const bool burst = released.capacity() >= 8 * kKeptCallStorage;
      released = std::vector<Call>();
      if (burst) utility::SmallBlockAllocator::ReleaseFreeChunks();
    }
  } finish{state, run, tCurrentRun, usingSpare};
  tCurrentRun = &run;

  RunRemaining(state, run);
}

bool AsyncEventLoopAdaptor::WaitForPendingCalls(int inTimeoutMilliseconds) {
  MainThreadState& state = State();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(inTimeoutMilliseconds);
  std::unique_lock<std::mutex> lock(state.mutex);
  if (Waiting(state) != 0) return true;
  ++state.waiters;
  bool queued = false;
  for (;;) {
    // A call queued after this read changes the word, so that the sleep
    // below either does not begin or ends.
    const int seen = state.callQueued.load(std::memory_order_relaxed);
    state.wakeSent = false;
    timespec remaining{};
    if (inTimeoutMilliseconds >= 0) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left.count() <= 0) break;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      remaining.tv_sec = static_cast<time_t>(seconds.count());
      remaining.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - seconds).count());
    }
    lock.unlock();
    detail::FutexWait(state.callQueued, seen, inTimeoutMilliseconds >= 0 ? &remaining : nullptr);
    lock.lock();
    queued = Waiting(state) != 0;
    if (queued) break;
  }
  --state.waiters;
  return queued;
}

void AsyncEventLoopAdaptor::SetWakeupHandler(std::function<void()> inHandler) {
  SetWakeupHandler(std::move(inHandler), nullptr);
}

void AsyncEventLoopAdaptor::SetWakeupHandler(std::function<void()> inHandler, const void* inOwner) {
  WakeupHandler handler;
  if (inHandler) handler = std::make_shared<const std::function<void()>>(std::move(inHandler));
  (void)ReplaceWakeupHandler(State(), inOwner, std::move(handler));
}

bool AsyncEventLoopAdaptor::RemoveWakeupHandler(const void* inOwner) {
  return ReplaceWakeupHandler(State(), inOwner, nullptr);
}

std::size_t AsyncEventLoopAdaptor::PendingCallCount() const {
  MainThreadState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return Waiting(state);
}

boost::shared_ptr<AsyncEventLoopAdaptor> RegisterCurrentThreadAsMainThread() {
  MainThreadState& state = State();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (boost::shared_ptr<AsyncEventLoopAdaptor> adaptor = state.adaptor.lock()) {
      gMainThreadId.store(CurrentThreadId(), std::memory_order_release);
      return adaptor;
    }
  }
  // Made outside the lock: when its count block cannot be allocated, boost
  // deletes the new adaptor at once, and the adaptor's destructor takes the
  // lock. Declared before the lock below, so that an adaptor made in vain
  // (another thread registered first) also goes after the lock is released.
  boost::shared_ptr<AsyncEventLoopAdaptor> made(new AsyncEventLoopAdaptor());
  std::lock_guard<std::mutex> lock(state.mutex);
  boost::shared_ptr<AsyncEventLoopAdaptor> adaptor = state.adaptor.lock();
  if (!adaptor) {
    adaptor = made;
    state.adaptor = adaptor;
  }
  gMainThreadId.store(CurrentThreadId(), std::memory_order_release);
  return adaptor;
}

boost::shared_ptr<AsyncEventLoopAdaptor> GetRegisteredMainThread() {
  MainThreadState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.adaptor.lock();
}

bool CurrentThreadIsMainThread() noexcept {
  const unsigned long id = gMainThreadId.load(std::memory_order_acquire);
  return id != 0 && id == CurrentThreadId();
}

bool AsyncCallFromMainThread(const boost::function<void()>& inCall, unsigned int inFlags) {
  return AsyncCallFromMainThread(boost::function<void()>(inCall), inFlags);
}

bool AsyncCallFromMainThread(boost::function<void()>&& inCall, unsigned int /*inFlags*/) {
  if (inCall.empty()) return false;
  MainThreadState& state = State();
  ArmedWakeup wakeup;
  std::string highWater;
  bool waiting = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.queue.push_back(std::move(inCall));
    if (__builtin_expect(state.waiters > 0, false) && !state.wakeSent) waiting = state.wakeSent = true;
    // Tested here first: most posts find the queue armed or no handler.
    if (!state.wakeupArmed && !state.wakeups.empty()) wakeup = ArmWakeup(state);
    if (__builtin_expect(state.queue.size() > state.highWaterMark, false) && state.highWaterArmed) {
      state.highWaterArmed = false;
      highWater = DescribeQueue(state);
    }
  }
  // Signalled once the lock is let go: a waiter woken under it would only
  // wake to wait for the lock, a second sleep on the way to its calls. The
  // state is never destroyed, so it outlives the signal.
  if (waiting) {
    state.callQueued.fetch_add(1, std::memory_order_relaxed);
    detail::FutexWake(state.callQueued, INT_MAX);
  }
  if (wakeup.handler) CallWakeup(state, wakeup);
  if (!highWater.empty()) ReportHighWater(highWater);
  return true;
}

std::size_t SetPendingCallHighWaterMark(std::size_t inMark) noexcept {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  MainThreadState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  const std::size_t previous = state.highWaterMark == kNone ? 0 : state.highWaterMark;
  state.highWaterMark = inMark == 0 ? kNone : inMark;
  state.highWaterArmed = true;
  return previous;
}

PendingCallCensus SetPendingCallCensus(PendingCallCensus inCensus) noexcept {
  return sCensus.exchange(inCensus, std::memory_order_acq_rel);
}

}  // namespace kivcore::threads
