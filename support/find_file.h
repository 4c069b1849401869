// Directory search with wildcards.
//
// FindFirst opens the directory named by the part of a pattern before its
// last '/' (the current directory when there is none) and reports, one at a
// time, the entries whose names match the part after it (WildcardMatch).
// Each entry is described in a FindData record. The entries "." and ".."
// are reported like any other when they match.
//
// Ownership: FindFirst returns a search object owned by the caller, who
// must pass it to FindClose exactly once.
//
// Thread safety: a search object may be used by one thread at a time;
// distinct searches and WildcardMatch may run concurrently.
#ifndef SENTAUR_SUPPORT_FIND_FILE_H_
#define SENTAUR_SUPPORT_FIND_FILE_H_

#include <cstddef>
#include <cstdint>

// Attribute bits of FindData::attributes. A regular file has none.
constexpr uint32_t kAttrHidden = 0x02;  // name starts with '.', second character neither missing nor '.'
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrSymlink = 0x400;  // the other fields then describe the link's target
constexpr uint32_t kAttrFifo = 0x08000000;
constexpr uint32_t kAttrCharDevice = 0x10000000;
constexpr uint32_t kAttrBlockDevice = 0x20000000;
constexpr uint32_t kAttrSocket = 0x40000000;

// One directory entry. Times count 100-nanosecond units since 1601-01-01
// (seconds since 1970 * 10000000 + 116444736000000000). The modification
// time is st_mtime, or st_ctime when st_mtime is 0.
struct FindData {
  uint32_t attributes;
  int64_t creationTime;    // the modification time
  int64_t lastAccessTime;  // st_atime, or the modification time when it is 0
  int64_t lastWriteTime;   // the modification time
  uint32_t sizeHigh;       // upper 32 bits of the size
  uint32_t sizeLow;        // lower 32 bits of the size
  uint32_t reserved0;      // left as the caller set them
  uint32_t reserved1;
  char name[260];          // the entry's name, zero-terminated
  char shortName[14];      // always the empty text
};

// A search in progress; opaque.
struct FindSearch;

// Starts a search and fills *data with the first matching entry. Returns
// null when the pattern has 512 characters or more, the directory cannot be
// opened, or nothing matches.
FindSearch* FindFirst(const char* pattern, FindData* data);

// Fills *data with the next matching entry. Returns false at the end of the
// directory, and also when an entry's status (or, for a symbolic link, its
// target's status) cannot be read: that ends the search for good.
bool FindNext(FindSearch* search, FindData* data);

// Closes the directory and frees the search. Null is ignored.
void FindClose(FindSearch* search);

// True when the whole name matches the whole pattern. '*' matches any run
// of characters (the empty run too), '?' exactly one byte, and any other
// byte itself, with ASCII letters and the Latin-1 letters 0xC4/0xE4,
// 0xD6/0xF6 and 0xDC/0xFC compared without regard to case. A run of '*'
// counts as one; a pattern with more than 256 such runs needs more
// backtracking points than the matcher keeps and never matches. Null
// pattern or name: false.
bool WildcardMatch(const char* pattern, const char* name);

#endif  // SENTAUR_SUPPORT_FIND_FILE_H_
