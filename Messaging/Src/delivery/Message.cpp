#include <TarnMessaging/MessageImpl.h>
#include <TarnMessaging/NullInterfaceException.h>
#include <TarnMessaging/Tracing.h>

#include "ContractCheck.h"

#include <kivcore/RecursiveMutex.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>

namespace Tarn {

unsigned int HashMessageTypeNameToMessageID(const char* inTypeName) noexcept {
  std::uint32_t hash = 0;
  for (const char* p = inTypeName; *p != '\0'; ++p) {
    // Bytes count as signed: a high byte lowers the running value.
    hash = hash * 5u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*p)));
  }
  return hash;
}

// Out of line so that the vtable and type information live in this library.
Message::~Message() = default;

// ---------------------------------------------------------------------------
// IDs of types with internal linkage

namespace Detail {

namespace {
// The live records of types with internal linkage, across all modules. A
// spin lock and a plain pointer, both trivially destructible: a module's exit
// may unlink its records after this library's own statics are gone.
kivcore::threads::SpinLock sLocalTypesLock;
LocalMessageType* sLocalTypes KIV_GUARDED_BY(sLocalTypesLock) = nullptr;
using LocalTypesLock = kivcore::threads::ScopedLock<kivcore::threads::SpinLock>;
}  // namespace

bool HasInternalLinkage(const char* inTypeName) noexcept {
  // GCC and Clang decorate every anonymous namespace as _GLOBAL__N_1, in
  // every source, so the name alone cannot tell two such types apart; a
  // template argument of such a type gives the instance internal linkage too.
  return std::strstr(inTypeName, "_GLOBAL__N_") != nullptr;
}

LocalMessageType::LocalMessageType(const char* inTypeName) noexcept : mNext(nullptr), mPrevious(nullptr) {
  MessageID id = HashMessageTypeNameToMessageID(inTypeName);
  const LocalTypesLock lock(sLocalTypesLock, "LocalMessageType::LocalMessageType");
  // The first type of a name keeps the name's hash. Every further one steps
  // with a multiplier, not by one: names differing in their last byte hash
  // to neighbouring values.
  for (bool taken = true; taken;) {
    taken = false;
    for (const LocalMessageType* type = sLocalTypes; type != nullptr; type = type->mNext) {
      if (type->mMessageID == id) {
        taken = true;
        id = id * 2654435761u + 1u;
        break;
      }
    }
  }
  mMessageID = id;
  mNext = sLocalTypes;
  if (mNext != nullptr) mNext->mPrevious = this;
  sLocalTypes = this;
}

LocalMessageType::~LocalMessageType() {
  const LocalTypesLock lock(sLocalTypesLock, "LocalMessageType::~LocalMessageType");
  if (mPrevious != nullptr) mPrevious->mNext = mNext;
  else sLocalTypes = mNext;
  if (mNext != nullptr) mNext->mPrevious = mPrevious;
}

// ---------------------------------------------------------------------------
// IDs of types with external linkage

namespace {

// Every type name with external linkage whose ID a module has computed, by
// ID, and the few names that had to leave their hash to an earlier one,
// guarded by the spin lock of the local types. Never destroyed, and its
// storage is the standard allocator's: it lives as long as the process, and a
// module may compute an ID during static destruction.
struct MessageTypeTable {
  std::map<MessageID, std::string> mNames KIV_GUARDED_BY(sLocalTypesLock);
  std::map<std::string, MessageID> mMoved KIV_GUARDED_BY(sLocalTypesLock);
};

MessageTypeTable& Types() {
  static MessageTypeTable* const sTypes = new MessageTypeTable;
  return *sTypes;
}

// "Demangled (decorated)", or the decorated name alone.
std::string Readable(const std::string& inTypeName) {
  const std::string demangled = Tracing::ReadableTypeName(inTypeName.c_str());
  return demangled == inTypeName ? inTypeName : demangled + " (" + inTypeName + ")";
}

}  // namespace

MessageID GlobalMessageID(const char* inTypeName) noexcept {
  const MessageID hash = HashMessageTypeNameToMessageID(inTypeName);
  MessageID id = hash;
  std::string earlier;
  try {
    const std::string name = inTypeName;
    {
      const LocalTypesLock lock(sLocalTypesLock, "MessageImpl::StaticMessageID");
      MessageTypeTable& types = Types();
      const auto moved = types.mMoved.find(name);
      if (moved != types.mMoved.end()) return moved->second;
      const auto holder = types.mNames.try_emplace(hash, name).first;
      if (holder->second == name) return hash;
      // Two types with one ID would make a listener cast a message to the
      // wrong type. The later name steps off the hash as a second local type
      // does, and every module finds it here under its name.
      earlier = holder->second;
      while (id == 0 || types.mNames.count(id) != 0) id = id * 2654435761u + 1u;
      types.mNames.emplace(id, name);
      types.mMoved.emplace(name, id);
    }
    char hashText[16];
    std::snprintf(hashText, sizeof hashText, "0x%08X", static_cast<unsigned>(hash));
    Diagnostics::Detail::ReportContractViolation(
        ("message types " + Readable(earlier) + " and " + Readable(name) + " have one message ID " + hashText +
         ", so one was given another ID: rename one of them")
            .c_str(),
        __FILE__, "Tarn::MessageImpl::StaticMessageID", __LINE__);
  } catch (const std::exception& inError) {
    // Called from a noexcept function: a throwing error handler (the
    // default one) cannot take the report up the stack, so it goes here.
    std::fprintf(stderr, "TarnMessaging: %s\n", inError.what());
  } catch (...) {
    // Out of storage: the type keeps its hash, unrecorded, as before.
  }
  return id;
}

MessageImplBase::~MessageImplBase() = default;

}  // namespace Detail

// ---------------------------------------------------------------------------
// NullInterfaceException

namespace {
constexpr char kNullInterfacePrefix[] = "A NULL interface pointer has been dereferenced: ";
}

NullInterfaceException::NullInterfaceException(const char* inDetail) : mText(kNullInterfacePrefix) {
  if (inDetail != nullptr) mText.append(inDetail);
}

NullInterfaceException::NullInterfaceException(const NullInterfaceException& inOther)
    : Exception(inOther), mText(inOther.mText) {}

NullInterfaceException::~NullInterfaceException() = default;

const char* NullInterfaceException::what() const noexcept { return mText.c_str(); }

}  // namespace Tarn
