// The walk of a broadcast: which entry is served next, with the core's lock
// held only between deliveries. How each delivery is made is the policy's:
// Untraced below calls the listener straight from the loop, TracedDelivery
// (TracedDelivery.h) tells the tracer and publishes the delivery.
#include <TarnMessaging/Broadcaster.h>
#include <TarnMessaging/Message.h>

#include "BroadcasterCore.h"
#include "StackList.h"
#include "TracedDelivery.h"

#include <kivcore/Error.h>
#include <kivcore/MainThread.h>

#include <boost/function.hpp>

#include <algorithm>

namespace Tarn {

// Defined with the walk, which reads and writes it on every broadcast: here
// the compiler sees that it needs no dynamic initialisation, and the walk
// calls no guard for it.
thread_local const BroadcasterCore::Frame* BroadcasterCore::tInnermostFrame
    __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

// Raises the exception being handled again, inside the error manager's
// guarded call, so that the manager's handler receives it exactly as if the
// delivery had run inside that call.
struct RethrowCurrent {
  int operator()() const { throw; }
};

// The error manager's guarded call, inline: a plain listener is called
// straight from the walk, and only an exception goes through the manager.
struct Untraced {
  static void Deliver(kivcore::config::ErrorManager* inErrors, const HeldListener& inEntry, const Message& inMessage,
                      bool& outGone) {
    try {
      Listener* const listener = inEntry.Plain();
      if (listener == nullptr) {
        outGone = !inEntry.Deliver(inMessage);
      } else if (listener->IsListening()) {
        listener->ProcessMessage(inMessage);
      }
    } catch (...) {
      inErrors->GuardedCall(boost::function<int()>(RethrowCurrent()));
    }
  }
};

}  // namespace

void BroadcasterCore::Broadcast(const Message& inMessage) {
  Untraced policy;
  Walk(inMessage, policy);
}

void BroadcasterCore::BroadcastTraced(const Message& inMessage, const Broadcaster& inOwner) {
  TracedDelivery policy(inOwner, mTraceLabel, inMessage);
  Walk(inMessage, policy);
}

void BroadcasterCore::EndDelivery(Frame& ioFrame) noexcept {
  if (!ioFrame.mDelivering) return;
  ioFrame.mDelivering = false;
  if (mWaitingRemovals != nullptr) WakeRemovers();
}

void BroadcasterCore::Unlink(Frame& ioFrame) noexcept {
  EndDelivery(ioFrame);
  TakeOut(mFrames, ioFrame, &Frame::mNext);
}

template <class Policy>
void BroadcasterCore::Walk(const Message& inMessage, Policy& ioPolicy) {
  kivcore::config::ErrorManager* const errors = kivcore::config::ErrorManager::Get(false);
  Frame frame;
  frame.mThread = kivcore::threads::CurrentThreadToken();
  frame.mCore = this;
  frame.mOuter = tInnermostFrame;
  frame.mMessage = &inMessage;
  bool currentIsPlain = true;  // frame.mCurrent has no weak field set
  bool gone = false;
  const MessageID messageID = inMessage.GetMessageID();
  // Unlinks the frame on every way out, so that no remover waits for a
  // broadcast that has ended. Only a delivery can throw, and none runs under
  // the lock, so the scope never finds the lock held by the walk.
  struct FrameScope {
    BroadcasterCore& mCore;
    Frame& mFrame;
    bool mLinked = false;
    ~FrameScope() {
      tInnermostFrame = mFrame.mOuter;
      if (!mLinked) return;
      const kivcore::threads::ScopedLock lock(mCore.mMutex, "Broadcaster::BroadcastMessage2");
      mCore.Unlink(mFrame);
    }
  } scope{*this, frame};
  tInnermostFrame = &frame;

  // One hold of the lock links the frame and picks the first entry; each
  // later hold ends one delivery and picks the next.
  const kivcore::threads::ScopedLock lock(mMutex, "Broadcaster::BroadcastMessage1");
  frame.mNextBelow = mNextSerial;
  frame.mPosition = mEntries.size();
  // The core's count of moves when frame.mPosition was found: the position
  // holds while they agree.
  std::uint64_t movesSeen = mMoves;
  frame.mNext = mFrames;
  mFrames = &frame;
  scope.mLinked = true;
  for (;;) {
    {
      EndDelivery(frame);
      // The newest entry older than the last one served. Unless entries
      // moved meanwhile, it sits just below where the last one was: entries
      // added go above it, and entries marked removed stay in place.
      std::size_t position = frame.mPosition;
      if (movesSeen != mMoves) {
        position = PositionOf(frame.mNextBelow);
        movesSeen = mMoves;
      }
      // Entries marked removed, and listeners that hear another message type
      // only, are passed over under the same hold: nothing is called or
      // traced for them.
      const StoredEntry* next = nullptr;
      while (position > 0) {
        next = &mEntries[--position];
        if ((next->mSerial & kRemovedMark) == 0 && (next->mHearsOnly == 0 || next->mHearsOnly == messageID)) break;
        next = nullptr;
      }
      if (next == nullptr) {
        Unlink(frame);
        scope.mLinked = false;
        return;
      }
      frame.mPosition = position;
      frame.mNextBelow = next->mSerial;
      if (next->mEntry.Plain() != nullptr && currentIsPlain) {
        // Copying a plain pointer into a copy without weak fields is a
        // pointer store: no reference-count traffic.
        frame.mCurrent.mListener = next->mEntry.Plain();
      } else {
        // Only weak references are copied under the lock, and the copy that
        // is replaced holds only weak ones too: no listener can die here.
        frame.mCurrent = next->mEntry;
        currentIsPlain = frame.mCurrent.Plain() != nullptr;
      }
      frame.mDelivering = true;
    }
    // No lock is held while the listener runs.
    const kivcore::threads::ScopedUnlock unlocked(mMutex, "Broadcaster::BroadcastMessage1");
    gone = false;
    ioPolicy.Deliver(errors, frame.mCurrent, inMessage, gone);
    // A weak or safe listener found gone is pruned as the broadcast passes.
    if (gone) Remove(frame.mCurrent, false, Wait::kNever, false);
  }
}

}  // namespace Tarn
