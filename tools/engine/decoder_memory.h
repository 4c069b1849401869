// What decoding an archive or compressed stream would cost in memory, read
// from its headers before anything is decoded, so the archive walk can
// refuse content whose decoder would need more than its budget (a PPMd
// model or an LZMA dictionary of gigabytes states its size in a few header
// bytes).
//
// Formats whose decoders' memory depends on the content, and what is read:
//   7z     every folder's coders (LZMA and LZMA2 dictionaries, PPMd model
//          sizes, BZip2); a header that is itself packed is unpacked with
//          liblzma first, within the same budget
//   xz     every block header of every stream, found through the streams'
//          indexes (liblzma's own accounting of its filter chains)
//   zip    the properties in front of each LZMA and PPMd member's data, and
//          each xz member as above
//   bzip2  the block size of the stream header
//   zstd   every frame's window
//   lzma   the dictionary of an LZMA stream of the old format (.lzma)
// Decoders of fixed small memory (deflate, gzip, lz4 blocks of at most
// 4 MiB, compress, copy, branch filters, and the decoders of cab, cpio, ISO
// 9660 and LHA) count as nothing. A folder of 7z sums its coders; an archive needs its costliest
// folder or member, as they are decoded one after another.
//
// Headers that cannot be read are no answer: the archive reader then finds
// them damaged, and decoding damaged content stops there. The figures are the
// decoders' own allocations; libarchive's buffers around them are small and
// fixed.
//
// Thread safety: shares no state.
#ifndef SENTAUR_TOOLS_ENGINE_DECODER_MEMORY_H_
#define SENTAUR_TOOLS_ENGINE_DECODER_MEMORY_H_

#include <cstddef>
#include <cstdint>

// The bytes the decoders of data need at once, at most, by its headers; 0
// for content of none of the formats above or whose headers cannot be read.
// budget bounds the work: a 7z header packed with a decoder needing more
// than budget is not unpacked, and the answer is that decoder's need.
uint64_t DecoderMemoryNeeded(const uint8_t* data, size_t size, uint64_t budget);

#endif  // SENTAUR_TOOLS_ENGINE_DECODER_MEMORY_H_
