// Between stations and their registry: a station is never deleted while a
// broadcast on it runs on the deleting thread's stack.
//
// Station counts the broadcasts on it that run on the main thread (its own
// and the relays of what it hears; a broadcast by ID holds the station's
// registry record instead). The registry, about to delete a station
// on the main thread, retires it instead while that count is not 0; retired
// stations are deleted when the outermost of those broadcasts ends, by the
// registry's main-thread disposals and releases, and after Terminate.
// Terminate also retires the stations that running calls hold by ID; the
// last of those calls' releases deletes them.
#pragma once

#include <TarnMessaging/Station.h>

#include <atomic>

namespace Tarn {

class StationRetirement {
public:
  // Whether a main-thread broadcast on inStation is in progress (not whether
  // the station is started, which Broadcaster::IsBroadcasting tells).
  static bool BroadcastInProgress(const Station& inStation) noexcept {
    return inStation.mBroadcastDepth.load(std::memory_order_seq_cst) > 0;
  }
  // Station::BroadcastMessage for a caller that has made sure it runs on the
  // main thread and holds the station's registry record (a StationRetainer):
  // while a hold stands the registry deletes the station on no thread (a
  // disposal waits for the last release, Terminate leaves the station to
  // it), so the broadcast is not counted, and a release that deletes the
  // station comes after it.
  static void BroadcastHeld(Station& ioStation, const Message& inMessage) {
    ioStation.BroadcastCounted(inMessage, true);
  }
  // Deletes every retired station that no broadcast holds any more; one load
  // when there is none.
  static void DrainRetired() {
    if (sHasRetired.load()) DeleteRetired();
  }
  // How the registry deletes a station it owns: detached first, while the
  // whole object (a host's derived station included) still stands, so that
  // a delivery to it on another thread ends before any part is destroyed.
  static void Delete(Station* inStation) noexcept {
    if (inStation == nullptr) return;
    inStation->DetachFromBroadcasters();
    delete inStation;
  }

  // Set while the registry's pending list holds a retired station, so that
  // the end of every station broadcast can tell in one load that there is
  // nothing to do. Written under the registry's lock.
  static std::atomic<bool> sHasRetired;

private:
  // DrainRetired's sweep, defined with the registry.
  static void DeleteRetired();
};

}  // namespace Tarn
