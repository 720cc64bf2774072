// The decoder's one harness, with two drivers: the codec suite runs it over
// mutations of valid encodings, and the libFuzzer target over generated
// bytes. Whatever the input, read as one message or as a body of several,
// a decode must not crash, and its result must hold together: a decoded
// message is of the registered type its wire name names, and encoding it
// again under the same envelope decodes to the same bytes (nothing was half
// read).
#pragma once

#include <TarnMessaging/Remote/WireCodec.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace remote_test {

// Reads the input as a body of messages back to back, each checked, then
// whole as one message, and returns the whole's status; aborts, naming the
// broken rule, when a result does not hold together.
inline Tarn::Remote::DecodeStatus CheckDecode(const Tarn::Remote::WireCodec& inCodec, const void* inBytes,
                                              std::size_t inSize) {
  using Tarn::Remote::DecodeStatus;
  const auto fail = [](const char* inRule) {
    std::fprintf(stderr, "decoder harness: %s\n", inRule);
    std::abort();
  };
  const auto check = [&](const Tarn::Remote::Decoded& inDecoded) {
    if ((inDecoded.mMessage != nullptr) != (inDecoded.mStatus == DecodeStatus::kDecoded)) {
      fail("a message is returned exactly when the status is kDecoded");
    }
    if (inDecoded.mStatus != DecodeStatus::kMalformed && !inDecoded.mHasEnvelope) {
      fail("every status but kMalformed comes with its envelope");
    }
    if (inDecoded.mStatus != DecodeStatus::kDecoded) return;
    const Tarn::Remote::WireType* type =
        Tarn::Remote::FindWireType(inDecoded.mWireName.data(), inDecoded.mWireName.size());
    if (type == nullptr || type->mMessageID() != inDecoded.mMessage->GetMessageID()) {
      fail("a decoded message is of the type its wire name is registered for");
    }
    std::string once;
    std::string twice;
    inCodec.Encode(inDecoded.mEnvelope, *type, *inDecoded.mMessage, once);
    const Tarn::Remote::Decoded again = inCodec.Decode(once.data(), once.size());
    if (again.mStatus != DecodeStatus::kDecoded) fail("a decoded message encodes to a decodable one");
    inCodec.Encode(again.mEnvelope, *type, *again.mMessage, twice);
    if (once != twice) fail("encoding is stable across a decode");
  };
  const char* bytes = static_cast<const char*>(inBytes);
  std::size_t firstUsed = 0;
  for (std::size_t at = 0; at < inSize;) {
    std::size_t used = 0;
    const Tarn::Remote::Decoded decoded = inCodec.DecodeFirst(bytes + at, inSize - at, used);
    if (used > inSize - at) fail("a message ends within the input");
    if (used == 0 && decoded.mStatus != DecodeStatus::kMalformed) fail("a message not delimited is kMalformed");
    check(decoded);
    if (at == 0) firstUsed = used;
    if (used == 0) break;
    at += used;
  }
  const Tarn::Remote::Decoded whole = inCodec.Decode(inBytes, inSize);
  check(whole);
  if (whole.mStatus != DecodeStatus::kMalformed && firstUsed != inSize) {
    fail("one message read whole is the first of the body, and all of it");
  }
  return whole.mStatus;
}

}  // namespace remote_test
