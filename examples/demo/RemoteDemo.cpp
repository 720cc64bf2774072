// tarn-demo --remote: a host and a plug-in in two processes, on stations
// shared through Tarn::Remote. The plug-in (this program again, with
// --remote-plugin) posts progress from a worker thread to its station
// demo.plugin, which the host imports; the host broadcasts a command every
// 20 ms on demo.host, which the plug-in imports and counts. Halfway through
// the first run the host kills the plug-in with SIGKILL and starts it
// again. The summary accounts for every message of each run:
//   posted = delivered + reported lost + lost with the killed process,
// where the last is what the plug-in had posted after the last message that
// left it (read from a counter the two processes share), delivered twice
// must be 0, and so must the silent losses: messages up to the last one
// delivered that were neither delivered nor reported.
#include "RemoteDemo.h"

#include <TarnMessaging.h>
#include <TarnMessaging/Remote/Node.h>
#include <TarnMessaging/Remote/WireMessage.h>

#include <kivcore/MainThread.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace tarn_demo {

// One message per post from the plug-in's worker; the host files it under its run and uses the
// strictly rising number to spot repeats and gaps.
struct PluginProgress : Tarn::MessageImpl<PluginProgress> {
  std::int32_t mRun = 0;
  std::uint64_t mNumber = 0;          // 1, 2, ... within the run
  std::uint64_t mHeardFromHost = 0;   // host commands the plug-in heard so far
};
TARN_WIRE_MESSAGE(PluginProgress, "demo.plugin.progress", 1, mRun, mNumber, mHeardFromHost)

struct HostCommand : Tarn::MessageImpl<HostCommand> {
  std::uint64_t mNumber = 0;
};
TARN_WIRE_MESSAGE(HostCommand, "demo.host.command", 1, mNumber)

namespace {

using Clock = std::chrono::steady_clock;
using kivcore::utility::ImmutableString;

// Each run posts this many; the host kills the first plug-in once the last number it has received
// reaches half of it, 10000.
constexpr std::uint64_t kMessagesPerRun = 20000;

// A function-local static, so the ID is created once, on first use, and both processes name the
// station by the same string.
const ImmutableString& PluginStation() {
  static const ImmutableString sID = ImmutableString::CreateStatic("demo.plugin");
  return sID;
}
const ImmutableString& HostStation() {
  static const ImmutableString sID = ImmutableString::CreateStatic("demo.host");
  return sID;
}

// Runs the main thread's pending calls, waiting up to 5 ms at a time, until the predicate holds or
// the deadline passes; on timeout it returns the predicate's last value, so a result that arrives
// at the deadline still counts.
template <class Predicate>
bool RunUntil(Predicate inDone, std::chrono::milliseconds inTimeout) {
  const auto deadline = Clock::now() + inTimeout;
  const auto mainThread = kivcore::threads::GetRegisteredMainThread();
  while (!inDone()) {
    if (Clock::now() >= deadline) return inDone();
    if (mainThread->WaitForPendingCalls(5)) mainThread->RunPendingCalls();
  }
  return true;
}

// The counter the plug-in bumps before each post, in a file both map.
std::atomic<std::uint64_t>* MapCounter(const std::string& inPath, bool inCreate) {
  // Only the host creates and truncates the file; the plug-in opens it without O_CREAT, so it gets
  // nullptr if the host has not made it yet.
  const int file = ::open(inPath.c_str(), O_RDWR | (inCreate ? O_CREAT | O_TRUNC : 0), 0600);
  // The file is sized to one 64-bit counter so the shared mapping has backing storage.
  if (file < 0 || (inCreate && ::ftruncate(file, sizeof(std::uint64_t)) != 0)) return nullptr;
  void* memory = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
  ::close(file);
  // The mapping outlives the closed descriptor; a failed map is reported as nullptr, the same as a
  // failed open.
  return memory == MAP_FAILED ? nullptr : static_cast<std::atomic<std::uint64_t>*>(memory);
}

// Body of the child process: returns 0 once every post has left the node, and 2 on any mapping
// failure or timeout.
int RunPlugin(int inRun, const std::string& inOwn, const std::string& inHost, const std::string& inCounter) {
  std::atomic<std::uint64_t>* posted = MapCounter(inCounter, false);
  if (posted == nullptr) return 2;
  Tarn::Remote::NodeOptions options;
  options.mEndpoint = inOwn;
  Tarn::Remote::Node node(options);
  std::uint32_t importers = 0;
  // Atomic because the worker thread reads it while the HostCommand subscription increments it.
  std::atomic<std::uint64_t> heard{0};
  const Tarn::Registration counted = Tarn::Subscribe<Tarn::Remote::ImportersChanged>(
      PluginStation(), [&](const Tarn::Remote::ImportersChanged& inChanged) { importers = inChanged.mImporters; });
  const Tarn::Registration commands =
      Tarn::Subscribe<HostCommand>(HostStation(), [&](const HostCommand&) { heard.fetch_add(1); });
  node.Export(PluginStation());
  node.Import(HostStation(), inHost);
  // The worker starts only after at least one importer is counted; the wait is limited to 10 s.
  if (!RunUntil([&] { return importers > 0; }, std::chrono::seconds(10))) return 2;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (std::uint64_t number = 1; number <= kMessagesPerRun; ++number) {
      PluginProgress progress;
      progress.mRun = inRun;
      progress.mNumber = number;
      progress.mHeardFromHost = heard.load();
      // The counter is stored before the post, so when the process is killed it counts a message
      // that may still have been on its way, and the host can work out what went down with the
      // process.
      posted->store(number);
      Tarn::StationUtils::PostMessageToUIThread(PluginStation(), progress, true);
      // Every 64 posts the worker pauses for 0.5 ms, so a run of 20000 has 312 pauses, at least
      // about 156 ms of sleep, which stretches the run beyond the host's 20 ms command period.
      if (number % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    done = true;
  });
  // Done when the worker has finished and the node's exported, dropped and coalesced counts add up
  // to every post, meaning each one left the node in one of those ways; the limit is 30 s.
  const bool sent = RunUntil(
      [&] {
        const Tarn::Remote::NodeStats stats = node.GetStats();
        return done && stats.mExported + stats.mExportDropped + stats.mCoalesced == kMessagesPerRun;
      },
      std::chrono::seconds(30));
  // The join comes after the wait even on timeout, because the worker refers to this function's
  // locals.
  worker.join();
  return sent ? 0 : 2;
}

// The host's tally for one run; mLastNumber is the highest number received, and anything at or
// below it counts in mTwice.
struct RunAccount {
  std::uint64_t mPosted = 0;
  std::uint64_t mDelivered = 0;
  std::uint64_t mReportedLost = 0;
  std::uint64_t mLastNumber = 0;
  std::uint64_t mTwice = 0;
  std::uint64_t mHeardFromHost = 0;
};

// Forks and executes this program again with --remote-plugin and four arguments (run, plug-in
// endpoint, host endpoint, counter path), which matches the six-argument case of RunRemoteDemo; if
// exec fails the child leaves through _exit(127) without running the parent's destructors.
pid_t StartPlugin(const char* inSelf, int inRun, const std::string& inOwn, const std::string& inHost,
                  const std::string& inCounter) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string run = std::to_string(inRun);
    ::execl(inSelf, inSelf, "--remote-plugin", run.c_str(), inOwn.c_str(), inHost.c_str(), inCounter.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

int RunHost(const char* inSelf) {
  // Both endpoints carry the host's pid, so two demos running at once get different names.
  const std::string pid = std::to_string(::getpid());
  const std::string own = Tarn::Remote::Node::DefaultEndpoint("tarn-demo-host-" + pid);
  const std::string plugin = Tarn::Remote::Node::DefaultEndpoint("tarn-demo-plugin-" + pid);
  const std::string counterPath = own.substr(std::strlen("ipc://")) + ".posted";
  std::atomic<std::uint64_t>* posted = MapCounter(counterPath, true);
  if (posted == nullptr) {
    std::fprintf(stderr, "tarn-demo --remote: cannot map %s\n", counterPath.c_str());
    return 1;
  }
  Tarn::Remote::NodeOptions options;
  options.mEndpoint = own;
  Tarn::Remote::Node node(options);
  // Slot 0 is unused, so runs[1] and runs[2] match the run numbers.
  RunAccount runs[3];
  Tarn::Remote::PeerState::State peer = Tarn::Remote::PeerState::State::kConnecting;
  Clock::time_point live;
  const Tarn::Registration progress =
      Tarn::Subscribe<PluginProgress>(PluginStation(), [&](const PluginProgress& inProgress) {
        // Every run number other than 1 goes to slot 2.
        RunAccount& run = runs[inProgress.mRun == 1 ? 1 : 2];
        // A repeat or an earlier number counts as twice: after 7, another 7 or a 5 only increments
        // mTwice.
        if (inProgress.mNumber <= run.mLastNumber) {
          ++run.mTwice;
          return;
        }
        ++run.mDelivered;
        run.mLastNumber = inProgress.mNumber;
        run.mHeardFromHost = inProgress.mHeardFromHost;
      });
  int currentRun = 1;
  const Tarn::Registration losses = Tarn::Subscribe<Tarn::Remote::RemoteLoss>(
      PluginStation(), [&](const Tarn::Remote::RemoteLoss& inLoss) { runs[currentRun].mReportedLost += inLoss.mCount; });
  const Tarn::Registration states = Tarn::Subscribe<Tarn::Remote::PeerState>(
      PluginStation(), [&](const Tarn::Remote::PeerState& inState) {
        peer = inState.mState;
        // The moment of each kLive is kept so the restart can be timed.
        if (peer == Tarn::Remote::PeerState::State::kLive) live = Clock::now();
      });
  node.Export(HostStation());
  node.Import(PluginStation(), plugin);
  std::uint64_t commands = 0;
  auto nextCommand = Clock::now();
  // Wraps RunUntil and broadcasts a HostCommand every 20 ms while it waits; nextCommand advances
  // in fixed steps, so after a stall it sends one command per check until it catches up.
  const auto pump = [&](auto inDone, std::chrono::milliseconds inTimeout) {
    return RunUntil(
        [&] {
          if (Clock::now() >= nextCommand) {
            HostCommand command;
            command.mNumber = ++commands;
            Tarn::StationUtils::BroadcastMessage(HostStation(), command);
            nextCommand += std::chrono::milliseconds(20);
          }
          return inDone();
        },
        inTimeout);
  };

  std::printf("tarn-demo --remote: host %d, plug-in runs 2 x %llu messages, the first killed halfway\n",
              static_cast<int>(::getpid()), static_cast<unsigned long long>(kMessagesPerRun));
  pid_t child = StartPlugin(inSelf, 1, plugin, own, counterPath);
  bool ok = pump([&] { return runs[1].mLastNumber >= kMessagesPerRun / 2; }, std::chrono::seconds(20));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The counter is read after waitpid, when the killed process can no longer change it.
  runs[1].mPosted = posted->load();
  // Waiting for kLost before switching currentRun sends run 1's loss reports to runs[1].
  ok = ok && pump([&] { return peer == Tarn::Remote::PeerState::State::kLost; }, std::chrono::seconds(5));

  currentRun = 2;
  // The counter is reset before the second plug-in starts, so its count begins again at 0.
  posted->store(0);
  const Clock::time_point restarted = Clock::now();
  child = StartPlugin(inSelf, 2, plugin, own, counterPath);
  ok = ok && pump([&] { return peer == Tarn::Remote::PeerState::State::kLive; }, std::chrono::seconds(5));
  const auto reconnect = std::chrono::duration_cast<std::chrono::milliseconds>(live - restarted);
  ok = ok && pump([&] { return runs[2].mLastNumber == kMessagesPerRun; }, std::chrono::seconds(30));
  int status = 0;
  ::waitpid(child, &status, 0);
  runs[2].mPosted = posted->load();
  // Run 2 also needs its plug-in to exit with 0, that is, RunPlugin saw all 20000 posts leave its
  // node.
  ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  ::munmap(posted, sizeof(std::uint64_t));
  ::unlink(counterPath.c_str());

  std::uint64_t silent = 0;
  std::uint64_t twice = 0;
  std::printf("%-5s %9s %10s %14s %17s %7s %6s %16s\n", "run", "posted", "delivered", "reported lost",
              "lost with process", "silent", "twice", "host heard back");
  for (int run = 1; run <= 2; ++run) {
    const RunAccount& account = runs[run];
    // Up to the last delivered, each is delivered or reported; after it,
    // only the killed process knew of them.
    const std::uint64_t accounted = account.mDelivered + account.mReportedLost;
    // For example, last 10000, delivered 9990 and reported 6 gives 4 silent losses.
    const std::uint64_t silentHere = account.mLastNumber > accounted ? account.mLastNumber - accounted : 0;
    // For example, posted 10003 with last 10000 gives 3 that went down with the killed process.
    const std::uint64_t withProcess = account.mPosted > account.mLastNumber ? account.mPosted - account.mLastNumber : 0;
    silent += silentHere;
    twice += account.mTwice;
    ok = ok && account.mPosted == account.mDelivered + account.mReportedLost + withProcess;
    std::printf("%-5d %9llu %10llu %14llu %17llu %7llu %6llu %16llu\n", run,
                static_cast<unsigned long long>(account.mPosted), static_cast<unsigned long long>(account.mDelivered),
                static_cast<unsigned long long>(account.mReportedLost), static_cast<unsigned long long>(withProcess),
                static_cast<unsigned long long>(silentHere), static_cast<unsigned long long>(account.mTwice),
                static_cast<unsigned long long>(account.mHeardFromHost));
  }
  std::printf("the restarted plug-in was live again %lld ms after it was started\n",
              static_cast<long long>(reconnect.count()));
  // The restarted plug-in must also have heard host commands, which shows the demo.host direction
  // works.
  ok = ok && silent == 0 && twice == 0 && runs[2].mHeardFromHost > 0;
  std::printf("%s\n", ok ? "every message accounted for" : "FAILED: a message unaccounted for, or a run that did not finish");
  return ok ? 0 : 1;
}

}  // namespace

bool IsRemoteDemo(int inArgc, char** inArgv) {
  return inArgc >= 2 && (std::strcmp(inArgv[1], "--remote") == 0 || std::strcmp(inArgv[1], "--remote-plugin") == 0);
}

int RunRemoteDemo(int inArgc, char** inArgv) {
  Tarn::Messaging::Initialize();
  // Both stations are registered in each process, host or plug-in, before any node uses them.
  Tarn::StationRegistry::RegisterStation(PluginStation(), nullptr);
  Tarn::StationRegistry::RegisterStation(HostStation(), nullptr);
  int status = 2;
  // --remote must stand alone; any other call needs exactly six arguments (program, flag, run, own
  // endpoint, host endpoint, counter path), and anything else leaves status at 2. /proc/self/exe
  // is the running binary on Linux.
  if (std::strcmp(inArgv[1], "--remote") == 0 && inArgc == 2) {
    status = RunHost("/proc/self/exe");
  } else if (inArgc == 6) {
    status = RunPlugin(std::atoi(inArgv[2]), inArgv[3], inArgv[4], inArgv[5]);
  } else {
    std::fprintf(stderr, "tarn-demo: --remote takes no other option\n");
  }
  Tarn::Messaging::Terminate();
  return status;
}

}  // namespace tarn_demo
