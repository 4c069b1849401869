// The base folder: where a program of this system finds conf/, quorvae7/,
// log/ and bin/, derived from the location of its executable.
//
// The executable's folder is the path up to its separator: going from the
// last character back to the second, the first '\', or the first '/' not
// preceded by a blank or tab. When that folder ends in "/bin/" (any case),
// the base folder is its parent; otherwise, when the folder followed by
// "../../sentaur_workdir" is a directory, that text plus '/'; otherwise the
// folder itself. The result ends in a separator, or is empty when the path
// has none.
//
// Folders and files that a configuration names are taken from the base
// folder (PathFromBase), by the service and the updater alike; never from
// the working directory, which is whatever folder the program was started
// from.
//
// Thread safety: stateless.
#ifndef SENTAUR_SUPPORT_BASE_FOLDER_H_
#define SENTAUR_SUPPORT_BASE_FOLDER_H_

#include <string>

struct BaseFolder {
  std::string path;
  bool binLayout = false;  // the executable lies in <base>/bin/
};

BaseFolder BaseFolderOf(const std::string& executablePath);

// A path named in a configuration: an absolute path as written, a relative
// one appended to base (which ends in a separator). The empty text names
// nothing and stays empty, so an empty setting never stands for the base
// folder itself.
std::string PathFromBase(const std::string& base, const std::string& path);

#endif  // SENTAUR_SUPPORT_BASE_FOLDER_H_
