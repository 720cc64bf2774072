#include <TarnMessaging/Message.h>

#include "TracedDelivery.h"
#include "TracingState.h"

#include <boost/function.hpp>
#include <boost/ref.hpp>

#include <exception>
#include <thread>
#include <typeinfo>

namespace Tarn {

TracedDelivery::TracedDelivery(const Broadcaster& inOwner, const kivcore::utility::ImmutableString& inLabel,
                               const Message& inMessage)
    : mTracer(TracingState::CurrentTracer()) {
  mDelivery.mBroadcaster = &inOwner;
  mDelivery.mStationID = inLabel;
  mDelivery.mMessageID = inMessage.GetMessageID();
  mDelivery.mMessageType = typeid(inMessage).name();
  mDelivery.mThread = std::this_thread::get_id();
}

void TracedDelivery::Deliver(kivcore::config::ErrorManager* inErrors, const HeldListener& inEntry,
                             const Message& inMessage, bool& outGone) {
  mDelivery.mListenerKind = inEntry.Kind();
  // A weak listener's reference taken here is dropped at once; if it was the
  // last, the listener goes here rather than in its delivery, which finds it
  // gone.
  mDelivery.mListener = inEntry.Address();
  const TracingState::CurrentDelivery current(mDelivery);
  mEntry = &inEntry;
  mMessage = &inMessage;
  mGone = &outGone;
  // Held by reference, so that the function stores a pointer and allocates
  // nothing.
  inErrors->GuardedCall(boost::function<int()>(boost::ref(*this)));
}

// Whatever throws, the broadcast goes on with the next listener. A tracer
// that throws before the delivery does not cost the listener its message:
// its exception goes to the error manager once the delivery has run (unless
// the handler's own exception goes instead).
int TracedDelivery::operator()() {
  if (mTracer == nullptr) {
    *mGone = !mEntry->Deliver(*mMessage);
    return 0;
  }
  std::exception_ptr tracerFailure;
  try {
    const TracingState::TracerCall inside;
    mTracer->DeliveryBegins(mDelivery);
  } catch (...) {
    tracerFailure = std::current_exception();
  }
  const auto start = std::chrono::steady_clock::now();
  try {
    *mGone = !mEntry->Deliver(*mMessage);
  } catch (...) {
    Ended(start);
    throw;
  }
  Ended(start);
  if (tracerFailure) std::rethrow_exception(tracerFailure);
  return 0;
}

void TracedDelivery::Ended(std::chrono::steady_clock::time_point inStart) {
  const auto took = std::chrono::steady_clock::now() - inStart;
  const TracingState::TracerCall inside;
  mTracer->DeliveryEnded(mDelivery, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
}

}  // namespace Tarn
