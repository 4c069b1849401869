// Process start-up: settings defaults, then the process entry.
#include <limits.h>

#include "config/server_config.h"
#include "core/entry.h"
#include "support/format.h"
#include "support/module.h"

int main(int argc, char** argv) {
  // The configuration, the engine library, the logs and the updater all lie
  // in the base folder, found from the executable's path. Without that path
  // there is no safe place to take them from: never the working directory.
  char executable[PATH_MAX];
  if (ModulePath(executable, sizeof executable) == 0) {
    SetConsoleEnabled(true);
    ConsolePrint("Can't find the base folder: the path of this program cannot be read!\n");
    return 3;
  }
  InitServerConfig(executable);
  return ProcessEntry(argc, argv);
}
