// The plain post: PostMessageToUIThread, the copy it queues for the main
// thread, and the flush that runs what waits. One small block holds the
// message's copy and its station ID; the queued call is one pointer, so it
// lies inside the boost::function.
#include <TarnMessaging/MessageImpl.h>
#include <TarnMessaging/StationUtils.h>
#include <TarnMessaging/Tracing.h>

#include "ContractCheck.h"
#include "RegistryCalls.h"

#include <kivcore/MainThread.h>
#include <kivcore/SmallBlockAllocator.h>

#include <boost/function.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <new>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace Tarn {
namespace Detail {

using kivcore::utility::SmallBlockAllocator;
using kivcore::utility::ImmutableString;

namespace {

// One small block: this header, then the copy of the message at
// kMessageOffset. Shared by the copies of one function object.
struct PostedCopy {
  PostedCopy(const ImmutableString& inStationID, std::size_t inBlockSize) noexcept
      : mStationID(inStationID), mBlockSize(inBlockSize) {}
  std::atomic<long> mOwners{1};
  ImmutableString mStationID;
  Message* mMessage = nullptr;
  std::size_t mBlockSize;
};
constexpr std::size_t kMessageOffset =
    (sizeof(PostedCopy) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

void ReleasePostedCopy(PostedCopy* inCopy) noexcept {
  // A queued post has one owner when it is released: nobody else can then
  // take a new one, so the read-modify-write (a locked bus cycle per post)
  // is needed only while a copy of the function object is alive. The
  // acquire pairs with the release of the owners that went before.
  if (inCopy->mOwners.load(std::memory_order_acquire) != 1 &&
      inCopy->mOwners.fetch_sub(1, std::memory_order_acq_rel) != 1)
    return;
  const std::size_t size = inCopy->mBlockSize;
  inCopy->mMessage->~Message();
  inCopy->~PostedCopy();
  SmallBlockAllocator::Dispose(inCopy, size);
}

// The function object CreateCallback returns: one pointer, so that it lies
// inside the boost::function and costs no allocation of its own. Made empty
// and given its copy once inside the function object: boost::function copies
// the object it is built from several times on the way in, and each copy of
// a full one would cost two atomic updates of the owner count.
class PostedCall {
public:
  PostedCall() noexcept : mCopy(nullptr) {}
  PostedCall(const PostedCall& inOther) noexcept : mCopy(inOther.mCopy) {
    if (mCopy != nullptr) mCopy->mOwners.fetch_add(1, std::memory_order_relaxed);
  }
  PostedCall& operator=(const PostedCall&) = delete;
  ~PostedCall() {
    if (mCopy != nullptr) ReleasePostedCopy(mCopy);
  }

  // Takes over the one owner that CreateCallback made.
  void Adopt(PostedCopy* inCopy) noexcept { mCopy = inCopy; }

  // A station disposed of since the post is an ordinary miss: the library's
  // own call, not reported.
  void operator()() const { StationRegistry::Detail::BroadcastByID(mCopy->mStationID, *mCopy->mMessage, nullptr); }

  const PostedCopy& Copy() const noexcept { return *mCopy; }

private:
  PostedCopy* mCopy;  // one of its owners; null only before Adopt
};
static_assert(boost::detail::function::function_allows_small_object_optimization<PostedCall>::value,
              "a posted call must fit inside boost::function");

// The census of the main thread's queue for its high-water report: plain
// posts by station and message type, the largest groups first. Runs under
// the queue's lock, so it reads only what the posts hold.
std::string DescribePostedCalls(const boost::function<void()>* inCalls, std::size_t inCount) {
  struct Group {
    ImmutableString mStationID;
    std::type_index mType;
    std::size_t mCount;
  };
  // Station IDs are interned: equal IDs share their text.
  std::map<std::pair<const char*, std::type_index>, Group> groups;
  std::size_t others = 0;
  for (std::size_t i = 0; i < inCount; ++i) {
    const PostedCall* const call = inCalls[i].target<PostedCall>();
    if (call == nullptr) {
      ++others;
      continue;
    }
    const PostedCopy& copy = call->Copy();
    const std::type_index type(typeid(*copy.mMessage));
    const std::pair<const char*, std::type_index> key(copy.mStationID.c_str(), type);
    auto entry = groups.find(key);
    if (entry == groups.end()) entry = groups.emplace(key, Group{copy.mStationID, type, 0}).first;
    ++entry->second.mCount;
  }
  std::vector<const Group*> largest;
  for (const auto& entry : groups) largest.push_back(&entry.second);
  std::sort(largest.begin(), largest.end(), [](const Group* inA, const Group* inB) { return inA->mCount > inB->mCount; });
  constexpr std::size_t kNamed = 10;
  std::string text = "Queued:";
  for (std::size_t i = 0; i < largest.size() && i < kNamed; ++i) {
    text += " " + std::to_string(largest[i]->mCount) + " posts of " + Tracing::ReadableTypeName(largest[i]->mType.name()) +
            " to station \"" + largest[i]->mStationID.c_str() + "\";";
  }
  std::size_t rest = 0;
  for (std::size_t i = kNamed; i < largest.size(); ++i) rest += largest[i]->mCount;
  if (rest != 0) text += " " + std::to_string(rest) + " posts to " + std::to_string(largest.size() - kNamed) + " more groups;";
  text += " " + std::to_string(others) + " other calls (cancellable, coalesced and the host's own).";
  return text;
}

// The census is this library's for as long as it is loaded.
struct CensusInstaller {
  CensusInstaller() noexcept { kivcore::threads::SetPendingCallCensus(&DescribePostedCalls); }
  ~CensusInstaller() { kivcore::threads::SetPendingCallCensus(nullptr); }
} sCensusInstaller;

}  // namespace

boost::function<void()> MessageImplBase::CreateCallback(const ImmutableString& inStationID) const {
  const std::size_t size = kMessageOffset + CopySize();
  void* const block = SmallBlockAllocator::Allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  PostedCopy* const copy = new (block) PostedCopy(inStationID, size);
  try {
    copy->mMessage = CopyInto(static_cast<char*>(block) + kMessageOffset);
  } catch (...) {
    copy->~PostedCopy();
    SmallBlockAllocator::Dispose(block, size);
    throw;
  }
  boost::function<void()> call{PostedCall()};
  call.target<PostedCall>()->Adopt(copy);
  return call;
}

}  // namespace Detail

void StationUtils::PostMessageToUIThread(const ImmutableString& inStationID, const Message& inMessage, bool inForceAsync) {
  StationRegistry::Detail::ReportIfUnregistered(inStationID, TARN_CALL_SITE(), "Tarn::StationUtils::PostMessageToUIThread");
  if (!inForceAsync && kivcore::threads::CurrentThreadIsMainThread()) {
    StationRegistry::Detail::BroadcastByID(inStationID, inMessage, nullptr);
    return;
  }
  // The copy is made here, on the posting thread; the queue then holds the
  // only owner of it.
  kivcore::threads::AsyncCallFromMainThread(inMessage.CreateCallback(inStationID), 0);
}

void StationUtils::FlushPostedMessagesOnUIThread() {
  const boost::shared_ptr<kivcore::threads::AsyncEventLoopAdaptor> adaptor = kivcore::threads::GetRegisteredMainThread();
  if (!adaptor) return;
  // Anywhere else the posts' broadcasts would be dropped unheard: they stay
  // queued for the main thread.
  const bool onMainThread = kivcore::threads::CurrentThreadIsMainThread();
  TARN_CONTRACT_CHECK(onMainThread, "Tarn::StationUtils::FlushPostedMessagesOnUIThread");
  if (onMainThread) adaptor->RunPendingCalls();
}

}  // namespace Tarn
