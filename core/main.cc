// Process start-up: hands the command line to the process entry.
#include <strings.h>
#include <sys/resource.h>

#include <cstdio>

namespace {

const char kUsage[] =
    "Syntax: sentaur [options]\n"
    "\n"
    "Service control:\n"
    "  -install to install the service\n"
    "  -remove  to remove the service\n"
    "  -start   to start the service\n"
    "  -stop    to stop the service\n"
    "  -restart to restart the service\n"
    "  -status  to print service run-status\n"
    "  -reloadvdb to reload the virusdatabase\n"
    "Running from command-line:\n"
    "  -run            to run program without service\n"
    "  -jsoncfg <file> to explicitly specify the config file\n"
    "  -version        to get binary version information";

// Raises the soft limit of open files to the hard limit; best effort.
void RaiseOpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

bool IsHelpOption(const char* argument) {
  if (argument[0] != '-' && argument[0] != '/') return false;
  const char* name = argument + 1;
  return strcasecmp(name, "?") == 0 || strcasecmp(name, "h") == 0 || strcasecmp(name, "help") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  RaiseOpenFileLimit();
  bool help = argc < 2;
  for (int i = 1; i < argc && !help; ++i) help = IsHelpOption(argv[i]);
  if (help) puts(kUsage);
  return 0;
}
