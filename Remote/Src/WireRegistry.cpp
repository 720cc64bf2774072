// The process's wire registry: wire-enabled message types by wire name and
// by in-process message ID.
#include <TarnMessaging/Remote/WireMessage.h>

#include "RemoteContract.h"

#include <kivcore/Error.h>

#include <atomic>
#include <cstring>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Tarn::Remote {
namespace {

// The types by wire name, for the decoder, which looks a name up for every
// message it reads: an open-addressing table that readers probe without a
// lock or a key string. Slots are only ever filled (a type, once in, stays),
// so a reader sees each slot empty or final; a table that fills past half is
// replaced by one twice its size, published with a release store, and the
// old one is kept (a reader may still be probing it), which costs at most
// the size of the current one again.
struct NameTable {
  explicit NameTable(std::size_t inCapacity)
      : mSlots(new std::atomic<const WireType*>[inCapacity]), mLengths(new std::size_t[inCapacity]), mMask(inCapacity - 1) {
    for (std::size_t i = 0; i < inCapacity; ++i) mSlots[i].store(nullptr, std::memory_order_relaxed);
  }
  std::unique_ptr<std::atomic<const WireType*>[]> mSlots;
  std::unique_ptr<std::size_t[]> mLengths;  // of each filled slot's name, written before the slot
  std::size_t mMask;       // capacity - 1; the capacity is a power of two
  std::size_t mCount = 0;  // filled slots; written under the registry's mutex only
};

// FNV-1a over the name eight bytes at a time, then mixed so that the low
// bits, which pick the slot, depend on every byte. Names are short, and a
// peer's name only probes: the slots' contents are this process's own types.
std::size_t HashName(std::string_view inName) {
  std::uint64_t hash = 0xcbf29ce484222325u ^ inName.size();
  std::size_t at = 0;
  for (; at + 8 <= inName.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, inName.data() + at, 8);
    hash = (hash ^ word) * 0x100000001b3u;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, inName.data() + at, inName.size() - at);
  hash = (hash ^ tail) * 0x100000001b3u;
  hash ^= hash >> 29;
  hash *= 0xbf58476d1ce4e5b9u;
  return static_cast<std::size_t>(hash ^ (hash >> 32));
}

const WireType* Probe(const NameTable& inTable, std::string_view inName) {
  for (std::size_t i = HashName(inName) & inTable.mMask;; i = (i + 1) & inTable.mMask) {
    const WireType* type = inTable.mSlots[i].load(std::memory_order_acquire);
    if (type == nullptr) return nullptr;
    if (inTable.mLengths[i] == inName.size() && std::memcmp(type->mWireName, inName.data(), inName.size()) == 0) {
      return type;
    }
  }
}

// Under the registry's mutex; inType's name is not in the table.
void Insert(NameTable& ioTable, const WireType* inType) {
  std::size_t i = HashName(inType->mWireName) & ioTable.mMask;
  while (ioTable.mSlots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & ioTable.mMask;
  ioTable.mLengths[i] = std::strlen(inType->mWireName);
  ioTable.mSlots[i].store(inType, std::memory_order_release);
  ++ioTable.mCount;
}

struct Registry {
  std::mutex mMutex;
  std::atomic<const NameTable*> mByName{nullptr};           // written under mMutex; read without it
  std::vector<std::unique_ptr<NameTable>> mNameTables;      // guarded by mMutex; the last is mByName
  std::unordered_map<MessageID, const WireType*> mByID;     // guarded by mMutex
};

// Made on first use: registrations run during the static initialisation of
// whichever module declares a wire type first, which may precede ours.
Registry& TheRegistry() {
  static Registry* sRegistry = new Registry;  // never destroyed: modules may register until the very end
  return *sRegistry;
}

int ReportNameTaken() {
  Detail::ReportContractViolation("FindWireType(inType.mWireName) == NULL", __FILE__, "Tarn::Remote::RegisterWireType",
                                  __LINE__);
  return 0;
}

// Under the registry's mutex: adds inType by name unless its name is there,
// and returns the type that has the name. False when memory ran out.
bool AddName(Registry& ioRegistry, const WireType& inType, const WireType*& outNamed) {
  NameTable* table = ioRegistry.mNameTables.empty() ? nullptr : ioRegistry.mNameTables.back().get();
  if (table != nullptr && (outNamed = Probe(*table, inType.mWireName)) != nullptr) return true;
  try {
    if (table == nullptr || 2 * (table->mCount + 1) > table->mMask + 1) {
      auto grown = std::make_unique<NameTable>(table == nullptr ? 64 : 2 * (table->mMask + 1));
      if (table != nullptr) {
        for (std::size_t i = 0; i <= table->mMask; ++i) {
          if (const WireType* type = table->mSlots[i].load(std::memory_order_relaxed)) Insert(*grown, type);
        }
      }
      ioRegistry.mNameTables.reserve(ioRegistry.mNameTables.size() + 1);
      table = grown.get();
      Insert(*table, &inType);
      ioRegistry.mNameTables.push_back(std::move(grown));
      ioRegistry.mByName.store(table, std::memory_order_release);
    } else {
      Insert(*table, &inType);
    }
  } catch (...) {  // bad_alloc: the type stays unregistered
    return false;
  }
  outNamed = &inType;
  return true;
}

}  // namespace

bool RegisterWireType(const WireType& inType) noexcept {
  const MessageID id = inType.mMessageID();
  Registry& registry = TheRegistry();
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(registry.mMutex);
    const WireType* named = nullptr;
    if (!AddName(registry, inType, named)) return true;
    if (named->mMessageID() != id) {
      taken = true;
    } else {
      try {
        registry.mByID.emplace(id, named);
      } catch (...) {  // bad_alloc: found by name, not by ID
      }
    }
  }
  // Reported outside the lock: the host's dialog and error handler may
  // call back into the registry.
  if (taken) kivcore::config::ErrorManager::Get(true)->GuardedCall(&ReportNameTaken);
  return true;
}

const WireType* FindWireType(const char* inWireName, std::size_t inLength) noexcept {
  const NameTable* table = TheRegistry().mByName.load(std::memory_order_acquire);
  return table == nullptr ? nullptr : Probe(*table, std::string_view(inWireName, inLength));
}

const WireType* FindWireType(MessageID inMessageID) noexcept {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mMutex);
  const auto found = registry.mByID.find(inMessageID);
  return found == registry.mByID.end() ? nullptr : found->second;
}

}  // namespace Tarn::Remote
