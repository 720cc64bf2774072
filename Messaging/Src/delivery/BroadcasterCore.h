// The shared state behind a Tarn::Broadcaster: its registry of listeners, the
// broadcasts running on it and the removals waiting for them.
//
// The broadcaster owns its core through a shared_ptr; listeners held by plain
// pointer keep weak links to it. So a broadcaster and a listener destroyed at
// the same time on two threads never call into each other's freed memory:
// ~Broadcaster only closes the core (dropping the back-links of its listeners
// under the core's lock), and ~Listener locks each link and detaches from the
// cores that still exist. Entries and back-links change together under the
// core's lock; a listener's own list lock is always taken last.
//
// A running broadcast is a Frame on the broadcasting thread's stack, linked
// into the core: {newest serial not yet due, entry being delivered, thread}.
// Entries carry rising serials, so the next entry a broadcast serves is the
// newest one older than the last it served, whatever was added or removed
// meanwhile. A removal erases the entry and then waits on one condition
// variable until no frame on another thread delivers that listener: nothing
// is allocated, and no thread ever waits for its own stack. Nor in a circle:
// once the main thread has moved, two threads may each deliver inside a
// handler, and a removal that would wait for a delivery whose thread waits,
// through any chain of removals, for a delivery on the remover's own stack
// is reported as misuse and returns at once instead.
//
// Erasing from the middle of the vector would move every newer entry, which
// makes detaching listeners oldest first quadratic. An entry near the newest
// end is erased; any other is emptied and marked removed in place (its serial
// made odd, live serials being even), and the walks skip it. Once the marked
// entries outnumber the live ones the vector is compacted in one pass, so a
// removal costs a constant amount of moving on average, whatever the count.
#pragma once

#include <TarnMessaging/Broadcaster.h>
#include <TarnMessaging/Tracing.h>

#include "HeldListener.h"
#include "TracingState.h"

#include <kivcore/ImmutableString.h>
#include <kivcore/RecursiveMutex.h>
#include <kivcore/SmallBlockAllocator.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

namespace Tarn {

class BroadcasterCore {
public:
  // One running broadcast; lives on the broadcasting thread's stack. Only
  // mCurrent and mDelivering start initialised: the walk sets the rest
  // before anyone can see the frame, and a frame zeroed whole cost a
  // broadcast to one listener a block store of 120 bytes.
  struct Frame {
    std::uint64_t mNextBelow;       // serves entries older than this serial
    std::size_t mPosition;          // where that serial was last seen
    HeldListener mCurrent;          // the entry being delivered (a copy)
    bool mDelivering = false;       // mCurrent is being delivered right now
    std::uintptr_t mThread;         // the broadcasting thread
    Frame* mNext;                   // the next running broadcast
    const Message* mMessage;        // the message broadcast, for the removal-wait report
    // The core it runs on, and the broadcasting thread's next outer frame
    // (of any core): the thread's own deliveries, innermost first.
    const BroadcasterCore* mCore;
    const Frame* mOuter;
  };
  // A removal waiting for deliveries of an equal entry; on the remover's stack.
  struct Waiter {
    const HeldListener* mEntry;
    Waiter* mNext;
  };
  enum class Wait { kForOtherThreads, kNever };

  // The core of inOwner, from the small-block allocator.
  static std::shared_ptr<BroadcasterCore> Make(Broadcaster* inOwner);
  explicit BroadcasterCore(Broadcaster* inOwner) noexcept : mOwner(inOwner) {}
  BroadcasterCore(const BroadcasterCore&) = delete;
  BroadcasterCore& operator=(const BroadcasterCore&) = delete;

  // Inserts inEntry as the newest unless an equal one exists. For a plain
  // listener the back-link is recorded in the same hold of the lock. True
  // when inserted.
  bool Add(const HeldListener& inEntry);
  // Erases an equal entry, if any. With inUnlink a plain listener also loses
  // its back-link to this core, whether or not an entry was found. With
  // kForOtherThreads, returns only once no other thread delivers to an equal
  // entry. Allocates nothing, so destructors may call it (without inCheck it
  // throws nothing).
  // inCheck runs the misuse check of a public removal (a second removal of
  // an equal entry while an earlier one still waits); it reports with the
  // core's lock let go, and may throw.
  // Returns kWaited when a delivery on another thread had to end first.
  enum class Removed { kAtOnce, kWaited };
  Removed Remove(const HeldListener& inListener, bool inUnlink, Wait inWait, bool inCheck);
  bool Contains(const HeldListener& inEntry);
  // The broadcast itself; see Broadcaster::BroadcastMessage. The traced
  // one also tells the tracer and publishes each delivery (Tracing.h).
  void Broadcast(const Message& inMessage);
  void BroadcastTraced(const Message& inMessage, const Broadcaster& inOwner);
  // Broadcaster::BroadcastMessage for a caller that has made sure that it
  // runs on the main thread and that the broadcaster is started (a station's
  // broadcast): asks neither again. With inOutlives the caller vouches that
  // the broadcaster outlives the call (a station held by its registry
  // record, see StationRetirement::BroadcastHeld), and the core is not held.
  static void BroadcastOnMainThread(Broadcaster& ioBroadcaster, const Message& inMessage, bool inOutlives = false);
  // The owner is being destroyed: plain listeners lose their back-links and
  // every registration goes. Waits for nothing. In debug builds, reports a
  // broadcast still running on the core or a removal still waiting on it.
  void Close() noexcept;
  // The core of inBroadcaster, held weakly by a registration.
  static std::weak_ptr<BroadcasterCore> Of(const Broadcaster& inBroadcaster) noexcept { return inBroadcaster.mCore; }
  // The registrations of inBroadcaster, dead weak ones not yet pruned
  // included (the registry's snapshot, HasListeners). Takes the core's lock.
  static std::size_t CountListeners(Broadcaster& inBroadcaster);
  // A listener's back-links, made by its constructors and destroyed by its
  // destructor once it has detached.
  static void MakeBackLinks(Listener& ioListener) noexcept;
  static void DestroyBackLinks(Listener& ioListener) noexcept;
  // Whether inListener's back-links name inBroadcaster, whose core lives.
  static bool HasBackLink(const Listener& inListener, const Broadcaster* inBroadcaster);
  // Detaches ioListener from every core that holds it by plain pointer.
  // inWhole is false from ~Listener, once the derived part is gone: debug
  // builds then report a delivery that was still running on another thread.
  static void DetachListener(Listener& ioListener, bool inWhole) noexcept;
  // Names inBroadcaster in its traced deliveries and reports: a station sets
  // its ID once, at construction, before any broadcast.
  static void SetTraceLabel(Broadcaster& inBroadcaster, const kivcore::utility::ImmutableString& inLabel) noexcept;

private:
  template <class T>
  using Alloc = kivcore::utility::SmallBlockAllocator::STLAllocator<T>;
  struct StoredEntry {
    HeldListener mEntry;
    std::uint64_t mSerial;  // even; odd once the entry is removed and emptied
    MessageID mHearsOnly;   // the one message type a plain listener hears (Listener::HearOnly); 0: all
  };
  // The low bit of a removed entry's serial.
  static constexpr std::uint64_t kRemovedMark = 1;
  using EntryVector = std::vector<StoredEntry, Alloc<StoredEntry>>;
  // Each weak or safe registration's serial, found by identity. A plain
  // listener's serial is in its back-link to the core, which an attach and a
  // detach reach anyway: neither makes a node or walks a tree for it.
  using EntryIndex =
      std::map<HeldListener, std::uint64_t, HeldListener::Order, Alloc<std::pair<const HeldListener, std::uint64_t>>>;

  // Takes out the entry at inPosition, by erasing or marking it; allocates
  // nothing and throws nothing.
  void EraseAt(std::size_t inPosition) noexcept KIV_REQUIRES(mMutex);
  // The position of the entry with inSerial, or of the first newer one.
  std::size_t PositionOf(std::uint64_t inSerial) const noexcept KIV_REQUIRES(mMutex);
  // A running delivery of an entry equal to inEntry on a thread other than
  // inSelf, or null.
  const Frame* OtherThreadDelivery(const HeldListener& inEntry, std::uintptr_t inSelf) const noexcept
      KIV_REQUIRES(mMutex);
  // The walk of a broadcast (Walk.cpp); Policy delivers, untraced or
  // traced (TracedDelivery.h).
  template <class Policy>
  void Walk(const Message& inMessage, Policy& ioPolicy);
  // The innermost broadcast running on this thread, of any core; the walk
  // links its frame in and out. Initial-exec, as kivcore's allocator cache:
  // one load or store relative to the thread pointer, once per broadcast.
  static thread_local const Frame* tInnermostFrame __attribute__((tls_model("initial-exec")));
  static const Frame* InnermostFrame() noexcept { return tInnermostFrame; }
  // The removal-wait report of a remover that has waited inWaited for
  // another thread's delivery of inEntry. mMutex, held once, is let go while
  // the report runs and held again on return.
  void ReportWait(const HeldListener& inEntry, std::uintptr_t inSelf, std::chrono::milliseconds inWaited) noexcept
      KIV_REQUIRES(mMutex);
  // One plain-pointer registration, as the listener records it: the
  // broadcaster (compared, never followed), a weak link to its core (locked
  // to detach), and the serial of the core's entry. The serial is 0 once a
  // removal that leaves the listener's records alone has taken the entry
  // out. While the core lives, only the core adds or drops the link and
  // reads or writes the serial, under its own lock, so the link stays put
  // while that lock is held (a listener drops a link whose core is gone).
  struct BackLink {
    Broadcaster* mBroadcaster;
    std::weak_ptr<BroadcasterCore> mCore;
    std::uint64_t mSerial;
  };
  // What a listener keeps in Listener::mBackLinks: its links, in attach
  // order, at most one per core, and the spin flag that guards them (taken
  // after any core's lock, never held across a call into a core).
  struct BackLinks {
    kivcore::threads::SpinLock mLock;
    std::list<BackLink, Alloc<BackLink>> mLinks KIV_GUARDED_BY(mLock);
  };
  using BackLinksLock = kivcore::threads::ScopedLock<kivcore::threads::SpinLock>;
  static BackLinks& BackLinksOf(const Listener& inListener) noexcept;
  // Whether a removal of an entry equal to inEntry waits.
  bool IsWaitedFor(const HeldListener& inEntry) const noexcept KIV_REQUIRES(mMutex);
  // The serial of the entry equal to inEntry, 0 when there is none.
  std::uint64_t SerialOf(const HeldListener& inEntry) KIV_REQUIRES(mMutex);
  // The back-link of ioListener to this core, or its list's end.
  using BackLinkIterator = std::list<BackLink, Alloc<BackLink>>::iterator;
  BackLinkIterator BackLinkTo(BackLinks& ioLinks) const noexcept KIV_REQUIRES(ioLinks.mLock);
  // Every back-link of ioListener to inCore dropped. Under the core's lock,
  // so that a link and its entry change together.
  static void DropBackLink(Listener& ioListener, const std::weak_ptr<BroadcasterCore>& inCore) noexcept;
  // Ends a frame's delivery and wakes waiting removers.
  void EndDelivery(Frame& ioFrame) noexcept KIV_REQUIRES(mMutex);
  // Wakes every removal waiting in WaitForDeliveryEnd.
  void WakeRemovers() noexcept KIV_REQUIRES(mMutex);
  // Sleeps until mWakeGeneration is no longer inSeen or, given a deadline,
  // until it passes; false when the deadline passed first. Called without
  // mMutex.
  bool WaitForDeliveryEnd(std::uint32_t inSeen, const std::chrono::steady_clock::time_point* inDeadline) noexcept;
  void Unlink(Frame& ioFrame) noexcept KIV_REQUIRES(mMutex);

  // A weak link to this core, set once by Make: every back-link is a copy
  // of it, and removals compare with it, so attaching and detaching take no
  // reference count of their own beyond the back-link's.
  std::weak_ptr<BroadcasterCore> mSelf;
  kivcore::utility::ImmutableString mTraceLabel;  // set before the first broadcast, then read only
  kivcore::threads::RecursiveMutex mMutex;
  Broadcaster* mOwner KIV_GUARDED_BY(mMutex);                  // null once closed
  EntryVector mEntries KIV_GUARDED_BY(mMutex);                 // oldest first, serials rising
  EntryIndex mIndex KIV_GUARDED_BY(mMutex);                    // the unmarked entries not held by plain pointer
  std::size_t mRemovedCount KIV_GUARDED_BY(mMutex) = 0;        // the marked entries of mEntries
  std::uint64_t mNextSerial KIV_GUARDED_BY(mMutex) = 2;        // even, rising by two
  std::uint64_t mMoves KIV_GUARDED_BY(mMutex) = 0;             // rises whenever entries change position
  Frame* mFrames KIV_GUARDED_BY(mMutex) = nullptr;
  Waiter* mWaitingRemovals KIV_GUARDED_BY(mMutex) = nullptr;  // a list, newest first
  // Removers sleep on this word (a futex); a delivery that ends while they
  // wait bumps it under mMutex. Four bytes where a mutex and a condition
  // variable took 96: every broadcaster and station has one.
  std::atomic<std::uint32_t> mWakeGeneration{0};
};

inline void BroadcasterCore::BroadcastOnMainThread(Broadcaster& ioBroadcaster, const Message& inMessage,
                                                   bool inOutlives) {
  // Held for the whole broadcast: a handler that destroys the broadcaster
  // leaves the broadcast a closed, empty core to finish on. The copy's two
  // atomic counts are spared when the broadcaster cannot go meanwhile: its
  // core, set at construction and never replaced, stays with it.
  std::shared_ptr<BroadcasterCore> kept;
  if (!inOutlives) kept = ioBroadcaster.mCore;
  BroadcasterCore& core = *ioBroadcaster.mCore;
  // The one read tracing costs an untraced broadcast.
  if (TracingState::sActive.load(std::memory_order_relaxed) && !TracingState::InsideTracer()) {
    core.BroadcastTraced(inMessage, ioBroadcaster);
  } else {
    core.Broadcast(inMessage);
  }
}

// Inline: the walk looks its next entry up when its hint fails, and every
// removal looks its entry up.
inline std::size_t BroadcasterCore::PositionOf(std::uint64_t inSerial) const noexcept {
  // Every entry was given a serial of its own, even, and marking a removed
  // one keeps its half: halves rise by at least one from entry to entry. So
  // an entry lies no more entries from either end than its half lies from
  // that end's half, and where nothing between was taken out the search has
  // one entry left to look at.
  const auto count = static_cast<std::int64_t>(mEntries.size());
  if (count == 0) return 0;
  const auto half = [](std::uint64_t inValue) { return static_cast<std::int64_t>(inValue >> 1); };
  const std::int64_t low =
      std::clamp<std::int64_t>(count - 1 - half(mEntries.back().mSerial) + half(inSerial), 0, count);
  const std::int64_t high = inSerial == 0 ? 0 : half(inSerial - 1) - half(mEntries.front().mSerial) + 1;
  const auto at = std::lower_bound(
      mEntries.begin() + low, mEntries.begin() + std::clamp<std::int64_t>(high, low, count), inSerial,
      [](const StoredEntry& inStored, std::uint64_t inKey) { return inStored.mSerial < inKey; });
  return static_cast<std::size_t>(at - mEntries.begin());
}

}  // namespace Tarn
