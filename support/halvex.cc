/*
 * Event handles are single bytes in a process-wide store that other modules in the process find
 * through the HalvexStore environment variable. EnsureStore adopts or creates that store once,
 * using a double-checked atomic pointer and a mutex. Every operation then goes through TheStore
 * and SlotOf to turn a handle back into its byte. CreateEvent claims a byte with fetch_or,
 * starting at the shared hint. SetEvent, ResetEvent and Wait change the byte with
 * compare-and-swap, while CloseHandle marks it busy and then zeroes it.
 */
#include "support/halvex.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/fault_guard.h"

namespace {

constexpr char kStoreVariable[] = "HalvexStore";

// Slot byte bits.
constexpr uint8_t kSignalled = 0x01;
constexpr uint8_t kManualReset = 0x02;
constexpr uint8_t kInUse = 0x04;
constexpr uint8_t kBusy = 0x08;

constexpr auto kBusyRetry = std::chrono::milliseconds(5);
constexpr auto kWaitPoll = std::chrono::milliseconds(10);

// The store as other modules in the process see it.
struct Store {
  uint64_t size;
  uint64_t hint;
  uint8_t slots[kHalvexSlotCount];
  pthread_mutex_t* mutex;
  pthread_mutex_t* mutexAgain;
  // Pads the struct to kHalvexStoreSize: 32800 is the offset just past mutexAgain (32792 + 8), so
  // the padding is 33320 - 32800 = 520 bytes.
  uint8_t reserved[kHalvexStoreSize - 32800];
};
// Other modules read these offsets directly, so any change to the struct stops compilation rather
// than silently moving a field.
static_assert(sizeof(Store) == kHalvexStoreSize);
static_assert(offsetof(Store, hint) == 8);
static_assert(offsetof(Store, slots) == 16);
static_assert(offsetof(Store, mutex) == 32784);
static_assert(offsetof(Store, mutexAgain) == 32792);

// Written once by EnsureStore with release ordering, so the acquire load on its fast path sees a
// fully built store.
std::atomic<Store*> moduleStore{nullptr};
std::mutex storeCreationMutex;

// Slots stay plain bytes in the shared layout, and every access to them still goes through atomic
// operations.
std::atomic_ref<uint8_t> SlotByte(uint8_t* slot) { return std::atomic_ref<uint8_t>(*slot); }

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The store named by HalvexStore when the value begins with this process's
// id, '_' and a hex digit; null otherwise. An inherited value carries the
// parent's id and is not taken.
Store* AdoptedStore() {
  const char* value = getenv(kStoreVariable);
  if (value == nullptr) return nullptr;
  char prefix[32];
  // For pid 4321 the prefix is "4321_"; comparing exactly prefixLength bytes means a value written
  // by pid 43210 does not match.
  int prefixLength = snprintf(prefix, sizeof prefix, "%u_", static_cast<unsigned>(getpid()));
  if (strncmp(value, prefix, static_cast<size_t>(prefixLength)) != 0) return nullptr;

  const char* digits = value + prefixLength;
  if (HexDigitValue(*digits) < 0) return nullptr;
  uintptr_t address = 0;
  // Reads hex digits of either case up to the first other character; "4321_1A2B" gives the address
  // 0x1A2B.
  for (; HexDigitValue(*digits) >= 0; ++digits) {
    address = address * 16 + static_cast<uintptr_t>(HexDigitValue(*digits));
  }
  return reinterpret_cast<Store*>(address);
}

pthread_mutex_t* ProcessMutex() {
  // Built once by the static initialiser and never freed; nothing in this file locks it, it only
  // fills the layout's two mutex fields.
  static pthread_mutex_t* mutex = [] {
    auto* created = static_cast<pthread_mutex_t*>(malloc(sizeof(pthread_mutex_t)));
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(created, &attributes);
    pthread_mutexattr_destroy(&attributes);
    return created;
  }();
  return mutex;
}

// A new store, published through HalvexStore; null when memory is exhausted.
Store* NewStore() {
  // calloc zeroes the hint and every slot, so all slots start free and the first search starts at
  // index 0.
  auto* store = static_cast<Store*>(calloc(1, sizeof(Store)));
  if (store == nullptr) return nullptr;
  store->size = kHalvexStoreSize;
  store->mutex = ProcessMutex();
  store->mutexAgain = store->mutex;

  char value[64];
  snprintf(value, sizeof value, "%u_%zX", static_cast<unsigned>(getpid()),
           reinterpret_cast<size_t>(store));
  // Overwrites any inherited value, so later modules in this process adopt this store.
  setenv(kStoreVariable, value, 1);
  return store;
}

Store* TheStore() { return static_cast<Store*>(EnsureStore()); }

// The slot byte a handle names, or null when the value lies outside the slot
// area.
uint8_t* SlotOf(Handle handle) {
  Store* store = TheStore();
  auto value = reinterpret_cast<uintptr_t>(handle);
  auto first = reinterpret_cast<uintptr_t>(store->slots);
  // Anything outside the 32768 slot bytes, such as a small file descriptor, yields null, which
  // callers treat as "not a slot".
  if (value < first || value >= first + kHalvexSlotCount) return nullptr;
  return store->slots + (value - first);
}

// Moves an event slot between not signalled and signalled. Done when the
// exchange succeeds or the slot already is in the target state; false when
// the slot is no event in use. A slot being closed is retried.
bool ChangeSignalState(Handle event, bool signal) {
  uint8_t* slot = SlotOf(event);
  if (slot == nullptr) return false;
  std::atomic_ref<uint8_t> byte = SlotByte(slot);
  for (;;) {
    uint8_t value = byte.load();
    // CloseHandle sets kBusy and then stores 0; waiting lets it finish instead of acting on a slot
    // halfway through being freed.
    if (value & kBusy) {
      std::this_thread::sleep_for(kBusyRetry);
      continue;
    }
    // With the signalled and manual-reset bits masked off, an event in use is exactly kInUse; a
    // free slot (0) fails here.
    if ((value & ~(kManualReset | kSignalled)) != kInUse) return false;
    uint8_t target = signal ? (value | kSignalled) : (value & ~kSignalled);
    if (value == target) return true;
    // A failed exchange means another thread changed the byte, so the loop reloads it and decides
    // again.
    if (byte.compare_exchange_strong(value, target)) return true;
  }
}

uint64_t MonotonicMilliseconds() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

void* EnsureStore() {
  Store* store = moduleStore.load(std::memory_order_acquire);
  if (store != nullptr) return store;

  std::lock_guard<std::mutex> lock(storeCreationMutex);
  store = moduleStore.load(std::memory_order_relaxed);
  if (store != nullptr) return store;
  // Adoption comes first, so a module loaded later shares the store of the first module instead of
  // building its own.
  store = AdoptedStore();
  if (store == nullptr) store = NewStore();
  if (store == nullptr) abort();
  InstallFaultHandler();
  moduleStore.store(store, std::memory_order_release);
  return store;
}

Handle CreateEvent(bool manualReset, bool signalled) {
  Store* store = TheStore();
  std::atomic_ref<uint64_t> hint(store->hint);
  uint64_t start = hint.load();
  // A hint at or beyond the slot count is clamped to the last slot rather than trusted as an
  // index.
  size_t first = start < kHalvexSlotCount ? static_cast<size_t>(start) : kHalvexSlotCount - 1;

  for (size_t step = 0; step < kHalvexSlotCount; ++step) {
    size_t index = (first + step) % kHalvexSlotCount;
    std::atomic_ref<uint8_t> byte = SlotByte(&store->slots[index]);
    // fetch_or claims a free slot in one step; if kInUse was already set, the slot belongs to
    // someone else.
    if (byte.fetch_or(kInUse) & kInUse) continue;

    uint8_t state = kInUse;
    if (manualReset) state |= kManualReset;
    if (signalled) state |= kSignalled;
    byte.store(state);
    // A lost race only moves where the next search starts.
    uint64_t expected = start;
    // After claiming slot 7 from hint 7 the hint becomes 8; claiming slot 32767 wraps it to 0.
    hint.compare_exchange_strong(expected, (index + 1) % kHalvexSlotCount);
    return &store->slots[index];
  }
  return nullptr;
}

bool SetEvent(Handle event) { return ChangeSignalState(event, true); }

bool ResetEvent(Handle event) { return ChangeSignalState(event, false); }

uint32_t Wait(Handle handle, uint32_t milliseconds) {
  uint8_t* slot = SlotOf(handle);
  if (slot == nullptr) return kWaitFailed;
  std::atomic_ref<uint8_t> byte = SlotByte(slot);
  // With kWaitForever this sum is never compared, so its size does not matter.
  uint64_t deadline = MonotonicMilliseconds() + milliseconds;

  for (bool firstLook = true;; firstLook = false) {
    uint8_t value = byte.load();
    constexpr uint8_t kAutoSignalled = kInUse | kSignalled;
    constexpr uint8_t kManualSignalled = kInUse | kManualReset | kSignalled;
    if (value == kAutoSignalled) {
      uint8_t expected = kAutoSignalled;
      // Only one waiter's exchange consumes an auto-reset signal; the others see kInUse and keep
      // polling.
      if (byte.compare_exchange_strong(expected, kInUse)) return kWaitSignalled;
    } else if (value == kManualSignalled) {
      return kWaitSignalled;
    } else if (!(value & kInUse)) {
      // Freed while waiting: the owner is gone, which ends the wait.
      return firstLook ? kWaitFailed : kWaitSignalled;
    }
    // A zero time-out returns after exactly one look.
    if (milliseconds == 0) return kWaitTimeout;
    if (milliseconds != kWaitForever && MonotonicMilliseconds() >= deadline) return kWaitTimeout;
    std::this_thread::sleep_for(kWaitPoll);
  }
}

void CloseHandle(Handle handle) {
  if (handle == nullptr || handle == reinterpret_cast<Handle>(-1)) return;
  uint8_t* slot = SlotOf(handle);
  if (slot == nullptr) {
    // A value that is not a slot address is taken as a file descriptor.
    close(static_cast<int>(reinterpret_cast<intptr_t>(handle)));
    return;
  }
  std::atomic_ref<uint8_t> byte = SlotByte(slot);
  while (byte.fetch_or(kBusy) & kBusy) std::this_thread::sleep_for(kBusyRetry);
  // Zeroing frees the slot; a waiter polling it then sees kInUse cleared and returns
  // kWaitSignalled.
  byte.store(0);
}
