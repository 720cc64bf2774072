// tarn-remote-bench: a station across two processes against the transports
// under it. A sender process (forked, pinned to the second CPU) sends
// 16-byte stamps to a receiver (this process, pinned to the first); each
// row measures the same two things:
//   latency    20000 stamps paced at 10k/s, from the send call to the
//              receiver's handler: p50 and p99 (CLOCK_MONOTONIC, which both
//              processes share);
//   burst      1M stamps as fast as the sender goes (200k in the two
//              slowest rows, the Unix socket and D-Bus, to keep the run
//              short): messages per second received, and how many arrived;
// then, after a pause, a closing stamp. Stamps are numbered through all
// three, so the receiver accounts for every one: delivered, lost (a gap in
// the numbers; the remote station also reports each loss, and the two
// counts must agree) or delivered twice.
// Rows: a Unix socket pair (the floor), raw libzmq PUB/SUB over ipc (the
// engine), the remote station (Tarn::Remote: a worker's
// PostMessageToUIThread on the exporter, to the start of the handler on
// the importer's main thread), and a D-Bus signal through a private bus
// daemon (sd-bus; where libsystemd and dbus-daemon are installed). Prints a table and the ratios against the
// targets. Rows may be picked by name on the command line (unix, zmq,
// remote, dbus, fanout). Not a test: the figures depend on the machine and
// its load.
#include <TarnMessaging.h>
#include <TarnMessaging/Remote/Node.h>
#include <TarnMessaging/Remote/WireMessage.h>

#include <kivcore/MainThread.h>

#include <zmq.hpp>

#ifdef TARN_BENCH_SDBUS
#include <systemd/sd-bus.h>
#endif

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bench_remote {

struct Stamp : Tarn::MessageImpl<Stamp> {
  std::uint64_t mSent = 0;    // CLOCK_MONOTONIC nanoseconds at the send call
  std::uint64_t mNumber = 0;  // 1, 2, ... within a phase
};
TARN_WIRE_MESSAGE(Stamp, "bench.stamp", 1, mSent, mNumber)

}  // namespace bench_remote

namespace {

using bench_remote::Stamp;

// Two seconds' worth: this machine stalls a CPU for 1 to 4 ms about once in
// two seconds, which holds back every stamp sent meanwhile, 10 to 40 of
// them; in 5000 stamps one stall moved the 99th percentile of either row by
// up to 800 µs, in 20000 it leaves it.
constexpr std::uint64_t kLatencyCount = 20000;
constexpr std::uint64_t kLatencyPeriodNanos = 100000;  // 10k/s
constexpr std::uint64_t kBurstCount = 1000000;
constexpr std::uint64_t kSlowBurstCount = 200000;  // the rows that do not drop, at a tenth of libzmq's rate

std::uint64_t NowNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

void Pin(int inCpu) {
  if (std::thread::hardware_concurrency() < 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(inCpu, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

// Calls inSend(number, stamp) for each stamp of both phases (the latency
// phase paced, then inBurst as fast as it goes, a pause between them), then
// once more for the closing stamp, after a pause in which what could be
// delivered has been.
void SendPhases(std::uint64_t inBurst, const std::function<void(std::uint64_t, std::uint64_t)>& inSend) {
  std::uint64_t next = NowNanos();
  for (std::uint64_t number = 1; number <= kLatencyCount; ++number) {
    // Yielding, so that the sender's other threads (the remote station's
    // main and I/O threads) run on its CPU meanwhile.
    while (NowNanos() < next) std::this_thread::yield();
    inSend(number, NowNanos());
    next += kLatencyPeriodNanos;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::uint64_t last = kLatencyCount + inBurst;
  for (std::uint64_t number = kLatencyCount + 1; number <= last; ++number) inSend(number, NowNanos());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  inSend(last + 1, NowNanos());
}

// What the receiver makes of the stamps it hears.
struct Receiver {
  std::uint64_t mBurstCount = kBurstCount;
  std::vector<std::uint64_t> mLatencies;
  std::uint64_t mBurstReceived = 0;
  std::uint64_t mBurstFirst = 0;
  std::uint64_t mBurstLast = 0;
  std::uint64_t mLastHeard = 0;  // when anything last came
  std::uint64_t mLastNumber = 0;
  std::uint64_t mDelivered = 0;  // of all the stamps, the closing one included
  std::uint64_t mMissing = 0;    // skipped in the numbers
  std::uint64_t mTwice = 0;      // a number not above the last one: delivered twice, or out of order
  std::uint64_t mReported = 0;   // losses the transport reported, where it does
  bool mClosed = false;

  std::uint64_t Sent() const { return kLatencyCount + mBurstCount + 1; }
  void Hear(std::uint64_t inNumber, std::uint64_t inSent) {
    const std::uint64_t now = NowNanos();
    mLastHeard = now;
    if (inNumber <= mLastNumber) {
      ++mTwice;
      return;
    }
    ++mDelivered;
    mMissing += inNumber - mLastNumber - 1;
    mLastNumber = inNumber;
    if (inNumber <= kLatencyCount) {
      mLatencies.push_back(now - inSent);
    } else if (inNumber < Sent()) {
      if (mBurstReceived++ == 0) mBurstFirst = now;
      mBurstLast = now;
    } else {
      mClosed = true;
    }
  }
  bool Done() const {
    return mClosed || (mBurstReceived > 0 && NowNanos() - mLastHeard > 1000000000u);  // a second of silence
  }
  // Once the row is over: the gaps, and what never came after the last heard.
  std::uint64_t Lost() const { return mMissing + (Sent() - mLastNumber); }
};

struct Row {
  const char* mName;
  Receiver mReceiver;
};

double Percentile(std::vector<std::uint64_t> inValues, double inRank) {
  if (inValues.empty()) return 0;
  std::sort(inValues.begin(), inValues.end());
  return static_cast<double>(inValues[static_cast<std::size_t>(inRank * (inValues.size() - 1))]) / 1000.0;
}

// Forks the sender, which waits for a byte on a pipe before sending.
pid_t Fork(const std::function<void()>& inSender) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    Pin(1);
    inSender();
    ::_exit(0);
  }
  return pid;
}

void UnixSocketRow(Receiver& ioReceiver) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return;
  const pid_t pid = Fork([&] {
    ::close(pair[0]);
    SendPhases(ioReceiver.mBurstCount, [&](std::uint64_t inNumber, std::uint64_t inSent) {
      const std::uint64_t record[2] = {inNumber, inSent};
      (void)::send(pair[1], record, sizeof(record), 0);
    });
  });
  ::close(pair[1]);
  std::uint64_t record[2];
  while (!ioReceiver.Done() && ::recv(pair[0], record, sizeof(record), 0) == sizeof(record)) {
    ioReceiver.Hear(record[0], record[1]);
  }
  ::close(pair[0]);
  ::waitpid(pid, nullptr, 0);
}

void LibzmqRow(Receiver& ioReceiver, const std::string& inEndpoint) {
  const pid_t pid = Fork([&] {
    zmq::context_t context(1);
    zmq::socket_t publisher(context, zmq::socket_type::xpub);
    publisher.set(zmq::sockopt::sndhwm, 10000);
    publisher.bind(inEndpoint);
    zmq::message_t subscription;
    (void)publisher.recv(subscription);  // the receiver is there
    SendPhases(ioReceiver.mBurstCount, [&](std::uint64_t inNumber, std::uint64_t inSent) {
      const std::uint64_t record[2] = {inNumber, inSent};
      publisher.send(zmq::buffer(record, sizeof(record)), zmq::send_flags::none);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  zmq::context_t context(1);
  zmq::socket_t subscriber(context, zmq::socket_type::sub);
  subscriber.set(zmq::sockopt::rcvhwm, 10000);
  subscriber.set(zmq::sockopt::rcvtimeo, 600);
  subscriber.set(zmq::sockopt::subscribe, "");
  subscriber.connect(inEndpoint);
  zmq::message_t message;
  while (!ioReceiver.Done()) {
    if (!subscriber.recv(message)) {
      if (ioReceiver.mBurstReceived > 0) break;
      continue;
    }
    std::uint64_t record[2];
    if (message.size() == sizeof(record)) {
      std::memcpy(record, message.data(), sizeof(record));
      ioReceiver.Hear(record[0], record[1]);
    }
  }
  ::waitpid(pid, nullptr, 0);
}

#ifdef TARN_BENCH_SDBUS
// A private bus: dbus-daemon started for this row alone, on a socket in a
// fresh directory, so that every signal crosses the broker as it would on a
// session bus, without the desktop's own traffic. Both ends are plain
// clients; the receiver matches the signal before the sender starts.
bool DBusRow(Receiver& ioReceiver, const std::string& inPid) {
  const std::string directory = "/tmp/tarn-remote-bench-dbus-" + inPid;
  const std::string address = "unix:path=" + directory + "/bus";
  if (::mkdir(directory.c_str(), 0700) != 0) return false;
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    const std::string listen = "--address=" + address;
    // Its notes (a file limit it may not raise, say) are not the table's.
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) ::dup2(quiet, STDERR_FILENO);
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", listen.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto connect = [&]() -> sd_bus* {
    sd_bus* bus = nullptr;
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
          sd_bus_start(bus) >= 0)
        return bus;
      sd_bus_unref(bus);
      bus = nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  };
  int ready[2];
  if (::pipe(ready) != 0) return false;
  const pid_t sender = Fork([&] {
    char go = 0;
    sd_bus* bus = connect();
    if (bus == nullptr || ::read(ready[0], &go, 1) != 1) ::_exit(1);
    SendPhases(ioReceiver.mBurstCount, [&](std::uint64_t inNumber, std::uint64_t inSent) {
      // Once one write would block, sd-bus queues every later message until
      // the connection is next flushed: flushed each time, as a client
      // that wants its signals out does.
      (void)sd_bus_emit_signal(bus, "/bench", "tarn.bench.Stamp", "Stamp", "tt", inNumber, inSent);
      (void)sd_bus_flush(bus);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sd_bus_flush_close_unref(bus);
  });
  sd_bus* bus = connect();
  const auto hear = [](sd_bus_message* inMessage, void* ioReceiver, sd_bus_error*) -> int {
    std::uint64_t number = 0;
    std::uint64_t sent = 0;
    if (sd_bus_message_read(inMessage, "tt", &number, &sent) >= 0) static_cast<Receiver*>(ioReceiver)->Hear(number, sent);
    return 0;
  };
  bool ran = false;
  if (bus != nullptr &&
      sd_bus_add_match(bus, nullptr, "type='signal',interface='tarn.bench.Stamp'", hear, &ioReceiver) >= 0) {
    ran = ::write(ready[1], "g", 1) == 1;
    while (ran && !ioReceiver.Done()) {
      const int processed = sd_bus_process(bus, nullptr);
      if (processed < 0) break;
      if (processed == 0 && sd_bus_wait(bus, 600000) <= 0 && ioReceiver.mBurstReceived > 0) break;
    }
  }
  ::close(ready[1]);
  ::close(ready[0]);
  ::waitpid(sender, nullptr, 0);
  sd_bus_flush_close_unref(bus);
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  ::unlink((directory + "/bus").c_str());
  ::rmdir(directory.c_str());
  return ran && bus != nullptr;
}
#endif

// The main thread's loop, as an idle host loop runs it: asleep until a call
// is queued, its sleep bounded only by how often it looks at inDone (which
// the handlers change, or the clock). A timeout as short as a millisecond
// would be the CPU's next timer, and each wake-up before it costs cancelling
// that timer: 5 µs a hand-off on the benchmark machine (a futex ping between
// two threads on one CPU: 3.3 µs untimed, 8.5 µs with a 1 ms timeout), which
// the raw libzmq receiver, waiting 600 ms, does not pay.
template <class Predicate>
void RunUntil(Predicate inDone, std::chrono::seconds inLimit) {
  const auto mainThread = kivcore::threads::GetRegisteredMainThread();
  const auto deadline = std::chrono::steady_clock::now() + inLimit;
  while (!inDone() && std::chrono::steady_clock::now() < deadline) {
    if (mainThread->WaitForPendingCalls(100)) mainThread->RunPendingCalls();
  }
}

void RemoteStationRow(Receiver& ioReceiver, const std::string& inEndpoint) {
  const auto station = kivcore::utility::ImmutableString::CreateStatic("bench.remote");
  const pid_t pid = Fork([&] {
    Tarn::Messaging::Initialize();
    Tarn::StationRegistry::RegisterStation(station, nullptr);
    {
      Tarn::Remote::NodeOptions options;
      options.mEndpoint = inEndpoint;
      Tarn::Remote::Node node(options);
      std::uint32_t importers = 0;
      const Tarn::Registration counted = Tarn::Subscribe<Tarn::Remote::ImportersChanged>(
          station, [&](const Tarn::Remote::ImportersChanged& inChanged) { importers = inChanged.mImporters; });
      node.Export(station);
      RunUntil([&] { return importers > 0; }, std::chrono::seconds(10));
      std::atomic<bool> done{false};
      std::thread worker([&] {
        SendPhases(ioReceiver.mBurstCount, [&](std::uint64_t inNumber, std::uint64_t inSent) {
          Stamp stamp;
          stamp.mNumber = inNumber;
          stamp.mSent = inSent;
          Tarn::StationUtils::PostMessageToUIThread(station, stamp, true);
        });
        done = true;
      });
      RunUntil([&] { return done.load(); }, std::chrono::seconds(60));
      worker.join();
      RunUntil([] { return false; }, std::chrono::seconds(1));  // the last posts, and the linger
    }
    Tarn::Messaging::Terminate();
  });
  Tarn::Messaging::Initialize();
  Tarn::StationRegistry::RegisterStation(station, nullptr);
  {
    Tarn::Remote::Node node(Tarn::Remote::NodeOptions("tarn-remote-bench-" + std::to_string(::getpid())));
    const Tarn::Registration stamps = Tarn::Subscribe<Stamp>(
        station, [&](const Stamp& inStamp) { ioReceiver.Hear(inStamp.mNumber, inStamp.mSent); });
    const Tarn::Registration losses = Tarn::Subscribe<Tarn::Remote::RemoteLoss>(
        station, [&](const Tarn::Remote::RemoteLoss& inLoss) { ioReceiver.mReported += inLoss.mCount; });
    node.Import(station, inEndpoint);
    RunUntil([&] { return ioReceiver.Done(); }, std::chrono::seconds(60));
  }
  Tarn::Messaging::Terminate();
  ::waitpid(pid, nullptr, 0);
}

// Fan-out: importer processes forked first (each reports on a pipe what it
// received: count, first and last time), then this process exports and
// broadcasts kFanOutCount stamps from its main thread, with an export queue
// that holds them all, so that what an importer misses is its own socket's
// high-water mark. A slow importer sleeps inSlowMicros in each handler;
// with inSlowIdle, it runs in the idle scheduling class, taking only CPU
// time that nothing else wants.
constexpr std::uint64_t kFanOutCount = 100000;

struct Heard {
  std::uint64_t mReceived = 0;
  std::uint64_t mFirst = 0;
  std::uint64_t mLast = 0;
  double Rate() const { return mLast > mFirst ? mReceived / (static_cast<double>(mLast - mFirst) / 1e9) : 0; }
};

long ResidentKilobytes() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::vector<Heard> FanOut(const std::string& inEndpoint, const std::vector<int>& inSlowMicros, bool inSlowIdle,
                          long& outGrowth) {
  const auto station = kivcore::utility::ImmutableString::CreateStatic("bench.fanout");
  std::vector<std::pair<pid_t, int>> children;
  for (std::size_t i = 0; i < inSlowMicros.size(); ++i) {
    int pipe[2];
    if (::pipe(pipe) != 0) break;
    const int slow = inSlowMicros[i];
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe[0]);
      Pin(1);  // the exporter keeps the first CPU
      if (slow > 0 && inSlowIdle) {
        // Before the node's threads and libzmq's are made: they inherit it.
        const sched_param idle{};
        sched_setscheduler(0, SCHED_IDLE, &idle);
      }
      Tarn::Messaging::Initialize();
      Tarn::StationRegistry::RegisterStation(station, nullptr);
      Heard heard;
      {
        Tarn::Remote::Node node(Tarn::Remote::NodeOptions("tarn-remote-bench-importer-" + std::to_string(::getpid())));
        const Tarn::Registration stamps = Tarn::Subscribe<Stamp>(station, [&](const Stamp&) {
          const std::uint64_t now = NowNanos();
          if (heard.mReceived++ == 0) heard.mFirst = now;
          heard.mLast = now;
          // Sleeping, not spinning: both importers share the second CPU, and a
          // spinning one would measure the CPU taken from the other.
          if (slow > 0) std::this_thread::sleep_for(std::chrono::microseconds(slow));
        });
        node.Import(station, inEndpoint);
        // A slow importer leaves a second after its first stamp, long after
        // the fast one is done, rather than take its 100k at 20k/s at most.
        RunUntil(
            [&] {
              return heard.mReceived == kFanOutCount ||
                     (heard.mReceived > 0 && NowNanos() - heard.mLast > 500000000u) ||
                     (slow > 0 && heard.mReceived > 0 && NowNanos() - heard.mFirst > 1000000000u);
            },
            std::chrono::seconds(60));
      }
      Tarn::Messaging::Terminate();
      (void)::write(pipe[1], &heard, sizeof(heard));
      ::_exit(0);
    }
    ::close(pipe[1]);
    children.emplace_back(pid, pipe[0]);
  }
  Tarn::Messaging::Initialize();
  Tarn::StationRegistry::RegisterStation(station, nullptr);
  {
    Tarn::Remote::NodeOptions options;
    options.mEndpoint = inEndpoint;
    options.mQueueCapacity = kFanOutCount;
    Tarn::Remote::Node node(options);
    std::uint32_t importers = 0;
    const Tarn::Registration counted = Tarn::Subscribe<Tarn::Remote::ImportersChanged>(
        station, [&](const Tarn::Remote::ImportersChanged& inChanged) { importers = inChanged.mImporters; });
    node.Export(station);
    RunUntil([&] { return importers == children.size(); }, std::chrono::seconds(10));
    const long before = ResidentKilobytes();
    long most = before;
    for (std::uint64_t number = 1; number <= kFanOutCount; ++number) {
      Stamp stamp;
      stamp.mNumber = number;
      stamp.mSent = NowNanos();
      Tarn::StationUtils::BroadcastMessage(station, stamp);
      if (number % 4096 == 0) most = std::max(most, ResidentKilobytes());
    }
    RunUntil([&] { return node.GetStats().mExported + node.GetStats().mExportDropped == kFanOutCount; },
             std::chrono::seconds(30));
    outGrowth = std::max(most, ResidentKilobytes()) - before;
    std::vector<Heard> heard(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (::read(children[i].second, &heard[i], sizeof(Heard)) != sizeof(Heard)) heard[i] = Heard();
      ::close(children[i].second);
      ::waitpid(children[i].first, nullptr, 0);
    }
    Tarn::Messaging::Terminate();
    return heard;
  }
}

void FanOutRows(const std::string& inPid) {
  int round = 0;
  const auto endpoint = [&] {
    return Tarn::Remote::Node::DefaultEndpoint("tarn-remote-bench-fan-" + inPid + "-" + std::to_string(++round));
  };
  long growth = 0;
  std::printf("\nFan-out: %llu stamps broadcast on the exporter's main thread as fast as it goes\n\n"
              "| importers | per importer: delivered, msg/s | exporter memory growth |\n|---|---|---:|\n",
              static_cast<unsigned long long>(kFanOutCount));
  const auto row = [&](const char* inName, const std::vector<Heard>& inHeard) {
    std::printf("| %s |", inName);
    for (const Heard& heard : inHeard) {
      std::printf(" %llu, %.0f;", static_cast<unsigned long long>(heard.mReceived), heard.Rate());
    }
    std::printf(" | %ld kB |\n", growth);
  };
  const std::vector<Heard> four = FanOut(endpoint(), {0, 0, 0, 0}, false, growth);
  row("4 fast", four);
  // The fast importer receives 100k stamps in some 50 ms, a window in which
  // the scheduler's choices alone move its rate by a fifth from one run to
  // the next: alone and beside the slow one, in turn, three times each, and
  // the medians compared. The two importers share the second CPU, so that
  // beside a slow one of normal priority the fast one also loses the CPU
  // time the slow one spends (its own handler's wake-ups, and reading every
  // stamp off its socket); beside one in the idle class, it loses only what
  // the slow one costs the exporter and the system.
  std::vector<double> soloRates;
  std::vector<double> mixedRates;
  std::vector<double> idleRates;
  for (int turn = 0; turn < 3; ++turn) {
    const std::vector<Heard> solo = FanOut(endpoint(), {0}, false, growth);
    row("1 fast", solo);
    soloRates.push_back(solo[0].Rate());
    const std::vector<Heard> mixed = FanOut(endpoint(), {0, 50}, false, growth);
    row("1 fast, 1 slow (sleeps 50 µs a message, leaves after 1 s)", mixed);
    mixedRates.push_back(mixed[0].Rate());
    const std::vector<Heard> idle = FanOut(endpoint(), {0, 50}, true, growth);
    row("1 fast, 1 slow as above, in the idle scheduling class", idle);
    idleRates.push_back(idle[0].Rate());
  }
  const auto median = [](std::vector<double> inRates) {
    std::sort(inRates.begin(), inRates.end());
    return inRates[inRates.size() / 2];
  };
  const double solo = median(soloRates);
  const auto kept = [&](const std::vector<double>& inRates) { return solo > 0 ? 100.0 * median(inRates) / solo : 0; };
  std::printf("\nthe fast importer kept, of its solo rate (medians of 3 turns each; target: at least 90%% beside a "
              "slow one): %.0f%% beside the slow one on its CPU, %.0f%% beside the slow one in the idle class\n",
              kept(mixedRates), kept(idleRates));
}

}  // namespace

int main(int argc, char** argv) {
  Pin(0);
  // Rows may be picked by name (unix, zmq, remote, dbus, fanout), for a
  // profiler's sake; none named: all.
  const auto wanted = [&](const char* inName) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], inName) == 0) return true;
    }
    return false;
  };
  const std::string pid = std::to_string(::getpid());
  std::vector<Row> rows;
  rows.reserve(4);  // the pointers into rows stay valid
  std::printf("tarn-remote-bench: %u CPUs; latency: %llu stamps at 10k/s; burst: %llu stamps (%llu in the Unix "
              "socket and D-Bus rows)\n",
              std::thread::hardware_concurrency(), static_cast<unsigned long long>(kLatencyCount),
              static_cast<unsigned long long>(kBurstCount), static_cast<unsigned long long>(kSlowBurstCount));
  if (wanted("unix")) {
    Receiver& receiver = rows.emplace_back(Row{"Unix socket pair", {}}).mReceiver;
    receiver.mBurstCount = kSlowBurstCount;
    UnixSocketRow(receiver);
  }
  Row* zmqRow = wanted("zmq") ? &rows.emplace_back(Row{"libzmq PUB/SUB (ipc)", {}}) : nullptr;
  if (zmqRow != nullptr) {
    LibzmqRow(zmqRow->mReceiver, Tarn::Remote::Node::DefaultEndpoint("tarn-remote-bench-zmq-" + pid));
  }
  Row* remoteRow = nullptr;
  if (wanted("remote")) {
    remoteRow = &rows.emplace_back(Row{"remote station", {}});
    RemoteStationRow(remoteRow->mReceiver, Tarn::Remote::Node::DefaultEndpoint("tarn-remote-bench-node-" + pid));
  }
  Row* dbusRow = nullptr;
#ifdef TARN_BENCH_SDBUS
  if (wanted("dbus")) {
    dbusRow = &rows.emplace_back(Row{"D-Bus signal (private bus)", {}});
    dbusRow->mReceiver.mBurstCount = kSlowBurstCount;
    if (!DBusRow(dbusRow->mReceiver, pid)) {
      std::printf("D-Bus row left out: dbus-daemon could not be started or reached\n");
      rows.pop_back();
      dbusRow = nullptr;
    }
  }
#else
  std::printf("D-Bus row left out: built without libsystemd\n");
#endif
  std::printf(TARN_BENCH_QT_REMOTE_OBJECTS ? "Qt Remote Objects row left out: the package is installed, but this "
                                            "benchmark has no row for it\n"
                                          : "Qt Remote Objects row left out: its package is not installed\n");

  std::printf("\n| transport | p50 µs | p99 µs | burst msg/s | burst delivered | all stamps: sent, delivered, lost, "
              "twice |\n|---|---:|---:|---:|---:|---|\n");
  struct Figures {
    double mP50 = 0, mP99 = 0, mRate = 0;
  };
  const auto figures = [](const Row* inRow) {
    Figures out;
    if (inRow == nullptr) return out;
    const Receiver& receiver = inRow->mReceiver;
    out.mP50 = Percentile(receiver.mLatencies, 0.50);
    out.mP99 = Percentile(receiver.mLatencies, 0.99);
    const double seconds = static_cast<double>(receiver.mBurstLast - receiver.mBurstFirst) / 1e9;
    out.mRate = seconds > 0 ? static_cast<double>(receiver.mBurstReceived) / seconds : 0;
    return out;
  };
  // Delivered + lost = sent by the numbers; none may come twice, and where
  // the transport reports its losses (the remote station), every loss must
  // have been reported.
  bool accounted = true;
  for (const Row& row : rows) {
    const Figures f = figures(&row);
    const Receiver& receiver = row.mReceiver;
    const auto count = [](std::uint64_t inValue) { return static_cast<unsigned long long>(inValue); };
    std::printf("| %s | %.1f | %.1f | %.0f | %llu of %llu | %llu, %llu, %llu", row.mName, f.mP50, f.mP99, f.mRate,
                count(receiver.mBurstReceived), count(receiver.mBurstCount), count(receiver.Sent()),
                count(receiver.mDelivered), count(receiver.Lost()));
    if (&row == remoteRow) std::printf(" (reported: %llu)", count(receiver.mReported));
    std::printf(", %llu |\n", count(receiver.mTwice));
    accounted = accounted && receiver.mTwice == 0 && (&row != remoteRow || receiver.mReported == receiver.Lost());
  }
  if (!accounted) std::printf("\nNOT ACCOUNTED FOR: a stamp above was delivered twice, or lost without a report\n");
  const Figures zmq = figures(zmqRow);
  const Figures remote = figures(remoteRow);
  const Figures dbus = figures(dbusRow);
  if (zmqRow != nullptr && remoteRow != nullptr) {
    std::printf("\nremote station against raw libzmq: p50 +%.1f µs (target within 15), p99 +%.1f µs (within 50), "
                "burst %.0f%% of its rate (at least 40%%) and %.2fM msg/s (at least 1M)\n",
                remote.mP50 - zmq.mP50, remote.mP99 - zmq.mP99, zmq.mRate > 0 ? 100.0 * remote.mRate / zmq.mRate : 0.0,
                remote.mRate / 1e6);
  }
  if (remoteRow != nullptr && dbus.mRate > 0) {
    std::printf("remote station against the D-Bus signal: burst %.1fx its rate (target: at least 10x), p50 %.1f µs "
                "against %.1f\n",
                remote.mRate / dbus.mRate, remote.mP50, dbus.mP50);
  }
  if (wanted("fanout")) FanOutRows(pid);
  return 0;
}
