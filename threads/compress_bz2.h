// Compression of one old log file into a bzip2 file beside it.
//
// CompressToBz2 reads file in chunks of 64 KiB and writes its bzip2
// compression (block size 900 k, work factor 30) to target, handing the
// compressor's output to the target stream in pieces of up to 16 KiB. The
// target gets the source's access and modification times (an access time of
// 0 is replaced by the modification time), so the compressed file keeps the
// place of its source in the age order of the folder. Only when the
// compressed copy is complete and written is the source deleted.
//
// On any failure the source is left untouched: it cannot be opened
// (read-write, existing) or the target cannot be created (write-only,
// created or truncated, mode 0644); a read error, a write or flush error,
// no memory for the compressor, or a compressor error. A target that was
// created is then deleted, so no incomplete .bz2 is left behind.
//
// The file descriptors and the compressor are released when a forced end of
// the calling thread unwinds through the call (see threads/work_thread.h).
//
// Thread safety: calls on distinct files may run concurrently.
#ifndef SENTAUR_THREADS_COMPRESS_BZ2_H_
#define SENTAUR_THREADS_COMPRESS_BZ2_H_

// True when target holds the complete compression of file and file was
// deleted (a failed deletion of the complete source still counts as
// success). False when nothing was compressed; the source then still exists
// and no target is left. REQUIRES: file and target are distinct paths.
bool CompressToBz2(const char* file, const char* target);

#endif  // SENTAUR_THREADS_COMPRESS_BZ2_H_
