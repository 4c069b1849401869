// Process-wide mode flags that the command line sets and the configuration
// loader and run loop read.
//
// The service flag first means "-service was given"; once the process entry
// has decided the mode it means command mode (true) or run mode (false).
// The version flags mark the version queries -ver/-version and -vdbver.
//
// Thread safety: written by the process entry on the main thread before any
// other thread starts; read-only afterwards.
#ifndef SENTAUR_CONFIG_PROCESS_FLAGS_H_
#define SENTAUR_CONFIG_PROCESS_FLAGS_H_

struct ProcessFlags {
  bool service = false;
  bool version = false;
  bool databaseVersion = false;
  bool run = false;
};

extern ProcessFlags g_processFlags;

#endif  // SENTAUR_CONFIG_PROCESS_FLAGS_H_
