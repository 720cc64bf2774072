// Stations across processes: this process against a child (RemotePeer.cpp)
// on the other side of a node, every wait bounded, the child killed if it
// outlives its test.
#include "BoundedWait.h"
#include "HeapFailure.h"
#include "RemoteTestMessages.h"

#include <TarnMessaging.h>
#include <TarnMessaging/Remote/Node.h>

#include <kivcore/Error.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using kivcore::utility::ImmutableString;
using remote_test::PumpUntil;
using remote_test::Tick;
using Tarn::Remote::RemoteLoss;

// The child program, started with arguments; its exit status, waited for
// with a deadline, else it is killed. Its standard output is a pipe to us.
class Peer {
public:
  // As the user inUser (0: ours), which needs root.
  explicit Peer(std::vector<std::string> inArguments, uid_t inUser = 0) {
    inArguments.insert(inArguments.begin(), TARN_REMOTE_PEER);
    std::vector<char*> argv;
    for (std::string& argument : inArguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int output[2];
    if (::pipe(output) != 0) return;
    mPid = ::fork();
    if (mPid == 0) {
      ::dup2(output[1], STDOUT_FILENO);
      if (inUser != 0 && (::setgid(inUser) != 0 || ::setuid(inUser) != 0)) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(output[1]);
    mOutput = output[0];
  }
  ~Peer() {
    Kill();
    if (mOutput >= 0) ::close(mOutput);
  }
  // What the child wrote, to its end: read once it exited.
  std::string Output() {
    std::string text;
    char buffer[256];
    for (ssize_t got = 0; (got = ::read(mOutput, buffer, sizeof(buffer))) > 0;) text.append(buffer, got);
    return text;
  }
  void Kill() {
    if (mPid > 0) {
      ::kill(mPid, SIGKILL);
      ::waitpid(mPid, nullptr, 0);
      mPid = -1;
    }
  }
  // The exit status, or -1 when the child has not exited within 10 s.
  int Wait() {
    int status = 0;
    if (!tarn_test::WaitUntil([&] { return ::waitpid(mPid, &status, WNOHANG) == mPid; }, std::chrono::seconds(10))) {
      return -1;
    }
    mPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

private:
  pid_t mPid = -1;
  int mOutput = -1;
};

class RemoteProcess : public ::testing::Test {
protected:
  void SetUp() override {
    Tarn::Messaging::Initialize();
    for (const char* station : {"test.remote", "test.twoway", "test.raw"}) {
      Tarn::StationRegistry::RegisterStation(ImmutableString::CreateStatic(station), nullptr);
    }
  }
  void TearDown() override { Tarn::Messaging::Terminate(); }
  static std::string Endpoint(const char* inRole) {
    return Tarn::Remote::Node::DefaultEndpoint("test-" + std::to_string(::getpid()) + "-" + inRole);
  }
};

TEST_F(RemoteProcess, ABurstThroughAFullExportQueueArrivesInOrderAndEveryLossIsReported) {
  const ImmutableString station = ImmutableString::CreateStatic("test.remote");
  // With a closing tick, the losses show as gaps before the ticks after
  // them; without one, those at the end show only in the exporter's
  // heartbeats, which tell the last number it sent or dropped. Heartbeats
  // due all through a burst that an export queue holds whole tell of no
  // loss, with ticks still queued behind them.
  struct Case {
    const char* mName;
    const char* mCapacity;
    const char* mEnd;  // the peer's END
  };
  for (const Case& run : {Case{"closing", "2", "1"}, Case{"open", "2", "0"}, Case{"beating", "100000", "2"}}) {
    SCOPED_TRACE(run.mName);
    const bool closing = std::strcmp(run.mEnd, "0") != 0;
    const bool dropping = std::strcmp(run.mCapacity, "2") == 0;
    const std::string exporter = Endpoint((std::string("burst-") + run.mName).c_str());
    Tarn::Remote::Node node(
        Tarn::Remote::NodeOptions("test-" + std::to_string(::getpid()) + "-importer-" + run.mName));
    constexpr std::uint64_t kCount = 3000;
    const std::uint64_t sent = closing ? kCount + 1 : kCount;
    std::vector<std::uint64_t> numbers;
    std::uint64_t lost = 0;
    int loops = 0;
    bool inLoop = false;
    bool heardInLoop = false;
    const auto adaptor = kivcore::threads::GetRegisteredMainThread();
    std::size_t strangers = 0;  // ticks of the exporter's other station delivered here
    const Tarn::Registration ticks = Tarn::Subscribe<Tick>(station, [&](const Tick& inTick) {
      numbers.push_back(inTick.mNumber);
      strangers += inTick.mSender != 1;
      // Handlers that run a nested event loop, as a modal dialog does, while
      // more is imported: it is delivered there (the first loop runs until it
      // is), after the rest of what was imported before it.
      if (!inLoop && loops < 4) {
        inLoop = true;
        if (loops++ == 0) {
          // Without a closing tick, the first may be the only one.
          heardInLoop =
              PumpUntil([&] { return numbers.size() > 1 || (!closing && numbers.size() + lost == sent); });
        } else if (adaptor->WaitForPendingCalls(20)) {
          Tarn::StationUtils::FlushPostedMessagesOnUIThread();
        }
        inLoop = false;
      }
    });
    const Tarn::Registration losses = Tarn::Subscribe<RemoteLoss>(station, [&](const RemoteLoss& inLoss) {
      EXPECT_EQ(inLoss.mReason, RemoteLoss::Reason::kGap);
      lost += inLoss.mCount;
    });
    node.Import(station, exporter);
    // An export queue of two against a burst (or, beating, one that holds
    // it all): most of it is dropped, and what is left goes out in runs,
    // each tick beside one of another station that may not travel with it.
    Peer peer({"burst", exporter, std::to_string(kCount), run.mCapacity, "0", "1", run.mEnd});
    ASSERT_TRUE(PumpUntil([&] { return numbers.size() + lost == sent; })) << numbers.size() << " + " << lost;
    EXPECT_EQ(peer.Wait(), 0);
    PumpUntil([] { return false; }, std::chrono::milliseconds(100));  // nothing more may come
    EXPECT_TRUE(heardInLoop) << "a nested loop in a handler delivered nothing";
    EXPECT_EQ(strangers, 0u);
    for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_LT(numbers[i - 1], numbers[i]) << "at " << i;
    EXPECT_EQ(lost > 0, dropping);
    EXPECT_EQ(numbers.size() + lost, sent) << "every message delivered or reported lost, none twice";
    EXPECT_EQ(node.GetStats().mLost, lost);
  }
}

TEST_F(RemoteProcess, AnImporterWhoseMainThreadIsBehindReadsNoMoreThanItsBoundAndTheRestComesInOrderLater) {
  const ImmutableString station = ImmutableString::CreateStatic("test.remote");
  // A burst, whose messages travel in runs, so that the bound stops the
  // importer inside one; then spaced messages, each alone, so that it stops
  // between two, with the rest waiting in a socket that announces nothing
  // more until it is read again. Last, the burst again with the node
  // destroyed while the bound waits: what was handed over is delivered
  // after it, and the main thread's wake-up on the way goes to the node's
  // own descriptor, not to one opened since.
  struct Case {
    std::uint64_t mCount;
    int mSpacing;
    bool mDestroyed;
  };
  for (const Case& test : {Case{2000, 0, false}, Case{200, 40, false}, Case{2000, 0, true}}) {
    const std::string name = std::to_string(test.mSpacing) + (test.mDestroyed ? "-gone" : "");
    SCOPED_TRACE("spaced " + std::to_string(test.mSpacing) + " µs" + (test.mDestroyed ? ", node destroyed" : ""));
    const std::string exporter = Endpoint(("flood-" + name).c_str());
    Tarn::Remote::NodeOptions options("test-" + std::to_string(::getpid()) + "-behind-" + name);
    options.mImportCapacity = 50;
    std::optional<Tarn::Remote::Node> node(std::in_place, options);
    std::vector<std::uint64_t> numbers;
    std::uint64_t lost = 0;
    // The first handler runs a nested loop, which must go on with the rest
    // of what was handed over with it: nothing else comes meanwhile, since
    // the importer reads no more while the bound is full.
    bool heardInLoop = false;
    const Tarn::Registration ticks = Tarn::Subscribe<Tick>(station, [&](const Tick& inTick) {
      numbers.push_back(inTick.mNumber);
      if (numbers.size() == 1) heardInLoop = PumpUntil([&] { return numbers.size() > 1; }, std::chrono::seconds(2));
    });
    const Tarn::Registration losses =
        Tarn::Subscribe<RemoteLoss>(station, [&](const RemoteLoss& inLoss) { lost += inLoss.mCount; });
    node->Import(station, exporter);
    Peer peer({"burst", exporter, std::to_string(test.mCount), "100000", std::to_string(test.mSpacing)});
    // The main thread does nothing until the exporter has sent everything:
    // the rest waits in the sockets, which hold it all.
    EXPECT_TRUE(tarn_test::WaitUntil([&] { return node->GetStats().mImported >= options.mImportCapacity; }));
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_EQ(node->GetStats().mImported, options.mImportCapacity) << "read only what the bound takes";
    EXPECT_EQ(node->GetStats().mMainThreadBehind, 0u);
    if (test.mDestroyed) {
      node.reset();
      // Enough counters to take every descriptor the node let go of.
      std::vector<int> counters(64);
      for (int& counter : counters) counter = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      ASSERT_TRUE(PumpUntil([&] { return numbers.size() == options.mImportCapacity; }));
      PumpUntil([] { return false; }, std::chrono::milliseconds(50));
      for (const int counter : counters) {
        std::uint64_t stray = 0;
        EXPECT_EQ(::read(counter, &stray, sizeof(stray)), -1) << "the wake-up went to a descriptor opened after the node";
        ::close(counter);
      }
      EXPECT_EQ(lost, 0u);
      for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i + 1);
      continue;
    }
    ASSERT_TRUE(PumpUntil([&] { return numbers.size() + lost == test.mCount + 1; })) << numbers.size() << " + " << lost;
    EXPECT_EQ(lost, 0u);
    EXPECT_TRUE(heardInLoop) << "a nested loop in the first handler delivered nothing";
    for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_LT(numbers[i - 1], numbers[i]);
  }
}

// The MessagePack codec, but every inEvery-th message it decodes it lets
// the I/O thread make a few more allocations (0 to 7, in turn) and fails
// the next: the thread runs out of storage at a different step each time.
class StarvingCodec : public Tarn::Remote::WireCodec {
public:
  explicit StarvingCodec(int inEvery) : mInner(Tarn::Remote::MakeMsgPackCodec()), mEvery(inEvery) {}
  void Encode(const Tarn::Remote::Envelope& inEnvelope, const Tarn::Remote::WireType& inType,
              const Tarn::Message& inMessage, std::string& outBytes) const override {
    mInner->Encode(inEnvelope, inType, inMessage, outBytes);
  }
  Tarn::Remote::Decoded DecodeFirst(const void* inBytes, std::size_t inSize,
                                    std::size_t& outUsed) const noexcept override {
    Tarn::Remote::Decoded decoded = mInner->DecodeFirst(inBytes, inSize, outUsed);
    if (++mDecoded % mEvery == 0) messaging_test::FailHeapAfter(mDecoded / mEvery % 8);
    return decoded;
  }

private:
  const std::unique_ptr<Tarn::Remote::WireCodec> mInner;
  const int mEvery;
  mutable int mDecoded = 0;  // the I/O thread's alone
};

TEST_F(RemoteProcess, AnImporterThatRunsOutOfStorageGoesOnAndReportsWhatItLost) {
  const ImmutableString station = ImmutableString::CreateStatic("test.remote");
  const std::string exporter = Endpoint("starved");
  Tarn::Remote::NodeOptions options("test-" + std::to_string(::getpid()) + "-starving");
  options.mCodec = std::make_shared<StarvingCodec>(40);
  // A small bound, which a count of items waiting that lost track would
  // soon fill for good.
  options.mImportCapacity = 8;
  Tarn::Remote::Node node(options);
  std::vector<std::uint64_t> numbers;
  std::uint64_t lost = 0;
  std::uint64_t starved = 0;
  const Tarn::Registration ticks =
      Tarn::Subscribe<Tick>(station, [&](const Tick& inTick) { numbers.push_back(inTick.mNumber); });
  const Tarn::Registration losses = Tarn::Subscribe<RemoteLoss>(station, [&](const RemoteLoss& inLoss) {
    lost += inLoss.mCount;
    if (inLoss.mReason == RemoteLoss::Reason::kOutOfStorage) starved += inLoss.mCount;
  });
  node.Import(station, exporter);
  // Spaced, so that storage runs out in every step of the way: one message
  // a socket message, then runs of them.
  constexpr std::uint64_t kCount = 2000;
  for (const int spacing : {40, 0}) {
    SCOPED_TRACE("spaced " + std::to_string(spacing) + " µs");
    numbers.clear();
    lost = 0;
    Peer peer({"burst", exporter, std::to_string(kCount), "100000", std::to_string(spacing)});
    ASSERT_TRUE(PumpUntil([&] { return numbers.size() + lost == kCount + 1; })) << numbers.size() << " + " << lost;
    EXPECT_EQ(peer.Wait(), 0);
    PumpUntil([] { return false; }, std::chrono::milliseconds(100));  // nothing more may come
    EXPECT_EQ(numbers.size() + lost, kCount + 1) << "every message delivered or reported lost, none twice";
    for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_LT(numbers[i - 1], numbers[i]) << "at " << i;
  }
  EXPECT_GT(node.GetStats().mStorageFailures, 0u);
  EXPECT_GT(starved, 0u) << "no message was reported lost to storage";
  EXPECT_EQ(node.GetStats().mMalformed, 0u) << "storage running out is not the bytes' fault";
}

TEST_F(RemoteProcess, MisuseIsReportedAndTheNodeGoesOnAsIfNotCalled) {
  const ImmutableString station = ImmutableString::CreateStatic("test.remote");
  std::vector<std::string> reports;
  const auto previous = kivcore::config::SetErrorHandler(
      [&](const kivcore::config::ErrorReport& inReport) { reports.push_back(inReport.key); });
  EXPECT_THROW(Tarn::Remote::Node(Tarn::Remote::NodeOptions("a/b")), std::invalid_argument);
  Tarn::Remote::Node node(Tarn::Remote::NodeOptions("test-" + std::to_string(::getpid()) + "-misused"));
  node.Import(station, "http://nowhere");
  node.Import(ImmutableString(), Endpoint("nobody"));
  node.Import(station, "tcp://127.0.0.1:1", "not a key");
  node.Export(ImmutableString());
  kivcore::config::SetErrorHandler(previous);
  EXPECT_EQ(reports.size(), 5u);
  // An endpoint libzmq refuses at once: the first import the I/O thread gets.
  node.Import(station, "ipc:///" + std::string(200, 'x'));
  EXPECT_TRUE(tarn_test::WaitUntil([&] { return node.GetStats().mImportErrors > 0; }));
  EXPECT_EQ(node.GetStats().mImportErrors, 1u);
}

TEST_F(RemoteProcess, AStationSharedBothWaysCarriesEachMessageOnceAndNothingEchoes) {
  const ImmutableString station = ImmutableString::CreateStatic("test.twoway");
  const std::string own = Endpoint("parent");
  const std::string child = Endpoint("child");
  Tarn::Remote::NodeOptions options;
  options.mEndpoint = own;
  Tarn::Remote::Node node(options);
  std::uint32_t importers = 0;
  std::vector<Tick> heard;
  const Tarn::Registration counted = Tarn::Subscribe<Tarn::Remote::ImportersChanged>(
      station, [&](const Tarn::Remote::ImportersChanged& inChanged) { importers = inChanged.mImporters; });
  const Tarn::Registration ticks = Tarn::Subscribe<Tick>(station, [&](const Tick& inTick) { heard.push_back(inTick); });
  node.Export(station);
  node.Import(station, child);
  constexpr std::uint64_t kCount = 200;
  Peer peer({"twoway", child, own, std::to_string(kCount)});
  const auto heardFrom = [&](std::int32_t inSender) {
    std::vector<std::uint64_t> numbers;
    for (const Tick& tick : heard) {
      if (tick.mSender == inSender) numbers.push_back(tick.mNumber);
    }
    return numbers;
  };
  ASSERT_TRUE(PumpUntil([&] { return importers > 0 && !heardFrom(3).empty(); }));
  for (std::uint64_t number = 1; number <= kCount; ++number) {
    Tick tick;
    tick.mNumber = number;
    Tarn::StationUtils::BroadcastMessage(station, tick);
  }
  ASSERT_TRUE(PumpUntil([&] { return !heardFrom(2).empty(); }));
  EXPECT_EQ(peer.Wait(), 0);
  std::vector<std::uint64_t> expected;
  for (std::uint64_t number = 1; number <= kCount; ++number) expected.push_back(number);
  EXPECT_EQ(heardFrom(1), expected) << "each answer once, in order";
  EXPECT_EQ(heardFrom(0), expected) << "our own ticks heard once, locally: none came back";
  EXPECT_EQ(heardFrom(2), std::vector<std::uint64_t>{0}) << "echoes the child heard";
  EXPECT_EQ(node.GetStats().mDuplicates, 0u);
}

TEST_F(RemoteProcess, UnknownMalformedRepeatedAndMissingInputIsReportedNeverDelivered) {
  const ImmutableString station = ImmutableString::CreateStatic("test.raw");
  const std::string exporter = Endpoint("raw");
  Tarn::Remote::Node node(Tarn::Remote::NodeOptions("test-" + std::to_string(::getpid()) + "-rawimporter"));
  std::vector<std::uint64_t> numbers;
  std::vector<RemoteLoss> reports;
  const Tarn::Registration ticks =
      Tarn::Subscribe<Tick>(station, [&](const Tick& inTick) { numbers.push_back(inTick.mNumber); });
  const Tarn::Registration losses =
      Tarn::Subscribe<RemoteLoss>(station, [&](const RemoteLoss& inLoss) { reports.push_back(inLoss); });
  node.Import(station, exporter);
  Peer peer({"raw", exporter});
  ASSERT_TRUE(PumpUntil([&] { return !numbers.empty() && numbers.back() == 16; }));
  EXPECT_EQ(peer.Wait(), 0);
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 7, 8, 9, 10, 11, 13, 16}));
  using Reason = RemoteLoss::Reason;
  const std::vector<std::pair<Reason, std::uint64_t>> expected{
      {Reason::kUnknownType, 77}, {Reason::kUnknownVersion, 77}, {Reason::kMalformed, 77},
      {Reason::kMalformed, 0},    {Reason::kMalformed, 0},       {Reason::kGap, 77},
      {Reason::kMalformed, 0},    {Reason::kGap, 77},            {Reason::kGap, 77}};
  ASSERT_EQ(reports.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(reports[i].mReason, expected[i].first) << i;
    EXPECT_EQ(reports[i].mOrigin, expected[i].second) << i;
  }
  EXPECT_EQ(reports[0].mWireName, "test.nobody");
  EXPECT_EQ(reports[1].mWireName, "test.tick");
  EXPECT_EQ(reports[5].mCount, 2u);
  EXPECT_EQ(reports[7].mCount, 1u);
  EXPECT_EQ(reports[8].mCount, 2u) << "14 and 15, told by a heartbeat";
  const Tarn::Remote::NodeStats stats = node.GetStats();
  EXPECT_EQ(stats.mDuplicates, 3u);
  EXPECT_EQ(stats.mUnknown, 2u);
  EXPECT_EQ(stats.mMalformed, 4u);
  EXPECT_EQ(stats.mLost, 5u);
}

TEST_F(RemoteProcess, AnExporterKilledAndRestartedIsLiveAgainAndHeardWithoutAReportedLoss) {
  const ImmutableString station = ImmutableString::CreateStatic("test.remote");
  const std::string exporter = Endpoint("restarted");
  Tarn::Remote::Node node(Tarn::Remote::NodeOptions("test-" + std::to_string(::getpid()) + "-watcher"));
  using State = Tarn::Remote::PeerState::State;
  std::vector<State> states;
  std::vector<std::int32_t> senders;
  std::uint64_t lost = 0;
  const Tarn::Registration peers = Tarn::Subscribe<Tarn::Remote::PeerState>(
      station, [&](const Tarn::Remote::PeerState& inState) {
        EXPECT_EQ(inState.mEndpoint, exporter);
        states.push_back(inState.mState);
      });
  const Tarn::Registration ticks =
      Tarn::Subscribe<Tick>(station, [&](const Tick& inTick) { senders.push_back(inTick.mSender); });
  const Tarn::Registration losses =
      Tarn::Subscribe<RemoteLoss>(station, [&](const RemoteLoss& inLoss) { lost += inLoss.mCount; });
  node.Import(station, exporter);
  {
    Peer first({"serve", exporter, "1"});
    ASSERT_TRUE(PumpUntil([&] { return senders.size() == 1; }));
    first.Kill();
  }
  ASSERT_TRUE(PumpUntil([&] { return !states.empty() && states.back() == State::kLost; }));
  const auto restarted = std::chrono::steady_clock::now();
  Peer second({"serve", exporter, "2"});
  ASSERT_TRUE(PumpUntil([&] { return !states.empty() && states.back() == State::kLive; }));
  std::printf("live again %lld ms after the restart began\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - restarted)
                                         .count()));
  ASSERT_TRUE(PumpUntil([&] { return senders.size() == 2; }));
  EXPECT_EQ(senders, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(states, (std::vector<State>{State::kConnecting, State::kLive, State::kLost, State::kLive}));
  EXPECT_EQ(lost, 0u) << "a restarted exporter is a new origin: its count starts afresh";
}

TEST_F(RemoteProcess, AnExporterWhoseMainThreadIsStuckIsDeclaredSuspectInTimeAndOneThatRunsNever) {
  const ImmutableString station = ImmutableString::CreateStatic("test.remote");
  using State = Tarn::Remote::PeerState::State;
  for (const char* mode : {"serve", "hang"}) {
    SCOPED_TRACE(mode);
    const bool hung = std::strcmp(mode, "hang") == 0;
    const std::string exporter = Endpoint(mode);
    Tarn::Remote::NodeOptions options("test-" + std::to_string(::getpid()) + "-suspecting-" + mode);
    options.mSuspectAfterMilliseconds = 400;
    Tarn::Remote::Node node(options);
    // The running exporter's importer takes a station it does not export,
    // so that its heartbeats alone must keep it from suspicion.
    const ImmutableString imported = hung ? station : ImmutableString::CreateStatic("test.twoway");
    std::vector<State> states;
    std::size_t ticks = 0;
    const Tarn::Registration peers = Tarn::Subscribe<Tarn::Remote::PeerState>(
        imported, [&](const Tarn::Remote::PeerState& inState) { states.push_back(inState.mState); });
    const Tarn::Registration tick = Tarn::Subscribe<Tick>(station, [&](const Tick&) { ++ticks; });
    node.Import(imported, exporter);
    Peer peer({mode, exporter, "1"});
    ASSERT_TRUE(PumpUntil([&] { return hung ? ticks == 1 : !states.empty() && states.back() == State::kLive; }));
    const auto stuck = std::chrono::steady_clock::now();
    if (hung) {
      ASSERT_TRUE(PumpUntil([&] { return states.back() == State::kSuspect; }));
      EXPECT_LT(std::chrono::steady_clock::now() - stuck, std::chrono::milliseconds(400 + 100 + 400))
          << "silence, the check's period, and slack for a loaded machine";
    } else {
      // Heartbeats every 50 ms, and nothing else, for three times the
      // silence (the exporter's main thread runs, waiting for an importer).
      PumpUntil([] { return false; }, std::chrono::milliseconds(1200));
      EXPECT_EQ(std::count(states.begin(), states.end(), State::kSuspect), 0) << "suspected while it beat";
    }
    EXPECT_EQ(states.front(), State::kConnecting);
    peer.Kill();
    ASSERT_TRUE(PumpUntil([&] { return states.back() == State::kLost; }));
  }
}

TEST_F(RemoteProcess, SentAtOnceOrQueuedAStreamKeepsItsOrderAndAnImporterComingMidStreamGetsTheStateFirst) {
  const ImmutableString station = ImmutableString::CreateStatic("test.remote");
  Tarn::Remote::NodeOptions options;
  options.mEndpoint = Endpoint("stream");
  // No heartbeat in the run: only the socket's descriptor, and the looks
  // after each use of the socket, find the subscriptions.
  options.mHeartbeatMilliseconds = 60000;
  Tarn::Remote::Node node(options);
  std::uint32_t importers = 0;
  const Tarn::Registration counted = Tarn::Subscribe<Tarn::Remote::ImportersChanged>(
      station, [&](const Tarn::Remote::ImportersChanged& inChanged) { importers = inChanged.mImporters; });
  node.Export(station);
  remote_test::Status status;
  Tarn::StationUtils::BroadcastMessage(station, status);  // before any importer: the first one's snapshot
  // A tick, and its status right behind it: the tick goes to the socket at
  // once, the status (too soon after it) to the queue, and the next tick
  // follows a pause that lets it go at once, unless the status still waits.
  // Ticks alone, slower, go to the socket at once, every one.
  std::uint64_t number = 0;
  const auto send = [&](std::int32_t inSender, bool inStatus = true) {
    Tick tick;
    tick.mNumber = ++number;
    tick.mSender = inSender;
    Tarn::StationUtils::BroadcastMessage(station, tick);
    status.mValue = static_cast<std::int32_t>(number);
    if (inStatus) Tarn::StationUtils::BroadcastMessage(station, status);
    const auto resume = std::chrono::steady_clock::now() + std::chrono::microseconds(inStatus ? 25 : 500);
    while (std::chrono::steady_clock::now() < resume) Tarn::StationUtils::FlushPostedMessagesOnUIThread();
  };
  Peer early({"hear", options.mEndpoint});
  ASSERT_TRUE(PumpUntil([&] { return importers == 1; }));
  for (int i = 0; i < 600; ++i) send(0);
  Peer late({"hear", options.mEndpoint});
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // It subscribes meanwhile, with nothing queued: the descriptor, or the
  // main thread's look after a send, tells the I/O thread.
  while (importers < 2 && std::chrono::steady_clock::now() < limit) send(0, false);
  ASSERT_EQ(importers, 2u);
  for (int i = 0; i < 600; ++i) send(0);
  send(1, false);  // the end: the importers leave once they heard it
  // What a child heard: the first two, the last, breaks in the run (a tick
  // without its status is none), losses.
  const auto heard = [](Peer& ioPeer) {
    std::vector<unsigned long> got(5, 0);
    EXPECT_EQ(ioPeer.Wait(), 0);
    const std::string text = ioPeer.Output();
    EXPECT_EQ(std::sscanf(text.c_str(), "%lu %lu %lu %lu %lu", &got[0], &got[1], &got[2], &got[3], &got[4]), 5) << text;
    return got;
  };
  EXPECT_EQ(heard(early), (std::vector<unsigned long>{1, 2, 2 * number, 0, 0}))
      << "the snapshot, then every tick and status once, in order";
  const std::vector<unsigned long> fromLate = heard(late);
  EXPECT_TRUE(fromLate[0] % 2 == 1 && fromLate[0] > 1 && fromLate[1] > fromLate[0]) << "a status of the run first";
  EXPECT_EQ(std::vector<unsigned long>(fromLate.begin() + 2, fromLate.end()),
            (std::vector<unsigned long>{2 * number, 0, 0}))
      << "then the rest in order, and what was broadcast before it came is not its loss";
}

TEST_F(RemoteProcess, StateValuesQueuedBehindEachOtherTravelAsTheLatestAndNoneIsReportedLost) {
  const ImmutableString station = ImmutableString::CreateStatic("test.remote");
  const std::string exporter = Endpoint("states");
  Tarn::Remote::Node node(Tarn::Remote::NodeOptions("test-" + std::to_string(::getpid()) + "-statesimporter"));
  constexpr std::int64_t kCount = 3000;
  // What came, in order: a status as its value, a tick of the burst as
  // minus its number.
  std::vector<std::int64_t> heard;
  std::uint64_t lost = 0;
  const Tarn::Registration statuses = Tarn::Subscribe<remote_test::Status>(
      station, [&](const remote_test::Status& inStatus) { heard.push_back(inStatus.mValue); });
  const Tarn::Registration ticks = Tarn::Subscribe<Tick>(station, [&](const Tick& inTick) {
    if (inTick.mNumber <= kCount / 10) heard.push_back(-static_cast<std::int64_t>(inTick.mNumber));
  });
  const Tarn::Registration losses =
      Tarn::Subscribe<RemoteLoss>(station, [&](const RemoteLoss& inLoss) { lost += inLoss.mCount; });
  node.Import(station, exporter);
  Peer peer({"states", exporter, std::to_string(kCount)});
  ASSERT_TRUE(PumpUntil([&] { return !heard.empty() && heard.back() == -kCount / 10; }))
      << heard.size() << " heard, the last " << (heard.empty() ? 0 : heard.back()) << ", lost " << lost;
  // An importer that comes later is sent the latest value first, the one
  // that took the others' places.
  Peer late({"hear", exporter});
  EXPECT_EQ(late.Wait(), 0);
  unsigned long first = 0;
  EXPECT_EQ(std::sscanf(late.Output().c_str(), "%lu", &first), 1);
  EXPECT_EQ(first, 2 * kCount + 1) << "the snapshot: the last status";
  ASSERT_EQ(peer.Wait(), 0);
  const unsigned long coalesced = std::strtoul(peer.Output().c_str(), nullptr, 10);
  EXPECT_EQ(lost, 0u) << "a value that took another's place is not a loss";
  EXPECT_GT(coalesced, 0u) << "no value took the place of one still queued";
  std::int64_t lastValue = 0;
  std::int64_t lastTick = 0;
  std::size_t values = 0;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    if (heard[i] > 0) {
      ++values;
      ASSERT_GT(heard[i], lastValue) << "at " << i;
      lastValue = heard[i];
      continue;
    }
    // Every tick, in order, right after the value broadcast just before it:
    // a value is never moved past a message of its station.
    ASSERT_EQ(-heard[i], lastTick + 1) << "at " << i;
    lastTick = -heard[i];
    ASSERT_EQ(lastValue, 10 * lastTick) << "at " << i;
  }
  EXPECT_EQ(values + coalesced, static_cast<std::size_t>(kCount)) << "each value delivered or taken over, once";
}

TEST_F(RemoteProcess, AnExportThatRanOutOfStorageLeftNothingAndTheNextOneExports) {
  const ImmutableString station = ImmutableString::CreateStatic("test.remote");
  Tarn::Remote::NodeOptions options;
  options.mEndpoint = Endpoint("scarce");
  Tarn::Remote::Node node(options);
  std::uint32_t importers = 0;
  const Tarn::Registration counted = Tarn::Subscribe<Tarn::Remote::ImportersChanged>(
      station, [&](const Tarn::Remote::ImportersChanged& inChanged) { importers = inChanged.mImporters; });
  // Each allocation of the call fails in turn, until it has all it needs.
  int failed = 0;
  for (long long allowed = 0;; ++allowed) {
    messaging_test::FailHeapAfter(allowed);
    try {
      node.Export(station);
      messaging_test::FailHeapAfter(-1);
      break;
    } catch (const std::bad_alloc&) {
      messaging_test::FailHeapAfter(-1);
      ++failed;
    }
  }
  EXPECT_GT(failed, 2);
  Peer importer({"import", Endpoint("scarce-importer"), options.mEndpoint});
  ASSERT_TRUE(PumpUntil([&] { return importers > 0; }));
  Tarn::StationUtils::BroadcastMessage(station, Tick());
  EXPECT_EQ(importer.Wait(), 0) << "heard";
}

TEST_F(RemoteProcess, AnImporterOfAnotherUserIsRefusedByTheNodeOrByTheStation) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a child as another user needs root";
  constexpr uid_t kNobody = 65534;
  // A directory open to all, so that only the nodes' own checks stand
  // between the other user and the station.
  // A fresh name each run: one left by a run that failed half-way must not
  // fail a later run whose process number is the same.
  char made[] = "/tmp/tarn-remote-open-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string directory = made;
  ::chmod(directory.c_str(), 0777);
  const ImmutableString station = ImmutableString::CreateStatic("test.remote");
  std::uint32_t importers = 0;  // the most at once
  {
    // Node A lets in this user only; node B lets nobody in too, but not to
    // test.remote.
    Tarn::Remote::NodeOptions onlyUs;
    onlyUs.mEndpoint = "ipc://" + directory + "/a";
    Tarn::Remote::NodeOptions perStation;
    perStation.mEndpoint = "ipc://" + directory + "/b";
    perStation.mAllowedUsers = {::geteuid(), kNobody};
    perStation.mStationUsers["test.remote"] = {::geteuid()};
    perStation.mHeartbeatMilliseconds = 50;
    Tarn::Remote::Node a(onlyUs);
    Tarn::Remote::Node b(perStation);
    for (const char* socket : {"/a", "/b"}) ::chmod((directory + socket).c_str(), 0777);
    const Tarn::Registration counted = Tarn::Subscribe<Tarn::Remote::ImportersChanged>(
        station, [&](const Tarn::Remote::ImportersChanged& inChanged) {
          importers = std::max(importers, inChanged.mImporters);
        });
    a.Export(station);
    b.Export(station);
    Peer refusedByNode({"import", "ipc://" + directory + "/other-a", onlyUs.mEndpoint}, kNobody);
    EXPECT_EQ(refusedByNode.Wait(), 3) << "not live";
    EXPECT_GT(a.GetStats().mRefusedPeers, 0u);
    Peer refusedByStation({"import", "ipc://" + directory + "/other-b", perStation.mEndpoint}, kNobody);
    EXPECT_EQ(refusedByStation.Wait(), 2) << "live, and nothing heard";
    EXPECT_GT(b.GetStats().mRefusedPeers, 0u);
    Peer same({"import", "ipc://" + directory + "/same", perStation.mEndpoint});
    ASSERT_TRUE(PumpUntil([&] { return importers > 0; }));
    Tarn::StationUtils::BroadcastMessage(station, Tick());
    EXPECT_EQ(same.Wait(), 0) << "heard";
    // The station's numbers, which go with every heartbeat now that it has
    // sent, reach a bare socket of our user, and not one of the other user,
    // which would learn of the station and of what it sends.
    EXPECT_EQ(importers, 1u) << "at most one importer at a time: only the one of our user subscribed";
    Peer numbersRefused({"listen", perStation.mEndpoint, "1000"}, kNobody);
    Peer numbersAllowed({"listen", perStation.mEndpoint, "1000"});
    PumpUntil([] { return false; }, std::chrono::milliseconds(1200));
    EXPECT_EQ(numbersRefused.Wait(), 2) << "the other user heard the station's numbers";
    EXPECT_EQ(numbersAllowed.Wait(), 0) << "our user did not hear the station's numbers";
  }
  std::system(("rm -rf " + directory).c_str());
}

TEST_F(RemoteProcess, OverTcpWithCurveOnlyAPeerWithAnAllowedKeyHearsTheStation) {
  const ImmutableString station = ImmutableString::CreateStatic("test.remote");
  const auto [serverPublic, serverSecret] = Tarn::Remote::Node::MakeCurveKeyPair();
  const auto [allowedPublic, allowedSecret] = Tarn::Remote::Node::MakeCurveKeyPair();
  const auto [strangerPublic, strangerSecret] = Tarn::Remote::Node::MakeCurveKeyPair();
  Tarn::Remote::NodeOptions options;
  options.mEndpoint = "tcp://127.0.0.1:*";
  options.mCurvePublicKey = serverPublic;
  options.mCurveSecretKey = serverSecret;
  options.mAllowedCurveKeys = {allowedPublic};
  Tarn::Remote::Node node(options);
  ASSERT_EQ(node.GetEndpoint().rfind("tcp://127.0.0.1:", 0), 0u);
  EXPECT_NE(node.GetEndpoint(), options.mEndpoint) << "the port taken";
  std::uint32_t importers = 0;
  const Tarn::Registration counted = Tarn::Subscribe<Tarn::Remote::ImportersChanged>(
      station, [&](const Tarn::Remote::ImportersChanged& inChanged) { importers = inChanged.mImporters; });
  node.Export(station);
  const auto importer = [&](const char* inRole, const std::string& inPublic, const std::string& inSecret) {
    return std::vector<std::string>{"import", Endpoint(inRole), node.GetEndpoint(), inPublic, inSecret, serverPublic};
  };
  Peer stranger(importer("stranger", strangerPublic, strangerSecret));
  EXPECT_EQ(stranger.Wait(), 3) << "not live";
  EXPECT_GT(node.GetStats().mRefusedPeers, 0u);
  Peer allowed(importer("allowed", allowedPublic, allowedSecret));
  ASSERT_TRUE(PumpUntil([&] { return importers > 0; }));
  Tarn::StationUtils::BroadcastMessage(station, Tick());
  EXPECT_EQ(allowed.Wait(), 0) << "heard";
}

}  // namespace

