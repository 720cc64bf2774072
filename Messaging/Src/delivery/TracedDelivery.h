// How a traced broadcast delivers: each delivery is published for the
// removal-wait report and, with a tracer, timed and told to it. The walk
// (Walk.cpp) hands every delivery to its policy; this is the traced one.
#pragma once

#include <TarnMessaging/Message.h>
#include <TarnMessaging/Tracing.h>

#include "HeldListener.h"
#include "TracingState.h"

#include <kivcore/Error.h>

#include <boost/function.hpp>
#include <boost/ref.hpp>

#include <chrono>
#include <exception>
#include <thread>
#include <typeinfo>

namespace Tarn {

class TracedDelivery {
public:
  // The broadcast's fixed part: inOwner, its trace label, inMessage's type,
  // this thread; and the tracer, read once for the whole broadcast.
  TracedDelivery(const Broadcaster& inOwner, const kivcore::utility::ImmutableString& inLabel, const Message& inMessage)
      : mTracer(TracingState::CurrentTracer()) {
    mDelivery.mBroadcaster = &inOwner;
    mDelivery.mStationID = inLabel;
    mDelivery.mMessageID = inMessage.GetMessageID();
    mDelivery.mMessageType = typeid(inMessage).name();
    mDelivery.mThread = std::this_thread::get_id();
  }

  // One delivery, inside the error manager's guarded call; outGone is set
  // when a weakly held listener is found gone.
  void Deliver(kivcore::config::ErrorManager* inErrors, const HeldListener& inEntry, const Message& inMessage,
               bool& outGone) {
    mDelivery.mListenerKind = inEntry.Kind();
    // A weak listener's reference taken here is dropped at once; if it was
    // the last, the listener goes here rather than in its delivery, which
    // finds it gone.
    mDelivery.mListener = inEntry.Address();
    const TracingState::CurrentDelivery current(mDelivery);
    mEntry = &inEntry;
    mMessage = &inMessage;
    mGone = &outGone;
    // Held by reference, so that the function stores a pointer and
    // allocates nothing.
    inErrors->GuardedCall(boost::function<int()>(boost::ref(*this)));
  }

  // The guarded call: the tracer's calls and the delivery. Whatever throws,
  // the broadcast goes on with the next listener. A tracer that throws
  // before the delivery does not cost the listener its message: its
  // exception goes to the error manager once the delivery has run (unless
  // the handler's own exception goes instead).
  int operator()() {
    std::exception_ptr tracerFailure;
    if (mTracer != nullptr) {
      try {
        const TracingState::TracerCall inside;
        mTracer->DeliveryBegins(mDelivery);
      } catch (...) {
        tracerFailure = std::current_exception();
      }
    }
    const auto start = mTracer != nullptr ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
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

private:
  void Ended(std::chrono::steady_clock::time_point inStart) {
    if (mTracer == nullptr) return;
    const auto took = std::chrono::steady_clock::now() - inStart;
    const TracingState::TracerCall inside;
    mTracer->DeliveryEnded(mDelivery, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
  }

  Tracing::Delivery mDelivery;  // main thread only
  Tracing::DeliveryTracer* mTracer;
  // The delivery under way, for operator().
  const HeldListener* mEntry = nullptr;
  const Message* mMessage = nullptr;
  bool* mGone = nullptr;
};

}  // namespace Tarn
