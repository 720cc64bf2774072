// Typed subscriptions on a station that carries many message types:
//   Dispatch/Typed     10 message types, 10 Subscribe<T> per type on one
//                      broadcaster; each iteration broadcasts one message of
//                      each type. Items are the deliveries made (100), so the
//                      rate compares with Delivery/TarnPlain's per delivery.
//   Dispatch/Filtering the same 100 handlers as listeners that test the
//                      message ID themselves: every broadcast calls all 100
//                      to reach 10, the cost a subscription would pay if the
//                      broadcaster did not pass over other types.
// After the run every handler must have been called exactly once per
// broadcast of its own type.
#include "BenchSupport.h"

#include <memory>
#include <tuple>
#include <utility>
#include <vector>

namespace TarnBench {
namespace {

constexpr int kTypes = 10;
constexpr int kPerType = 10;

// Ten message types of the same shape.
template <int K>
struct KindMessage : Tarn::MessageImpl<KindMessage<K>> {
  KindMessage(int inA, int inB) : mA(inA), mB(inB) {}
  int mA;
  int mB;
};

template <int K>
class FilteringListener : public Tarn::Listener {
public:
  explicit FilteringListener(Tally* inTally) noexcept : mTally(inTally) {}
  void ListenToMessage(const Tarn::Message& inMessage) override {
    if (inMessage.GetMessageID() != KindMessage<K>::StaticMessageID()) return;
    const auto& kind = static_cast<const KindMessage<K>&>(inMessage);
    mTally->Add(kind.mA, kind.mB);
  }

private:
  Tally* mTally;  // not owned
};

struct Typed {
  template <int K>
  void Connect(Tally* inTally) {
    mRegistrations.push_back(Tarn::Subscribe<KindMessage<K>>(
        mBroadcaster, [inTally](const KindMessage<K>& inKind) { inTally->Add(inKind.mA, inKind.mB); }));
  }
  std::vector<Tarn::Registration> mRegistrations;  // destroyed before the broadcaster
  Tarn::Broadcaster mBroadcaster;
};

struct Filtering {
  template <int K>
  void Connect(Tally* inTally) {
    mListeners.push_back(std::make_unique<FilteringListener<K>>(inTally));
    mBroadcaster.AddListener(mListeners.back().get());
  }
  Tarn::Broadcaster mBroadcaster;
  std::vector<std::unique_ptr<Tarn::Listener>> mListeners;  // destroyed first, detaching themselves
};

template <class Peer, int... K>
void Dispatch(benchmark::State& ioState, std::integer_sequence<int, K...>) {
  if (!VerifyMainThread(ioState)) return;
  std::vector<Tally> tallies(kTypes * kPerType);
  Peer peer;
  // Subscriptions of the types interleaved, as a window's would be.
  for (int i = 0; i < kPerType; ++i) (peer.template Connect<K>(&tallies[K * kPerType + i]), ...);
  const std::tuple<KindMessage<K>...> messages{KindMessage<K>(kA, kB)...};
  for (auto _ : ioState) (peer.mBroadcaster.BroadcastMessage(std::get<K>(messages)), ...);
  const auto iterations = static_cast<std::int64_t>(ioState.iterations());
  if (Verify(ioState, AllCalled(tallies, iterations), "a handler was not called exactly once per message of its type"))
    ioState.SetItemsProcessed(iterations * kTypes * kPerType);
}

template <class Peer>
void Run(benchmark::State& ioState) {
  Dispatch<Peer>(ioState, std::make_integer_sequence<int, kTypes>());
}

const bool sRegistered = [] {
  WithBestOf(benchmark::RegisterBenchmark("Dispatch/Typed", &Run<Typed>))->MinTime(0.1);
  WithBestOf(benchmark::RegisterBenchmark("Dispatch/Filtering", &Run<Filtering>))->MinTime(0.1);
  return true;
}();

}  // namespace
}  // namespace TarnBench
