// Process start-up: settings defaults, then the process entry.
#include "config/server_config.h"
#include "core/entry.h"
#include "support/module.h"
#include "support/paths.h"

int main(int argc, char** argv) {
  char executable[500];
  if (ModulePath(executable, sizeof executable) == 0) executable[0] = '\0';
  InitServerConfig(executable);
  return ProcessEntry(argc, argv);
}
