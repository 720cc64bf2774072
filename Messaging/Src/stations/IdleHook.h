// The one call a station broadcast makes for another room: the posting room
// keeps its idle-time posts behind it, so that stations need not know them.
#pragma once

#include <TarnMessaging/Export.h>

#include <atomic>

namespace Tarn {
namespace Detail {

// Runs just before the listeners of the idle station hear one of its
// broadcasts, inside the broadcast's count; set while idle-time posts wait
// and null while none do, so the broadcast tests one pointer. Relaxed: a post
// that happens before an idle broadcast is seen by it through that ordering,
// and a post racing the broadcast may go to either this broadcast or the
// next. Main thread; it may throw, and the idle listeners still hear first.
TARN_MESSAGING_LOCAL extern std::atomic<void (*)()> sBeforeIdleBroadcast;

}  // namespace Detail
}  // namespace Tarn
