// The service object: what host service management needs to know of the
// program it manages.
//
// There is one service object per process (MainService in core/, derived
// from this class). The process entry fills in name, displayName and
// capabilities before handing over to a service command or the run loop;
// the service process reaches the object through g_service from its signal
// handler. Control and Run are implemented by the derived class.
//
// Thread safety: the members are written on the main thread before any
// other thread starts, except result, which the run loop and Control write.
#ifndef SENTAUR_SERVICE_SERVICE_MAIN_H_
#define SENTAUR_SERVICE_SERVICE_MAIN_H_

#include <cstdint>
#include <string>

// Capability bits.
constexpr uint32_t SVC_RESTART_ON_FAILURE = 0x0001;  // watchdog; systemd "on-failure"
constexpr uint32_t SVC_RELOADCFG = 0x0002;
constexpr uint32_t SVC_RELOADVDB = 0x0004;
constexpr uint32_t SVC_RELOADSDB = 0x0008;
constexpr uint32_t SVC_RELOADUDB = 0x0010;
constexpr uint32_t SVC_CLEARCACHE = 0x0080;
constexpr uint32_t SVC_PIDFILE = 0x0200;

class CQvServiceMain {
 public:
  virtual ~CQvServiceMain() = default;

  // Takes a control code (a signal number, or a code the service defines).
  virtual void Control(int32_t code) = 0;
  // The run loop. Sets result; may raise an int code.
  virtual void Run() = 0;

  std::string name;
  std::string displayName;
  uint32_t capabilities = 0;
  int32_t result = 0;
};

// The process's service object, set by the process entry once it is filled in.
extern CQvServiceMain* g_service;

#endif  // SENTAUR_SERVICE_SERVICE_MAIN_H_
