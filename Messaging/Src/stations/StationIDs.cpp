/*
 * Defines the empty station ID and ten named station IDs as static interned strings, plus a table
 * that points at those ten but not at the empty one. The registry's report on an unregistered ID
 * counts how many table entries equal that ID, and the report says when an ID is one of these
 * well-known ones.
 */
#include <TarnMessaging/StationIDs.h>

#include "RegistryCalls.h"

namespace Tarn {

using kivcore::utility::ImmutableString;

// Defined in one translation unit, in this order, so that they are made in
// this order at load and destroyed in the reverse order at unload.
const ImmutableString kNoStation = ImmutableString::CreateStatic("");
// Station::BroadcastCounted compares its own ID with this one to decide whether to run the pending
// idle-time posts before its listeners hear.
const ImmutableString kStation_Idle = ImmutableString::CreateStatic("tarn.idle");
const ImmutableString kStation_Repeat = ImmutableString::CreateStatic("tarn.repeat");
const ImmutableString kStation_AppSuspend = ImmutableString::CreateStatic("tarn.app.suspend");
const ImmutableString kStation_AppResume = ImmutableString::CreateStatic("tarn.app.resume");
const ImmutableString kStation_AboutDialog = ImmutableString::CreateStatic("tarn.aboutdialog");
const ImmutableString kStation_DirectoryChange = ImmutableString::CreateStatic("tarn.directorychange");
const ImmutableString kStation_PanicSave = ImmutableString::CreateStatic("tarn.app.panic.save");
const ImmutableString kStation_StatusBar = ImmutableString::CreateStatic("tarn.app.status.bar");
const ImmutableString kStation_ColorPicker = ImmutableString::CreateStatic("tarn.app.color.picker");
const ImmutableString kStation_LocateClip = ImmutableString::CreateStatic("tarn.app.locate.clip");

// Keep every slot filled, because ReportUnregistered dereferences each entry. Adding an ID here
// also means raising kWellKnownStationCount.
const ImmutableString* const StationRegistry::Detail::kWellKnownStations[kWellKnownStationCount] = {
    &kStation_Idle,      &kStation_Repeat,    &kStation_AppSuspend, &kStation_AppResume,  &kStation_AboutDialog,
    &kStation_DirectoryChange, &kStation_PanicSave, &kStation_StatusBar, &kStation_ColorPicker, &kStation_LocateClip};

}  // namespace Tarn
