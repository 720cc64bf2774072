#include <TarnMessaging/Tracing.h>

#include "ContractCheck.h"
#include "StackList.h"
#include "TracingState.h"

#include <kivcore/Error.h>
#include <kivcore/RecursiveMutex.h>

#include <boost/function.hpp>
#include <boost/ref.hpp>

#include <cxxabi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace Tarn {

namespace {

constexpr const char* kReadableTypeName = "Tarn::Tracing::ReadableTypeName";

#ifdef NDEBUG
constexpr std::int64_t kStartThreshold = 0;
#else
constexpr std::int64_t kStartThreshold = Tracing::kDefaultRemovalWaitReport.count();
#endif

// The setters change the tracer, the threshold and the flag together, so
// that two of them racing cannot leave the flag off with a tracer installed.
kivcore::threads::RecursiveMutex sSettingsMutex;
std::atomic<Tracing::DeliveryTracer*> sTracer{nullptr};       // written under sSettingsMutex
std::atomic<std::int64_t> sThresholdMs{kStartThreshold};       // written under sSettingsMutex
// Whether SetRemovalWaitReport was called: debug builds' own threshold
// reports without tracing, so that every build's broadcasts take the walk
// the settings ask for.
bool sThresholdSet KIV_GUARDED_BY(sSettingsMutex) = false;

thread_local int sTracerDepth = 0;  // tracer calls running on this thread

// Traced deliveries in progress, innermost first. Only the main thread
// delivers; a thread that stopped being the main thread while a broadcast
// ran may still push and pop, so each entry is taken out where it is rather
// than by restoring a saved head.
kivcore::threads::RecursiveMutex sCurrentMutex;
TracingState::CurrentDelivery* sInnermost KIV_GUARDED_BY(sCurrentMutex) = nullptr;

void UpdateActive() KIV_REQUIRES(sSettingsMutex) {
  TracingState::sActive.store(sTracer.load(std::memory_order_relaxed) != nullptr ||
                                  (sThresholdSet && sThresholdMs.load(std::memory_order_relaxed) > 0),
                              std::memory_order_relaxed);
}

const char* KindName(Tracing::ListenerKind inKind) {
  switch (inKind) {
    case Tracing::ListenerKind::kPlain: return "plain listener";
    case Tracing::ListenerKind::kSafe: return "safe listener";
    case Tracing::ListenerKind::kBoostWeak: return "boost::weak_ptr listener";
    case Tracing::ListenerKind::kStdWeak: return "std::weak_ptr listener";
  }
  return "listener";
}

std::string Address(const void* inAddress) {
  char text[2 + 2 * sizeof(void*) + 1];
  std::snprintf(text, sizeof text, "%p", inAddress);
  return text;
}

}  // namespace

namespace TracingState {

std::atomic<bool> sActive{false};

Tracing::DeliveryTracer* CurrentTracer() noexcept { return sTracer.load(std::memory_order_acquire); }

std::chrono::milliseconds RemovalWaitThreshold() noexcept {
  const std::int64_t threshold = sThresholdMs.load(std::memory_order_relaxed);
  return std::chrono::milliseconds(threshold > 0 ? threshold : 0);
}

bool InsideTracer() noexcept { return sTracerDepth > 0; }
TracerCall::TracerCall() noexcept { ++sTracerDepth; }
TracerCall::~TracerCall() { --sTracerDepth; }

CurrentDelivery::CurrentDelivery(const Tracing::Delivery& inDelivery) noexcept
    : mDelivery(inDelivery), mStart(std::chrono::steady_clock::now()) {
  const kivcore::threads::ScopedLock lock(sCurrentMutex, "Tracing::CurrentDelivery");
  mOuter = sInnermost;
  sInnermost = this;
}

CurrentDelivery::~CurrentDelivery() {
  const kivcore::threads::ScopedLock lock(sCurrentMutex, "Tracing::~CurrentDelivery");
  TakeOut(sInnermost, *this, &CurrentDelivery::mOuter);
}

std::string DescribeListener(const void* inAddress, Tracing::ListenerKind inKind) {
  std::string text = KindName(inKind);
  if (inAddress != nullptr) text += " " + Address(inAddress);
  return text;
}

std::string DescribeBroadcaster(const void* inBroadcaster, const kivcore::utility::ImmutableString& inStationID) {
  if (inStationID.empty()) return "broadcaster " + Address(inBroadcaster);
  return std::string("station \"") + inStationID.c_str() + "\" (broadcaster " + Address(inBroadcaster) + ")";
}

std::string DescribeCurrentDelivery() {
  const kivcore::threads::ScopedLock lock(sCurrentMutex, "Tracing::DescribeCurrentDelivery");
  if (sInnermost == nullptr) return "The main thread is in no traced delivery.";
  const Tracing::Delivery& delivery = sInnermost->mDelivery;
  const auto busy = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          sInnermost->mStart);
  return "The main thread has been delivering " + Tracing::ReadableTypeName(delivery.mMessageType) + " to " +
         DescribeListener(delivery.mListener, delivery.mListenerKind) + " on " +
         DescribeBroadcaster(delivery.mBroadcaster, delivery.mStationID) + " for " +
         std::to_string(busy.count()) + " ms.";
}

void ReportRemovalWait(const std::string& inText) noexcept {
  try {
    const std::string key = Tracing::kRemovalWaitKey + inText;
    struct Report {
      const std::string& mKey;
      int operator()() const {
        const kivcore::config::ReplacementValue none;
        kivcore::config::ThrowError(0, mKey.c_str(), 0u, 0, false, none, none, none, none);
        return 0;
      }
    } report{key};
    kivcore::config::ErrorManager::Get(false)->GuardedCall(boost::function<int()>(boost::ref(report)));
  } catch (...) {
    // Out of memory for the text: the removal matters more than its report.
  }
}

}  // namespace TracingState

namespace Tracing {

void DeliveryTracer::DeliveryBegins(const Delivery&) {}

DeliveryTracer* SetDeliveryTracer(DeliveryTracer* inTracer) noexcept {
  const kivcore::threads::ScopedLock lock(sSettingsMutex, "Tracing::SetDeliveryTracer");
  DeliveryTracer* const previous = sTracer.exchange(inTracer, std::memory_order_acq_rel);
  UpdateActive();
  return previous;
}

std::chrono::milliseconds SetRemovalWaitReport(std::chrono::milliseconds inThreshold) noexcept {
  const kivcore::threads::ScopedLock lock(sSettingsMutex, "Tracing::SetRemovalWaitReport");
  const std::int64_t previous =
      sThresholdMs.exchange(inThreshold.count() > 0 ? static_cast<std::int64_t>(inThreshold.count()) : 0,
                            std::memory_order_relaxed);
  sThresholdSet = true;
  UpdateActive();
  return std::chrono::milliseconds(previous);
}

std::string ReadableTypeName(const char* inDecoratedName) {
  TARN_CONTRACT_CHECK(inDecoratedName != NULL, kReadableTypeName);
  if (inDecoratedName == nullptr) return std::string();
  int status = 0;
  const std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(inDecoratedName, nullptr, nullptr, &status),
                                                        &std::free);
  if (status != 0 || readable == nullptr) return inDecoratedName;
  return readable.get();
}

}  // namespace Tracing
}  // namespace Tarn
