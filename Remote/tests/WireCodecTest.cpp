// The wire codec: fields matched by name between peers of different
// definitions, and untrusted bytes refused within bounds, never a crash.
#include "DecoderHarness.h"
#include "RemoteTestMessages.h"

#include <TarnMessaging/Remote/WireCodec.h>

#include <kivcore/Error.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using remote_test::Progress;
using Tarn::Remote::DecodeStatus;
using Tarn::Remote::Envelope;
using Tarn::Remote::FieldWriter;
using Tarn::Remote::WireType;

// What a peer built against another definition of test.progress writes:
// mDone as inDone (a field both know), mLabel missing, a field this process
// does not know, and the version it was built with.
struct OtherPeer {
  static inline std::uint32_t sVersion = 1;
  static inline const char* sWireName = "test.progress";
  static inline bool sDoneAsText = false;
  static void Write(const Tarn::Message&, FieldWriter& ioWriter) {
    ioWriter.Begin(2);
    if (sDoneAsText) {
      ioWriter.Text("mDone", "seven");
    } else {
      ioWriter.Signed("mDone", 7);
    }
    ioWriter.Text("mAddedLater", "ignored");
  }
  static std::string Encode(const Tarn::Remote::WireCodec& inCodec) {
    const WireType type{sWireName, sVersion, &Progress::StaticMessageID, nullptr, &Write, nullptr};
    std::string bytes;
    inCodec.Encode(Envelope{42, 9}, type, Progress(), bytes);
    return bytes;
  }
};

TEST(WireCodec, FieldsTravelByNameSoPeersOfOtherDefinitionsDecodeWhatBothKnow) {
  const auto codec = Tarn::Remote::MakeMsgPackCodec();
  Progress sent;
  sent.mDone = std::numeric_limits<std::int32_t>::min();
  sent.mSmall = 255;
  sent.mBig = std::numeric_limits<std::uint64_t>::max();
  sent.mRatio = -0.25;
  sent.mFinal = true;
  sent.mPhase = remote_test::Phase::kDone;
  sent.mLabel = std::string("nul\0inside", 10);
  std::string bytes;
  codec->Encode(Envelope{0xfeedfacecafebeefULL, 3, 2}, Tarn::Remote::WireTypeOf<Progress>(), sent, bytes);
  Tarn::Remote::Decoded got = codec->Decode(bytes.data(), bytes.size());
  ASSERT_EQ(got.mStatus, DecodeStatus::kDecoded);
  EXPECT_EQ(got.mEnvelope.mOrigin, 0xfeedfacecafebeefULL);
  EXPECT_EQ(got.mEnvelope.mSequence, 3u);
  EXPECT_EQ(got.mEnvelope.mSnapshot, 2u);
  const Progress* progress = got.mMessage->As<Progress>();
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->mDone, sent.mDone);
  EXPECT_EQ(progress->mSmall, sent.mSmall);
  EXPECT_EQ(progress->mBig, sent.mBig);
  EXPECT_EQ(progress->mRatio, sent.mRatio);
  EXPECT_EQ(progress->mFinal, sent.mFinal);
  EXPECT_EQ(progress->mPhase, sent.mPhase);
  EXPECT_EQ(progress->mLabel, sent.mLabel);
  // Doubles at the ends of the packer's test for an integral value, which
  // converted 2^64 to an integer type that cannot hold it.
  for (const double ratio : {18446744073709551616.0, 18446744073709549568.0, -9223372036854775808.0, 1e300}) {
    sent.mRatio = ratio;
    codec->Encode(Envelope{1, 1, 0}, Tarn::Remote::WireTypeOf<Progress>(), sent, bytes);
    got = codec->Decode(bytes.data(), bytes.size());
    ASSERT_EQ(got.mStatus, DecodeStatus::kDecoded) << ratio;
    EXPECT_EQ(got.mMessage->As<Progress>()->mRatio, ratio);
  }
  // Every width of integer the format has, and what no packer of ours
  // writes: a float32, an empty array and an empty binary value (skipped).
  const std::int32_t dones[] = {-100, -1000, -100000, 100, 1000, 100000};
  const std::uint64_t bigs[] = {200, 60000, 4000000000u, 0, 1, 2};
  for (std::size_t i = 0; i < 6; ++i) {
    sent.mDone = dones[i];
    sent.mBig = bigs[i];
    codec->Encode(Envelope{1, 1, 0}, Tarn::Remote::WireTypeOf<Progress>(), sent, bytes);
    got = codec->Decode(bytes.data(), bytes.size());
    ASSERT_EQ(got.mStatus, DecodeStatus::kDecoded) << i;
    EXPECT_EQ(got.mMessage->As<Progress>()->mDone, dones[i]);
    EXPECT_EQ(got.mMessage->As<Progress>()->mBig, bigs[i]);
  }
  bytes = std::string("\x87\xa1o\x01\xa1s\x01\xa1n\xadtest.progress\xa1v\x01\xa1" "f\x81\xa6mRatio\xca\x3f\0\0\0"
                      "\xa1x\x90\xa1y\xc4\0", 48);
  got = codec->Decode(bytes.data(), bytes.size());
  ASSERT_EQ(got.mStatus, DecodeStatus::kDecoded);
  EXPECT_EQ(got.mMessage->As<Progress>()->mRatio, 0.5);

  // A newer or older peer: the known field decodes, the missing one keeps its
  // default, the unknown one is skipped.
  bytes = OtherPeer::Encode(*codec);
  got = codec->Decode(bytes.data(), bytes.size());
  ASSERT_EQ(got.mStatus, DecodeStatus::kDecoded);
  EXPECT_EQ(got.mMessage->As<Progress>()->mDone, 7);
  EXPECT_EQ(got.mMessage->As<Progress>()->mLabel, "");

  // A field of the wrong kind refuses the message, with its envelope kept
  // for sequence accounting; so does a value out of its field's range.
  OtherPeer::sDoneAsText = true;
  bytes = OtherPeer::Encode(*codec);
  OtherPeer::sDoneAsText = false;
  got = codec->Decode(bytes.data(), bytes.size());
  EXPECT_EQ(got.mStatus, DecodeStatus::kMalformed);
  EXPECT_TRUE(got.mHasEnvelope);
  EXPECT_EQ(got.mEnvelope.mSequence, 9u);
  EXPECT_EQ(got.mMessage, nullptr);
  // One wrong field of each kind: out of range, or of another kind.
  using Write = void (*)(const Tarn::Message&, FieldWriter&);
  const Write wrongFields[] = {
      [](const Tarn::Message&, FieldWriter& ioWriter) { ioWriter.Begin(1); ioWriter.Unsigned("mSmall", 256); },
      [](const Tarn::Message&, FieldWriter& ioWriter) { ioWriter.Begin(1); ioWriter.Signed("mSmall", -1); },
      [](const Tarn::Message&, FieldWriter& ioWriter) { ioWriter.Begin(1); ioWriter.Unsigned("mDone", 1u << 31); },
      [](const Tarn::Message&, FieldWriter& ioWriter) { ioWriter.Begin(1); ioWriter.Signed("mLabel", 5); },
      [](const Tarn::Message&, FieldWriter& ioWriter) { ioWriter.Begin(1); ioWriter.Text("mFinal", "yes"); },
      [](const Tarn::Message&, FieldWriter& ioWriter) { ioWriter.Begin(1); ioWriter.Boolean("mRatio", true); }};
  for (const Write write : wrongFields) {
    codec->Encode(Envelope{1, 1}, WireType{"test.progress", 1, &Progress::StaticMessageID, nullptr, write, nullptr},
                  Progress(), bytes);
    EXPECT_EQ(codec->Decode(bytes.data(), bytes.size()).mStatus, DecodeStatus::kMalformed);
  }

  // Another version, and a name nobody registered here.
  OtherPeer::sVersion = 2;
  bytes = OtherPeer::Encode(*codec);
  got = codec->Decode(bytes.data(), bytes.size());
  EXPECT_EQ(got.mStatus, DecodeStatus::kUnknownVersion);
  EXPECT_EQ(got.mVersion, 2u);
  EXPECT_EQ(got.mWireName, "test.progress");
  OtherPeer::sVersion = 1;
  OtherPeer::sWireName = "test.nobody";
  bytes = OtherPeer::Encode(*codec);
  OtherPeer::sWireName = "test.progress";
  got = codec->Decode(bytes.data(), bytes.size());
  EXPECT_EQ(got.mStatus, DecodeStatus::kUnknownType);
  EXPECT_EQ(got.mWireName, "test.nobody");
  EXPECT_EQ(got.mEnvelope.mOrigin, 42u);
}

TEST(WireCodec, UntrustedBytesAreRefusedWithinTheLimitsNeverACrash) {
  Tarn::Remote::DecodeLimits limits;
  limits.mMaxBytes = 512;
  const auto codec = Tarn::Remote::MakeMsgPackCodec(limits);
  Progress sent;
  sent.mLabel = "label";
  std::string valid;
  codec->Encode(Envelope{5, 6}, Tarn::Remote::WireTypeOf<Progress>(), sent, valid);
  std::string tick;
  codec->Encode(Envelope{5, 7}, Tarn::Remote::WireTypeOf<remote_test::Tick>(), remote_test::Tick(), tick);
  const std::string body = valid + tick;  // two messages back to back, as a node sends a run

  // Every truncation, and every one-byte change, of the body through the
  // harness the fuzz target runs: the first message whole decodes alone.
  for (std::size_t size = 0; size < body.size(); ++size) {
    EXPECT_EQ(remote_test::CheckDecode(*codec, body.data(), size) == DecodeStatus::kDecoded, size == valid.size())
        << size;
    std::size_t used = 0;
    codec->DecodeFirst(body.data(), size, used);
    EXPECT_EQ(used, size < valid.size() ? 0 : valid.size()) << "a message cut short has no end, at " << size;
  }
  std::mt19937 random(7);
  for (std::size_t at = 0; at < body.size(); ++at) {
    for (int round = 0; round < 8; ++round) {
      std::string changed = body;
      changed[at] = static_cast<char>(random());
      remote_test::CheckDecode(*codec, changed.data(), changed.size());
    }
  }
  std::size_t used = 0;
  EXPECT_EQ(codec->DecodeFirst(body.data(), body.size(), used).mEnvelope.mSequence, 6u);
  EXPECT_EQ(used, valid.size());
  EXPECT_EQ(codec->DecodeFirst(tick.data(), tick.size(), used).mStatus, DecodeStatus::kDecoded);
  EXPECT_EQ(used, tick.size());
  // What parses but is no message is delimited: what follows is read.
  const std::string nil = "\xc0" + tick;
  EXPECT_EQ(codec->DecodeFirst(nil.data(), nil.size(), used).mStatus, DecodeStatus::kMalformed);
  EXPECT_EQ(used, 1u);
  // Bytes that do not parse cannot be delimited: what follows is not read.
  const std::string unparsed = "\xc1" + tick;
  EXPECT_EQ(codec->DecodeFirst(unparsed.data(), unparsed.size(), used).mStatus, DecodeStatus::kMalformed);
  EXPECT_EQ(used, 0u);

  const auto decode = [&](const std::string& inBytes) { return codec->Decode(inBytes.data(), inBytes.size()).mStatus; };
  EXPECT_EQ(decode(valid + '\xc0'), DecodeStatus::kMalformed) << "trailing bytes";
  std::string big = valid;
  big.resize(limits.mMaxBytes + 1, '\xc0');
  EXPECT_EQ(decode(big), DecodeStatus::kMalformed) << "over the size limit";
  // Map and string headers declaring four billion entries in a few bytes:
  // refused before anything is allocated for them.
  EXPECT_EQ(decode(std::string("\xdf\xff\xff\xff\xff", 5)), DecodeStatus::kMalformed);
  EXPECT_EQ(decode(std::string("\x81\xa1o\xdb\xff\xff\xff\xff", 8)), DecodeStatus::kMalformed);
  EXPECT_EQ(decode(std::string("\xdd\xff\xff\xff\xff", 5)), DecodeStatus::kMalformed) << "arrays are no part of it";
  std::string deep;
  for (int level = 0; level < 200; ++level) deep += "\x81\xa1" "f";
  deep += '\xc0';
  EXPECT_EQ(decode(deep), DecodeStatus::kMalformed) << "nested past the depth limit";
  EXPECT_EQ(codec->Decode(nullptr, 0).mStatus, DecodeStatus::kMalformed);
}

TEST(WireCodec, ASecondTypeClaimingARegisteredWireNameIsReportedAndTheFirstKeepsIt) {
  struct Impostor : Tarn::MessageImpl<Impostor> {};
  const WireType impostor{"test.progress", 1, &Impostor::StaticMessageID, nullptr, nullptr, nullptr};
  std::string reported;
  const auto previous = kivcore::config::SetErrorHandler(
      [&](const kivcore::config::ErrorReport& inReport) { reported = inReport.key; });
  EXPECT_TRUE(Tarn::Remote::RegisterWireType(impostor));
  kivcore::config::SetErrorHandler(previous);
  EXPECT_NE(reported.find("InputContractViolation"), std::string::npos);
  EXPECT_EQ(Tarn::Remote::FindWireType("test.progress", 13), &Tarn::Remote::WireTypeOf<Progress>());
  EXPECT_EQ(Tarn::Remote::FindWireType(Impostor::StaticMessageID()), nullptr);
}

// Lookups by name take no lock: a module loaded on another thread registers
// its types (growing the table twice over) while the decoder's thread reads.
TEST(WireCodec, NamesRegisteredOnAnotherThreadAreFoundWhileLookupsRun) {
  struct Late : Tarn::MessageImpl<Late> {};
  constexpr int kTypes = 200;
  static auto* sNames = new std::vector<std::string>;  // registered types stay for good
  static auto* sTypes = new std::vector<WireType>;
  if (sNames->empty()) {
    for (int i = 0; i < kTypes; ++i) sNames->push_back("test.late." + std::to_string(i));
    for (const std::string& name : *sNames) sTypes->push_back({name.c_str(), 1, &Late::StaticMessageID, nullptr, nullptr, nullptr});
  }
  // The reader's only link to the loader is the registry itself, so the
  // thread sanitizer sees whether a slot is published with what it points to.
  std::thread loader([] {
    for (const WireType& type : *sTypes) Tarn::Remote::RegisterWireType(type);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < kTypes && std::chrono::steady_clock::now() < deadline;) {
    const WireType* found = Tarn::Remote::FindWireType((*sNames)[i].data(), (*sNames)[i].size());
    if (found == nullptr) continue;
    EXPECT_EQ(found, &(*sTypes)[i]) << i;
    EXPECT_EQ(Tarn::Remote::FindWireType("test.progress", 13), &Tarn::Remote::WireTypeOf<Progress>());
    ++i;
  }
  loader.join();
  for (int i = 0; i < kTypes; ++i) EXPECT_EQ(Tarn::Remote::FindWireType((*sNames)[i].data(), (*sNames)[i].size()), &(*sTypes)[i]) << i;
  EXPECT_EQ(Tarn::Remote::FindWireType("test.progres", 12), nullptr) << "a prefix";
  EXPECT_EQ(Tarn::Remote::FindWireType("test.progress\0", 14), nullptr) << "a name with a terminator in it";
}

}  // namespace
