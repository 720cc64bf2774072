// One registration as a broadcaster's core holds it. ListenerEntry is its
// public face (the four ways a listener may be held, exactly one set); this
// handle adds what the core asks of any registration: its identity (equality
// and an order that agree), whether it is still live, and the call that
// delivers to it. The walk, the removals and the reports never ask which of
// the four ways it is held.
#pragma once

#include <TarnMessaging/Broadcaster.h>
#include <TarnMessaging/Tracing.h>

#include <functional>

namespace Tarn {

// Whether two weak pointers share ownership; two empty ones do.
template <class WeakPtr>
bool SameOwner(const WeakPtr& inA, const WeakPtr& inB) noexcept {
  return !inA.owner_before(inB) && !inB.owner_before(inA);
}

class HeldListener : public ListenerEntry {
public:
  HeldListener() noexcept = default;
  explicit HeldListener(Listener* inListener) noexcept { mListener = inListener; }
  // The weak-reference block, not a counted reference: the registration
  // never keeps the listener alive. Empty for a null listener or one that
  // offers no weak reference.
  explicit HeldListener(const ISafeListenerRef& inListener) { mSafeListener = GetSafeListenerHandle(inListener); }
  explicit HeldListener(const boost::weak_ptr<Listener>& inListener) noexcept { mBoostWeakListener = inListener; }
  explicit HeldListener(const std::weak_ptr<Listener>& inListener) noexcept { mStdWeakListener = inListener; }

  // The listener held by plain pointer, which keeps back-links to its
  // broadcasters and may hear one message type only; null for the others.
  Listener* Plain() const noexcept { return mListener; }
  Tracing::ListenerKind Kind() const noexcept;
  // The Listener, or the safe listener's object, for the tracer and the
  // reports; null once a weak one is gone. A weak listener is locked for the
  // moment (if that was its last reference it goes here), so never under a
  // core's lock.
  const void* Address() const;
  // Calls the listener with inMessage; a weakly held one is kept alive for
  // its own delivery. False when it is gone, to be pruned; a stopped plain
  // listener is passed over.
  bool Deliver(const Message& inMessage) const;

  // Orders registrations by identity, agreeing with equality: the plain
  // pointer, then the safe listener's block, then the weak pointers' owners
  // (their control blocks, which the held weak pointers keep, so the order
  // holds after the listener has died).
  struct Order {
    bool operator()(const HeldListener& inA, const HeldListener& inB) const noexcept;
  };
};

// Inline: the registration index compares with it at every step of a find,
// on each attach and each detach.
inline bool HeldListener::Order::operator()(const HeldListener& inA, const HeldListener& inB) const noexcept {
  if (inA.mListener != inB.mListener) return std::less<Listener*>()(inA.mListener, inB.mListener);
  if (inA.mSafeListener.get() != inB.mSafeListener.get())
    return std::less<WeakReference*>()(inA.mSafeListener.get(), inB.mSafeListener.get());
  if (inA.mBoostWeakListener.owner_before(inB.mBoostWeakListener)) return true;
  if (inB.mBoostWeakListener.owner_before(inA.mBoostWeakListener)) return false;
  return inA.mStdWeakListener.owner_before(inB.mStdWeakListener);
}

// Inline: the walk calls it for every delivery to a listener held other
// than by plain pointer.
inline bool HeldListener::Deliver(const Message& inMessage) const {
  if (mListener != nullptr) {
    if (mListener->IsListening()) mListener->ProcessMessage(inMessage);
    return true;
  }
  if (mSafeListener) {
    const ISafeListenerRef listener = ResolveSafeListener(mSafeListener);
    if (listener == nullptr) return false;
    listener->ListenToMessage(inMessage);
  } else if (const boost::shared_ptr<Listener> listener = mBoostWeakListener.lock()) {
    listener->ProcessMessage(inMessage);
  } else if (const std::shared_ptr<Listener> listener = mStdWeakListener.lock()) {
    listener->ProcessMessage(inMessage);
  } else {
    return false;
  }
  return true;
}

}  // namespace Tarn
