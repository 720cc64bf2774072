// Private to kivcore: one host handler that any thread may replace or call,
// for the contract dialog and the error manager's two handlers.
#pragma once

#include <kivcore/RecursiveMutex.h>

#include <memory>
#include <utility>

namespace kivcore::detail {

// Held by shared pointer, so that a caller keeps the handler it took alive
// while it runs it outside the lock, whatever replaces it meanwhile. Meant
// to be never destroyed: a report made during static destruction still
// finds it.
template <class Handler>
class HandlerSlot {
public:
  // Installs inHandler (empty: none) and returns the one it replaced.
  Handler Exchange(Handler inHandler) {
    std::shared_ptr<const Handler> handler;
    if (inHandler) handler = std::make_shared<const Handler>(std::move(inHandler));
    {
      const threads::ScopedLock lock(mMutex, "kivcore::HandlerSlot::Exchange");
      mHandler.swap(handler);
    }
    return handler ? *handler : Handler();
  }
  // The handler to call, or null; called by the caller with no lock held.
  std::shared_ptr<const Handler> Current() {
    const threads::ScopedLock lock(mMutex, "kivcore::HandlerSlot::Current");
    return mHandler;
  }

private:
  threads::RecursiveMutex mMutex;
  std::shared_ptr<const Handler> mHandler KIV_GUARDED_BY(mMutex);
};

}  // namespace kivcore::detail
