#include <TarnMessaging/Listener.h>

#include "BroadcasterCore.h"

namespace Tarn {

Listener::Listener() noexcept { BroadcasterCore::MakeBackLinks(*this); }

Listener::Listener(const Listener& inOther) noexcept : mListening(inOther.IsListening()) {
  BroadcasterCore::MakeBackLinks(*this);
}

Listener& Listener::operator=(const Listener& inOther) noexcept {
  mListening.store(inOther.IsListening(), std::memory_order_relaxed);
  return *this;
}

Listener::~Listener() {
  BroadcasterCore::DetachListener(*this, false);
  BroadcasterCore::DestroyBackLinks(*this);
}

void Listener::DetachFromBroadcasters() noexcept { BroadcasterCore::DetachListener(*this, true); }

void Listener::DispatchMessage(const Message& inMessage) { ListenToMessage(inMessage); }

bool Listener::HasBroadcaster(Broadcaster* inBroadcaster) const {
  return BroadcasterCore::HasBackLink(*this, inBroadcaster);
}

}  // namespace Tarn
