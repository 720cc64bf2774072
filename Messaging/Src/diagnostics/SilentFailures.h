// The silent-failure reports of Tarn::Diagnostics: what the library's failure
// paths report, and the host call site they report it at.
//
// Every function here is meant for a failure path only; ReportsOn is the one
// load such a path pays while reports are off.
#pragma once

#include <TarnMessaging/Diagnostics.h>

#include <kivcore/ImmutableString.h>

#include <atomic>
#include <cstddef>

// The address the enclosing public function returns to: the host's call
// site. Only meaningful in a function that is not inlined into another of
// the library's, which holds for every exported entry point.
#define TARN_CALL_SITE() __builtin_return_address(0)

namespace Tarn::Diagnostics::Detail {

enum class Failure {
  kBroadcastOffMainThread,
  kUnregisteredStation,
  kRetainedAtTerminate,
  kListenersAtTerminate,
  kInitializeOffMainThread,  // inCount: the Initialize count it raised to
  kQueuedAtExit              // inCount: the calls still queued
};

extern std::atomic<bool> sReportsOn;

inline bool ReportsOn() noexcept { return sReportsOn.load(std::memory_order_relaxed); }

// Reports inFailure of inOperation (a qualified function name) on
// inStationID once per call site, when reports are on. inCount is the number
// of stations concerned (the Terminate reports), inDetail what is known of
// the first one (for kUnregisteredStation: nonzero for a well-known station).
// A null call site is the library's own call: not reported;
// kBroadcastOffMainThread and kUnregisteredStation made by the library's own
// code are not reported either. Never throws.
void ReportSilentFailure(Failure inFailure, const void* inCallSite, const char* inOperation,
                         const kivcore::utility::ImmutableString& inStationID, std::size_t inCount = 0,
                         std::size_t inDetail = 0) noexcept;

}  // namespace Tarn::Diagnostics::Detail
