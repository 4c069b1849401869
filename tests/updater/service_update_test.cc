// The service's automatic update path with the real updater: the run loop
// runs sentupd_fbsdx64 when the engine cannot be loaded or initialised, and
// the updater installs what the mirror offers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/expect_in_order.h"
#include "tests/updater/update_site.h"

namespace {

std::string DatabaseLine() {
  return "(" + std::to_string(ReferenceDatabaseBuild()) + ") E7: 1.2.0.5";
}

// No library in the engine folder: the run logs the load failure, waits
// for the updater, which installs the library from the HTTP mirror (3, then
// 0 on the run at once that follows), and ends; the next start of the
// service loads the new engine.
TEST(ServiceUpdateTest, AMissingEngineIsInstalledAndLoadedOnTheNextStart) {
  UpdateSite site;
  site.Install("e7sigs.vdb", ReferenceDatabaseBytes());
  site.Publish(ReferenceEngineBytes(), ReferenceDatabaseBytes());
  MirrorServer server(site.MirrorFolder());
  ASSERT_FALSE(server.url().empty());
  site.WriteConfig(server.url(), site.PublicKey(), true);

  ProgramResult first = site.Service({"-run"});
  EXPECT_EQ(first.status, 3) << first.output;
  std::string log = site.ServiceLogText();
  ExpectInOrder(log, {"Load E7 " + site.BaseFile("quorvae7") + " failed!", "can't find", "Trying to start update.",
                      "Starting update.", "Update: Everything is up to date", "Starting update.",
                      "Update: Everything is up to date"});
  EXPECT_FALSE(Contains(log, "Loaded E7 successfully!")) << log;
  ExpectInOrder(site.UpdateLogText(), {"libE7_fbsdx64.so: installed (version 1.2.0.5)", "Update ended with 3",
                                        "Everything is up to date", "Update ended with 0"});
  EXPECT_EQ(site.EngineFolder()["libE7_fbsdx64.so"], ReferenceEngineBytes());

  ProgramResult second = site.Service({"-run"});
  EXPECT_EQ(second.status, 3) << second.output;
  log = site.ServiceLogText();
  size_t secondRun = log.rfind("Starting sentaur_fbsdx64");
  ASSERT_NE(secondRun, std::string::npos) << log;
  ExpectInOrder(log.substr(secondRun), {"Loaded E7 successfully!", DatabaseLine(), "Epoll not supported :(",
                                        "Quitting!"});
}

// The engine loads but cannot initialise without its database: the run
// loop waits for the updater, which installs the database from a mirror
// folder (4), and the retry of the initialisation succeeds in the same run.
TEST(ServiceUpdateTest, AMissingDatabaseIsInstalledAndTheRetrySucceeds) {
  UpdateSite site;
  site.Install("libE7_fbsdx64.so", ReferenceEngineBytes());
  site.Publish(ReferenceEngineBytes(), ReferenceDatabaseBytes());
  site.WriteConfig(site.MirrorFolder(), site.PublicKey(), true);

  ProgramResult result = site.Service({"-run"});
  EXPECT_EQ(result.status, 3) << result.output;
  ExpectInOrder(site.ServiceLogText(), {"Init E7 failed!", "Trying to start update.", "Starting update.",
                                        "Update: Everything is up to date", "Loaded E7 successfully!",
                                        DatabaseLine(), "Epoll not supported :(", "Quitting!"});
  EXPECT_FALSE(Contains(site.ServiceLogText(), "Init E7 failed after update!"));
  ExpectInOrder(site.UpdateLogText(), {"e7sigs.vdb: installed", "Update ended with 4", "Update ended with 0"});
}

}  // namespace
