// StationRetainer: holds a retain on a station reached by ID for one call.
// Used by the station utilities and by registrations on stations.
#pragma once

#include <TarnMessaging/Station.h>
#include <TarnMessaging/StationRegistry.h>

#include <kivcore/ImmutableString.h>


namespace Tarn {

// Retains a station for one call and releases it on every way out.
class StationRetainer {
public:
  explicit StationRetainer(const kivcore::utility::ImmutableString& inStationID)
      : mStation(Retain(inStationID, &mHold)) {}
  ~StationRetainer() {
    if (mStation != nullptr) Release(mHold, mStation);
  }
  StationRetainer(const StationRetainer&) = delete;
  StationRetainer& operator=(const StationRetainer&) = delete;

  Station* get() const noexcept { return mStation; }
  Station* operator->() const noexcept { return mStation; }
  explicit operator bool() const noexcept { return mStation != nullptr; }

private:
  friend Station* StationRegistry::RetainStation(const kivcore::utility::ImmutableString&);

  // What a call's retain needs for its release: the registry record it
  // counted its hold on. The record stands until that release: listed, or
  // kept by a Terminate that retired its station meanwhile (a handler may
  // terminate the library and bring it back, and the ID may then name a new
  // station that this retain never counted). The release neither looks the
  // ID up nor reads the caller's string, which the release may delete with
  // the station.
  struct Hold {
    void* mRecord = nullptr;
  };

  // The registry's retain and a call's release, defined with it. A retain
  // with a hold is a call's: lock-free when the thread retained the ID
  // lately, and its release lock-free but for the last one of a disposal.
  // Without one it is a host's RetainStation.
  static Station* Retain(const kivcore::utility::ImmutableString& inStationID, Hold* outHold);
  static void Release(const Hold& inHold, Station* inStation) noexcept;

  Hold mHold;  // initialised before mStation, which Retain fills it for
  Station* const mStation;
};

}  // namespace Tarn
