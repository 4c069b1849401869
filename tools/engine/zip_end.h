// A zip's end of central directory record, read without libarchive: how
// many entries the zip states and where its central directory lies, so the
// archive walk can judge a zip before libarchive reads that directory.
//
// The record is looked for in the last 64 KiB of data (its comment may be
// that long). It counts when it ends data exactly (its comment reaching the
// end), or when data starts as a zip does (then bytes may follow it). A
// zip64 record, through its locator right before the plain record, gives
// the figures when the plain record's are too small for them.
//
// Thread safety: shares no state.
#ifndef SENTAUR_TOOLS_ENGINE_ZIP_END_H_
#define SENTAUR_TOOLS_ENGINE_ZIP_END_H_

#include <cstddef>
#include <cstdint>

struct ZipEnd {
  uint64_t entries = 0;          // entries of the whole zip
  uint64_t directorySize = 0;
  uint64_t directoryOffset = 0;  // as stated, from the zip's first byte
  size_t directoryEnd = 0;       // where the directory ends in data: the
                                 // zip64 record or the plain one
};

// Fills *end and returns true when data has such a record.
bool FindZipEnd(const uint8_t* data, size_t size, ZipEnd* end);

#endif  // SENTAUR_TOOLS_ENGINE_ZIP_END_H_
