/*
 * Each public method checks its argument or the calling thread, then hands the work to the shared
 * core, which owns the listener registry, the removal waits and the delivery walk. Every kind of
 * listener (plain pointer, interface reference, boost or std weak pointer) is wrapped in a
 * HeldListener first. Removals wait for deliveries of that listener running on other threads. A
 * broadcast is dropped while broadcasting is off, and dropped with a silent-failure report when
 * made off the main thread.
 */
#include <TarnMessaging/Broadcaster.h>
#include <TarnMessaging/Message.h>

#include "BroadcasterCore.h"
#include "ContractCheck.h"
#include "SilentFailures.h"

#include <kivcore/MainThread.h>

namespace Tarn {

namespace {

constexpr const char* kAddListenerName = "Tarn::Broadcaster::AddListener";
constexpr const char* kRemoveListenerName = "Tarn::Broadcaster::RemoveListener";
// A removal never waits for a delivery on its own thread's stack: that delivery could only end
// after the removal returns.
constexpr BroadcasterCore::Wait kWait = BroadcasterCore::Wait::kForOtherThreads;

}  // namespace

Broadcaster::Broadcaster() : mCore(BroadcasterCore::Make(this)) {}

// A copy gets a fresh, empty core; only the broadcasting flag carries over, and no listener does.
Broadcaster::Broadcaster(const Broadcaster& inOther) : Broadcaster() {
  mBroadcasting.store(inOther.IsBroadcasting(), std::memory_order_relaxed);
}

// Close empties the registry and drops the listeners' back-links; a running broadcast or waiting
// removal may still hold the core afterwards.
Broadcaster::~Broadcaster() { mCore->Close(); }

// Each overload checks its argument at a site of its own, and hands the core
// the listener as it holds it; a null plain listener is neither registered
// nor followed.
void Broadcaster::AddListener(Listener* inListener) {
  TARN_CONTRACT_CHECK(inListener != NULL, kAddListenerName);
  if (inListener != nullptr) mCore->Add(HeldListener(inListener));
}

void Broadcaster::AddListener(InterfaceRef<ISafeListener> inListener) {
  TARN_CONTRACT_CHECK(inListener != NULL, kAddListenerName);
  // The conversion of a null reference is null, so both checks run.
  TARN_CONTRACT_CHECK(IWeakReferenceCapableRef(inListener) != NULL, kAddListenerName);
  mCore->Add(HeldListener(inListener));
}

void Broadcaster::AddListener(const boost::weak_ptr<Listener>& inListener) {
  TARN_CONTRACT_CHECK(inListener.lock() != NULL, kAddListenerName);
  mCore->Add(HeldListener(inListener));
}

void Broadcaster::AddListener(const std::weak_ptr<Listener>& inListener) {
  TARN_CONTRACT_CHECK(inListener.lock() != NULL, kAddListenerName);
  mCore->Add(HeldListener(inListener));
}

// A removal that has to wait holds the core from then on (see
// BroadcasterCore::Remove).
void Broadcaster::RemoveListener(Listener* inListener, bool inUpdateListener) {
  TARN_CONTRACT_CHECK(inListener != NULL, kRemoveListenerName);
  if (inListener != nullptr)
    mCore->Remove(HeldListener(inListener), inUpdateListener, kWait, true);
}

void Broadcaster::RemoveListener(InterfaceRef<ISafeListener> inListener) {
  TARN_CONTRACT_CHECK(inListener != NULL, kRemoveListenerName);
  // Only a plain listener has a back-link to keep or erase, so the other kinds pass false.
  mCore->Remove(HeldListener(inListener), false, kWait, true);
}

void Broadcaster::RemoveListener(const boost::weak_ptr<Listener>& inListener) {
  TARN_CONTRACT_CHECK(inListener.lock() != NULL, kRemoveListenerName);
  mCore->Remove(HeldListener(inListener), false, kWait, true);
}

void Broadcaster::RemoveListener(const std::weak_ptr<Listener>& inListener) {
  TARN_CONTRACT_CHECK(inListener.lock() != NULL, kRemoveListenerName);
  mCore->Remove(HeldListener(inListener), false, kWait, true);
}

bool Broadcaster::HasListener(Listener* inListener) {
  TARN_CONTRACT_CHECK(inListener, "Tarn::Broadcaster::HasListener");
  return mCore->Contains(HeldListener(inListener));
}

// Entries marked removed but not yet compacted are subtracted from the stored count.
bool Broadcaster::HasListeners() { return BroadcasterCore::CountListeners(*this) != 0; }

void Broadcaster::BroadcastMessage(const Message& inMessage) {
  if (!IsBroadcasting()) return;
  // The message is not delivered here; the report carries an empty station ID.
  if (!kivcore::threads::CurrentThreadIsMainThread()) {
    Diagnostics::Detail::ReportSilentFailure(Diagnostics::Detail::Failure::kBroadcastOffMainThread, TARN_CALL_SITE(),
                                             "Tarn::Broadcaster::BroadcastMessage",
                                             kivcore::utility::ImmutableString());
    return;
  }
  BroadcasterCore::BroadcastOnMainThread(*this, inMessage);
}

}  // namespace Tarn
