// Tarn::Remote::Node: exports sent by the main thread itself when the socket
// is free, else through a bounded queue to the node's I/O thread; imports
// decoded there and broadcast on the main thread.
#include <TarnMessaging/Remote/Node.h>

#include "RemoteContract.h"

#include <TarnMessaging/Listener.h>
#include <TarnMessaging/StationUtils.h>

#include <kivcore/MainThread.h>

#include <zmq.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace Tarn::Remote {

using kivcore::utility::ImmutableString;

namespace {

// A station's topic on the wire: its ID and a terminating NUL, so that the
// publisher's prefix filter cannot match "jobs" to "jobs.done".
std::string TopicOf(const ImmutableString& inStationID) {
  std::string topic(inStationID.c_str(), inStationID.size());
  topic.push_back('\0');
  return topic;
}

// Sequence counts kept per (origin, station) before the oldest are
// forgotten: a bound on what restarting peers cost an importer. A forgotten
// origin starts its count again with its next message.
constexpr std::size_t kMaxTrackedOrigins = 4096;

// RemoteLoss::Reason's values, 0 to this.
constexpr std::size_t kLossReasons = static_cast<std::size_t>(RemoteLoss::Reason::kOutOfStorage) + 1;

// The imported message being broadcast on the main thread, if any, by any
// node of the process: export listeners leave it alone, so that it does not
// go back out (two-way without echo), not even through another node of the
// same process. Main thread only.
const Message* sDelivering = nullptr;

// Imported messages, reports and state changes on their way to the main
// thread, in the order the I/O thread made them. The I/O thread hands them
// over a batch at a time, and one queued call (Drain) delivers what is
// there, so a burst costs the main thread's queue one call, not one per
// message. A Drain takes what is there once, and queues the next before it
// delivers: that one goes on, in a handler's nested event loop, with the
// rest of the batch and what came since, in order; otherwise it delivers
// what came since after the calls queued meanwhile, so that a stream does
// not keep the main thread's loop from its other calls. Shared with those
// calls, which may outlive the node.
struct Inbox {
  struct Item {
    ImmutableString mStationID;
    std::unique_ptr<const Message> mMessage;
    bool mBounded;  // counted in mBacklog
  };

  std::mutex mMutex;
  std::vector<Item> mIncoming;  // guarded by mMutex
  bool mPosted = false;         // guarded by mMutex: a Drain is queued and has not started
  // Main thread only: what a Drain took from mIncoming, delivered from
  // mNext on.
  std::vector<Item> mTaken;
  std::size_t mNext = 0;
  // Bounded items handed over and not yet delivered.
  std::atomic<std::size_t> mBacklog{0};
  // The I/O thread reads no imports, for the backlog is at the bound, until
  // it is down to mResumeAt. Whichever of the two sees the other's change
  // acts: the I/O thread sets the flag, then looks at the backlog; the main
  // thread lowers the backlog, then takes the flag and wakes the I/O thread.
  std::atomic<bool> mReadingPaused{false};
  // A Post found no storage: the I/O thread posts again (see HandOver).
  std::atomic<bool> mPostFailed{false};
  const std::size_t mCapacity;
  const std::size_t mResumeAt;
  // The node's eventfd, which its I/O thread polls. Owned here, so that a
  // Drain that outlives the node never writes to a descriptor reused since.
  const int mWakeDescriptor;

  explicit Inbox(std::size_t inCapacity);
  ~Inbox() { ::close(mWakeDescriptor); }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  void Wake() const noexcept {
    const std::uint64_t one = 1;
    // EAGAIN means the counter is already far from zero: the thread is awake.
    [[maybe_unused]] const ssize_t written = ::write(mWakeDescriptor, &one, sizeof(one));
  }
  // Main thread: one bounded item delivered.
  void Delivered() noexcept {
    if (mBacklog.fetch_sub(1, std::memory_order_seq_cst) - 1 <= mResumeAt &&
        mReadingPaused.load(std::memory_order_seq_cst) && mReadingPaused.exchange(false, std::memory_order_seq_cst)) {
      Wake();
    }
  }

  static void Drain(const std::shared_ptr<Inbox>& inInbox);
  // False when storage ran out: mPostFailed is set, for the I/O thread to
  // post again; the main thread wakes it for that.
  static bool Post(const std::shared_ptr<Inbox>& inInbox);
};

Inbox::Inbox(std::size_t inCapacity)
    : mCapacity(std::max<std::size_t>(inCapacity, 1)),
      mResumeAt(mCapacity / 2),
      mWakeDescriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (mWakeDescriptor < 0) throw std::runtime_error(std::string("Tarn::Remote: eventfd: ") + std::strerror(errno));
}

bool Inbox::Post(const std::shared_ptr<Inbox>& inInbox) {
  try {
    kivcore::threads::AsyncCallFromMainThread([inInbox] { Drain(inInbox); }, 0);
    return true;
  } catch (...) {
    // Storage ran out: the I/O thread posts again, a millisecond later.
    std::lock_guard<std::mutex> lock(inInbox->mMutex);
    inInbox->mPosted = false;
    inInbox->mPostFailed.store(true, std::memory_order_relaxed);
    return false;
  }
}

void Inbox::Drain(const std::shared_ptr<Inbox>& inInbox) {
  Inbox& inbox = *inInbox;
  bool follow = false;
  {
    std::lock_guard<std::mutex> lock(inbox.mMutex);
    // A Drain started from a handler's nested loop goes on with the batch
    // of the Drain it runs inside; any other takes what is waiting.
    if (inbox.mNext == inbox.mTaken.size()) {
      inbox.mTaken.clear();
      inbox.mNext = 0;
      inbox.mTaken.swap(inbox.mIncoming);
    }
    follow = inbox.mTaken.size() - inbox.mNext > 1 || !inbox.mIncoming.empty();
    inbox.mPosted = follow;
  }
  if (follow && !Post(inInbox)) inbox.Wake();
  while (inbox.mNext < inbox.mTaken.size()) {
    const Item item = std::move(inbox.mTaken[inbox.mNext++]);
    // Restored on the way out, also by a throw; what is left then gets a
    // Drain of its own, after the calls queued meanwhile.
    struct Marked {
      const Message* mOuter;
      Inbox& mInbox;
      bool mBounded;
      ~Marked() {
        sDelivering = mOuter;
        if (mBounded) mInbox.Delivered();
      }
    } marked{sDelivering, inbox, item.mBounded};
    sDelivering = item.mMessage.get();
    try {
      StationUtils::BroadcastMessage(item.mStationID, *item.mMessage);
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(inbox.mMutex);
        inbox.mPosted = true;
      }
      if (!Post(inInbox)) inbox.Wake();
      throw;
    }
  }
}

// Messages of one station waiting together for the I/O thread go out as
// one socket message, their encodings back to back, up to these bounds:
// libzmq's work is per socket message, on both sides, so a burst that finds
// the I/O thread busy costs it far less. Nothing waits to be batched; a
// high-water mark then counts batches.
constexpr std::size_t kMaxBatchMessages = 256;
constexpr std::size_t kMaxBatchBytes = 8 * 1024;

// How often an importer tries again to reach an exporter it lost or has not
// reached yet.
constexpr int kReconnectMilliseconds = 50;

// How long after its last direct send the main thread queues instead: a
// message sooner than that is likely one of a run, which the I/O thread
// sends faster as a whole, while a paced stream skips the hand-off.
constexpr std::chrono::microseconds kDirectSpacing(20);

// The topic of heartbeats, which every importer subscribes to: no station
// ID starts with a control character.
const std::string kHeartbeatTopic("\x01tarn.heartbeat", 16);

// With each heartbeat, on each exported station with importers, a message
// on the station's numbers topic: its topic behind this mark. Only the
// station's importers subscribe to it, as the station's user list allows,
// so that nobody else learns of the station. Its one part: a version byte,
// then the exporter's origin and the last sequence number accounted for
// (see Accounted), little-endian. A message of another version, or cut
// short, tells nothing.
constexpr char kNumbersMark = '\x02';
constexpr std::uint8_t kNumbersVersion = 1;
constexpr std::size_t kNumbersSize = 17;

std::string NumbersTopicOf(const std::string& inTopic) { return kNumbersMark + inTopic; }

std::string EncodeNumbers(std::uint64_t inOrigin, std::uint64_t inSequence) {
  std::string body(1, static_cast<char>(kNumbersVersion));
  for (const std::uint64_t value : {inOrigin, inSequence}) {
    for (int i = 0; i < 8; ++i) body.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
  return body;
}

bool DecodeNumbers(const zmq::message_t& inBody, std::uint64_t& outOrigin, std::uint64_t& outSequence) {
  const unsigned char* at = static_cast<const unsigned char*>(inBody.data());
  if (inBody.size() != kNumbersSize || at[0] != kNumbersVersion) return false;
  outOrigin = 0;
  outSequence = 0;
  for (int i = 0; i < 8; ++i) {
    outOrigin |= std::uint64_t{at[1 + i]} << (8 * i);
    outSequence |= std::uint64_t{at[9 + i]} << (8 * i);
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// Whether a socket polled by its descriptor has a message. Its events take
// in what the descriptor announced and leave the descriptor quiet until more
// comes, as any use of the socket may: they are read after every use,
// before the thread sleeps on the descriptor. Polling the socket itself
// reads them for every socket at every wake, a system call or two each.
bool Readable(zmq::socket_t& ioSocket) { return (ioSocket.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0; }

std::uint64_t NewOrigin() {
  std::random_device device;
  std::uint64_t origin = 0;
  while (origin == 0) {
    origin = (static_cast<std::uint64_t>(device()) << 32) ^ device() ^
             static_cast<std::uint64_t>(::getpid()) ^
             static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return origin;
}

}  // namespace

class Node::Impl {
public:
  explicit Impl(NodeOptions inOptions);
  ~Impl();

  void Export(const ImmutableString& inStationID);
  void Import(const ImmutableString& inStationID, const std::string& inEndpoint, const std::string& inServerKey);
  NodeStats GetStats() const noexcept;

  const std::string& Endpoint() const noexcept { return mEndpoint; }
  std::uint64_t Origin() const noexcept { return mOrigin; }

private:
  // How far an exported station's sequence numbers have gone, for the
  // numbers that go with each heartbeat: mDecided, the last number whose
  // message has been sent, queued or dropped, stored by the main thread
  // once it has done so; mQueued, the last number queued (guarded by
  // mQueueMutex). A message of the station waits in the queue while
  // mQueued is above the last number sent.
  struct Numbers {
    std::atomic<std::uint64_t> mDecided{0};
    std::uint64_t mQueued = 0;
  };

  // Attached to an exported station by plain pointer; hears its broadcasts
  // on the main thread.
  class ExportListener final : public Listener {
  public:
    ExportListener(Impl& ioImpl, const ImmutableString& inStationID)
        : mImpl(ioImpl), mStationID(inStationID), mTopic(std::make_shared<const std::string>(TopicOf(inStationID))) {}
    // Detached while whole: a broadcast on the main thread may be calling it.
    ~ExportListener() override { DetachFromBroadcasters(); }
    void ListenToMessage(const Message& inMessage) override { mImpl.Enqueue(*this, inMessage); }

    Impl& mImpl;
    const ImmutableString mStationID;
    const std::shared_ptr<const std::string> mTopic;
    std::uint64_t mSequence = 0;  // the last sequence number given; main thread only
    // Shared with the I/O thread, for its heartbeats.
    const std::shared_ptr<Numbers> mNumbers = std::make_shared<Numbers>();
    // The wire type of the last message type heard, so that a run of one
    // type looks it up once; main thread only. Registered types stay.
    MessageID mLastID = 0;
    const WireType* mLastType = nullptr;
  };

  struct Outgoing {
    std::shared_ptr<const std::string> mTopic;
    std::string mBytes;
    std::uint64_t mSequence = 0;
    const WireType* mType = nullptr;
    std::shared_ptr<const Message> mState;  // a copy, for a state-like type only
  };

  // What the I/O thread sent last on one exported station: the sequence
  // number, and the latest value of each state-like type by wire name.
  struct Sent {
    std::uint64_t mSequence = 0;
    std::map<std::string, std::pair<const WireType*, std::shared_ptr<const Message>>> mStates;
  };

  // What an importer knows of one origin on one station.
  struct Track {
    std::uint64_t mLast = 0;      // the last sequence number heard; 0: none yet
    std::uint64_t mSnapshot = 0;  // the snapshot being taken in, until the next live message
  };

  struct Command {
    enum class Kind { kExport, kImport } mKind;
    ImmutableString mStationID;
    std::string mEndpoint;
    std::string mServerKey;  // CURVE, when not empty
    std::shared_ptr<const Numbers> mNumbers;  // kExport: the listener's
  };

  // I/O thread only.
  // One subscribing socket per endpoint imported from, with the stations
  // it carries and the monitor that tells when its peer comes and goes.
  struct ImportSocket {
    std::string mEndpoint;
    zmq::socket_t mSocket;
    zmq::socket_t mMonitor;  // declared after mSocket, so closed before it
    std::map<std::string, ImmutableString, std::less<>> mStations;  // by topic
    PeerState::State mState = PeerState::State::kConnecting;
    Clock::time_point mLastHeard;  // a message or a heartbeat, or the connection
    // The body being decoded, for mBodyStation, read up to mBodyRead: one
    // is left part-read when the main thread has the bound waiting, and
    // its rest is decoded before anything more is read from the socket.
    zmq::message_t mBody;
    std::size_t mBodyRead = 0;
    ImmutableString mBodyStation;
    bool BodyLeft() const noexcept { return mBodyRead < mBody.size(); }
  };

  void Enqueue(ExportListener& ioListener, const Message& inMessage);
  Outgoing* Superseded(const ExportListener& inListener, const WireType& inType);
  bool SendDirect(Outgoing& ioOutgoing);
  void Wake() noexcept;
  void SendQueued(zmq::socket_t& ioPublisher);
  void Run(std::promise<void>& outBound) noexcept;
  void RunLoop(zmq::context_t& ioContext, zmq::socket_t& ioPublisher, zmq::socket_t& ioAuthenticator);
  struct Polled {
    std::vector<zmq::pollitem_t> mItems;
    std::vector<ImportSocket*> mImports;
    int mPublisherDescriptor = -1;
    int mAuthenticatorDescriptor = -1;
  };
  bool Turn(zmq::context_t& ioContext, zmq::socket_t& ioPublisher, zmq::socket_t& ioAuthenticator, Polled& ioPolled);
  void Send(zmq::socket_t& ioPublisher, std::deque<Outgoing>& ioOutgoing) noexcept;
  void Obey(zmq::context_t& ioContext);
  void HearSubscriptions(zmq::socket_t& ioPublisher);
  void Authenticate(zmq::socket_t& ioHandler);
  bool IsAllowed(const std::string& inAddress, std::string& outUser) const;
  bool StationAllows(const std::string& inTopic, const std::string& inUser) const;
  void SendSnapshot(zmq::socket_t& ioPublisher, const std::string& inTopic);
  bool Admit(const ImmutableString& inStationID, const Envelope& inEnvelope);
  void AnnounceImporters(const ImmutableString& inStationID, std::uint32_t inImporters);
  void HearImports(ImportSocket& ioImport);
  void HearMonitor(ImportSocket& ioImport);
  bool Beat(zmq::socket_t& ioPublisher, Clock::time_point inNow);
  std::vector<std::pair<std::string, std::uint64_t>> Accounted();
  void HearNumbers(const ImmutableString& inStationID, const zmq::message_t& inBody);
  void Suspect(Clock::time_point inNow);
  void ChangeState(ImportSocket& ioImport, PeerState::State inState);
  void AnnouncePeer(const ImportSocket& inImport, const ImmutableString& inStationID);
  void Receive(ImportSocket& ioImport);
  void Report(const ImmutableString& inStationID, RemoteLoss::Reason inReason, std::uint64_t inOrigin,
              std::uint64_t inCount, const std::string& inWireName) noexcept;
  // kBounded: imported messages and loss reports, which a main thread that
  // falls behind may not hold without bound; kAlways: state changes, rare.
  enum class Bound { kBounded, kAlways };
  void Deliver(const ImmutableString& inStationID, std::unique_ptr<const Message> inMessage,
               Bound inBound = Bound::kBounded);
  // Hands what Deliver gathered to the main thread, once per turn of the
  // loop.
  void HandOver();

  // Losses counted to be reported later (see mOwed), and their reports,
  // made before anything else of their stations' once the main thread has
  // room again.
  void Owe(const ImmutableString& inStationID, RemoteLoss::Reason inReason, std::uint64_t inCount) noexcept;
  void ReportOwed() noexcept;

  const NodeOptions mOptions;
  const std::shared_ptr<const WireCodec> mCodec;
  const std::uint64_t mOrigin;
  std::string mEndpoint;  // fixed once the constructor returns
  std::vector<uid_t> mAllowedUsers;  // fixed by the constructor

  struct Counters {
    std::atomic<std::uint64_t> mExported{0}, mExportDropped{0}, mImported{0}, mLost{0}, mUnknown{0},
        mMalformed{0}, mDuplicates{0}, mImportErrors{0}, mRefusedPeers{0}, mBehind{0}, mCoalesced{0},
        mStorageFailures{0};
  } mCounters;

  // The publishing socket is used by the I/O thread and, to spare a
  // message the hand-off to it, by the main thread: every use is under
  // mPublisherMutex (libzmq sockets take any thread whose uses are
  // serialized), and so are the records of what was sent. The I/O thread
  // sleeps on the socket's descriptor, which an operation of either thread
  // may leave quiet with subscriptions waiting, so the thread that used it
  // last looks at its events (the main thread wakes the I/O thread for
  // them). The queue goes out under the same lock, and the main thread sends
  // only into an empty one: nothing sent directly overtakes what waits.
  std::mutex mPublisherMutex;
  zmq::socket_t* mPublisher = nullptr;  // guarded by mPublisherMutex; null before the bind and after the loop
  std::deque<Outgoing> mDirect;         // guarded by mPublisherMutex; the main thread's message, storage kept
  // When the main thread last sent directly; main thread only. A message
  // that follows another closely is queued, so that the I/O thread sends
  // a run at once rather than the main thread one by one.
  Clock::time_point mLastDirect;

  mutable std::mutex mQueueMutex;
  std::deque<Outgoing> mQueue;      // guarded by mQueueMutex; at most mOptions.mQueueCapacity
  std::vector<Command> mCommands;   // guarded by mQueueMutex
  // Taken from mCommands, carried out from mObeyed on; kept across a turn
  // that storage ran out in, which the next goes on with. I/O thread only.
  std::vector<Command> mObeying;
  std::size_t mObeyed = 0;
  bool mStopping = false;           // guarded by mQueueMutex

  std::mutex mExportsMutex;
  std::map<ImmutableString, std::unique_ptr<ExportListener>> mExports;  // guarded by mExportsMutex

  // I/O thread only.
  std::set<std::string> mExportedTopics;
  std::map<std::string, std::shared_ptr<const Numbers>> mNumbers;  // by topic: each listener's
  std::map<std::string, std::uint32_t> mImporters;  // subscriptions per topic
  std::map<std::string, ImportSocket> mImports;     // by endpoint
  std::uint64_t mMonitors = 0;                      // monitors made, for their addresses
  std::map<std::pair<std::uint64_t, ImmutableString>, Track> mTracks;  // by (origin, station)
  std::map<std::string, Sent> mSent;                               // by topic; guarded by mPublisherMutex
  std::uint64_t mSnapshots = 0;                                    // snapshots sent; guarded by mPublisherMutex
  Clock::time_point mNextBeat;                                     // when the next heartbeat is due
  // Set by the main thread when it has run the call the last heartbeat
  // posted: a heartbeat goes out only then, so a main thread that is stuck
  // makes its importers suspect this node while its sockets are still fine.
  const std::shared_ptr<std::atomic<bool>> mMainThreadAnswered = std::make_shared<std::atomic<bool>>(true);
  // Its eventfd wakes the I/O thread: written by any thread.
  const std::shared_ptr<Inbox> mInbox = std::make_shared<Inbox>(mOptions.mImportCapacity);
  std::vector<Inbox::Item> mGathered;  // for the next HandOver; I/O thread only
  bool mPaused = false;  // imports are not read: the main thread is behind; I/O thread only
  // Losses found and not yet reported, by station and reason: messages
  // the bound dropped, and reports that the bound or storage running out
  // kept back. An imported station's entry is made with its import, so
  // that counting a loss allocates nothing. I/O thread only.
  struct Owed {
    std::uint64_t mCounts[kLossReasons] = {};
  };
  std::map<ImmutableString, Owed> mOwed;
  bool mOwing = false;  // some count in mOwed is above 0

  std::thread mThread;
};

Node::Impl::Impl(NodeOptions inOptions)
    : mOptions(std::move(inOptions)),
      mCodec(mOptions.mCodec != nullptr ? mOptions.mCodec : std::shared_ptr<const WireCodec>(MakeMsgPackCodec())),
      mOrigin(NewOrigin()) {
  const std::string name = mOptions.mName.empty() ? "tarn-" + std::to_string(::getpid()) : mOptions.mName;
  // DefaultEndpoint checks the name: without it, the name is not used.
  mEndpoint = !mOptions.mEndpoint.empty() ? mOptions.mEndpoint : Node::DefaultEndpoint(name);
  mAllowedUsers = mOptions.mAllowedUsers;
  if (mAllowedUsers.empty()) mAllowedUsers.push_back(::geteuid());
  std::promise<void> bound;
  std::future<void> boundResult = bound.get_future();
  mThread = std::thread([this, &bound] { Run(bound); });
  try {
    boundResult.get();
  } catch (...) {
    mThread.join();  // the thread ends on its own when binding failed
    throw;
  }
}

Node::Impl::~Impl() {
  {
    // No broadcast reaches the queue once the listeners are gone.
    std::lock_guard<std::mutex> lock(mExportsMutex);
    mExports.clear();
  }
  {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    mStopping = true;
  }
  Wake();
  mThread.join();
}

void Node::Impl::Export(const ImmutableString& inStationID) {
  TARN_REMOTE_CONTRACT_CHECK(!inStationID.empty(), "Tarn::Remote::Node::Export");
  if (inStationID.empty()) return;
  ExportListener* listener = nullptr;
  {
    std::lock_guard<std::mutex> lock(mExportsMutex);
    const auto [slot, added] = mExports.try_emplace(inStationID);
    if (!added) return;
    try {
      slot->second = std::make_unique<ExportListener>(*this, inStationID);
    } catch (...) {
      mExports.erase(slot);
      throw;
    }
    listener = slot->second.get();
  }
  try {
    {
      std::lock_guard<std::mutex> lock(mQueueMutex);
      mCommands.push_back(
          Command{Command::Kind::kExport, inStationID, std::string(), std::string(), listener->mNumbers});
    }
    Wake();
    // Attached outside our locks: AddListener may report an unregistered
    // station to the host's handlers.
    StationUtils::AddListener(inStationID, listener);
  } catch (...) {
    // No storage for the command or the attachment, or a host's handler
    // threw from the report: the station is not exported, and a later call
    // may export it. A command already sent only tells the I/O thread of a
    // topic it may export.
    std::unique_ptr<ExportListener> taken;
    {
      std::lock_guard<std::mutex> lock(mExportsMutex);
      const auto found = mExports.find(inStationID);
      taken = std::move(found->second);
      mExports.erase(found);
    }
    throw;
  }
}

void Node::Impl::Import(const ImmutableString& inStationID, const std::string& inEndpoint,
                        const std::string& inServerKey) {
  const bool known = inEndpoint.rfind("ipc://", 0) == 0 || inEndpoint.rfind("tcp://", 0) == 0;
  const bool curve = inServerKey.empty() || (inServerKey.size() == 40 && !mOptions.mCurveSecretKey.empty());
  TARN_REMOTE_CONTRACT_CHECK(!inStationID.empty(), "Tarn::Remote::Node::Import");
  TARN_REMOTE_CONTRACT_CHECK(known, "Tarn::Remote::Node::Import");
  TARN_REMOTE_CONTRACT_CHECK(curve, "Tarn::Remote::Node::Import");
  if (inStationID.empty() || !known || !curve) return;
  {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    mCommands.push_back(Command{Command::Kind::kImport, inStationID, inEndpoint, inServerKey, nullptr});
  }
  Wake();
}

NodeStats Node::Impl::GetStats() const noexcept {
  NodeStats stats;
  stats.mExported = mCounters.mExported.load(std::memory_order_relaxed);
  stats.mExportDropped = mCounters.mExportDropped.load(std::memory_order_relaxed);
  stats.mCoalesced = mCounters.mCoalesced.load(std::memory_order_relaxed);
  stats.mImported = mCounters.mImported.load(std::memory_order_relaxed);
  stats.mLost = mCounters.mLost.load(std::memory_order_relaxed);
  stats.mUnknown = mCounters.mUnknown.load(std::memory_order_relaxed);
  stats.mMalformed = mCounters.mMalformed.load(std::memory_order_relaxed);
  stats.mDuplicates = mCounters.mDuplicates.load(std::memory_order_relaxed);
  stats.mImportErrors = mCounters.mImportErrors.load(std::memory_order_relaxed);
  stats.mRefusedPeers = mCounters.mRefusedPeers.load(std::memory_order_relaxed);
  stats.mMainThreadBehind = mCounters.mBehind.load(std::memory_order_relaxed);
  stats.mStorageFailures = mCounters.mStorageFailures.load(std::memory_order_relaxed);
  return stats;
}

// Main thread, inside a broadcast on the station: encode, queue, never wait.
void Node::Impl::Enqueue(ExportListener& ioListener, const Message& inMessage) {
  if (&inMessage == sDelivering) return;
  const MessageID id = inMessage.GetMessageID();
  if (ioListener.mLastType == nullptr || ioListener.mLastID != id) {
    ioListener.mLastType = FindWireType(id);
    ioListener.mLastID = id;
  }
  const WireType* type = ioListener.mLastType;
  if (type == nullptr) return;
  // A state value whose predecessor of its type still waits in the queue,
  // as the station's last message there, takes that one's place and number:
  // only the latest value counts, and nothing of the station comes between
  // them. Looked at first, so that the number is the one the encoding
  // carries; if the I/O thread takes the queue meanwhile, the value goes
  // out as one more message after all.
  bool supersede = false;
  if (type->mKind == WireKind::kState) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    supersede = Superseded(ioListener, *type) != nullptr;
  }
  for (;;) {
    // The number is taken before the queue may drop the message, so that
    // importers see the drop as a gap.
    const Envelope envelope{mOrigin, supersede ? ioListener.mSequence : ++ioListener.mSequence, 0};
    Outgoing outgoing{ioListener.mTopic, std::string(), envelope.mSequence, type, nullptr};
    // Sent, queued, dropped or superseding, on every way out below.
    struct Decided {
      std::atomic<std::uint64_t>& mDecided;
      std::uint64_t mSequence;
      ~Decided() { mDecided.store(mSequence, std::memory_order_release); }
    } decided{ioListener.mNumbers->mDecided, envelope.mSequence};
    try {
      mCodec->Encode(envelope, *type, inMessage, outgoing.mBytes);
      // Kept whole, since a snapshot goes out under an envelope of its own.
      if (type->mKind == WireKind::kState) outgoing.mState.reset(inMessage.Clone());
    } catch (const std::bad_alloc&) {
      // Dropped under a number of its own, also one that would have taken
      // a queued value's place, so that importers see the gap.
      if (supersede) decided.mSequence = ++ioListener.mSequence;
      mCounters.mExportDropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (supersede) {
      // The value replaced is a copy of a host's message, freed after the
      // lock is let go.
      std::shared_ptr<const Message> replaced;
      {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        if (Outgoing* waiting = Superseded(ioListener, *type)) {
          waiting->mBytes.swap(outgoing.mBytes);
          replaced = std::move(waiting->mState);
          waiting->mState = std::move(outgoing.mState);
          mCounters.mCoalesced.fetch_add(1, std::memory_order_relaxed);
          return;
        }
      }
      supersede = false;
      continue;
    }
    if (SendDirect(outgoing)) return;
    bool wasEmpty = false;
    {
      std::lock_guard<std::mutex> lock(mQueueMutex);
      if (mQueue.size() >= mOptions.mQueueCapacity) {
        mCounters.mExportDropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      wasEmpty = mQueue.empty();
      mQueue.push_back(std::move(outgoing));
      ioListener.mNumbers->mQueued = envelope.mSequence;
    }
    // The I/O thread takes the whole queue each time it wakes, so only the
    // first message into an empty queue needs to wake it.
    if (wasEmpty) Wake();
    return;
  }
}

// Under mQueueMutex: the queued message a state value of inType on the
// listener's station would take the place of, if any: the station's last
// message in the queue, of the same type, and the last it numbered. Looks
// no further back than a few messages of other stations.
Node::Impl::Outgoing* Node::Impl::Superseded(const ExportListener& inListener, const WireType& inType) {
  constexpr int kReach = 16;
  int looked = 0;
  for (auto waiting = mQueue.rbegin(); waiting != mQueue.rend() && looked < kReach; ++waiting, ++looked) {
    if (waiting->mTopic != inListener.mTopic) continue;
    const bool latest = waiting->mType == &inType && waiting->mSequence == inListener.mSequence;
    return latest ? &*waiting : nullptr;
  }
  return nullptr;
}

// Main thread: whether the message went to the socket at once. Never waits
// for the I/O thread: a socket it holds, a queue not yet sent, or a message
// close behind the last one sent here leaves the message to the queue.
bool Node::Impl::SendDirect(Outgoing& ioOutgoing) {
  const Clock::time_point now = Clock::now();
  if (now - mLastDirect < kDirectSpacing) return false;
  // Declared before the lock, so freed after it: the state value the send
  // replaced among the last sent (see Send).
  std::shared_ptr<const Message> replaced;
  std::unique_lock<std::mutex> socket(mPublisherMutex, std::try_to_lock);
  if (!socket.owns_lock() || mPublisher == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    if (!mQueue.empty()) return false;
  }
  mLastDirect = now;
  struct Cleared {
    std::deque<Outgoing>& mDirect;
    std::shared_ptr<const Message>& mReplaced;
    ~Cleared() {
      if (!mDirect.empty()) mReplaced.swap(mDirect.front().mState);
      mDirect.clear();
    }
  } cleared{mDirect, replaced};
  mDirect.push_back(std::move(ioOutgoing));
  Send(*mPublisher, mDirect);
  // Subscriptions this send took in would not wake the I/O thread.
  if (Readable(*mPublisher)) Wake();
  return true;
}

void Node::Impl::Wake() noexcept { mInbox->Wake(); }

void Node::Impl::Run(std::promise<void>& outBound) noexcept {
  // The context is made first and destroyed last: its destruction waits,
  // up to each socket's linger, for what they still hold to leave.
  zmq::context_t context(1);
  bool announced = false;
  try {
    // The authentication handler of this context: every importer's
    // connection is put to it (the publisher names a domain) before any
    // message reaches the importer.
    zmq::socket_t authenticator(context, zmq::socket_type::rep);
    authenticator.set(zmq::sockopt::linger, 0);
    authenticator.bind("inproc://zeromq.zap.01");
    zmq::socket_t publisher(context, zmq::socket_type::xpub);
    publisher.set(zmq::sockopt::zap_domain, "tarn.remote");
    if (!mOptions.mCurveSecretKey.empty()) {
      publisher.set(zmq::sockopt::curve_server, 1);
      publisher.set(zmq::sockopt::curve_secretkey, mOptions.mCurveSecretKey);
    }
    publisher.set(zmq::sockopt::sndhwm, mOptions.mSendHighWaterMark);
    publisher.set(zmq::sockopt::linger, mOptions.mLingerMilliseconds);
    // Every subscription and unsubscription comes up, one per importer, so
    // that importers can be counted.
    publisher.set(zmq::sockopt::xpub_verboser, 1);
    publisher.set(zmq::sockopt::xpub_manual, 1);
    try {
      publisher.bind(mEndpoint);
      mEndpoint = publisher.get(zmq::sockopt::last_endpoint);  // read by the constructor once told
    } catch (const zmq::error_t& inError) {
      announced = true;
      outBound.set_exception(std::make_exception_ptr(
          std::runtime_error("Tarn::Remote: cannot bind " + mEndpoint + ": " + inError.what())));
      return;
    }
    outBound.set_value();
    announced = true;
    // Shared with the main thread until the loop ends, also by a throw.
    struct Shared {
      Impl& mImpl;
      Shared(Impl& ioImpl, zmq::socket_t& ioPublisher) : mImpl(ioImpl) {
        std::lock_guard<std::mutex> socket(mImpl.mPublisherMutex);
        mImpl.mPublisher = &ioPublisher;
      }
      ~Shared() {
        std::lock_guard<std::mutex> socket(mImpl.mPublisherMutex);
        mImpl.mPublisher = nullptr;
      }
    } shared(*this, publisher);
    RunLoop(context, publisher, authenticator);
  } catch (...) {
    // Before the bind, the constructor throws this; after it, only storage
    // running out ends up here, and the node's thread stops.
    if (!announced) outBound.set_exception(std::current_exception());
  }
  try {
    HandOver();
  } catch (const std::bad_alloc&) {  // what it could not hand over is dropped with the node
  }
  // Each import's monitoring is stopped before its sockets close: closing
  // the socket sends its monitor one more event, which, with the reading
  // end gone, libzmq never frees (a leak of one message per import).
  for (auto& [endpoint, import] : mImports) zmq_socket_monitor(import.mSocket.handle(), nullptr, 0);
  mImports.clear();
}

void Node::Impl::RunLoop(zmq::context_t& ioContext, zmq::socket_t& ioPublisher, zmq::socket_t& ioAuthenticator) {
  Polled polled;
  {
    std::lock_guard<std::mutex> socket(mPublisherMutex);
    polled.mPublisherDescriptor = ioPublisher.get(zmq::sockopt::fd);
  }
  polled.mAuthenticatorDescriptor = ioAuthenticator.get(zmq::sockopt::fd);
  // The binds may have left messages waiting on quiet descriptors.
  HearSubscriptions(ioPublisher);
  while (Readable(ioAuthenticator)) Authenticate(ioAuthenticator);
  for (;;) {
    try {
      if (!Turn(ioContext, ioPublisher, ioAuthenticator, polled)) return;
    } catch (const std::bad_alloc&) {
      // Storage ran out for something this turn did: what it lost is
      // owed to its station's main thread as a report (see Owe), what it
      // left undone the next turn takes up; the woken descriptor makes
      // that turn obey the rest of the commands. Paced, so that a heap
      // that stays exhausted does not keep a CPU busy.
      mCounters.mStorageFailures.fetch_add(1, std::memory_order_relaxed);
      Wake();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// One turn of the I/O thread: wait for any of its descriptors, then serve
// them. False once the node stops.
bool Node::Impl::Turn(zmq::context_t& ioContext, zmq::socket_t& ioPublisher, zmq::socket_t& ioAuthenticator,
                      Polled& ioPolled) {
  std::vector<zmq::pollitem_t>& items = ioPolled.mItems;
  std::vector<ImportSocket*>& polled = ioPolled.mImports;
  items.clear();
  polled.clear();
  items.push_back(zmq::pollitem_t{nullptr, mInbox->mWakeDescriptor, ZMQ_POLLIN, 0});
  // Descriptors, not sockets: polling the publishing socket would use it.
  items.push_back(zmq::pollitem_t{nullptr, ioPolled.mPublisherDescriptor, ZMQ_POLLIN, 0});
  items.push_back(zmq::pollitem_t{nullptr, ioPolled.mAuthenticatorDescriptor, ZMQ_POLLIN, 0});
  // While the main thread has the bound waiting, imports are left in their
  // sockets (whose high-water marks drop what does not fit, and importers
  // see the gap), rather than read only to be dropped: a slow importer
  // spends little more than its main thread takes. Read again once half
  // the bound has been delivered: the main thread wakes this one then.
  if (!mPaused && mInbox->mBacklog.load(std::memory_order_seq_cst) >= mInbox->mCapacity) {
    mPaused = true;
    mInbox->mReadingPaused.store(true, std::memory_order_seq_cst);
  }
  if (mPaused && mInbox->mBacklog.load(std::memory_order_seq_cst) <= mInbox->mResumeAt) {
    mPaused = false;
    mInbox->mReadingPaused.store(false, std::memory_order_relaxed);
  }
  bool bodyLeft = false;  // a body part-read waits to go on, without a socket event
  for (auto& [endpoint, import] : mImports) {
    items.push_back(zmq::pollitem_t{import.mSocket.handle(), 0, static_cast<short>(mPaused ? 0 : ZMQ_POLLIN), 0});
    items.push_back(zmq::pollitem_t{nullptr, import.mMonitor.get(zmq::sockopt::fd), ZMQ_POLLIN, 0});
    polled.push_back(&import);
    bodyLeft = bodyLeft || (!mPaused && import.BodyLeft());
  }
  zmq::poll(items.data(), items.size(),
            std::chrono::milliseconds(bodyLeft                                             ? 0
                                      : mInbox->mPostFailed.load(std::memory_order_relaxed) ? 1
                                      : std::max(10, std::min(mOptions.mHeartbeatMilliseconds,
                                                              mOptions.mSuspectAfterMilliseconds / 4))));
  const Clock::time_point now = Clock::now();
  // Subscriptions may wait when the descriptor says so, when this thread
  // used the socket, and when the main thread woke it (it does for them).
  bool look = (items[1].revents & ZMQ_POLLIN) != 0;
  look = Beat(ioPublisher, now) || look;
  Suspect(now);
  ReportOwed();

  if ((items[0].revents & ZMQ_POLLIN) != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(mInbox->mWakeDescriptor, &count, sizeof(count));
    bool stopping = false;
    {
      std::lock_guard<std::mutex> lock(mQueueMutex);
      // Those a turn that ran out of storage left go first.
      if (mObeying.empty()) {
        mObeying.swap(mCommands);
      } else if (!mCommands.empty()) {
        mObeying.reserve(mObeying.size() + mCommands.size());  // a throw here moves nothing
        std::move(mCommands.begin(), mCommands.end(), std::back_inserter(mObeying));
        mCommands.clear();
      }
      stopping = mStopping;
    }
    const bool commanded = !mObeying.empty();
    Obey(ioContext);
    // A new monitor's connection may have taken in what its descriptor
    // announced.
    for (auto& [endpoint, import] : mImports) {
      if (!commanded) break;
      while (Readable(import.mMonitor)) HearMonitor(import);
    }
    SendQueued(ioPublisher);
    if (stopping) return false;
    look = true;
  }
  if (look) HearSubscriptions(ioPublisher);
  while ((items[2].revents & ZMQ_POLLIN) != 0 && Readable(ioAuthenticator)) Authenticate(ioAuthenticator);
  for (std::size_t i = 0; i < polled.size(); ++i) {
    if ((items[2 * i + 3].revents & ZMQ_POLLIN) != 0 || (!mPaused && polled[i]->BodyLeft())) {
      HearImports(*polled[i]);
    }
    while ((items[2 * i + 4].revents & ZMQ_POLLIN) != 0 && Readable(polled[i]->mMonitor)) HearMonitor(*polled[i]);
  }
  HandOver();
  return true;
}

// Whether it used the socket.
bool Node::Impl::Beat(zmq::socket_t& ioPublisher, Clock::time_point inNow) {
  if (inNow < mNextBeat) return false;
  mNextBeat = inNow + std::chrono::milliseconds(mOptions.mHeartbeatMilliseconds);
  if (!mMainThreadAnswered->exchange(false)) return false;
  {
    std::lock_guard<std::mutex> socket(mPublisherMutex);
    ioPublisher.send(zmq::buffer(kHeartbeatTopic), zmq::send_flags::dontwait);
    for (const auto& [topic, sequence] : Accounted()) {
      const std::string numbers = EncodeNumbers(mOrigin, sequence);
      ioPublisher.send(zmq::buffer(topic), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
      ioPublisher.send(zmq::buffer(numbers), zmq::send_flags::dontwait);
    }
  }
  const std::shared_ptr<std::atomic<bool>> answered = mMainThreadAnswered;
  kivcore::threads::AsyncCallFromMainThread([answered] { answered->store(true); }, 0);
  return true;
}

// Under the socket's lock: for each exported station with importers, its
// numbers topic and the last number whose message went out on this socket
// before the heartbeat, or will never go out (dropped). A number is decided
// once its message is sent, queued or dropped, in order; a station with a
// message in the queue is left out until it has gone, since the numbers
// before that one are not all out yet. Nothing when there is no storage to
// tell it: the next heartbeat tells.
std::vector<std::pair<std::string, std::uint64_t>> Node::Impl::Accounted() {
  std::vector<std::pair<std::string, std::uint64_t>> accounted;
  try {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    for (const auto& [topic, numbers] : mNumbers) {
      const auto importers = mImporters.find(topic);
      const std::uint64_t decided = numbers->mDecided.load(std::memory_order_acquire);
      if (importers == mImporters.end() || importers->second == 0 || decided == 0) continue;
      const auto sent = mSent.find(topic);
      if (numbers->mQueued > (sent == mSent.end() ? 0 : sent->second.mSequence)) continue;
      accounted.emplace_back(NumbersTopicOf(topic), decided);
    }
  } catch (const std::bad_alloc&) {
    accounted.clear();
  }
  return accounted;
}

// An importer's side of Accounted: numbers an exporter sent up to that this
// node has not heard were lost on the way (a high-water mark), with nothing
// after them that would show it.
void Node::Impl::HearNumbers(const ImmutableString& inStationID, const zmq::message_t& inBody) {
  std::uint64_t origin = 0;
  std::uint64_t sequence = 0;
  if (!DecodeNumbers(inBody, origin, sequence) || origin == mOrigin) return;
  const auto track = mTracks.find({origin, inStationID});
  // Numbers are counted from the first message heard, as with gaps.
  if (track == mTracks.end() || track->second.mLast == 0 || sequence <= track->second.mLast) return;
  const std::uint64_t lost = sequence - track->second.mLast;
  track->second.mLast = sequence;
  mCounters.mLost.fetch_add(lost, std::memory_order_relaxed);
  Report(inStationID, RemoteLoss::Reason::kGap, origin, lost, std::string());
}

void Node::Impl::Suspect(Clock::time_point inNow) {
  const auto silence = std::chrono::milliseconds(mOptions.mSuspectAfterMilliseconds);
  for (auto& [endpoint, import] : mImports) {
    // Silence while its socket is not read is not the exporter's.
    if (mPaused) import.mLastHeard = inNow;
    if (import.mState == PeerState::State::kLive && inNow - import.mLastHeard > silence) {
      ChangeState(import, PeerState::State::kSuspect);
    }
  }
}

void Node::Impl::ChangeState(ImportSocket& ioImport, PeerState::State inState) {
  if (inState == ioImport.mState) return;
  ioImport.mState = inState;
  for (const auto& [topic, station] : ioImport.mStations) AnnouncePeer(ioImport, station);
}

// Taken under the socket's lock, so that the main thread, which sends only
// into an empty queue, sends nothing before what was queued first.
void Node::Impl::SendQueued(zmq::socket_t& ioPublisher) {
  std::deque<Outgoing> outgoing;  // freed after the lock is let go (see Send)
  std::lock_guard<std::mutex> socket(mPublisherMutex);
  {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    outgoing.swap(mQueue);
  }
  Send(ioPublisher, outgoing);
}

// Never throws: a run that storage cannot be found for is dropped, counted,
// and its numbers taken as decided, so that importers report the gap.
void Node::Impl::Send(zmq::socket_t& ioPublisher, std::deque<Outgoing>& ioOutgoing) noexcept {
  for (auto first = ioOutgoing.begin(); first != ioOutgoing.end();) {
    // The run of this station's messages that goes out as one.
    auto last = std::next(first);
    std::size_t bytes = first->mBytes.size();
    while (last != ioOutgoing.end() && last->mTopic == first->mTopic &&
           static_cast<std::size_t>(last - first) < kMaxBatchMessages &&
           bytes + last->mBytes.size() <= kMaxBatchBytes) {
      bytes += last->mBytes.size();
      ++last;
    }
    bool sent = false;
    try {
      // Both parts are made before either goes, so that no failure leaves a
      // topic waiting on the socket for its body.
      zmq::message_t topic(first->mTopic->data(), first->mTopic->size());
      zmq::message_t body(bytes);
      char* at = static_cast<char*>(body.data());
      for (auto outgoing = first; outgoing != last; ++outgoing) {
        std::memcpy(at, outgoing->mBytes.data(), outgoing->mBytes.size());
        at += outgoing->mBytes.size();
      }
      // A publishing socket never blocks: a peer over its high-water mark
      // loses the batch, and sees the gap.
      ioPublisher.send(topic, zmq::send_flags::sndmore | zmq::send_flags::dontwait);
      ioPublisher.send(body, zmq::send_flags::dontwait);
      sent = true;
    } catch (const std::bad_alloc&) {
      mCounters.mStorageFailures.fetch_add(1, std::memory_order_relaxed);
    } catch (const zmq::error_t& inError) {
      // libzmq's storage (a message's) ran out, or the context is ending.
      if (inError.num() == ENOMEM) mCounters.mStorageFailures.fetch_add(1, std::memory_order_relaxed);
    }
    (sent ? mCounters.mExported : mCounters.mExportDropped)
        .fetch_add(static_cast<std::uint64_t>(last - first), std::memory_order_relaxed);
    Sent* record = nullptr;
    try {
      record = &mSent[*first->mTopic];  // made with the export, but a direct send may come first
    } catch (const std::bad_alloc&) {
      mCounters.mStorageFailures.fetch_add(1, std::memory_order_relaxed);
    }
    for (; first != last; ++first) {
      if (record == nullptr) continue;
      record->mSequence = first->mSequence;
      if (!sent || first->mState == nullptr) continue;
      try {
        auto& latest = record->mStates[first->mType->mWireName];
        latest.first = first->mType;
        // The value replaced is a copy of a host's message, whose destructor
        // must not run under the socket's lock: it leaves with the outgoing
        // message, which the caller frees once the lock is let go.
        latest.second.swap(first->mState);
      } catch (const std::bad_alloc&) {
        // The type's first value on the station (a known one needs no\n        // storage): a late importer gets no snapshot of it.
        mCounters.mStorageFailures.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
}

// To every importer of the topic: a publisher cannot address one. Those
// that heard the values already recognise the snapshot and drop it.
void Node::Impl::SendSnapshot(zmq::socket_t& ioPublisher, const std::string& inTopic) {
  const auto sent = mSent.find(inTopic);
  if (sent == mSent.end() || sent->second.mStates.empty()) return;
  const Envelope envelope{mOrigin, sent->second.mSequence, ++mSnapshots};
  std::string bytes;
  for (const auto& [name, state] : sent->second.mStates) {
    mCodec->Encode(envelope, *state.first, *state.second, bytes);
    ioPublisher.send(zmq::buffer(inTopic), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    ioPublisher.send(zmq::buffer(bytes), zmq::send_flags::dontwait);
  }
}

// Carries out the commands taken, from the first not yet done. A command
// that storage runs out in is done again by the next turn: each step is
// made so that doing it again is harmless (an announcement may be lost).
void Node::Impl::Obey(zmq::context_t& ioContext) {
  for (; mObeyed < mObeying.size(); ++mObeyed) {
    Command& command = mObeying[mObeyed];
    const std::string topic = TopicOf(command.mStationID);
    if (command.mKind == Command::Kind::kExport) {
      const bool first = mExportedTopics.insert(topic).second;
      mNumbers[topic] = command.mNumbers;  // the latest export's, after one that threw
      {
        // Made here, so that sending allocates none; the main thread sends
        // too, under the socket's lock.
        std::lock_guard<std::mutex> socket(mPublisherMutex);
        mSent.try_emplace(topic);
      }
      // Importers may have subscribed before the export was known here.
      const auto counted = mImporters.find(topic);
      if (first && counted != mImporters.end() && counted->second > 0) {
        AnnounceImporters(command.mStationID, counted->second);
      }
      continue;
    }
    auto found = mImports.find(command.mEndpoint);
    if (found == mImports.end()) {
      try {
        zmq::socket_t socket(ioContext, zmq::socket_type::sub);
        socket.set(zmq::sockopt::rcvhwm, mOptions.mReceiveHighWaterMark);
        socket.set(zmq::sockopt::linger, 0);
        // A restarted exporter is found again within this, plus its start.
        socket.set(zmq::sockopt::reconnect_ivl, kReconnectMilliseconds);
        if (!command.mServerKey.empty()) {
          socket.set(zmq::sockopt::curve_serverkey, command.mServerKey);
          socket.set(zmq::sockopt::curve_publickey, mOptions.mCurvePublicKey);
          socket.set(zmq::sockopt::curve_secretkey, mOptions.mCurveSecretKey);
        }
        const std::string monitorAddress =
            "inproc://tarn-remote-monitor-" + std::to_string(mOrigin) + "-" + std::to_string(++mMonitors);
        if (zmq_socket_monitor(socket.handle(), monitorAddress.c_str(),
                               ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED) != 0) {
          throw zmq::error_t();
        }
        zmq::socket_t monitor(ioContext, zmq::socket_type::pair);
        monitor.set(zmq::sockopt::linger, 0);
        monitor.connect(monitorAddress);
        socket.connect(command.mEndpoint);
        socket.set(zmq::sockopt::subscribe, kHeartbeatTopic);
        found = mImports
                    .emplace(command.mEndpoint,
                             ImportSocket{command.mEndpoint, std::move(socket), std::move(monitor), {},
                                          PeerState::State::kConnecting, Clock::now(), zmq::message_t(), 0,
                                          ImmutableString()})
                    .first;
      } catch (const zmq::error_t&) {
        mCounters.mImportErrors.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
    }
    mOwed.try_emplace(command.mStationID);  // so that counting its losses allocates none
    if (found->second.mStations.emplace(topic, command.mStationID).second) {
      found->second.mSocket.set(zmq::sockopt::subscribe, topic);
      found->second.mSocket.set(zmq::sockopt::subscribe, NumbersTopicOf(topic));
      AnnouncePeer(found->second, command.mStationID);
    }
  }
  mObeying.clear();
  mObeyed = 0;
}

// One request of the authentication protocol: version, request ID, domain,
// address, routing ID, mechanism and the mechanism's credentials; answered
// with version, request ID, status code and text, user ID and metadata.
void Node::Impl::Authenticate(zmq::socket_t& ioHandler) {
  std::vector<zmq::message_t> request;
  do {
    request.emplace_back();
    if (!ioHandler.recv(request.back(), zmq::recv_flags::dontwait)) return;
  } while (request.back().more() && request.size() < 16);
  while (request.back().more()) (void)ioHandler.recv(request.back(), zmq::recv_flags::none);
  bool allowed = false;
  std::string user;  // what the peer's messages carry as their "User-Id"
  if (request.size() >= 7 && request[5].to_string() == "CURVE" && request[6].size() == 32) {
    // The client's long-term public key, proven by the handshake.
    char text[41] = {};
    zmq_z85_encode(text, static_cast<const std::uint8_t*>(request[6].data()), 32);
    const std::vector<std::string>& keys = mOptions.mAllowedCurveKeys;
    allowed = std::find(keys.begin(), keys.end(), std::string(text)) != keys.end();
    user = std::string("curve:") + text;
  } else if (request.size() >= 6 && request[5].to_string() == "NULL") {
    allowed = IsAllowed(request[3].to_string(), user);
  }
  if (!allowed) mCounters.mRefusedPeers.fetch_add(1, std::memory_order_relaxed);
  const std::string version = "1.0";
  const std::string requestID = request.size() >= 2 ? request[1].to_string() : std::string();
  const std::string code = allowed ? "200" : "400";
  const std::string text = allowed ? "OK" : "not an allowed user";
  ioHandler.send(zmq::buffer(version), zmq::send_flags::sndmore);
  ioHandler.send(zmq::buffer(requestID), zmq::send_flags::sndmore);
  ioHandler.send(zmq::buffer(code), zmq::send_flags::sndmore);
  ioHandler.send(zmq::buffer(text), zmq::send_flags::sndmore);
  ioHandler.send(zmq::buffer(user), zmq::send_flags::sndmore);
  ioHandler.send(zmq::str_buffer(""), zmq::send_flags::none);
}

// A Unix socket peer's address ends in ":UID:GID:PID", which libzmq reads
// from the socket (SO_PEERCRED); the kernel vouches for it. A peer without
// one (over tcp) has nothing to check.
bool Node::Impl::IsAllowed(const std::string& inAddress, std::string& outUser) const {
  const std::size_t pid = inAddress.rfind(':');
  const std::size_t gid = pid == std::string::npos || pid == 0 ? std::string::npos : inAddress.rfind(':', pid - 1);
  const std::size_t uid = gid == std::string::npos || gid == 0 ? std::string::npos : inAddress.rfind(':', gid - 1);
  if (uid == std::string::npos) return mOptions.mAcceptPeersWithoutCredentials;
  const std::string text = inAddress.substr(uid + 1, gid - uid - 1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long user = std::stoul(text);
  outUser = text;
  const std::vector<uid_t>& allowed = mAllowedUsers;
  return std::find(allowed.begin(), allowed.end(), static_cast<uid_t>(user)) != allowed.end();
}

// Whether the user the authentication handler named may hear the topic: a
// station with an allow list of its own takes only the users on it.
bool Node::Impl::StationAllows(const std::string& inTopic, const std::string& inUser) const {
  const auto listed = mOptions.mStationUsers.find(inTopic.substr(0, inTopic.size() - 1));
  if (listed == mOptions.mStationUsers.end()) return true;
  if (inUser.empty() || inUser.find_first_not_of("0123456789") != std::string::npos) return false;
  const uid_t user = static_cast<uid_t>(std::stoul(inUser));
  return std::find(listed->second.begin(), listed->second.end(), user) != listed->second.end();
}

// Reads until the socket's events, which take in what its descriptor
// announced, show none waiting: the descriptor is quiet until more comes.
void Node::Impl::HearSubscriptions(zmq::socket_t& ioPublisher) {
  std::lock_guard<std::mutex> socket(mPublisherMutex);
  zmq::message_t frame;
  while (Readable(ioPublisher) && ioPublisher.recv(frame, zmq::recv_flags::dontwait)) {
    // A subscription frame: 1 (subscribe) or 0 (unsubscribe), then the topic.
    if (frame.size() < 2) continue;
    const char* data = static_cast<const char*>(frame.data());
    const std::string topic(data + 1, frame.size() - 1);
    if (topic.back() != '\0' || (data[0] != 0 && data[0] != 1)) continue;
    // The publisher takes subscriptions only as told (manual mode), each for
    // the importer whose frame was read last: one of a user the station
    // does not allow never reaches its list.
    std::string user;
    try {
      user = frame.gets("User-Id");
    } catch (const zmq::error_t&) {  // no such property: no user known
    }
    // A station's numbers topic goes to whom the station does.
    const bool numbers = topic.size() > 2 && topic[0] == kNumbersMark;
    if (!StationAllows(numbers ? topic.substr(1) : topic, user)) {
      if (data[0] == 1 && !numbers) mCounters.mRefusedPeers.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (data[0] == 1) {
      ioPublisher.set(zmq::sockopt::subscribe, topic);
    } else {
      ioPublisher.set(zmq::sockopt::unsubscribe, topic);
    }
    if (numbers) continue;  // its importers are counted by the station's topic
    // Counted for every topic, exported yet or not: an importer may
    // subscribe before the export command reaches this thread. Topics no
    // importer holds any more are forgotten, so that the map stays bounded
    // by what importers hold.
    std::uint32_t& importers = mImporters[topic];
    if (data[0] == 1) {
      ++importers;
      SendSnapshot(ioPublisher, topic);
    } else if (importers > 0) {
      --importers;
    }
    const std::uint32_t now = importers;
    if (now == 0) mImporters.erase(topic);
    if (mExportedTopics.count(topic) != 0) {
      AnnounceImporters(ImmutableString::CreateDynamic(std::string_view(topic.data(), topic.size() - 1)), now);
    }
  }
}

void Node::Impl::AnnounceImporters(const ImmutableString& inStationID, std::uint32_t inImporters) {
  auto changed = std::make_unique<ImportersChanged>();
  changed->mImporters = inImporters;
  Deliver(inStationID, std::move(changed), Bound::kAlways);
}

void Node::Impl::HearImports(ImportSocket& ioImport) {
  Receive(ioImport);  // the rest of a body left part-read, if any
  zmq::message_t topic;
  // A batch at a time, so that one busy exporter does not starve the
  // others or the export queue.
  int batch = 0;
  for (; batch < 256 && !ioImport.BodyLeft() &&
         mInbox->mBacklog.load(std::memory_order_relaxed) < mInbox->mCapacity &&
         ioImport.mSocket.recv(topic, zmq::recv_flags::dontwait);
       ++batch) {
    zmq::message_t& body = ioImport.mBody;
    bool wellFormed = topic.more();
    if (wellFormed) {
      (void)ioImport.mSocket.recv(body, zmq::recv_flags::none);  // the parts of a message arrive together
    }
    while (body.more()) {
      wellFormed = false;
      (void)ioImport.mSocket.recv(body, zmq::recv_flags::none);
    }
    ioImport.mBodyRead = body.size();  // taken, unless it is decoded below
    // Anything heard clears a suspicion: the exporter's main thread runs.
    if (ioImport.mState == PeerState::State::kSuspect) ChangeState(ioImport, PeerState::State::kLive);
    const std::string_view name(static_cast<const char*>(topic.data()), topic.size());
    if (name == kHeartbeatTopic) continue;
    if (!name.empty() && name[0] == kNumbersMark) {
      const auto numbered = ioImport.mStations.find(name.substr(1));
      if (numbered != ioImport.mStations.end() && wellFormed) HearNumbers(numbered->second, body);
      continue;
    }
    const auto station = ioImport.mStations.find(name);
    if (station == ioImport.mStations.end()) {
      // Not a station imported from here: no station to report it on.
      mCounters.mMalformed.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (!wellFormed || body.size() == 0) {
      mCounters.mMalformed.fetch_add(1, std::memory_order_relaxed);
      Report(station->second, RemoteLoss::Reason::kMalformed, 0, 1, std::string());
      continue;
    }
    ioImport.mBodyStation = station->second;
    ioImport.mBodyRead = 0;
    Receive(ioImport);
  }
  if (batch > 0) ioImport.mLastHeard = Clock::now();
}

void Node::Impl::HearMonitor(ImportSocket& ioImport) {
  zmq::message_t event;
  zmq::message_t address;
  while (ioImport.mMonitor.recv(event, zmq::recv_flags::dontwait)) {
    // An event is two frames: its number and value (6 bytes), then the
    // peer's address.
    while (event.more() && ioImport.mMonitor.recv(address, zmq::recv_flags::none) && address.more()) {
    }
    if (event.size() < sizeof(std::uint16_t)) continue;
    std::uint16_t number = 0;
    std::memcpy(&number, event.data(), sizeof(number));
    ioImport.mLastHeard = Clock::now();
    ChangeState(ioImport, number == ZMQ_EVENT_HANDSHAKE_SUCCEEDED ? PeerState::State::kLive
                                                                  : PeerState::State::kLost);
  }
}

void Node::Impl::AnnouncePeer(const ImportSocket& inImport, const ImmutableString& inStationID) {
  auto state = std::make_unique<PeerState>();
  state->mState = inImport.mState;
  state->mEndpoint = inImport.mEndpoint;
  Deliver(inStationID, std::move(state), Bound::kAlways);
}

// I/O thread: decode each message of the body from where it was left,
// account for its sequence, hand it to the main thread; until the body ends
// or the main thread has the bound waiting.
void Node::Impl::Receive(ImportSocket& ioImport) {
  const char* bytes = static_cast<const char*>(ioImport.mBody.data());
  const std::size_t size = ioImport.mBody.size();
  const ImmutableString& station = ioImport.mBodyStation;
  while (ioImport.mBodyRead < size && mInbox->mBacklog.load(std::memory_order_relaxed) < mInbox->mCapacity) {
    std::size_t used = 0;
    Decoded decoded = mCodec->DecodeFirst(bytes + ioImport.mBodyRead, size - ioImport.mBodyRead, used);
    // Bytes that cannot be delimited end the body: what it carried after
    // them is lost, and the next sequence number heard shows it as a gap.
    ioImport.mBodyRead = used == 0 ? size : ioImport.mBodyRead + used;
    // Storage may run out in tracking a new origin or in handing the
    // message over (reports never throw): either way the message is lost
    // here, and owed as such.
    try {
      if (decoded.mHasEnvelope && !Admit(station, decoded.mEnvelope)) continue;
      switch (decoded.mStatus) {
        case DecodeStatus::kDecoded:
          mCounters.mImported.fetch_add(1, std::memory_order_relaxed);
          Deliver(station, std::move(decoded.mMessage));
          break;
        case DecodeStatus::kUnknownType:
        case DecodeStatus::kUnknownVersion:
          mCounters.mUnknown.fetch_add(1, std::memory_order_relaxed);
          Report(station,
                 decoded.mStatus == DecodeStatus::kUnknownType ? RemoteLoss::Reason::kUnknownType
                                                               : RemoteLoss::Reason::kUnknownVersion,
                 decoded.mEnvelope.mOrigin, 1, decoded.mWireName);
          break;
        case DecodeStatus::kOutOfStorage:
          mCounters.mStorageFailures.fetch_add(1, std::memory_order_relaxed);
          // Without its envelope, its sequence number was not taken: the next
          // one heard reports it, as a gap.
          if (decoded.mHasEnvelope) {
            Report(station, RemoteLoss::Reason::kOutOfStorage, decoded.mEnvelope.mOrigin, 1, std::string());
          }
          break;
        case DecodeStatus::kMalformed:
          mCounters.mMalformed.fetch_add(1, std::memory_order_relaxed);
          Report(station, RemoteLoss::Reason::kMalformed, decoded.mHasEnvelope ? decoded.mEnvelope.mOrigin : 0, 1,
                 std::string());
          break;
      }
    } catch (const std::bad_alloc&) {
      mCounters.mStorageFailures.fetch_add(1, std::memory_order_relaxed);
      Owe(station, RemoteLoss::Reason::kOutOfStorage, 1);
    }
  }
}

// The sequence rules: whether a message of this envelope is taken in (or
// reported as refused) rather than dropped, with a gap reported first.
bool Node::Impl::Admit(const ImmutableString& inStationID, const Envelope& inEnvelope) {
  if (inEnvelope.mOrigin == mOrigin || inEnvelope.mSequence == 0) {
    // Our own message come back, or no sequence at all: never delivered.
    mCounters.mDuplicates.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (mTracks.size() >= kMaxTrackedOrigins) mTracks.clear();
  Track& track = mTracks[{inEnvelope.mOrigin, inStationID}];
  const bool known = track.mLast != 0;
  // A snapshot carries the last number sent before it: what lies between
  // ours and it was missed, a live message one past ours is the next.
  const std::uint64_t next = inEnvelope.mSnapshot != 0 ? inEnvelope.mSequence : inEnvelope.mSequence - 1;
  if (inEnvelope.mSnapshot != 0) {
    const bool continuing = known && inEnvelope.mSnapshot == track.mSnapshot;
    if (!continuing && known && inEnvelope.mSequence <= track.mLast) {
      return false;  // another importer's snapshot of what we heard already
    }
    track.mSnapshot = inEnvelope.mSnapshot;
  } else {
    if (known && inEnvelope.mSequence <= track.mLast) {
      mCounters.mDuplicates.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    track.mSnapshot = 0;
  }
  if (known && next > track.mLast) {
    const std::uint64_t lost = next - track.mLast;
    mCounters.mLost.fetch_add(lost, std::memory_order_relaxed);
    Report(inStationID, RemoteLoss::Reason::kGap, inEnvelope.mOrigin, lost, std::string());
  }
  track.mLast = std::max(track.mLast, inEnvelope.mSequence);
  return true;
}

// Never throws: a report that the bound or storage keeps back is owed,
// and made later without its wire name.
void Node::Impl::Report(const ImmutableString& inStationID, RemoteLoss::Reason inReason, std::uint64_t inOrigin,
                        std::uint64_t inCount, const std::string& inWireName) noexcept {
  if (mInbox->mBacklog.load(std::memory_order_acquire) >= mInbox->mCapacity) {
    Owe(inStationID, inReason, inCount);
    return;
  }
  try {
    auto report = std::make_unique<RemoteLoss>();
    report->mReason = inReason;
    report->mOrigin = inOrigin;
    report->mCount = inCount;
    report->mWireName = inWireName;
    Deliver(inStationID, std::move(report));
  } catch (const std::bad_alloc&) {
    mCounters.mStorageFailures.fetch_add(1, std::memory_order_relaxed);
    Owe(inStationID, inReason, inCount);
  }
}

// Reports and messages take the same queue, so that a report comes before
// the message that revealed the loss. On a throw, nothing was taken.
void Node::Impl::Deliver(const ImmutableString& inStationID, std::unique_ptr<const Message> inMessage,
                         Bound inBound) {
  if (inBound == Bound::kBounded) {
    if (mInbox->mBacklog.load(std::memory_order_acquire) >= mInbox->mCapacity) {
      Owe(inStationID, RemoteLoss::Reason::kMainThreadBehind, 1);
      mCounters.mBehind.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    ReportOwed();
  }
  mGathered.push_back(Inbox::Item{inStationID, std::move(inMessage), inBound == Bound::kBounded});
  if (inBound == Bound::kBounded) mInbox->mBacklog.fetch_add(1, std::memory_order_acq_rel);
}

void Node::Impl::Owe(const ImmutableString& inStationID, RemoteLoss::Reason inReason, std::uint64_t inCount) noexcept {
  auto owed = mOwed.find(inStationID);
  if (owed == mOwed.end()) {
    try {
      owed = mOwed.try_emplace(inStationID).first;
    } catch (const std::bad_alloc&) {
      return;  // not an imported station's: every one has its entry
    }
  }
  owed->second.mCounts[static_cast<std::size_t>(inReason)] += inCount;
  mOwing = true;
}

void Node::Impl::HandOver() {
  const bool repost = mInbox->mPostFailed.exchange(false, std::memory_order_relaxed);
  if (mGathered.empty() && !repost) return;
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(mInbox->mMutex);
    if (mInbox->mIncoming.empty()) {
      mInbox->mIncoming.swap(mGathered);
    } else {
      // Reserved first, so that a throw moves nothing.
      mInbox->mIncoming.reserve(mInbox->mIncoming.size() + mGathered.size());
      std::move(mGathered.begin(), mGathered.end(), std::back_inserter(mInbox->mIncoming));
    }
    post = !mInbox->mPosted;
    mInbox->mPosted = true;
  }
  mGathered.clear();
  if (post) Inbox::Post(mInbox);
}

// What is owed goes to the main thread past the bound, one report per
// station and reason at most; what storage cannot be found for stays owed.
void Node::Impl::ReportOwed() noexcept {
  if (!mOwing || mInbox->mBacklog.load(std::memory_order_acquire) >= mInbox->mCapacity) return;
  for (auto& [station, owed] : mOwed) {
    for (std::size_t reason = 0; reason < kLossReasons; ++reason) {
      if (owed.mCounts[reason] == 0) continue;
      try {
        auto report = std::make_unique<RemoteLoss>();
        report->mReason = static_cast<RemoteLoss::Reason>(reason);
        report->mCount = owed.mCounts[reason];
        Deliver(station, std::move(report), Bound::kAlways);
      } catch (const std::bad_alloc&) {
        mCounters.mStorageFailures.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      owed.mCounts[reason] = 0;
    }
  }
  mOwing = false;
}

std::pair<std::string, std::string> Node::MakeCurveKeyPair() {
  char publicKey[41] = {};
  char secretKey[41] = {};
  if (zmq_curve_keypair(publicKey, secretKey) != 0) {
    throw std::runtime_error("Tarn::Remote: libzmq cannot make CURVE keys (built without CURVE)");
  }
  return {publicKey, secretKey};
}

Node::Node(NodeOptions inOptions) : mImpl(std::make_unique<Impl>(std::move(inOptions))) {}
Node::~Node() = default;
void Node::Export(const ImmutableString& inStationID) { mImpl->Export(inStationID); }
void Node::Import(const ImmutableString& inStationID, const std::string& inEndpoint) {
  mImpl->Import(inStationID, inEndpoint, std::string());
}
void Node::Import(const ImmutableString& inStationID, const std::string& inEndpoint, const std::string& inServerKey) {
  mImpl->Import(inStationID, inEndpoint, inServerKey);
}
const std::string& Node::GetEndpoint() const noexcept { return mImpl->Endpoint(); }
std::uint64_t Node::GetOrigin() const noexcept { return mImpl->Origin(); }
NodeStats Node::GetStats() const noexcept { return mImpl->GetStats(); }

}  // namespace Tarn::Remote
