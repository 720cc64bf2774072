/*
 * Answers a registration's identity, liveness, kind and address from whichever of its four members
 * is set. Equality compares the plain pointer and safe block by address and the weak pointers by
 * owner. A weak listener is locked only for the moment a query needs it.
 */
#include <TarnMessaging/Listener.h>

#include "HeldListener.h"

#include <functional>

namespace Tarn {

// Two empty weak pointers share an owner, so two plain entries with the same pointer compare
// equal, as Order treats them.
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
  // expired() is only a cheap first test; lock() decides, since the listener may die between the
  // two.
  if (!mBoostWeakListener.expired() && mBoostWeakListener.lock()) return true;
  if (!mStdWeakListener.expired() && mStdWeakListener.lock()) return true;
  return false;
}

Tracing::ListenerKind HeldListener::Kind() const noexcept {
  if (mListener != nullptr) return Tracing::ListenerKind::kPlain;
  if (mSafeListener) return Tracing::ListenerKind::kSafe;
  // An entry with no plain pointer, no safe block and an empty boost weak pointer is reported as
  // std-weak.
  return SameOwner(mBoostWeakListener, boost::weak_ptr<Listener>()) ? Tracing::ListenerKind::kStdWeak
                                                                    : Tracing::ListenerKind::kBoostWeak;
}

const void* HeldListener::Address() const {
  if (mListener != nullptr) return mListener;
  if (mSafeListener) return mSafeListener->mObject;  // compared, never followed
  if (const boost::shared_ptr<Listener> listener = mBoostWeakListener.lock()) return listener.get();
  return mStdWeakListener.lock().get();
}

}  // namespace Tarn
