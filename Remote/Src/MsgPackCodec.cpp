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

// One scalar read by the decoder; kOther for nil or a container.
struct Value {
  enum class Kind : std::uint8_t { kAbsent, kUnsigned, kNegative, kReal, kBoolean, kText, kOther };
  Kind mKind = Kind::kAbsent;
  std::uint32_t mTextSize = 0;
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
    Field field{inName, inNameSize, Value()};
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

// Hears the parse of one message (msgpack-c's visitor interface) and keeps
// the envelope's values and the fields map's entries, pointing into the
// input: no object tree is built. Holds the input to the limits as it goes;
// returning false stops the parse. Arrays, binary and extension values are
// no part of the format. Only the top two levels are read (the envelope,
// and the fields map); deeper values are checked against the limits and
// skipped.
class MessageVisitor : public msgpack::null_visitor {
public:
  MessageVisitor(const DecodeLimits& inLimits, Fields& ioFields) : mLimits(inLimits), mFields(ioFields) {}

  bool visit_nil() { return Scalar(Value()); }
  bool visit_boolean(bool inValue) {
    Value value;
    value.mKind = Value::Kind::kBoolean;
    value.mBoolean = inValue;
    return Scalar(value);
  }
  bool visit_positive_integer(std::uint64_t inValue) {
    Value value;
    value.mKind = Value::Kind::kUnsigned;
    value.mUnsigned = inValue;
    return Scalar(value);
  }
  bool visit_negative_integer(std::int64_t inValue) {
    Value value;
    value.mKind = Value::Kind::kNegative;
    value.mNegative = inValue;
    return Scalar(value);
  }
  bool visit_float32(float inValue) { return visit_float64(inValue); }
  bool visit_float64(double inValue) {
    Value value;
    value.mKind = Value::Kind::kReal;
    value.mReal = inValue;
    return Scalar(value);
  }
  bool visit_str(const char* inText, std::uint32_t inSize) {
    if (inSize > mLimits.mMaxTextBytes) return false;
    Value value;
    value.mKind = Value::Kind::kText;
    value.mText = inText;
    value.mTextSize = inSize;
    return Scalar(value);
  }
  bool visit_bin(const char*, std::uint32_t) { return false; }
  bool visit_ext(const char*, std::uint32_t) { return false; }
  bool start_array(std::uint32_t) { return false; }
  bool start_map(std::uint32_t inEntries) {
    if (inEntries > mLimits.mMaxFields || mDepth >= mLimits.mMaxDepth) return false;
    // The map is a key or a value of the one it is in: not a scalar.
    Value other;
    other.mKind = Value::Kind::kOther;
    const bool fields = mDepth == 1 && !mAtKey[0] && mKey == kFields;
    if (mDepth == 0) {
      mRootIsMap = true;
    } else if (fields) {
      mHasFields = true;
      mFields.Clear();
    } else {
      Scalar(other);
    }
    ++mDepth;
    if (mDepth == 2) mInFields = fields;
    return true;
  }
  bool start_map_key() { return At(true); }
  bool start_map_value() { return At(false); }
  bool end_map() {
    if (mDepth == 2) mInFields = false;
    --mDepth;
    return true;
  }

  bool mRootIsMap = false;
  Value mOrigin, mSequence, mName, mVersion, mSnapshot;
  bool mHasFields = false;  // the last "f" was a map

private:
  bool At(bool inKey) {
    if (mDepth == 1 || mDepth == 2) mAtKey[mDepth - 1] = inKey;
    return true;
  }
  bool Scalar(const Value& inValue) {
    if (mDepth == 1) {
      if (mAtKey[0]) {
        mKey = inValue.mKind == Value::Kind::kText && inValue.mTextSize == 1 ? inValue.mText[0] : '\0';
        return true;
      }
      switch (mKey) {
        case kOrigin: mOrigin = inValue; break;
        case kSequence: mSequence = inValue; break;
        case kWireName: mName = inValue; break;
        case kVersion: mVersion = inValue; break;
        case kSnapshot: mSnapshot = inValue; break;
        case kFields: mHasFields = false; break;
        default: break;  // a key of a newer peer
      }
    } else if (mDepth == 2 && mInFields) {
      if (mAtKey[1]) {
        const bool named = inValue.mKind == Value::Kind::kText;
        mFields.Add(named ? inValue.mText : nullptr, named ? inValue.mTextSize : 0);
      } else {
        mFields.Last().mValue = inValue;
      }
    }
    return true;
  }

  const DecodeLimits& mLimits;
  Fields& mFields;
  std::size_t mDepth = 0;     // maps open
  bool mAtKey[2] = {};        // at a key, not a value, in the envelope and in a map in it
  char mKey = '\0';           // the envelope's key being read: one of the k constants, or 0
  bool mInFields = false;     // the map open at depth 2 is the fields map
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
    } catch (...) {
      // Storage out while building the message: not a message, whatever
      // was read of it.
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
    MessageVisitor visitor(mLimits, fields);
    std::size_t used = 0;
    if (!msgpack::parse(inBytes, std::min(inSize, mLimits.mMaxBytes), used, visitor)) return;
    outUsed = used;
    if (!visitor.mRootIsMap) return;

    const auto isUnsigned = [](const Value& inValue) { return inValue.mKind == Value::Kind::kUnsigned; };
    if (!isUnsigned(visitor.mOrigin) || !isUnsigned(visitor.mSequence) ||
        (visitor.mSnapshot.mKind != Value::Kind::kAbsent && !isUnsigned(visitor.mSnapshot))) {
      return;
    }
    ioResult.mHasEnvelope = true;
    ioResult.mEnvelope.mOrigin = visitor.mOrigin.mUnsigned;
    ioResult.mEnvelope.mSequence = visitor.mSequence.mUnsigned;
    ioResult.mEnvelope.mSnapshot = isUnsigned(visitor.mSnapshot) ? visitor.mSnapshot.mUnsigned : 0;
    const Value& name = visitor.mName;
    if (name.mKind != Value::Kind::kText || !isUnsigned(visitor.mVersion) ||
        visitor.mVersion.mUnsigned > std::numeric_limits<std::uint32_t>::max() || !visitor.mHasFields) {
      return;
    }
    ioResult.mWireName.assign(name.mText, name.mTextSize);
    ioResult.mVersion = static_cast<std::uint32_t>(visitor.mVersion.mUnsigned);

    const WireType* type = FindWireType(name.mText, name.mTextSize);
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
