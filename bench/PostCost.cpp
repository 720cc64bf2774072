// tarn-post-cost: what one post costs in instructions, on the producer
// thread and on the main thread, for callgrind (bench/post_cost.py runs it
// and prints the table).
//
//   tarn-post-cost PEER      PEER: tarn, asio or mutex
//
// A worker thread posts kPosts messages while the main thread runs nothing;
// once it has finished, the main thread runs them. Two rounds bring the
// queues and the allocators to the storage they keep; in the third, the
// posting runs inside PostCostProducer and the running inside PostCostMain,
// so that `valgrind --tool=callgrind --toggle-collect=PostCostProducer`
// counts the one side alone. Without the main thread waiting, no post has a
// sleeper to wake: the figures are the queue's and the call's own work, the
// kernel's wake-up aside (callgrind counts none of it anyway).
//
// The peers post what the throughput benchmark posts: Tarn a two-int
// message with StationUtils::PostMessageToUIThread to a station with one
// listener, asio a lambda with boost::asio::post to an io_context, the mutex
// queue a std::function appended to a std::deque under a std::mutex with a
// std::condition_variable signalled. Every handler adds the two ints and
// counts the call; a round that does not count kPosts calls fails the run.
#include "PairMessage.h"

#include <TarnMessaging.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using TarnBench::PairMessage;
using TarnBench::Tally;

constexpr int kPosts = 10000;


// One peer: Post(n) on the producer thread, Run() on the main thread.
class Peer {
public:
  virtual ~Peer() = default;
  virtual void Post(int inCount) = 0;
  virtual void Run() = 0;
  Tally mTally;
};


class TarnPeer : public Peer, private Tarn::Listener {
public:
  TarnPeer() : mStationID(kivcore::utility::ImmutableString::CreateStatic("tarn.post-cost")) {
    Tarn::StationRegistry::RegisterStation(mStationID, nullptr);
    Tarn::StationUtils::AddListener(mStationID, this);
  }
  ~TarnPeer() override { Tarn::StationUtils::RemoveListener(mStationID, this); }
  void Post(int inCount) override {
    for (int i = 0; i < inCount; ++i)
      Tarn::StationUtils::PostMessageToUIThread(mStationID, PairMessage(i, 1), false);
  }
  void Run() override { Tarn::StationUtils::FlushPostedMessagesOnUIThread(); }

private:
  void ListenToMessage(const Tarn::Message& inMessage) override {
    if (inMessage.GetMessageID() != PairMessage::StaticMessageID()) return;
    const auto& pair = static_cast<const PairMessage&>(inMessage);
    mTally.Add(pair.mA, pair.mB);
  }
  kivcore::utility::ImmutableString mStationID;
};

class AsioPeer : public Peer {
public:
  void Post(int inCount) override {
    for (int i = 0; i < inCount; ++i) boost::asio::post(mContext, [this, i] { mTally.Add(i, 1); });
  }
  void Run() override {
    mContext.run();
    mContext.restart();
  }

private:
  boost::asio::io_context mContext;
};

class MutexQueuePeer : public Peer {
public:
  void Post(int inCount) override {
    for (int i = 0; i < inCount; ++i) {
      {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.push_back([this, i] { mTally.Add(i, 1); });
      }
      mQueued.notify_one();
    }
  }
  void Run() override {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      batch.swap(mQueue);
    }
    for (std::function<void()>& call : batch) call();
  }

private:
  std::mutex mMutex;
  std::condition_variable mQueued;
  std::deque<std::function<void()>> mQueue;  // guarded by mMutex
};

}  // namespace

// The two sides of the measured round, by these names for --toggle-collect.
extern "C" [[gnu::noinline]] void PostCostProducer(Peer& ioPeer) { ioPeer.Post(kPosts); }
extern "C" [[gnu::noinline]] void PostCostMain(Peer& ioPeer) { ioPeer.Run(); }

int main(int argc, char** argv) {
  const char* const name = argc == 2 ? argv[1] : "";
  Tarn::Messaging::Initialize();
  int status = 0;
  {
    std::unique_ptr<Peer> peer;
    if (std::strcmp(name, "tarn") == 0) peer = std::make_unique<TarnPeer>();
    else if (std::strcmp(name, "asio") == 0) peer = std::make_unique<AsioPeer>();
    else if (std::strcmp(name, "mutex") == 0) peer = std::make_unique<MutexQueuePeer>();
    if (!peer) {
      std::fputs("usage: tarn-post-cost tarn|asio|mutex\n", stderr);
      status = 2;
    }
    for (int round = 0; peer && round < 3; ++round) {
      const bool measured = round == 2;
      std::thread([&] { measured ? PostCostProducer(*peer) : peer->Post(kPosts); }).join();
      measured ? PostCostMain(*peer) : peer->Run();
      if (peer->mTally.mCalls != std::int64_t{kPosts} * (round + 1)) {
        std::fprintf(stderr, "tarn-post-cost: %s delivered %lld calls in %d rounds of %d posts\n", name,
                     static_cast<long long>(peer->mTally.mCalls), round + 1, kPosts);
        status = 1;
        break;
      }
    }
    if (status == 0) std::printf("%s: %d posts per round, 3 rounds delivered\n", name, kPosts);
  }
  Tarn::Messaging::Terminate();
  return status;
}
