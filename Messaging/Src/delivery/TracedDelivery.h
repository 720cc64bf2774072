// How a traced broadcast delivers: each delivery is published for the
// removal-wait report and, with a tracer, timed and told to it. The walk
// (Walk.cpp) hands every delivery to its policy; this is the traced one.
#pragma once

#include <TarnMessaging/Tracing.h>

#include "HeldListener.h"

#include <kivcore/Error.h>

#include <chrono>

namespace Tarn {

class TracedDelivery {
public:
  // The broadcast's fixed part: inOwner, its trace label, inMessage's type,
  // this thread; and the tracer, read once for the whole broadcast.
  TracedDelivery(const Broadcaster& inOwner, const kivcore::utility::ImmutableString& inLabel,
                 const Message& inMessage);

  // One delivery, inside the error manager's guarded call; outGone is set
  // when a weakly held listener is found gone.
  void Deliver(kivcore::config::ErrorManager* inErrors, const HeldListener& inEntry, const Message& inMessage,
               bool& outGone);
  // The guarded call itself: the tracer's calls and the delivery.
  int operator()();

private:
  void Ended(std::chrono::steady_clock::time_point inStart);

  Tracing::Delivery mDelivery;  // main thread only
  Tracing::DeliveryTracer* mTracer;
  // The delivery under way, for operator().
  const HeldListener* mEntry = nullptr;
  const Message* mMessage = nullptr;
  bool* mGone = nullptr;
};

}  // namespace Tarn
