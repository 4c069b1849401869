// Reading the signature containers operators' update tools keep (.cvd,
// .cld, .cud): a 512-byte text header, then a tar archive, compressed with
// gzip or not, holding the database files.
//
// Header: "ClamAV-VDB:" then fields separated by ':' (build time as text,
// version, signature count, functionality level, MD5 of every byte after the
// header as 32 hex digits, digital signature, builder, build time in Unix
// seconds), padded with blanks to 512 bytes. The digital signature needs a
// key this code does not carry: it is never verified, and says so.
//
// A container holds regular files only, named without '/'. When it holds a
// "<name>.info" member, that lists every other database member with its
// size and SHA-256, and its first line repeats the header's version; a
// member missing from the list or differing from it makes the container
// damaged. "COPYING" and the .info member are not databases and are not
// returned.
//
// Memory: the unpacked archive is held whole; more than kMaxContainerPayload
// bytes are refused.
//
// Thread safety: the functions share no state.
#ifndef SENTAUR_TOOLS_VDBTOOL_CVD_CONTAINER_H_
#define SENTAUR_TOOLS_VDBTOOL_CVD_CONTAINER_H_

#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kCvdHeaderSize = 512;
constexpr size_t kMaxContainerPayload = size_t{1} << 30;

struct CvdHeader {
  std::string builtText;  // the human form of the build time
  uint32_t version = 0;
  uint32_t signatureCount = 0;
  uint32_t level = 0;     // the lowest functionality level it needs
  std::string md5;        // lowercase hex, as written
  bool hasBuildTime = false;
  int64_t buildTime = 0;  // Unix seconds
};

struct ContainerMember {
  std::string name;
  std::string bytes;
};

// Reads and checks the header alone; false with *error.
bool ParseCvdHeader(const std::string& bytes, CvdHeader* header, std::string* error);

// Reads a whole container. The header's MD5 is compared with the payload's
// and *md5Matches says whether they agree; with strictMd5 a difference makes
// the container damaged (local copies made by applying updates may carry a
// stale one, and their .info list still holds their members to account).
// False with *error for anything damaged.
bool ReadCvdContainer(const std::string& bytes, bool strictMd5, CvdHeader* header,
                      std::vector<ContainerMember>* members, bool* md5Matches, std::string* error);

#endif  // SENTAUR_TOOLS_VDBTOOL_CVD_CONTAINER_H_
