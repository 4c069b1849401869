// Fault guard: turns a processor fault inside a chosen call into a return
// value.
//
// One process-wide handler takes SIGSEGV, SIGBUS and SIGILL. A fault on a
// thread that is inside GuardedCall jumps back to the innermost guard of that
// thread, which then reports the fault. A fault anywhere else is passed to the
// action that was installed for the signal before this handler (so a crash
// handler installed earlier still sees it); after that the default action is
// restored and the signal raised again, so the process ends as it would have
// without the guard. A fault inside the handler itself ends the process with
// the default action. At process exit the earlier actions are put back for
// each signal whose action is still this handler.
//
// A call that faults is abandoned where it stood: destructors of its frames do
// not run and locks it held stay held. Guard only calls that can afford that
// (probing code or memory that may be bad).
//
// Thread safety: guards are per thread; GuardedCall may run on any number of
// threads at once and may be nested. InstallFaultHandler is serialised by a
// process-wide mutex.
#ifndef SENTAUR_SUPPORT_FAULT_GUARD_H_
#define SENTAUR_SUPPORT_FAULT_GUARD_H_

// Installs the fault handler once per process, keeping the earlier actions
// for chaining. Later calls do nothing.
void InstallFaultHandler();

// Calls function (installing the fault handler first if need be). Returns
// true when it returned normally, false when a SIGSEGV, SIGBUS or SIGILL
// raised by it on this thread was caught; the three signals are unblocked
// again for this thread in that case.
bool GuardedCall(void (*function)());

#endif  // SENTAUR_SUPPORT_FAULT_GUARD_H_
