// The other process of the remote suite; each mode is one peer's side of a
// test in RemoteProcessTest.cpp:
//   burst ENDPOINT COUNT CAPACITY [SPACING [OTHER [END]]]
//                                   exports test.remote and broadcasts COUNT
//                                   ticks through an export queue of
//                                   CAPACITY (SPACING µs apart, so that each
//                                   goes out alone), then one more once it
//                                   drained (END 0: none, and it stays 2 s,
//                                   beating every 50 ms; END 2: heartbeats
//                                   due every millisecond); with OTHER 1,
//                                   each is followed by two ticks of sender
//                                   2 on test.twoway, exported too (two, so
//                                   that its sequence numbers run ahead of
//                                   test.remote's)
//   states ENDPOINT COUNT           exports test.remote and broadcasts the
//                                   statuses 1 to COUNT at once, and tick
//                                   N/10 after status N for each tenth N
//                                   (and after each, a tick on test.twoway,
//                                   exported too); prints how many statuses
//                                   were coalesced, then sends tick
//                                   COUNT/10+1 once a second importer came
//   twoway OWN PARENT COUNT         exports and imports test.twoway, answers
//                                   each of the parent's COUNT ticks with one
//                                   of its own, then reports the echoes heard
//   import OWN ENDPOINT [PUBLIC SECRET SERVER]
//                                   imports test.remote (over CURVE with the
//                                   keys given); exit status 0 once a tick
//                                   came, 3 when not live within 2 s, 2
//                                   when live but no tick came in 2 s
//   raw ENDPOINT                    a bare publishing socket sending test.raw
//                                   input no node would send, and runs of
//                                   messages in one body as a node does
//   serve ENDPOINT TAG              exports test.remote, broadcasts a tick
//                                   from TAG once imported, then waits to be
//                                   killed (hang: with its main thread stuck,
//                                   and heartbeats every 50 ms until then)
//   hear ENDPOINT                   imports test.remote until a tick from
//                                   sender 1 ends it, then prints what it
//                                   heard (tick N as 2N, status V as 2V + 1):
//                                   the first two, the last, how many of the
//                                   rest do not follow the one before (a
//                                   tick may follow a tick), and the losses
//                                   reported
//   listen ENDPOINT MS              a bare subscribing socket, subscribed to
//                                   test.remote and to its numbers, as a
//                                   peer that skips the node could: exit
//                                   status 0 once numbers came, 2 when none
//                                   came in MS
// Every wait is bounded. Exit status 0 when the mode ran, 1 for bad
// arguments, 2 when a wait ran out.
#include "RemoteTestMessages.h"

#include <TarnMessaging.h>
#include <TarnMessaging/Remote/Node.h>

#include <zmq.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using kivcore::utility::ImmutableString;
using remote_test::PumpUntil;
using remote_test::Tick;

Tick MakeTick(std::uint64_t inNumber, std::int32_t inSender) {
  Tick tick;
  tick.mNumber = inNumber;
  tick.mSender = inSender;
  return tick;
}

bool Drained(const Tarn::Remote::Node& inNode, std::uint64_t inBroadcast) {
  const Tarn::Remote::NodeStats stats = inNode.GetStats();
  return stats.mExported + stats.mExportDropped + stats.mCoalesced == inBroadcast;
}

// inEnd 1: a last tick once the burst has gone; 0: none, and the node
// stays two seconds, beating every 50 ms; 2: the last tick, and a heartbeat
// due every millisecond, the main thread answering between two ticks.
int Burst(const std::string& inEndpoint, std::uint64_t inCount, std::size_t inCapacity, int inSpacing,
          bool inOther, int inEnd) {
  const ImmutableString station = ImmutableString::CreateStatic("test.remote");
  const ImmutableString other = ImmutableString::CreateStatic("test.twoway");
  Tarn::Remote::NodeOptions options;
  options.mEndpoint = inEndpoint;
  options.mQueueCapacity = inCapacity;
  // Everything handed to the socket leaves before the exit, however slow the
  // machine (a sanitizer build under load takes longer than the default):
  // what the importer misses then is only what the test makes it miss.
  options.mLingerMilliseconds = 20000;
  if (inEnd != 1) options.mHeartbeatMilliseconds = inEnd == 0 ? 50 : 1;
  Tarn::Remote::Node node(options);
  std::uint32_t importers = 0;
  const Tarn::Registration heard = Tarn::Subscribe<Tarn::Remote::ImportersChanged>(
      station, [&](const Tarn::Remote::ImportersChanged& inChanged) { importers = inChanged.mImporters; });
  node.Export(station);
  if (inOther) node.Export(other);
  if (!PumpUntil([&] { return importers > 0; })) return 2;
  for (std::uint64_t number = 1; number <= inCount; ++number) {
    Tarn::StationUtils::BroadcastMessage(station, MakeTick(number, 1));
    for (int i = 0; inOther && i < 2; ++i) Tarn::StationUtils::BroadcastMessage(other, MakeTick(number, 2));
    if (inSpacing > 0) std::this_thread::sleep_for(std::chrono::microseconds(inSpacing));
    if (inEnd == 2) Tarn::StationUtils::FlushPostedMessagesOnUIThread();
  }
  // The last tick goes into a drained queue, so the queue cannot drop it.
  const std::uint64_t perTick = inOther ? 3 : 1;
  if (!PumpUntil([&] { return Drained(node, inCount * perTick); })) return 2;
  if (inEnd == 0) {
    PumpUntil([] { return false; }, std::chrono::seconds(2));
    return 0;
  }
  Tarn::StationUtils::BroadcastMessage(station, MakeTick(inCount + 1, 1));
  return PumpUntil([&] { return Drained(node, inCount * perTick + 1); }) ? 0 : 2;
}

// A node at inEndpoint, made with inOptions, exporting test.remote: calls
// inRun(node, station, importers) once an importer has come; 2 when none
// came.
template <class Run>
int ExportTestStation(const std::string& inEndpoint, Tarn::Remote::NodeOptions inOptions, Run inRun) {
  const ImmutableString station = ImmutableString::CreateStatic("test.remote");
  inOptions.mEndpoint = inEndpoint;
  Tarn::Remote::Node node(inOptions);
  std::uint32_t importers = 0;
  const Tarn::Registration heard = Tarn::Subscribe<Tarn::Remote::ImportersChanged>(
      station, [&](const Tarn::Remote::ImportersChanged& inChanged) { importers = inChanged.mImporters; });
  node.Export(station);
  if (!PumpUntil([&] { return importers > 0; })) return 2;
  return inRun(node, station, static_cast<const std::uint32_t&>(importers));
}

// Statuses 1 to inCount broadcast as fast as they go, a tick after every
// tenth (its number a tenth of the status before it), and after each status
// a tick on test.twoway, exported too, which queued values must be found
// behind; prints how many statuses took a queued one's place, then waits
// for a second importer and sends it one more tick.
int States(const std::string& inEndpoint, std::uint64_t inCount) {
  Tarn::Remote::NodeOptions options;
  options.mLingerMilliseconds = 20000;
  return ExportTestStation(inEndpoint, options, [&](Tarn::Remote::Node& ioNode, const ImmutableString& inStation,
                                                    const std::uint32_t& inImporters) {
    const ImmutableString other = ImmutableString::CreateStatic("test.twoway");
    ioNode.Export(other);
    remote_test::Status status;
    for (std::uint64_t value = 1; value <= inCount; ++value) {
      status.mValue = static_cast<std::int32_t>(value);
      Tarn::StationUtils::BroadcastMessage(inStation, status);
      Tarn::StationUtils::BroadcastMessage(other, MakeTick(value, 2));
      if (value % 10 == 0) Tarn::StationUtils::BroadcastMessage(inStation, MakeTick(value / 10, 1));
    }
    if (!PumpUntil([&] { return Drained(ioNode, 2 * inCount + inCount / 10); })) return 2;
    std::printf("%llu\n", static_cast<unsigned long long>(ioNode.GetStats().mCoalesced));
    std::fflush(stdout);
    if (!PumpUntil([&] { return inImporters >= 2; })) return 2;
    Tarn::StationUtils::BroadcastMessage(inStation, MakeTick(inCount / 10 + 1, 1));
    return PumpUntil([&] { return Drained(ioNode, 2 * inCount + inCount / 10 + 1); }) ? 0 : 2;
  });
}

int TwoWay(const std::string& inOwn, const std::string& inParent, std::uint64_t inCount) {
  const ImmutableString station = ImmutableString::CreateStatic("test.twoway");
  Tarn::Remote::NodeOptions options;
  options.mEndpoint = inOwn;
  Tarn::Remote::Node node(options);
  std::uint32_t importers = 0;
  std::uint64_t fromParent = 0;
  std::uint64_t ownHeard = 0;
  std::uint64_t answered = 0;
  const Tarn::Registration counted = Tarn::Subscribe<Tarn::Remote::ImportersChanged>(
      station, [&](const Tarn::Remote::ImportersChanged& inChanged) { importers = inChanged.mImporters; });
  const Tarn::Registration ticks = Tarn::Subscribe<Tick>(station, [&](const Tick& inTick) {
    if (inTick.mSender == 1) ++ownHeard;
    if (inTick.mSender != 0) return;
    ++fromParent;
    // A new message broadcast from inside the handler of an imported one:
    // it goes out, where the imported one does not.
    ++answered;
    Tarn::StationUtils::BroadcastMessage(station, MakeTick(inTick.mNumber, 1));
  });
  node.Export(station);
  node.Import(station, inParent);
  if (!PumpUntil([&] { return importers > 0; })) return 2;
  Tarn::StationUtils::BroadcastMessage(station, MakeTick(0, 3));  // ready
  if (!PumpUntil([&] { return fromParent == inCount; })) return 2;
  // Each answer was heard here once, locally; any more came back.
  Tarn::StationUtils::BroadcastMessage(station, MakeTick(ownHeard - answered, 2));
  return PumpUntil([&] { return Drained(node, answered + 2); }) ? 0 : 2;
}

int Serve(const std::string& inEndpoint, std::int32_t inTag, bool inHang) {
  Tarn::Remote::NodeOptions options;
  options.mHeartbeatMilliseconds = 50;
  return ExportTestStation(inEndpoint, options,
                           [&](Tarn::Remote::Node&, const ImmutableString& inStation, const std::uint32_t&) {
    Tarn::StationUtils::BroadcastMessage(inStation, MakeTick(1, inTag));
    if (inHang) {
      std::this_thread::sleep_for(std::chrono::seconds(20));  // the I/O thread runs on
    } else {
      PumpUntil([] { return false; }, std::chrono::seconds(20));
    }
    return 2;
  });
}

int Hear(const std::string& inEndpoint) {
  const ImmutableString station = ImmutableString::CreateStatic("test.remote");
  Tarn::Remote::Node node(Tarn::Remote::NodeOptions("test-hear-" + std::to_string(::getpid())));
  std::vector<std::uint64_t> heard;
  std::uint64_t lost = 0;
  bool ended = false;
  const Tarn::Registration ticks = Tarn::Subscribe<Tick>(station, [&](const Tick& inTick) {
    heard.push_back(2 * inTick.mNumber);
    ended = inTick.mSender == 1;
  });
  const Tarn::Registration statuses = Tarn::Subscribe<remote_test::Status>(
      station, [&](const remote_test::Status& inStatus) { heard.push_back(2 * inStatus.mValue + 1); });
  const Tarn::Registration losses = Tarn::Subscribe<Tarn::Remote::RemoteLoss>(
      station, [&](const Tarn::Remote::RemoteLoss& inLoss) { lost += inLoss.mCount; });
  node.Import(station, inEndpoint);
  if (!PumpUntil([&] { return ended; }) || heard.size() < 2) return 2;
  unsigned breaks = 0;
  for (std::size_t i = 2; i < heard.size(); ++i) {
    const std::uint64_t step = heard[i] - heard[i - 1];
    breaks += step == 1 || (step == 2 && heard[i] % 2 == 0) ? 0 : 1;
  }
  std::printf("%lu %lu %lu %u %lu\n", heard[0], heard[1], heard.back(), breaks, lost);
  return 0;
}

int Import(char** inArguments, bool inCurve) {
  const ImmutableString station = ImmutableString::CreateStatic("test.remote");
  Tarn::Remote::NodeOptions options;
  options.mEndpoint = inArguments[0];
  if (inCurve) {
    options.mCurvePublicKey = inArguments[2];
    options.mCurveSecretKey = inArguments[3];
  }
  Tarn::Remote::Node node(options);
  bool live = false;
  bool ticked = false;
  const Tarn::Registration heard = Tarn::Subscribe<Tarn::Remote::PeerState>(
      station, [&](const Tarn::Remote::PeerState& inState) { live = inState.mState == Tarn::Remote::PeerState::State::kLive; });
  const Tarn::Registration tick = Tarn::Subscribe<Tick>(station, [&](const Tick&) { ticked = true; });
  if (inCurve) {
    node.Import(station, inArguments[1], inArguments[4]);
  } else {
    node.Import(station, inArguments[1]);
  }
  // Long enough for a CURVE handshake in a sanitizer build on a busy
  // machine; a refused peer is never live, however long it waits.
  constexpr std::chrono::milliseconds kBound(2000);
  if (!PumpUntil([&] { return live; }, kBound)) return 3;
  return PumpUntil([&] { return ticked; }, kBound) ? 0 : 2;
}

int Listen(const std::string& inEndpoint, int inMilliseconds) {
  zmq::context_t context(1);
  zmq::socket_t subscriber(context, zmq::socket_type::sub);
  subscriber.set(zmq::sockopt::linger, 0);
  subscriber.connect(inEndpoint);
  const std::string topic("test.remote", 12);  // with its terminating NUL
  subscriber.set(zmq::sockopt::subscribe, topic);
  subscriber.set(zmq::sockopt::subscribe, '\x02' + topic);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(inMilliseconds);
  zmq::pollitem_t item{subscriber.handle(), 0, ZMQ_POLLIN, 0};
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    if (zmq::poll(&item, 1, std::chrono::duration_cast<std::chrono::milliseconds>(end - now)) == 0) continue;
    zmq::message_t part;
    if (!subscriber.recv(part, zmq::recv_flags::dontwait)) continue;
    const bool numbers = part.size() > 0 && static_cast<const char*>(part.data())[0] == '\x02';
    while (part.more()) (void)subscriber.recv(part, zmq::recv_flags::none);
    if (numbers) return 0;
  }
  return 2;
}

int Raw(const std::string& inEndpoint) {
  using Tarn::Remote::WireType;
  zmq::context_t context(1);
  zmq::socket_t publisher(context, zmq::socket_type::xpub);
  publisher.set(zmq::sockopt::linger, 2000);
  publisher.bind(inEndpoint);
  zmq::message_t subscription;
  zmq::pollitem_t item{publisher.handle(), 0, ZMQ_POLLIN, 0};
  if (zmq::poll(&item, 1, std::chrono::seconds(10)) == 0 || !publisher.recv(subscription)) return 2;

  const auto codec = Tarn::Remote::MakeMsgPackCodec();
  const std::string topic("test.raw", 9);  // with its terminating NUL
  const auto send = [&](const std::string& inBytes) {
    publisher.send(zmq::buffer(topic), zmq::send_flags::sndmore);
    publisher.send(zmq::buffer(inBytes), zmq::send_flags::none);
  };
  const auto encode = [&](const WireType& inType, std::uint64_t inSequence) {
    std::string bytes;
    codec->Encode({77, inSequence}, inType, MakeTick(inSequence, 1), bytes);
    return bytes;
  };
  const WireType& tick = Tarn::Remote::WireTypeOf<Tick>();
  WireType unknown = tick;
  unknown.mWireName = "test.nobody";
  WireType newer = tick;
  newer.mVersion = 2;
  WireType mistyped = tick;
  mistyped.mWrite = [](const Tarn::Message&, Tarn::Remote::FieldWriter& ioWriter) {
    ioWriter.Begin(1);
    ioWriter.Text("mNumber", "four");
  };
  send(encode(tick, 1));
  send(encode(unknown, 2));
  send(encode(newer, 3));
  send(encode(mistyped, 4));
  send(std::string("\xc1\xc1", 2));                               // not MessagePack at all
  publisher.send(zmq::buffer(topic), zmq::send_flags::none);      // a topic without a body
  send(encode(tick, 7));                                          // 5 and 6 lost
  send(encode(tick, 7));                                          // again
  send(encode(tick, 6));                                          // late
  send(encode(tick, 0));                                          // no sequence
  send(encode(tick, 8));
  // Runs of messages in one body, as a node sends them: the bytes that do
  // not parse end theirs, and 12 after them is lost, seen at 13.
  send(encode(tick, 9) + encode(tick, 10));
  send(encode(tick, 11) + std::string("\xc1", 1) + encode(tick, 12));
  send(encode(tick, 13));
  // The station's numbers, which go with each heartbeat: those that tell
  // nothing usable are heard as nothing; the last tells that 14 and 15 were
  // sent, which is the loss of both, and 16 follows them without another.
  const std::string numbersTopic = "\x02" + topic;
  const auto numbers = [&](std::uint64_t inVersion, std::uint64_t inOrigin, std::uint64_t inSequence, int inSize) {
    std::string body;
    for (const auto& [value, bytes] : {std::pair<std::uint64_t, int>{inVersion, 1}, {inOrigin, 8}, {inSequence, 8}}) {
      for (int i = 0; i < bytes; ++i) body.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
    body.resize(static_cast<std::size_t>(inSize));
    publisher.send(zmq::buffer(numbersTopic), zmq::send_flags::sndmore);
    publisher.send(zmq::buffer(body), zmq::send_flags::none);
  };
  numbers(1, 77, 15, 9);   // cut short
  numbers(2, 77, 15, 17);  // another version
  numbers(1, 78, 15, 17);  // an origin never heard
  numbers(1, 77, 12, 17);  // nothing new
  numbers(1, 77, 15, 17);
  send(encode(tick, 16));
  return 0;
}

}  // namespace

int main(int inArgc, char** inArgv) {
  const std::string mode = inArgc > 1 ? inArgv[1] : "";
  Tarn::Messaging::Initialize();
  for (const char* station : {"test.remote", "test.twoway"}) {
    Tarn::StationRegistry::RegisterStation(ImmutableString::CreateStatic(station), nullptr);
  }
  int status = 1;
  if (mode == "burst" && inArgc >= 5 && inArgc <= 8) {
    status = Burst(inArgv[2], std::strtoull(inArgv[3], nullptr, 10), std::strtoull(inArgv[4], nullptr, 10),
                   inArgc >= 6 ? std::atoi(inArgv[5]) : 0, inArgc >= 7 && std::atoi(inArgv[6]) == 1,
                   inArgc < 8 ? 1 : std::atoi(inArgv[7]));
  } else if (mode == "states" && inArgc == 4) {
    status = States(inArgv[2], std::strtoull(inArgv[3], nullptr, 10));
  } else if (mode == "twoway" && inArgc == 5) {
    status = TwoWay(inArgv[2], inArgv[3], std::strtoull(inArgv[4], nullptr, 10));
  } else if ((mode == "serve" || mode == "hang") && inArgc == 4) {
    status = Serve(inArgv[2], std::atoi(inArgv[3]), mode == "hang");
  } else if (mode == "hear" && inArgc == 3) {
    status = Hear(inArgv[2]);
  } else if (mode == "import" && (inArgc == 4 || inArgc == 7)) {
    status = Import(inArgv + 2, inArgc == 7);
  } else if (mode == "raw" && inArgc == 3) {
    status = Raw(inArgv[2]);
  } else if (mode == "listen" && inArgc == 4) {
    status = Listen(inArgv[2], std::atoi(inArgv[3]));
  }
  Tarn::Messaging::Terminate();
  return status;
}
