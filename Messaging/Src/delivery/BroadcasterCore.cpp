// The core's registry, its removals and their waits, and its life; the
// walk of a broadcast is in Walk.cpp.
#include <TarnMessaging/Broadcaster.h>
#include <TarnMessaging/Listener.h>
#include <TarnMessaging/Message.h>

#include "BroadcasterCore.h"
#include "ContractCheck.h"
#include "StackList.h"
#include "TracingState.h"

#include <kivcore/MainThread.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <typeinfo>

namespace Tarn {

using kivcore::threads::ScopedLock;
using kivcore::threads::ScopedUnlock;

namespace {

constexpr const char* kRemoveListenerName = "Tarn::Broadcaster::RemoveListener";

#ifdef NDEBUG
constexpr bool kDebugChecks = false;
#else
constexpr bool kDebugChecks = true;  // the destructors' contract checks
#endif

// A removal that waits while deliveries run on its own thread's stack (a
// handler's removal, once another thread delivers too). Only such removals
// can wait for one another in a circle: a thread with no delivery on its
// stack is never waited for. They are listed process-wide while they wait;
// a listed thread is blocked, so its frames stand still and others may read
// them under sWaitsMutex, which is taken inside a core's lock, never the
// other way round.
struct WaitNode {
  const BroadcasterCore* mCore;
  const HeldListener* mEntry;
  const BroadcasterCore::Frame* mInnermost;  // the remover's own deliveries
  bool mReached;                             // for WaitsInACircle
  WaitNode* mNext;
};
kivcore::threads::RecursiveMutex sWaitsMutex;
WaitNode* sWaits KIV_GUARDED_BY(sWaitsMutex) = nullptr;

bool Delivers(const BroadcasterCore::Frame* inInnermost, const BroadcasterCore* inCore, const HeldListener& inEntry) {
  for (const BroadcasterCore::Frame* frame = inInnermost; frame != nullptr; frame = frame->mOuter) {
    if (frame->mDelivering && frame->mCore == inCore && frame->mCurrent == inEntry) return true;
  }
  return false;
}

// Whether ioStart, listed, waits for a delivery whose thread waits, through
// a chain of listed removals, for a delivery on ioStart's own stack: none of
// them would ever return. Every edge runs between blocked threads and stays
// while they wait, so a circle is always found by the removal that closes
// it.
bool WaitsInACircle(WaitNode& ioStart) KIV_REQUIRES(sWaitsMutex) {
  for (WaitNode* node = sWaits; node != nullptr; node = node->mNext) node->mReached = false;
  ioStart.mReached = true;
  for (bool grew = true; grew;) {
    grew = false;
    for (const WaitNode* waiter = sWaits; waiter != nullptr; waiter = waiter->mNext) {
      if (!waiter->mReached) continue;
      for (WaitNode* other = sWaits; other != nullptr; other = other->mNext) {
        if (other == waiter || !Delivers(other->mInnermost, waiter->mCore, *waiter->mEntry)) continue;
        if (other == &ioStart) return true;
        if (!other->mReached) grew = other->mReached = true;
      }
    }
  }
  return false;
}

void Unlist(const WaitNode& inNode) noexcept {
  const ScopedLock guard(sWaitsMutex, "Broadcaster::RemoveListener3");
  TakeOut(sWaits, inNode, &WaitNode::mNext);
}

}  // namespace

bool BroadcasterCore::IsWaitedFor(const HeldListener& inEntry) const noexcept {
  for (const Waiter* waiter = mWaitingRemovals; waiter != nullptr; waiter = waiter->mNext) {
    if (*waiter->mEntry == inEntry) return true;
  }
  return false;
}

const BroadcasterCore::Frame* BroadcasterCore::OtherThreadDelivery(const HeldListener& inEntry,
                                                                   std::uintptr_t inSelf) const noexcept {
  const Frame* frame = mFrames;
  while (frame != nullptr && !(frame->mDelivering && frame->mThread != inSelf && frame->mCurrent == inEntry)) {
    frame = frame->mNext;
  }
  return frame;
}

bool BroadcasterCore::Add(const HeldListener& inEntry) {
  const ScopedLock lock(mMutex, "Broadcaster::AddListener");
  // A registry larger than a 32-bit count counts as exhausted storage.
  if (mEntries.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) throw std::bad_alloc();
  Listener* const plain = inEntry.Plain();
  if (plain == nullptr) {
    const auto inserted = mIndex.emplace(inEntry, mNextSerial);
    if (!inserted.second) return false;
    try {
      mEntries.push_back(StoredEntry{inEntry, mNextSerial, 0});
    } catch (...) {
      mIndex.erase(inserted.first);
      throw;
    }
  } else {
    // Without its back-link the listener could not detach itself when it
    // dies: the link is made first, and taken back if the entry cannot be
    // stored. A link left by a removal that did not update the listener is
    // used again.
    BackLinks& links = BackLinksOf(*plain);
    BackLinkIterator link;
    bool made = false;
    {
      const BackLinksLock linksLock(links.mLock, "Listener back-links");
      link = BackLinkTo(links);
      if (link == links.mLinks.end()) {
        link = links.mLinks.insert(links.mLinks.end(), BackLink{mOwner, mSelf, 0});
        made = true;
      } else if (link->mSerial != 0) {
        return false;
      }
    }
    try {
      mEntries.push_back(StoredEntry{inEntry, mNextSerial, plain->mHearsOnly});
    } catch (...) {
      if (made) {
        const BackLinksLock linksLock(links.mLock, "Listener back-links");
        links.mLinks.erase(link);
      }
      throw;
    }
    link->mSerial = mNextSerial;
  }
  // Running broadcasts serve only entries older than where they started, so
  // the newcomer waits for the next broadcast.
  mNextSerial += 2;
  return true;
}

std::uint64_t BroadcasterCore::SerialOf(const HeldListener& inEntry) {
  if (Listener* const plain = inEntry.Plain()) {
    BackLinks& links = BackLinksOf(*plain);
    const BackLinksLock linksLock(links.mLock, "Listener back-links");
    const BackLinkIterator link = BackLinkTo(links);
    return link != links.mLinks.end() ? link->mSerial : 0;
  }
  const auto found = mIndex.find(inEntry);
  return found != mIndex.end() ? found->second : 0;
}

void BroadcasterCore::EraseAt(std::size_t inPosition) noexcept {
  // Running broadcasts hold serials, not positions: neither erasing nor
  // compacting moves anything they depend on. Both free storage and allocate
  // none.
  constexpr std::size_t kEraseSpan = 8;      // entries an erase may move
  constexpr std::size_t kCompactFloor = 16;  // marked entries always allowed
  if (mEntries.size() - inPosition <= kEraseSpan) {
    mEntries.erase(mEntries.begin() + static_cast<std::ptrdiff_t>(inPosition));
    ++mMoves;
    return;
  }
  StoredEntry& stored = mEntries[inPosition];
  stored.mEntry = HeldListener();
  stored.mSerial |= kRemovedMark;
  if (++mRemovedCount <= kCompactFloor || mRemovedCount * 2 <= mEntries.size()) return;
  mEntries.erase(std::remove_if(mEntries.begin(), mEntries.end(),
                                [](const StoredEntry& inStored) { return (inStored.mSerial & kRemovedMark) != 0; }),
                 mEntries.end());
  mRemovedCount = 0;
  ++mMoves;
}

BroadcasterCore::Removed BroadcasterCore::Remove(const HeldListener& inListener, bool inUnlink, Wait inWait,
                                                 bool inCheck) {
  // Declared before the lock, so that it is let go after the lock is.
  std::shared_ptr<BroadcasterCore> keep;
  const ScopedLock lock(mMutex, "Broadcaster::RemoveListener1");
  // No host code runs under the core's lock: the contract dialog and the
  // error handler may block, or use this broadcaster. The report goes out
  // with the lock let go (taken again however the report ends), and the
  // entry is looked up after it.
  const bool noEarlierRemovalWaits = !inCheck || !IsWaitedFor(inListener) || SerialOf(inListener) == 0;
  if (!noEarlierRemovalWaits) {
    const ScopedUnlock unlocked(mMutex, "Broadcaster::RemoveListener1");
    TARN_CONTRACT_CHECK(noEarlierRemovalWaits, kRemoveListenerName);
  }
  std::uint64_t serial = 0;
  if (Listener* const plain = inListener.Plain()) {
    BackLinks& links = BackLinksOf(*plain);
    const BackLinksLock linksLock(links.mLock, "Listener back-links");
    const BackLinkIterator link = BackLinkTo(links);
    if (link != links.mLinks.end()) {
      serial = link->mSerial;
      if (inUnlink) {
        links.mLinks.erase(link);
      } else {
        link->mSerial = 0;
      }
    }
  } else if (const auto found = mIndex.find(inListener); found != mIndex.end()) {
    serial = found->second;
    mIndex.erase(found);
  }
  // Running broadcasts hold serials, not positions: erasing or marking
  // moves nothing they depend on, and allocates nothing.
  if (serial != 0) EraseAt(PositionOf(serial));
  if (inWait == Wait::kNever) return Removed::kAtOnce;
  // The caller may destroy the listener next, so no delivery to it may still
  // run elsewhere. Deliveries on this thread are on the caller's own stack
  // (a handler removing itself, or anything it calls): waiting for them
  // would never end. Threads are compared, not main-thread registration,
  // which a handler may drop meanwhile.
  const std::uintptr_t self = kivcore::threads::CurrentThreadToken();
  if (OtherThreadDelivery(inListener, self) == nullptr) return Removed::kAtOnce;
  WaitNode node{this, &inListener, InnermostFrame(), false, nullptr};
  if (node.mInnermost != nullptr) {
    bool circle = false;
    {
      const ScopedLock guard(sWaitsMutex, "Broadcaster::RemoveListener3");
      node.mNext = sWaits;
      sWaits = &node;
      circle = WaitsInACircle(node);
      if (circle) sWaits = node.mNext;
    }
    if (circle) {
      // The entry is gone, so no new delivery of it starts; the running one
      // ends after the delivery on this stack does. The report runs without
      // the lock, as host code must.
      const ScopedUnlock unlocked(mMutex, "Broadcaster::RemoveListener2");
      Diagnostics::Detail::ReportContractViolationNoThrow(
          "a removal inside a handler never waits for a delivery whose thread waits for that handler", __FILE__,
          kRemoveListenerName, __LINE__);
      return Removed::kAtOnce;
    }
  }
  // Unlisted on every way out of the wait below, which throws nothing.
  struct Listed {
    const WaitNode& mNode;
    ~Listed() {
      if (mNode.mInnermost != nullptr) Unlist(mNode);
    }
  } listed{node};
  // The lock is let go while this removal waits, and a handler on the
  // delivering thread may destroy the broadcaster meanwhile: the removal
  // holds the core itself from here, so that it finds a closed core rather
  // than freed memory. The delivering broadcast holds the core now, so the
  // reference can be had.
  keep = mSelf.lock();
  Waiter waiter{&inListener, mWaitingRemovals};
  mWaitingRemovals = &waiter;
  // Read only once this removal has to wait, so that removals that do not
  // wait pay nothing for the report.
  const std::chrono::milliseconds threshold = TracingState::RemovalWaitThreshold();
  const auto start = std::chrono::steady_clock::now();
  bool reportDue = threshold.count() > 0;
  do {
    bool late = false;
    {
      // The generation is read before the core's lock is let go, and bumped
      // only after a delivery ended under that lock: no wake-up is missed.
      const std::uint32_t seen = mWakeGeneration.load(std::memory_order_relaxed);
      const auto deadline = start + threshold;
      const ScopedUnlock unlocked(mMutex, "Broadcaster::RemoveListener2");
      late = !WaitForDeliveryEnd(seen, reportDue ? &deadline : nullptr);
    }
    if (late && OtherThreadDelivery(inListener, self) != nullptr) {
      // Once per removal; the wait goes on, since a handler may
      // legitimately be slow.
      reportDue = false;
      ReportWait(inListener, self,
                 std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    }
  } while (OtherThreadDelivery(inListener, self) != nullptr);
  TakeOut(mWaitingRemovals, waiter, &Waiter::mNext);
  return Removed::kWaited;
}

void BroadcasterCore::WakeRemovers() noexcept {
  // Bumped under mMutex, under which each waiter read it before sleeping:
  // a waiter sees either the new value or the wake-up.
  mWakeGeneration.fetch_add(1, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&mWakeGeneration), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

bool BroadcasterCore::WaitForDeliveryEnd(std::uint32_t inSeen,
                                         const std::chrono::steady_clock::time_point* inDeadline) noexcept {
  while (mWakeGeneration.load(std::memory_order_acquire) == inSeen) {
    timespec relative{};
    if (inDeadline != nullptr) {
      const auto left = *inDeadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      relative.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
      relative.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    }
    // Returns at once when the word moved on meanwhile; a signal or a
    // spurious wake-up only sends the loop round again.
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&mWakeGeneration), FUTEX_WAIT_PRIVATE, inSeen,
              inDeadline != nullptr ? &relative : nullptr, nullptr, 0);
  }
  return true;
}

void BroadcasterCore::ReportWait(const HeldListener& inEntry, std::uintptr_t inSelf,
                                 std::chrono::milliseconds inWaited) noexcept {
  std::string where;
  try {
    // What the report names from this core is copied under its lock; the
    // report itself runs without it, since an error handler may call
    // anything, this broadcaster included.
    const Frame* const delivering = OtherThreadDelivery(inEntry, inSelf);
    where = TracingState::DescribeBroadcaster(mOwner, mTraceLabel);
    if (delivering != nullptr)
      where += ", delivering " + Tracing::ReadableTypeName(typeid(*delivering->mMessage).name());
  } catch (...) {
    return;  // no storage for the text: the removal matters more than its report
  }
  const ScopedUnlock unlocked(mMutex, "Broadcaster::RemoveListener2");
  std::string text;
  try {
    text = "A removal of " + TracingState::DescribeListener(inEntry.Address(), inEntry.Kind()) + " from " + where +
           " has waited " + std::to_string(inWaited.count()) +
           " ms for that listener's delivery on another thread to return, and goes on waiting. ";
    text += TracingState::DescribeCurrentDelivery();
  } catch (...) {
    if (text.empty()) return;
  }
  TracingState::ReportRemovalWait(text);
}

bool BroadcasterCore::Contains(const HeldListener& inEntry) {
  const ScopedLock lock(mMutex, "Broadcaster::HasListener");
  return SerialOf(inEntry) != 0;
}

void BroadcasterCore::Close() noexcept {
  bool inUse = false;
  {
    const ScopedLock lock(mMutex, "Broadcaster::~Broadcaster");
    inUse = mFrames != nullptr || mWaitingRemovals != nullptr;
    for (const StoredEntry& stored : mEntries) {
      if (Listener* const plain = stored.mEntry.Plain()) DropBackLink(*plain, mSelf);
    }
    mEntries.clear();
    mIndex.clear();
    mRemovedCount = 0;
    ++mMoves;
    mOwner = nullptr;
  }
  // Harmless here (the broadcast ends on the closed core, the remover holds
  // it), but the owner of the broadcaster has lost track of its life: a
  // derived broadcaster's own members are gone already.
  if (kDebugChecks && inUse) {
    Diagnostics::Detail::ReportContractViolationNoThrow(
        "no broadcast runs on the broadcaster and no removal waits on it", __FILE__, "Tarn::Broadcaster::~Broadcaster",
        __LINE__);
  }
}

std::size_t BroadcasterCore::CountListeners(Broadcaster& inBroadcaster) {
  BroadcasterCore& core = *inBroadcaster.mCore;
  const ScopedLock lock(core.mMutex, "Broadcaster::CountListeners");
  return core.mEntries.size() - core.mRemovedCount;
}

std::shared_ptr<BroadcasterCore> BroadcasterCore::Make(Broadcaster* inOwner) {
  std::shared_ptr<BroadcasterCore> core = std::allocate_shared<BroadcasterCore>(Alloc<BroadcasterCore>(), inOwner);
  core->mSelf = core;
  return core;
}

void BroadcasterCore::SetTraceLabel(Broadcaster& inBroadcaster,
                                    const kivcore::utility::ImmutableString& inLabel) noexcept {
  inBroadcaster.mCore->mTraceLabel = inLabel;
}

// ---------------------------------------------------------------------------
// Back-links: the cores that hold a listener by plain pointer. A link and its
// entry change together under the core's lock; the listener's own list lock
// is always taken last.

void BroadcasterCore::MakeBackLinks(Listener& ioListener) noexcept {
  static_assert(sizeof(BackLinks) <= sizeof(Listener::mBackLinks) && alignof(BackLinks) <= alignof(void*),
                "Listener::mBackLinks must hold a listener's back-links");
  new (ioListener.mBackLinks) BackLinks();
}

void BroadcasterCore::DestroyBackLinks(Listener& ioListener) noexcept { BackLinksOf(ioListener).~BackLinks(); }

BroadcasterCore::BackLinks& BroadcasterCore::BackLinksOf(const Listener& inListener) noexcept {
  return *std::launder(reinterpret_cast<BackLinks*>(const_cast<unsigned char*>(inListener.mBackLinks)));
}

BroadcasterCore::BackLinkIterator BroadcasterCore::BackLinkTo(BackLinks& ioLinks) const noexcept {
  auto link = ioLinks.mLinks.begin();
  while (link != ioLinks.mLinks.end() && !SameOwner(link->mCore, mSelf)) ++link;
  return link;
}

void BroadcasterCore::DropBackLink(Listener& ioListener, const std::weak_ptr<BroadcasterCore>& inCore) noexcept {
  BackLinks& links = BackLinksOf(ioListener);
  const BackLinksLock lock(links.mLock, "Listener back-links");
  links.mLinks.remove_if([&](const BackLink& inLink) { return SameOwner(inLink.mCore, inCore); });
}

bool BroadcasterCore::HasBackLink(const Listener& inListener, const Broadcaster* inBroadcaster) {
  BackLinks& links = BackLinksOf(inListener);
  const BackLinksLock lock(links.mLock, "Listener back-links");
  return std::any_of(links.mLinks.begin(), links.mLinks.end(), [&](const BackLink& inLink) {
    return inLink.mBroadcaster == inBroadcaster && !inLink.mCore.expired();
  });
}

void BroadcasterCore::DetachListener(Listener& ioListener, bool inWhole) noexcept {
  // The link stays in the list until the core takes it out together with the
  // entry, under the core's lock: a broadcaster closing meanwhile on another
  // thread then finds either both or neither.
  for (;;) {
    std::weak_ptr<BroadcasterCore> link;
    {
      BackLinks& links = BackLinksOf(ioListener);
      const BackLinksLock lock(links.mLock, "Listener back-links");
      if (links.mLinks.empty()) return;
      link = links.mLinks.front().mCore;
    }
    const std::shared_ptr<BroadcasterCore> core = link.lock();
    if (core == nullptr) {
      // The broadcaster is gone and its core with it; only a link left by a
      // removal that did not update this listener can be in that state.
      DropBackLink(ioListener, link);
      continue;
    }
    const Removed removed = core->Remove(HeldListener(&ioListener), true, Wait::kForOtherThreads, false);
    // From ~Listener the derived part is already destroyed, so the delivery
    // just waited for ran on a half-destroyed listener.
    if (kDebugChecks && !inWhole && removed == Removed::kWaited) {
      Diagnostics::Detail::ReportContractViolationNoThrow(
          "no delivery runs on another thread when ~Listener starts (call DetachFromBroadcasters() in the "
          "derived destructor)",
          __FILE__, "Tarn::Listener::~Listener", __LINE__);
    }
  }
}

}  // namespace Tarn
