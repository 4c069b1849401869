/*
 * Keeps a stop note and a reload note behind one mutex. Each Note call sets its flag and wakes all
 * waiters, and WaitForServeRequest sleeps until either flag is set.
 */
#include "core/serve_requests.h"

#include <condition_variable>
#include <mutex>

namespace {

std::mutex requestMutex;
std::condition_variable requestNoted;
bool stopNoted = false;
bool reloadNoted = false;

}  // namespace

void NoteStopRequest() {
  std::lock_guard<std::mutex> lock(requestMutex);
  stopNoted = true;
  requestNoted.notify_all();
}

void NoteReloadRequest() {
  std::lock_guard<std::mutex> lock(requestMutex);
  reloadNoted = true;
  requestNoted.notify_all();
}

ServeRequest WaitForServeRequest() {
  std::unique_lock<std::mutex> lock(requestMutex);
  requestNoted.wait(lock, [] { return stopNoted || reloadNoted; });
  if (stopNoted) return ServeRequest::kStop;
  // Only the reload is cleared here, so every later wait after a stop returns kStop at once.
  reloadNoted = false;
  return ServeRequest::kReload;
}

void ClearServeRequests() {
  std::lock_guard<std::mutex> lock(requestMutex);
  stopNoted = false;
  reloadNoted = false;
}
