/*
 * Turns an executable path into the base folder. FolderOf keeps the path through its last
 * separator, and BaseFolderOf either steps out of bin/ or uses a sentaur_workdir two levels up.
 * PathFromBase puts that base in front of relative configured paths.
 */
#include "support/base_folder.h"

#include <strings.h>

#include "support/paths.h"

namespace {

std::string FolderOf(const std::string& path) {
  // i runs from size-1 down to 1, so a separator at index 0 is never taken: "/prog" gives the
  // empty folder.
  for (size_t i = path.size(); i-- > 1;) {
    char before = path[i - 1];
    if (path[i] == '\\' || (path[i] == '/' && before != ' ' && before != '\t')) return path.substr(0, i + 1);
  }
  return "";
}

}  // namespace

BaseFolder BaseFolderOf(const std::string& executablePath) {
  std::string folder = FolderOf(executablePath);
  if (folder.size() >= 5 && strcasecmp(folder.c_str() + folder.size() - 5, "/bin/") == 0) {
    // Dropping four characters keeps the slash before "bin": "/opt/x/bin/" gives "/opt/x/".
    return {folder.substr(0, folder.size() - 4), true};
  }
  std::string workFolder = folder + "../../sentaur_workdir";
  if (IsDirectory(workFolder.c_str())) return {workFolder + "/", false};
  return {folder, false};
}

std::string PathFromBase(const std::string& base, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return base + path;
}
