// The updater's manifest parser and public-key decoder on arbitrary text.
// A manifest that parses must name only the two known files, and writing it
// out again must parse to the same entries.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  uint8_t key[32];
  DecodePublicKey(text, key);

  Manifest manifest;
  std::string error;
  if (!ParseManifest(text, &manifest, &error)) return 0;
  for (const ManifestEntry& entry : manifest.files) {
    if (entry.name != kEngineFileName && entry.name != kDatabaseFileName) abort();
  }
  Manifest again;
  if (!ParseManifest(ManifestText(manifest), &again, &error)) abort();
  if (again.serial != manifest.serial || again.files.size() != manifest.files.size()) abort();
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    if (again.files[i].name != manifest.files[i].name || again.files[i].size != manifest.files[i].size ||
        again.files[i].version != manifest.files[i].version || again.files[i].build != manifest.files[i].build) {
      abort();
    }
  }
  return 0;
}
