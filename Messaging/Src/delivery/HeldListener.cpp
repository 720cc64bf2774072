#include <TarnMessaging/Listener.h>

#include "HeldListener.h"

#include <functional>

namespace Tarn {

bool ListenerEntry::operator==(const ListenerEntry& inOther) const noexcept {
  return mListener == inOther.mListener && mSafeListener.get() == inOther.mSafeListener.get() &&
         SameOwner(mBoostWeakListener, inOther.mBoostWeakListener) &&
         SameOwner(mStdWeakListener, inOther.mStdWeakListener);
}

bool ListenerEntry::IsLive() const {
  if (mListener != nullptr) return true;
  // The temporary references are dropped at once; if they were the last, the
  // listener goes away here.
  if (mSafeListener && ResolveSafeListener(mSafeListener) != nullptr) return true;
  if (!mBoostWeakListener.expired() && mBoostWeakListener.lock()) return true;
  if (!mStdWeakListener.expired() && mStdWeakListener.lock()) return true;
  return false;
}

Tracing::ListenerKind HeldListener::Kind() const noexcept {
  if (mListener != nullptr) return Tracing::ListenerKind::kPlain;
  if (mSafeListener) return Tracing::ListenerKind::kSafe;
  return SameOwner(mBoostWeakListener, boost::weak_ptr<Listener>()) ? Tracing::ListenerKind::kStdWeak
                                                                    : Tracing::ListenerKind::kBoostWeak;
}

const void* HeldListener::Address() const {
  if (mListener != nullptr) return mListener;
  if (mSafeListener) return mSafeListener->mObject;  // compared, never followed
  if (const boost::shared_ptr<Listener> listener = mBoostWeakListener.lock()) return listener.get();
  return mStdWeakListener.lock().get();
}

bool HeldListener::Deliver(const Message& inMessage) const {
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

bool HeldListener::Order::operator()(const HeldListener& inA, const HeldListener& inB) const noexcept {
  if (inA.mListener != inB.mListener) return std::less<Listener*>()(inA.mListener, inB.mListener);
  if (inA.mSafeListener.get() != inB.mSafeListener.get())
    return std::less<WeakReference*>()(inA.mSafeListener.get(), inB.mSafeListener.get());
  if (inA.mBoostWeakListener.owner_before(inB.mBoostWeakListener)) return true;
  if (inB.mBoostWeakListener.owner_before(inA.mBoostWeakListener)) return false;
  return inA.mStdWeakListener.owner_before(inB.mStdWeakListener);
}

}  // namespace Tarn
