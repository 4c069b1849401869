// Halvex: handle-style objects on top of POSIX.
//
// A process-wide handle store of 32768 one-byte slots serves events and
// thread-end markers; a handle is the address of its slot byte. Any other
// handle value is taken for a file descriptor; 0 and -1 stand for no handle.
// Other modules loaded into the process (the engine library may carry the
// same layer) find and share the store through the environment variable
// HalvexStore ("<pid>_<address in upper-case hex>"); a child process that
// inherits the variable sees another process id and builds its own store.
//
// The store is created on first use and never freed. Its layout:
//   0      u64   size of the store (33320)
//   8      u64   search hint: slot index where the next allocation starts
//   16     32768 slot bytes
//   32784  ptr   recursive mutex; 32792 the same mutex again; the rest zero.
// Slot byte: bit 0 signalled, bit 1 manual reset, bit 2 in use, bit 3 busy
// (being closed). Events are 4/5 (auto reset, clear/signalled) and 6/7
// (manual reset, clear/signalled).
//
// Thread safety: every operation may be called from any thread. Slots change
// only through atomic compare-and-swap or fetch-or; no lock is taken. Wait
// polls every 10 ms, so a signalled event is seen within about 10 ms.
#ifndef SENTAUR_SUPPORT_HALVEX_H_
#define SENTAUR_SUPPORT_HALVEX_H_

#include <cstddef>
#include <cstdint>

using Handle = void*;

constexpr uint32_t kWaitSignalled = 0;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
constexpr uint32_t kWaitForever = 0xFFFFFFFF;

constexpr size_t kHalvexStoreSize = 33320;
constexpr size_t kHalvexSlotCount = 32768;

// Makes sure the store exists (adopting the one named by HalvexStore when it
// belongs to this process) and the fault handler is installed. Every
// operation below calls it first. Returns the store's address; without the
// memory for a new store (33 KB) the process is aborted, since no handle
// could work.
void* EnsureStore();

// Allocates an event; null when all slots are in use.
Handle CreateEvent(bool manualReset, bool signalled);
// Signals / clears an event. Returns false for a handle that is not an event
// slot in use.
bool SetEvent(Handle event);
bool ResetEvent(Handle event);

// Waits until the event is signalled (consuming an auto-reset event) or the
// time-out passes. Returns kWaitSignalled, kWaitTimeout, or kWaitFailed when
// the handle is not a slot handle or the slot is not in use at the first
// look. A slot freed while waiting counts as signalled. kWaitForever waits
// for ever; 0 looks once.
uint32_t Wait(Handle handle, uint32_t milliseconds);

// Releases a slot handle, or closes any other value as a file descriptor.
// 0 and -1 are ignored.
void CloseHandle(Handle handle);

// A file descriptor as a handle value, for CloseHandle.
inline Handle DescriptorHandle(int fd) { return reinterpret_cast<Handle>(static_cast<intptr_t>(fd)); }

#endif  // SENTAUR_SUPPORT_HALVEX_H_
