#include <TarnMessaging/SafeListener.h>

#include <boost/make_shared.hpp>

namespace Tarn {

boost::shared_ptr<WeakReference> MakeWeakReference(ISafeListener* inObject) {
  const boost::shared_ptr<WeakReference> block = boost::make_shared<WeakReference>();
  block->mObject = inObject;
  return block;
}

std::int32_t ReleaseWeakReference(const boost::shared_ptr<WeakReference>& inBlock, bool& outLast) noexcept {
  std::atomic<std::int32_t>& count = inBlock->mRefCount;
  for (std::int32_t current = count.load(std::memory_order_relaxed); current > 1;) {
    if (count.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return current - 1;
    }
  }
  // Possibly the last reference. Once the count reaches 0 a resolver on
  // another thread may revive the object, release it and delete it, members
  // and all: from here on only a block of our own is touched.
  const boost::shared_ptr<WeakReference> block = inBlock;
  const std::int32_t remaining = block->mRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (remaining != 0) return remaining;
  // Only the thread that turns 0 into the dead mark deletes the object.
  std::int32_t expected = 0;
  outLast = block->mRefCount.compare_exchange_strong(expected, kWeakReferenceDead, std::memory_order_acq_rel);
  return 0;
}

const IID IID_ISafeListener = {0xC51D0DEC, 0xEFE2, 0x48EE, {0x85, 0x14, 0xFA, 0xEB, 0x6D, 0x01, 0xC8, 0xF8}};
const IID IID_IWeakReferenceCapable = {0xF30494F3, 0xAFD0, 0x4490, {0x94, 0xB8, 0x0E, 0xD6, 0x67, 0x05, 0x26, 0xFF}};

void ThrowNullInterfaceException(const char* inInterfaceName) { throw NullInterfaceException(inInterfaceName); }

boost::shared_ptr<WeakReference> GetSafeListenerHandle(const ISafeListenerRef& inListener) {
  if (inListener == nullptr) return {};
  IWeakReferenceCapableRef capable(inListener);
  if (capable == nullptr) return {};
  return capable->GetWeakReference();
}

ISafeListenerRef ResolveSafeListener(const boost::shared_ptr<WeakReference>& inHandle) {
  if (!inHandle) return {};
  // The increment decides a race with the object's last Release: a positive
  // result is a reference of ours; otherwise the object is gone, and the
  // increment is not taken back (the dead mark leaves room for it).
  if (inHandle->mRefCount.fetch_add(1, std::memory_order_acq_rel) + 1 <= 0) return {};
  IRefCounted* object = inHandle->mObject;
  if (object == nullptr) return {};  // a block whose owner never filled it in
  void* result = nullptr;
  if (object->QueryInterface(IID_ISafeListener, &result) >= 0 && result != nullptr) {
    return ISafeListenerRef::Adopt(static_cast<ISafeListener*>(result));
  }
  object->Release();
  return {};
}

}  // namespace Tarn
