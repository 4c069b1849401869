// Compression of one old log file into a bzip2 file beside it.
//
// CompressToBz2At works through descriptors, so a log folder that another
// user may write to cannot redirect it: file and target are names relative
// to the folder descriptor (or paths, with AT_FDCWD). The file is opened
// read-write without following a final symbolic link and must be a regular
// file; the target is created new (O_EXCL, so neither an existing file nor
// a link of that name is ever written through) with the file's group and
// its mode, at most 0644, whatever the umask (so a log that only its group
// reads stays that way compressed).
//
// The file is read in chunks of 64 KiB and its bzip2 compression (block
// size 900 k, work factor 30) is written to the target in pieces of up to
// 16 KiB. The target gets the access and modification times of the open
// file (an access time of 0 is replaced by the modification time), so the
// compressed file keeps the place of its source in the age order of the
// folder. Only when the compressed copy is complete, written and closed is
// the source deleted, and only when its name still holds the file that was
// compressed (same device and inode, checked through the folder
// descriptor).
//
// On any failure the source is left untouched: it cannot be opened or is
// not a regular file, the target cannot be created, a read error, a write
// or close error, no memory for the compressor, or a compressor error. A
// target that was created is then deleted, so no incomplete .bz2 is left
// behind.
//
// The descriptors and the compressor are released when a forced end of the
// calling thread unwinds through the call (see threads/work_thread.h).
//
// Thread safety: calls on distinct files may run concurrently.
#ifndef SENTAUR_THREADS_COMPRESS_BZ2_H_
#define SENTAUR_THREADS_COMPRESS_BZ2_H_

// True when target holds the complete compression of file and file was
// deleted (a failed deletion of the complete source still counts as
// success). False when nothing was compressed; the source then still exists
// and no target is left. REQUIRES: file and target are distinct names.
bool CompressToBz2At(int folder, const char* file, const char* target);

// CompressToBz2At with paths resolved from the working directory.
bool CompressToBz2(const char* file, const char* target);

#endif  // SENTAUR_THREADS_COMPRESS_BZ2_H_
