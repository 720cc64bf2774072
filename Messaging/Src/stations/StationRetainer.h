// StationRetainer: holds a retain on a station reached by ID for one call.
// Used by the station utilities and by registrations on stations.
#pragma once

#include <TarnMessaging/Export.h>
#include <TarnMessaging/Station.h>
#include <TarnMessaging/StationRegistry.h>

#include <kivcore/ImmutableString.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Tarn {

// What a call's retain and release use of a registry record without the
// registry's lock; the registry's records begin with it, and
// StationRegistry.cpp says why that is sound. The state word:
//   bit 0       kRecordOpen: listed in the registry, its station made, no
//               disposal asked; a call may then retain and release it
//               lock-free
//   bits 1-32   the holds of running calls
//   bits 33-63  the incarnation of the record's storage
struct StationRecordHead {
  std::atomic<std::uint64_t> mState{0};
  // Owned; null until made. Written under the registry's lock while the
  // record is closed; a holder reads it without the lock.
  Station* mStation = nullptr;
};
constexpr std::uint64_t kRecordOpen = 1;
constexpr std::uint64_t kOneCall = 2;
constexpr std::uint64_t kCallMask = 0x1FFFFFFFEull;

// A thread's cache of the records it retained by ID lately, by the address
// of the ID's interned text, with the state word's open bit and incarnation
// as the entry saw them. __thread: initialised with zeros, so that no call
// guards its use from other files.
struct CachedRecord {
  const char* mKey;
  StationRecordHead* mRecord;
  std::uint64_t mOpenState;
};
constexpr std::size_t kCachedRecords = 4;
TARN_MESSAGING_LOCAL extern __thread CachedRecord tCachedRecords[kCachedRecords]
    __attribute__((tls_model("initial-exec")));

inline CachedRecord& CacheEntry(const char* inKey) noexcept {
  return tCachedRecords[(reinterpret_cast<std::uintptr_t>(inKey) >> 4) % kCachedRecords];
}

// Retains a station for one call and releases it on every way out.
class StationRetainer {
public:
  // A retain of an ID the thread retained lately, while its record stays
  // open, is one compare-and-swap, inline; others take the registry's lock.
  explicit StationRetainer(const kivcore::utility::ImmutableString& inStationID) {
    const char* const key = inStationID.c_str();
    const CachedRecord& cached = CacheEntry(key);
    if (cached.mKey == key) {
      StationRecordHead* const record = cached.mRecord;
      std::uint64_t state = record->mState.load(std::memory_order_relaxed);
      while ((state & ~kCallMask) == cached.mOpenState) {
        if (record->mState.compare_exchange_weak(state, state + kOneCall, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
          mHold.mRecord = record;
          mStation = record->mStation;
          return;
        }
      }
    }
    mStation = Retain(inStationID, &mHold);
  }
  ~StationRetainer() {
    if (mStation == nullptr) return;
    std::atomic<std::uint64_t>& state = mHold.mRecord->mState;
    for (std::uint64_t seen = state.load(std::memory_order_relaxed); (seen & kRecordOpen) != 0;) {
      if (state.compare_exchange_weak(seen, seen - kOneCall, std::memory_order_release, std::memory_order_relaxed))
        return;
    }
    Release(mHold);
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
    StationRecordHead* mRecord = nullptr;
  };

  // The registry's retain under its lock, and a call's release of a record
  // that is not open (a disposal may be due), defined with it. A retain with
  // a hold is a call's, and enters the record in the thread's cache. Without
  // one it is a host's RetainStation.
  static Station* Retain(const kivcore::utility::ImmutableString& inStationID, Hold* outHold);
  static void Release(const Hold& inHold) noexcept;

  Hold mHold;
  Station* mStation;
};

}  // namespace Tarn
