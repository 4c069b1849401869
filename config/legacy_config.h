// The legacy key/value configuration and its conversion into the JSON form.
//
// Before the JSON configuration existed the service read conf/sentaur.conf
// (with site overrides in conf/local.conf): one entry per line, sections
// opened with "<name>" and closed with a line starting "</". Lines are cut of
// leading and trailing spaces and tabs; an empty line or one starting '#' is
// skipped. A leaf line is
//   "key with blanks" value      key between the quotes, value after them
//   "key                         an unclosed quote: the rest is the key
//   key value                    key up to the first space or tab
//   key                          the whole line, empty value
// Values are literal: quotes, '#' and blanks inside them belong to them.
//
// ConvertLegacyConfig reads both files into one CCfgTree, builds the
// equivalent srv_config/init_config JSON document, stores its text in
// g_serverConfig.config_text and runs the configuration loader on it.
// Nothing is written to disk.
//
// Thread safety: none of this is shared; the conversion runs on the main
// thread during start-up, before any other thread exists.
#ifndef SENTAUR_CONFIG_LEGACY_CONFIG_H_
#define SENTAUR_CONFIG_LEGACY_CONFIG_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class CMyStream;

// A configuration tree: keys compared without regard to ASCII case, each
// naming either a leaf with a text value or a nested section. A key occurs
// once per tree; the first entry of a key wins. The tree owns its sections.
class CCfgTree {
 public:
  struct Entry {
    std::string value;                  // the leaf's text
    std::unique_ptr<CCfgTree> section;  // set for a section, null for a leaf
  };

  CCfgTree() = default;
  CCfgTree(const CCfgTree&) = delete;
  CCfgTree& operator=(const CCfgTree&) = delete;
  // Destroys the sections without recursion, so any depth is safe.
  ~CCfgTree();

  // The entry of key, or null.
  const Entry* Find(const std::string& key) const;
  // Adds a leaf unless key is already present (as a leaf or a section).
  void AddLeaf(const std::string& key, const std::string& value);
  // The section named key, created empty when key is new; null when key
  // names a leaf.
  CCfgTree* OpenSection(const std::string& key);

 private:
  struct KeyLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  std::map<std::string, Entry, KeyLess> entries_;
};

// Reads lines (at most 8191 bytes each; a longer line is read in pieces)
// from stream into tree until the end of the input, or a closing tag at the
// top level, which ends the file successfully. A section name that exists as
// a section continues that section (sections merge). Unclosed sections are
// accepted. Returns false for a "<" line without ">" or a section whose name
// is a leaf of the same level; the entries read before stay in tree.
bool ParseConfig(CCfgTree& tree, CMyStream& stream);

// The value of the leaf at path, whose parts are separated by '/' or '\':
// every part but the last names a section, the last a leaf. Null when a part
// is missing or longer than 255 characters, or names the wrong kind of
// entry. The text lives as long as the tree.
const char* LookupPath(const CCfgTree& tree, const char* path);

// The value of the top-level leaf named key as a whole (slashes included);
// null when there is none or key names a section.
const char* LookupKey(const CCfgTree& tree, const char* key);

// Value readers of the conversion. value null means the key is missing.

// "yes" gives true, "no" false (ASCII case ignored); anything else gives
// fallback.
bool ReadYesNo(const char* value, bool fallback);

// An optional '+', then decimal digits or "0x" and hexadecimal digits of
// either case, read up to the first character that does not belong; wraps
// around in 32 bits. A value not starting with a digit after the optional
// '+' gives fallback.
uint32_t ReadCount(const char* value, uint32_t fallback);

// An optional '-', decimal digits (none: 0) and an optional unit letter
// K, M, G or T in either case (powers of 1024; only the first character after
// the digits is looked at, any other one counts as 1). '-' negates the
// product; the result wraps around in 64 bits. 0 means "write nothing", also
// for a missing value.
uint64_t ReadSize(const char* value);

// A listen address "host:port" split at the first ':'.
struct ListenAddress {
  bool present = false;  // false for a missing or empty value: nothing is written
  std::string host;      // the whole value when there is no ':'
  bool hasPort = false;  // a ':' was there
  int32_t port = 0;      // the text after ':' as atoi reads it
};
ListenAddress ReadListenAddress(const char* value);

// Converts base_dir + conf/local.conf (optional; a malformed file is
// reported and what was read is kept) and base_dir + conf/sentaur.conf
// (required) into g_serverConfig.config_text, sets default_scan_config and
// calls LoadServerConfig(0, nullptr). Values of conf/local.conf win.
// Failures print "Failed to parse config-file '<path>'" with ConsolePrint; a
// missing, unreadable or malformed conf/sentaur.conf raises (throws) the int 3.
// LoadServerConfig may raise its own codes.
void ConvertLegacyConfig();

#endif  // SENTAUR_CONFIG_LEGACY_CONFIG_H_
