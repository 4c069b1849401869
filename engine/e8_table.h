// The E8 table as the service keeps it, and the exported names of its
// entries. The offsets, records and entry types are engine/e8_interface.h.
//
// The library exports the data symbol E8_Functions: an unsigned 64-bit word
// holding the table's size in bytes, then function addresses, entry k (k
// from 1) at byte offset 8 * k. The service keeps the first 336 bytes (the
// size word and 41 entries); a shorter table leaves the rest empty. A library
// without that symbol exports the named entries instead, and the binder looks
// them up by name (see E8EntryName).
//
// Only the entries the service calls have types (engine/e8_interface.h);
// the others are bound and kept, never called.
//
// Thread safety: the table is plain data; the functions below only read it.
#ifndef SENTAUR_ENGINE_E8_TABLE_H_
#define SENTAUR_ENGINE_E8_TABLE_H_

#include <cstddef>
#include <cstdint>

#include "engine/e8_interface.h"

// Entries of the table the service keeps: the size word and 41 entries.
constexpr size_t kE8TableWords = kE8TableBytes / 8;

// The table as the service keeps it; all zero means nothing bound.
struct E8Table {
  uint64_t words[kE8TableWords];

  void* Entry(size_t offset) const { return reinterpret_cast<void*>(words[offset / 8]); }
  void SetEntry(size_t offset, void* function) { words[offset / 8] = reinterpret_cast<uint64_t>(function); }
};
static_assert(sizeof(E8Table) == kE8TableBytes);

// The exported name of the entry at offset, or null for an entry without one.
const char* E8EntryName(size_t offset);

#endif  // SENTAUR_ENGINE_E8_TABLE_H_
