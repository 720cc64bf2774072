// The MessagePack codec: an envelope map and a map of fields by name.
#include <TarnMessaging/Remote/WireCodec.h>

#include <msgpack.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace Tarn::Remote {

WireCodec::~WireCodec() = default;

Decoded WireCodec::Decode(const void* inBytes, std::size_t inSize) const noexcept {
  std::size_t used = 0;
  Decoded result = DecodeFirst(inBytes, inSize, used);
  if (used != inSize) {
    result.mStatus = DecodeStatus::kMalformed;
    result.mMessage.reset();
  }
  return result;
}

namespace {

// The envelope's keys; one byte each, as every message carries them.
constexpr char kOrigin = 'o';
constexpr char kSequence = 's';
constexpr char kWireName = 'n';
constexpr char kVersion = 'v';
constexpr char kFields = 'f';
constexpr char kSnapshot = 'k';

// The deepest nesting read, whatever the limits say: the reader recurses.
constexpr std::size_t kMostDepth = 64;

// A packer stream appending to a string, through a buffer: the packer
// writes a few bytes at a time, and the string's append costs more than
// that. Flush appends what is buffered.
class StringStream {
public:
  explicit StringStream(std::string& ioOut) : mOut(ioOut) {}
  void write(const char* inBytes, std::size_t inSize) {
    if (inSize > sizeof(mBuffer) - mUsed) {
      Flush();
      if (inSize > sizeof(mBuffer)) {
        mOut.append(inBytes, inSize);
        return;
      }
    }
    std::memcpy(mBuffer + mUsed, inBytes, inSize);
    mUsed += inSize;
  }
  void Flush() {
    mOut.append(mBuffer, mUsed);
    mUsed = 0;
  }

private:
  std::string& mOut;
  std::size_t mUsed = 0;
  char mBuffer[256];
};

using Packer = msgpack::packer<StringStream>;

void PackKey(Packer& ioPacker, const char* inKey, std::size_t inLength) {
  ioPacker.pack_str(static_cast<std::uint32_t>(inLength));
  ioPacker.pack_str_body(inKey, static_cast<std::uint32_t>(inLength));
}

class PackingWriter final : public FieldWriter {
public:
  PackingWriter(Packer& ioPacker, StringStream& ioStream) : mPacker(ioPacker), mStream(ioStream) {}
  void Begin(std::size_t inFieldCount) override { mPacker.pack_map(static_cast<std::uint32_t>(inFieldCount)); }
  void Signed(const char* inName, std::int64_t inValue) override {
    Key(inName);
    mPacker.pack_int64(inValue);
  }
  void Unsigned(const char* inName, std::uint64_t inValue) override {
    Key(inName);
    mPacker.pack_uint64(inValue);
  }
  void Real(const char* inName, double inValue) override {
    Key(inName);
    // The packer writes an integral double as an integer, after testing it
    // against the largest uint64 as a double, which rounds up to 2^64: 2^64
    // passes, and its conversion to uint64 is undefined. Written as a double.
    if (inValue == 18446744073709551616.0) {
      static const char kTwoToThe64[9] = {'\xcb', '\x43', '\xf0', 0, 0, 0, 0, 0, 0};
      mStream.write(kTwoToThe64, sizeof(kTwoToThe64));
      return;
    }
    mPacker.pack_double(inValue);
  }
  void Boolean(const char* inName, bool inValue) override {
    Key(inName);
    if (inValue) {
      mPacker.pack_true();
    } else {
      mPacker.pack_false();
    }
  }
  void Text(const char* inName, const std::string& inValue) override {
    Key(inName);
    PackKey(mPacker, inValue.data(), inValue.size());
  }

private:
  void Key(const char* inName) { PackKey(mPacker, inName, std::strlen(inName)); }
  Packer& mPacker;
  StringStream& mStream;  // the packer's, for what the packer cannot write
};

// One value read by the decoder: a scalar, kOther for nil, an empty binary
// value or a container read through; kMap for a map's head (its entry count
// in mTextSize), kEmptyArray for an empty array's, which counts as a level
// of nesting as a map does.
// Trivial, so that the fields' room is not filled in for each message:
// Value{} is kAbsent.
struct Value {
  enum class Kind : std::uint8_t { kAbsent, kUnsigned, kNegative, kReal, kBoolean, kText, kOther, kMap, kEmptyArray };
  Kind mKind;
  std::uint32_t mTextSize;  // or a map's entries
  union {
    std::uint64_t mUnsigned;
    std::int64_t mNegative;
    double mReal;
    bool mBoolean;
    const char* mText;  // into the input
  };
};

// One entry of the fields map; mName null for a key that is not a string.
struct Field {
  const char* mName;
  std::uint32_t mNameSize;
  Value mValue;
};

// The fields of one message: most fit in place (a wire type has at most 16),
// a newer peer's extra ones go to the heap.
class Fields {
public:
  void Clear() {
    mSize = 0;
    mMore.clear();
  }
  void Add(const char* inName, std::uint32_t inNameSize) {
    Field field{inName, inNameSize, Value{}};
    if (mSize < kInPlace) {
      mInPlace[mSize] = field;
    } else {
      mMore.push_back(field);
    }
    ++mSize;
  }
  Field& Last() { return mSize <= kInPlace ? mInPlace[mSize - 1] : mMore.back(); }
  // The first entry of the name; null when there is none. Linear: a map
  // holds at most DecodeLimits::mMaxFields entries.
  const Value* Find(const char* inName) const {
    const std::size_t length = std::strlen(inName);
    for (std::size_t i = 0; i < mSize; ++i) {
      const Field& field = i < kInPlace ? mInPlace[i] : mMore[i - kInPlace];
      if (field.mName != nullptr && field.mNameSize == length && std::memcmp(field.mName, inName, length) == 0) {
        return &field.mValue;
      }
    }
    return nullptr;
  }

private:
  static constexpr std::size_t kInPlace = 16;
  std::size_t mSize = 0;
  Field mInPlace[kInPlace];
  std::vector<Field> mMore;
};

// Reads one message of the format's subset, held to the limits as it goes:
// maps, strings, integers, floating-point numbers, booleans and nil (arrays,
// binary and extension values are no part of it, but for empty ones). Keeps the envelope's
// values and the fields map's entries, pointing into the input; deeper
// maps, a newer peer's, are checked and skipped. A hand-written reader, as
// the message is small and its layout fixed: msgpack-c's parser, with or
// without an object tree, cost about 1,400 instructions a message for
// its generic state machine, most of the importer's work.
class MessageReader {
public:
  MessageReader(const DecodeLimits& inLimits, const char* inBytes, std::size_t inSize, Fields& ioFields)
      : mLimits(inLimits),
        mStart(reinterpret_cast<const unsigned char*>(inBytes)),
        mAt(mStart),
        mEnd(mStart + inSize),
        mFields(ioFields) {}

  // Reads the message; false when it does not parse or exceeds a limit.
  bool Read() {
    Value root;
    if (!Head(root)) return false;
    if (root.mKind != Value::Kind::kMap && root.mKind != Value::Kind::kEmptyArray) return true;  // not a message
    if (mLimits.mMaxDepth < 1) return false;
    if (root.mKind == Value::Kind::kEmptyArray) return true;
    mRootIsMap = true;
    for (std::uint32_t i = 0; i < root.mTextSize; ++i) {
      Value key;
      if (!Nested(key, 1)) return false;
      const char name = key.mKind == Value::Kind::kText && key.mTextSize == 1 ? key.mText[0] : '\0';
      Value value;
      if (name == kFields) {
        if (!Head(value)) return false;
        mHasFields = value.mKind == Value::Kind::kMap;
        if (mHasFields && !ReadFields(value.mTextSize)) return false;
        if (value.mKind == Value::Kind::kEmptyArray && mLimits.mMaxDepth < 2) return false;
        continue;
      }
      if (!Nested(value, 1)) return false;
      switch (name) {
        case kOrigin: mOrigin = value; break;
        case kSequence: mSequence = value; break;
        case kWireName: mName = value; break;
        case kVersion: mVersion = value; break;
        case kSnapshot: mSnapshot = value; break;
        default: break;  // a key of a newer peer
      }
    }
    return true;
  }
  std::size_t Used() const noexcept { return static_cast<std::size_t>(mAt - mStart); }

  bool mRootIsMap = false;
  Value mOrigin{}, mSequence{}, mName{}, mVersion{}, mSnapshot{};
  bool mHasFields = false;  // the last "f" was a map

private:
  // The fields map's entries, at depth 2; the last of several "f" counts.
  bool ReadFields(std::uint32_t inEntries) {
    if (mLimits.mMaxDepth < 2) return false;
    mFields.Clear();
    for (std::uint32_t i = 0; i < inEntries; ++i) {
      Value key;
      Value value;
      if (!Nested(key, 2)) return false;
      const bool named = key.mKind == Value::Kind::kText;
      mFields.Add(named ? key.mText : nullptr, named ? key.mTextSize : 0);
      if (!Nested(value, 2)) return false;
      mFields.Last().mValue = value;
    }
    return true;
  }

  // A value inside a map at inDepth: a map is read through and kOther.
  bool Nested(Value& outValue, std::size_t inDepth) {
    if (!Head(outValue)) return false;
    if (outValue.mKind != Value::Kind::kMap && outValue.mKind != Value::Kind::kEmptyArray) return true;
    if (inDepth >= std::min(mLimits.mMaxDepth, kMostDepth)) return false;
    if (outValue.mKind == Value::Kind::kEmptyArray) outValue.mTextSize = 0;
    for (std::uint64_t i = 0; i < 2 * std::uint64_t{outValue.mTextSize}; ++i) {
      Value inner;
      if (!Nested(inner, inDepth + 1)) return false;
    }
    outValue.mKind = Value::Kind::kOther;
    return true;
  }

  // One value's head: a scalar whole, a map's entry count in mTextSize.
  bool Head(Value& outValue) {
    if (mAt == mEnd) return false;
    const unsigned byte = *mAt++;
    if (byte <= 0x7f) return Unsigned(byte, outValue);
    if (byte >= 0xe0) return Negative(static_cast<std::int8_t>(byte), outValue);
    if (byte <= 0x8f) return Map(byte & 0x0f, outValue);
    if (byte >= 0xa0 && byte <= 0xbf) return Text(byte & 0x1f, outValue);
    std::uint64_t bits = 0;
    switch (byte) {
      case 0xc0: outValue.mKind = Value::Kind::kOther; return true;
      case 0xc2:
      case 0xc3:
        outValue.mKind = Value::Kind::kBoolean;
        outValue.mBoolean = byte == 0xc3;
        return true;
      case 0xca: {
        if (!Load(4, bits)) return false;
        float real = 0;
        const std::uint32_t narrow = static_cast<std::uint32_t>(bits);
        std::memcpy(&real, &narrow, sizeof(real));
        outValue.mKind = Value::Kind::kReal;
        outValue.mReal = real;
        return true;
      }
      case 0xcb:
        if (!Load(8, bits)) return false;
        outValue.mKind = Value::Kind::kReal;
        std::memcpy(&outValue.mReal, &bits, sizeof(bits));
        return true;
      case 0xcc: return Load(1, bits) && Unsigned(bits, outValue);
      case 0xcd: return Load(2, bits) && Unsigned(bits, outValue);
      case 0xce: return Load(4, bits) && Unsigned(bits, outValue);
      case 0xcf: return Load(8, bits) && Unsigned(bits, outValue);
      case 0xd0: return Load(1, bits) && Negative(static_cast<std::int8_t>(bits), outValue);
      case 0xd1: return Load(2, bits) && Negative(static_cast<std::int16_t>(bits), outValue);
      case 0xd2: return Load(4, bits) && Negative(static_cast<std::int32_t>(bits), outValue);
      case 0xd3: return Load(8, bits) && Negative(static_cast<std::int64_t>(bits), outValue);
      case 0xd9: return Load(1, bits) && Text(bits, outValue);
      case 0xda: return Load(2, bits) && Text(bits, outValue);
      case 0xdb: return Load(4, bits) && Text(bits, outValue);
      case 0xde: return Load(2, bits) && Map(bits, outValue);
      case 0xdf: return Load(4, bits) && Map(bits, outValue);
      // An empty array or binary value holds nothing to bound: skipped.
      case 0x90: return Empty(0, Value::Kind::kEmptyArray, outValue);
      case 0xdc: return Load(2, bits) && Empty(bits, Value::Kind::kEmptyArray, outValue);
      case 0xdd: return Load(4, bits) && Empty(bits, Value::Kind::kEmptyArray, outValue);
      case 0xc4: return Load(1, bits) && Empty(bits, Value::Kind::kOther, outValue);
      case 0xc5: return Load(2, bits) && Empty(bits, Value::Kind::kOther, outValue);
      case 0xc6: return Load(4, bits) && Empty(bits, Value::Kind::kOther, outValue);
      default: return false;  // other arrays, extensions, and the unused 0xc1
    }
  }
  // inBytes (1, 2, 4 or 8) big-endian bytes.
  bool Load(std::size_t inBytes, std::uint64_t& outBits) {
    if (static_cast<std::size_t>(mEnd - mAt) < inBytes) return false;
    std::uint64_t bits = 0;
    std::memcpy(reinterpret_cast<unsigned char*>(&bits) + sizeof(bits) - inBytes, mAt, inBytes);
    mAt += inBytes;
    outBits = FromBigEndian(bits);
    return true;
  }
  static std::uint64_t FromBigEndian(std::uint64_t inBits) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return inBits;
#else
    return __builtin_bswap64(inBits);
#endif
  }
  static bool Unsigned(std::uint64_t inValue, Value& outValue) {
    outValue.mKind = Value::Kind::kUnsigned;
    outValue.mUnsigned = inValue;
    return true;
  }
  // A signed format: unsigned when not negative, as every reader takes it.
  static bool Negative(std::int64_t inValue, Value& outValue) {
    if (inValue >= 0) return Unsigned(static_cast<std::uint64_t>(inValue), outValue);
    outValue.mKind = Value::Kind::kNegative;
    outValue.mNegative = inValue;
    return true;
  }
  bool Text(std::uint64_t inSize, Value& outValue) {
    if (inSize > mLimits.mMaxTextBytes || inSize > static_cast<std::size_t>(mEnd - mAt)) return false;
    outValue.mKind = Value::Kind::kText;
    outValue.mText = reinterpret_cast<const char*>(mAt);
    outValue.mTextSize = static_cast<std::uint32_t>(inSize);
    mAt += inSize;
    return true;
  }
  static bool Empty(std::uint64_t inSize, Value::Kind inKind, Value& outValue) {
    outValue.mKind = inKind;
    return inSize == 0;
  }
  bool Map(std::uint64_t inEntries, Value& outValue) const {
    if (inEntries > mLimits.mMaxFields) return false;
    outValue.mKind = Value::Kind::kMap;
    outValue.mTextSize = static_cast<std::uint32_t>(inEntries);
    return true;
  }

  const DecodeLimits& mLimits;
  const unsigned char* const mStart;
  const unsigned char* mAt;
  const unsigned char* const mEnd;
  Fields& mFields;
};

// Reads fields out of the parsed entries; a value that does not fit its
// field marks the whole message refused.
class FieldsReader final : public FieldReader {
public:
  explicit FieldsReader(const Fields& inFields) : mFields(inFields) {}

  void Signed(const char* inName, std::int64_t& ioValue, std::int64_t inMin, std::int64_t inMax) override {
    const Value* value = mFields.Find(inName);
    if (value == nullptr) return;
    if (value->mKind == Value::Kind::kUnsigned && inMax >= 0 && value->mUnsigned <= static_cast<std::uint64_t>(inMax)) {
      ioValue = static_cast<std::int64_t>(value->mUnsigned);
    } else if (value->mKind == Value::Kind::kNegative && value->mNegative >= inMin) {
      ioValue = value->mNegative;
    } else {
      mRefused = true;
    }
  }
  void Unsigned(const char* inName, std::uint64_t& ioValue, std::uint64_t inMax) override {
    const Value* value = mFields.Find(inName);
    if (value == nullptr) return;
    if (value->mKind == Value::Kind::kUnsigned && value->mUnsigned <= inMax) {
      ioValue = value->mUnsigned;
    } else {
      mRefused = true;
    }
  }
  void Real(const char* inName, double& ioValue) override {
    const Value* value = mFields.Find(inName);
    if (value == nullptr) return;
    switch (value->mKind) {
      case Value::Kind::kReal: ioValue = value->mReal; break;
      case Value::Kind::kUnsigned: ioValue = static_cast<double>(value->mUnsigned); break;
      case Value::Kind::kNegative: ioValue = static_cast<double>(value->mNegative); break;
      default: mRefused = true;
    }
  }
  void Boolean(const char* inName, bool& ioValue) override {
    const Value* value = mFields.Find(inName);
    if (value == nullptr) return;
    if (value->mKind == Value::Kind::kBoolean) {
      ioValue = value->mBoolean;
    } else {
      mRefused = true;
    }
  }
  void Text(const char* inName, std::string& ioValue) override {
    const Value* value = mFields.Find(inName);
    if (value == nullptr) return;
    if (value->mKind == Value::Kind::kText) {
      ioValue.assign(value->mText, value->mTextSize);
    } else {
      mRefused = true;
    }
  }

  bool Refused() const noexcept { return mRefused; }

private:
  const Fields& mFields;
  bool mRefused = false;
};

class MsgPackCodec final : public WireCodec {
public:
  explicit MsgPackCodec(const DecodeLimits& inLimits) : mLimits(inLimits) {}

  void Encode(const Envelope& inEnvelope, const WireType& inType, const Message& inMessage,
              std::string& outBytes) const override {
    outBytes.clear();
    StringStream stream(outBytes);
    Packer packer(stream);
    packer.pack_map(inEnvelope.mSnapshot != 0 ? 6 : 5);
    PackKey(packer, &kOrigin, 1);
    packer.pack_uint64(inEnvelope.mOrigin);
    PackKey(packer, &kSequence, 1);
    packer.pack_uint64(inEnvelope.mSequence);
    PackKey(packer, &kWireName, 1);
    PackKey(packer, inType.mWireName, std::strlen(inType.mWireName));
    PackKey(packer, &kVersion, 1);
    packer.pack_uint32(inType.mVersion);
    if (inEnvelope.mSnapshot != 0) {
      PackKey(packer, &kSnapshot, 1);
      packer.pack_uint64(inEnvelope.mSnapshot);
    }
    PackKey(packer, &kFields, 1);
    PackingWriter writer(packer, stream);
    inType.mWrite(inMessage, writer);
    stream.Flush();
  }

  Decoded DecodeFirst(const void* inBytes, std::size_t inSize, std::size_t& outUsed) const noexcept override {
    Decoded result;
    outUsed = 0;
    try {
      DecodeInto(static_cast<const char*>(inBytes), inSize, result, outUsed);
    } catch (const std::bad_alloc&) {
      // Storage out while building the message: the bytes are not at fault,
      // and what was delimited of them stays so.
      result.mStatus = DecodeStatus::kOutOfStorage;
      result.mMessage.reset();
    } catch (...) {
      // A field's type threw while it was made: not a message, whatever was
      // read of it.
      result.mStatus = DecodeStatus::kMalformed;
      result.mMessage.reset();
    }
    return result;
  }

private:
  void DecodeInto(const char* inBytes, std::size_t inSize, Decoded& ioResult, std::size_t& outUsed) const {
    if (inSize == 0) return;
    // A message longer than the limit does not parse within it.
    Fields fields;
    MessageReader parsed(mLimits, inBytes, std::min(inSize, mLimits.mMaxBytes), fields);
    if (!parsed.Read()) return;
    outUsed = parsed.Used();
    if (!parsed.mRootIsMap) return;

    const auto isUnsigned = [](const Value& inValue) { return inValue.mKind == Value::Kind::kUnsigned; };
    if (!isUnsigned(parsed.mOrigin) || !isUnsigned(parsed.mSequence) ||
        (parsed.mSnapshot.mKind != Value::Kind::kAbsent && !isUnsigned(parsed.mSnapshot))) {
      return;
    }
    ioResult.mHasEnvelope = true;
    ioResult.mEnvelope.mOrigin = parsed.mOrigin.mUnsigned;
    ioResult.mEnvelope.mSequence = parsed.mSequence.mUnsigned;
    ioResult.mEnvelope.mSnapshot = isUnsigned(parsed.mSnapshot) ? parsed.mSnapshot.mUnsigned : 0;
    const Value& name = parsed.mName;
    if (name.mKind != Value::Kind::kText || !isUnsigned(parsed.mVersion) ||
        parsed.mVersion.mUnsigned > std::numeric_limits<std::uint32_t>::max() || !parsed.mHasFields) {
      return;
    }
    ioResult.mWireName.assign(name.mText, name.mTextSize);
    ioResult.mVersion = static_cast<std::uint32_t>(parsed.mVersion.mUnsigned);

    // A run of one type looks it up once; registered types stay.
    thread_local const WireType* tLastType = nullptr;
    thread_local std::size_t tLastLength = 0;
    const WireType* type = tLastType;
    if (type == nullptr || tLastLength != name.mTextSize || std::memcmp(type->mWireName, name.mText, tLastLength) != 0) {
      type = FindWireType(name.mText, name.mTextSize);
      if (type != nullptr) {
        tLastType = type;
        tLastLength = name.mTextSize;
      }
    }
    if (type == nullptr) {
      ioResult.mStatus = DecodeStatus::kUnknownType;
      return;
    }
    if (type->mVersion != ioResult.mVersion) {
      ioResult.mStatus = DecodeStatus::kUnknownVersion;
      return;
    }
    std::unique_ptr<Message> message = type->mCreate();
    FieldsReader reader(fields);
    type->mRead(*message, reader);
    if (reader.Refused()) return;
    ioResult.mMessage = std::move(message);
    ioResult.mStatus = DecodeStatus::kDecoded;
  }

  const DecodeLimits mLimits;
};

}  // namespace

std::unique_ptr<WireCodec> MakeMsgPackCodec(const DecodeLimits& inLimits) {
  return std::make_unique<MsgPackCodec>(inLimits);
}

}  // namespace Tarn::Remote
