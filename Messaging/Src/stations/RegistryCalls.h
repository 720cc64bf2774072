// What the stations room offers the rooms above it beyond the public
// headers: the well-known stations, the check for unregistered IDs that the
// by-ID calls and posts make, the broadcast by ID that a posted copy makes,
// and Terminate with the host's call site.
#pragma once

#include <TarnMessaging/Message.h>

#include "SilentFailures.h"

#include <kivcore/ImmutableString.h>

#include <cstddef>

namespace Tarn::StationRegistry::Detail {

// The stations the first Initialize registers.
constexpr std::size_t kWellKnownStationCount = 10;
extern const kivcore::utility::ImmutableString* const kWellKnownStations[kWellKnownStationCount];

// ReportIfUnregistered's lookup and report, out of line: takes the
// registry's lock.
void ReportUnregistered(const kivcore::utility::ImmutableString& inStationID, const void* inCallSite,
                        const char* inOperation) noexcept;

// Reports inOperation on an ID that no station is registered under, when
// reports are on (a factory that gave no station is the factory's business;
// the empty ID names no station on purpose). Inline, and looks the ID up
// only then, so that a post's check costs one relaxed load while reports are
// off. Never throws.
inline void ReportIfUnregistered(const kivcore::utility::ImmutableString& inStationID, const void* inCallSite,
                                 const char* inOperation) noexcept {
  if (Diagnostics::Detail::ReportsOn()) ReportUnregistered(inStationID, inCallSite, inOperation);
}

// Terminate, with the host's call site for its reports.
void TerminateFrom(const void* inCallSite);

// StationUtils::BroadcastMessage, reporting its misses at inCallSite (null:
// the library's own call, not reported).
void BroadcastByID(const kivcore::utility::ImmutableString& inStationID, const Message& inMessage,
                   const void* inCallSite);

}  // namespace Tarn::StationRegistry::Detail
