// The library's process-wide state as the suites and the fuzzer read and
// settle it, without gtest: small blocks in use (a leak check compares them
// before and after), and the stations waiting for the main thread.
#pragma once

#include <TarnMessaging/StationRegistry.h>

#include <kivcore/SmallBlockAllocator.h>

#include <cstddef>

namespace messaging_test {

inline std::size_t BlocksInUse() { return kivcore::utility::SmallBlockAllocator::GetStatistics().blocksInUse; }

// Deletes the stations that disposals and releases on other threads queued
// for the main thread: a main-thread disposal of a registered ID does that on
// its way. Call on the main thread.
inline void DeletePendingStations() {
  Tarn::StationRegistry::DisposeStation(Tarn::StationRegistry::RegisterUniqueStation());
}

}  // namespace messaging_test
