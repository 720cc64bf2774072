#include <TarnMessaging/Station.h>
#include <TarnMessaging/StationRegistry.h>
#include <TarnMessaging/Subscription.h>

#include "BroadcasterCore.h"
#include "SilentFailures.h"
#include "RegistryCalls.h"
#include "StationRetainer.h"

#include <kivcore/MainThread.h>

namespace Tarn {

using kivcore::utility::ImmutableString;

// An entry a registration removes from a broadcaster's core. The core is held weakly, so a broadcaster (or station)
// destroyed first leaves an expired link instead of freed memory; a core
// that is still locked but closed simply has no entry to remove.
struct Registration::Record {
  std::weak_ptr<BroadcasterCore> mCore;
  HeldListener mEntry;
};

struct RegistrationFactory {
  // Allocates the record, then attaches inListener and records the entry to
  // remove later; in that order, so that an attach whose record cannot be
  // had throws with nothing attached. A listener the broadcaster refused
  // (and reported: null, expired, or a safe listener with no weak reference)
  // gives an empty registration, never one that would remove something else
  // later.
  template <class ListenerRef>
  static Registration AttachTo(Broadcaster& ioBroadcaster, const ListenerRef& inListener) {
    std::unique_ptr<Registration::Record> record(new Registration::Record);
    ioBroadcaster.AddListener(inListener);
    record->mEntry = HeldListener(inListener);
    if (!record->mEntry.IsLive()) return Registration();
    record->mCore = BroadcasterCore::Of(ioBroadcaster);
    return Registration(record.release());
  }
};

namespace {

template <class ListenerRef>
Registration AttachToStation(const ImmutableString& inStationID, const ListenerRef& inListener,
                             const void* inCallSite) {
  StationRetainer station(inStationID);
  if (station.get() == nullptr) {
    StationRegistry::Detail::ReportIfUnregistered(inStationID, inCallSite, "Tarn::Attach");
    return Registration();
  }
  return RegistrationFactory::AttachTo(*station.get(), inListener);
}

}  // namespace

// ---------------------------------------------------------------------------
// Registration

Registration& Registration::operator=(Registration&& ioOther) noexcept {
  if (this != &ioOther) {
    Reset();
    mRecord = std::exchange(ioOther.mRecord, nullptr);
    mOwned = std::exchange(ioOther.mOwned, nullptr);
  }
  return *this;
}

void Registration::Reset() noexcept {
  if (SubscriptionDetail::OwnedListener* const owned = std::exchange(mOwned, nullptr)) owned->Dispose();
  Record* const record = std::exchange(mRecord, nullptr);
  if (record == nullptr) return;
  if (const std::shared_ptr<BroadcasterCore> core = record->mCore.lock()) {
    // Held for the whole removal, which may wait: a broadcaster destroyed
    // meanwhile leaves a closed core, not freed memory. No misuse check: two
    // registrations of one listener may both remove it.
    core->Remove(record->mEntry, true, BroadcasterCore::Wait::kForOtherThreads, false);
  }
  delete record;
}

void Registration::Release() noexcept {
  // A released subscription's listener is deliberately left allocated: it is
  // still attached and may be delivered to for as long as its broadcaster lives.
  mOwned = nullptr;
  delete std::exchange(mRecord, nullptr);
}

Registration SubscriptionDetail::Own(Broadcaster& ioBroadcaster, OwnedListener* inListener) {
  Registration result(inListener);  // disposes of the listener if the attach throws
  ioBroadcaster.AddListener(inListener);
  return result;
}

Registration SubscriptionDetail::Own(const ImmutableString& inStationID, OwnedListener* inListener) {
  Registration result(inListener);
  StationRetainer station(inStationID);
  if (station.get() == nullptr) {
    // The call site is in the host's Subscribe, which is inline.
    StationRegistry::Detail::ReportIfUnregistered(inStationID, TARN_CALL_SITE(), "Tarn::Subscribe");
    return Registration();  // result disposes of the listener
  }
  station.get()->AddListener(inListener);
  return result;
}

// ---------------------------------------------------------------------------
// Attach

Registration Attach(Broadcaster& ioBroadcaster, Listener* inListener) {
  return RegistrationFactory::AttachTo(ioBroadcaster, inListener);
}

Registration Attach(Broadcaster& ioBroadcaster, const boost::weak_ptr<Listener>& inListener) {
  return RegistrationFactory::AttachTo(ioBroadcaster, inListener);
}

Registration Attach(Broadcaster& ioBroadcaster, const std::weak_ptr<Listener>& inListener) {
  return RegistrationFactory::AttachTo(ioBroadcaster, inListener);
}

Registration Attach(Broadcaster& ioBroadcaster, const ISafeListenerRef& inListener) {
  return RegistrationFactory::AttachTo(ioBroadcaster, inListener);
}

Registration Attach(const ImmutableString& inStationID, Listener* inListener) {
  return AttachToStation(inStationID, inListener, TARN_CALL_SITE());
}

Registration Attach(const ImmutableString& inStationID, const boost::weak_ptr<Listener>& inListener) {
  return AttachToStation(inStationID, inListener, TARN_CALL_SITE());
}

Registration Attach(const ImmutableString& inStationID, const std::weak_ptr<Listener>& inListener) {
  return AttachToStation(inStationID, inListener, TARN_CALL_SITE());
}

Registration Attach(const ImmutableString& inStationID, const ISafeListenerRef& inListener) {
  return AttachToStation(inStationID, inListener, TARN_CALL_SITE());
}

// ---------------------------------------------------------------------------
// Subscription listeners

namespace SubscriptionDetail {

// Every derived class detaches in its own destructor, while whole.
OwnedListener::~OwnedListener() = default;

void OwnedListener::Dispose() noexcept {
  DetachFromBroadcasters();
  // The detach above has waited for every delivery to this listener on
  // another thread, so a handler call still counted runs on this very
  // stack, and the handler (with what it captured) must outlive its return.
  // The stack decides, not whether this thread is the main thread now: a
  // handler that made the last Terminate runs on a thread that no longer is.
  if (mDepth > 0) {
    mDisposed = true;
    return;
  }
  delete this;
}

}  // namespace SubscriptionDetail

}  // namespace Tarn
