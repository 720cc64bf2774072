/*
 * Each utility looks up its station by ID through a StationRetainer, which holds the station only
 * for that call and releases it on every way out, then forwards to the station's own broadcaster
 * method. An ID with no station goes to ReportIfUnregistered with the public call's site and name,
 * except in HasListeners, which just answers false. BroadcastMessage, RetainStation and
 * ReleaseStation go to the registry instead of a retainer. SwitchStation is the remove helper
 * followed by the add helper.
 */
#include <TarnMessaging/Broadcaster.h>
#include <TarnMessaging/Listener.h>
#include <TarnMessaging/Station.h>
#include <TarnMessaging/StationRegistry.h>
#include <TarnMessaging/StationUtils.h>

#include "ContractCheck.h"
#include "RegistryCalls.h"
#include "StationRetainer.h"

namespace Tarn {
namespace StationUtils {

namespace {

constexpr const char* kRemoveListenerName = "Tarn::StationUtils::RemoveListener";
constexpr const char* kSwitchStationName = "Tarn::StationUtils::SwitchStation";

// Whether a weak pointer can still be locked; the temporary is dropped at
// once, before the station is looked up.
template <class WeakPtr>
bool IsAlive(const WeakPtr& inListener) {
  return inListener.lock() != nullptr;
}

using StationRegistry::Detail::ReportIfUnregistered;

// Shared by the raw-pointer removal and SwitchStation; the caller passes its own call site, so a
// report names the public call rather than this helper.
void RemoveAt(const ImmutableString& inStationID, Listener* inListener, const void* inCallSite) {
  StationRetainer station(inStationID);
  // The broadcaster checks and ignores a null listener itself.
  if (station) station->RemoveListener(inListener, true);
  else ReportIfUnregistered(inStationID, inCallSite, kRemoveListenerName);
}

template <class ListenerRef>
void AddAt(const ImmutableString& inStationID, const ListenerRef& inListener, const void* inCallSite) {
  // The retain lasts to the end of the scope, so the registry does not delete the station while
  // AddListener runs, even if the add throws.
  StationRetainer station(inStationID);
  if (station) station->AddListener(inListener);
  else ReportIfUnregistered(inStationID, inCallSite, "Tarn::StationUtils::AddListener");
}

}  // namespace

void AddListener(const ImmutableString& inStationID, const boost::weak_ptr<Listener>& inListener) {
  // The call site is taken in each public overload, not inside AddAt, so every overload reports
  // its own site.
  AddAt(inStationID, inListener, TARN_CALL_SITE());
}

void AddListener(const ImmutableString& inStationID, const std::weak_ptr<Listener>& inListener) {
  AddAt(inStationID, inListener, TARN_CALL_SITE());
}

void AddListener(const ImmutableString& inStationID, Listener* inListener) {
  AddAt(inStationID, inListener, TARN_CALL_SITE());
}

void AddListener(const ImmutableString& inStationID, InterfaceRef<ISafeListener> inListener) {
  AddAt(inStationID, inListener, TARN_CALL_SITE());
}

void RemoveListener(const ImmutableString& inStationID, const boost::weak_ptr<Listener>& inListener) {
  // An expired weak pointer never locks again, so the check may test it anew.
  if (!IsAlive(inListener)) TARN_CONTRACT_CHECK(inListener.lock() != NULL, kRemoveListenerName);
  StationRetainer station(inStationID);
  if (station) station->RemoveListener(inListener);
  else ReportIfUnregistered(inStationID, TARN_CALL_SITE(), kRemoveListenerName);
}

void RemoveListener(const ImmutableString& inStationID, const std::weak_ptr<Listener>& inListener) {
  // An expired weak pointer never locks again, so the check may test it anew.
  if (!IsAlive(inListener)) TARN_CONTRACT_CHECK(inListener.lock() != NULL, kRemoveListenerName);
  StationRetainer station(inStationID);
  if (station) station->RemoveListener(inListener);
  else ReportIfUnregistered(inStationID, TARN_CALL_SITE(), kRemoveListenerName);
}

void RemoveListener(const ImmutableString& inStationID, Listener* inListener) {
  // Unlike SwitchStation, no return follows this check; RemoveAt still runs, and the broadcaster
  // ignores a null listener.
  TARN_CONTRACT_CHECK(inListener != NULL, kRemoveListenerName);
  RemoveAt(inStationID, inListener, TARN_CALL_SITE());
}

void RemoveListener(const ImmutableString& inStationID, InterfaceRef<ISafeListener> inListener) {
  TARN_CONTRACT_CHECK(inListener != NULL, kRemoveListenerName);
  StationRetainer station(inStationID);
  if (station) station->RemoveListener(inListener);
  else ReportIfUnregistered(inStationID, TARN_CALL_SITE(), kRemoveListenerName);
}

void BroadcastMessage(const ImmutableString& inStationID, const Message& inMessage) {
  // A broadcast by ID holds the station's registry record for its length instead of being counted
  // on the station, so a disposal during it waits for the release.
  StationRegistry::Detail::BroadcastByID(inStationID, inMessage, TARN_CALL_SITE());
}

bool HasListeners(const ImmutableString& inStationID) {
  StationRetainer station(inStationID);
  // An ID with no station gives false here with no report.
  return station && station->HasListeners();
}

void RetainStation(const ImmutableString& inStationID) {
  // Unlike a retainer, this retain outlasts the call and carries no per-call hold; only
  // ReleaseStation ends it. A null result means no station was found under the ID.
  if (StationRegistry::RetainStation(inStationID) == nullptr)
    ReportIfUnregistered(inStationID, TARN_CALL_SITE(), "Tarn::StationUtils::RetainStation");
}

void ReleaseStation(const ImmutableString& inStationID) { StationRegistry::ReleaseStation(inStationID); }

void StartBroadcasting(const ImmutableString& inStationID) {
  StationRetainer station(inStationID);
  if (station) station->StartBroadcasting();
  else ReportIfUnregistered(inStationID, TARN_CALL_SITE(), "Tarn::StationUtils::StartBroadcasting");
}

void StopBroadcasting(const ImmutableString& inStationID) {
  StationRetainer station(inStationID);
  if (station) station->StopBroadcasting();
  else ReportIfUnregistered(inStationID, TARN_CALL_SITE(), "Tarn::StationUtils::StopBroadcasting");
}

void SwitchStation(const ImmutableString& inFromStationID, const ImmutableString& inToStationID,
                   Listener* inListener) {
  // An empty ID is reported but does not stop the switch; only a null listener returns early.
  if (inFromStationID.empty()) TARN_CONTRACT_CHECK(!inFromStationID.empty(), kSwitchStationName);
  if (inToStationID.empty()) TARN_CONTRACT_CHECK(!inToStationID.empty(), kSwitchStationName);
  if (inListener == nullptr) {
    TARN_CONTRACT_CHECK(inListener != NULL, kSwitchStationName);
    return;
  }
  // Removal first, so that switching a station to itself re-adds the
  // listener as a newcomer.
  RemoveAt(inFromStationID, inListener, TARN_CALL_SITE());
  // Each helper takes and drops its own retain, so the two stations are never held at once; with
  // equal IDs the second lookup may hit the thread's cache entry the first one left.
  AddAt(inToStationID, inListener, TARN_CALL_SITE());
}

}  // namespace StationUtils
}  // namespace Tarn
