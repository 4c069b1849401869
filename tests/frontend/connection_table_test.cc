#include "frontend/connection_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "frontend/event_loop.h"
#include "frontend/listener.h"
#include "frontend/worker_pool.h"
#include "tests/frontend/socket_client.h"

namespace {

// A connection that records what the table asks of it. It owns the
// accepted descriptor and reports closing like a real one.
struct FakeConnection;
using FakeTable = ConnectionTable<FakeConnection>;

struct Record {
  std::vector<uint64_t> started;
  std::vector<uint64_t> resumed;
  std::vector<uint64_t> drained;
  bool resubmitOnResume = false;  // the pool is full again when it resumes
};

struct FakeConnection {
  FakeConnection(FakeTable* table, Record* record, uint64_t id, int fd)
      : table(table), record(record), id(id), fd(fd) {}
  ~FakeConnection() {
    if (!closed) close(fd);
  }
  void Start() { record->started.push_back(id); }
  void Resume() {
    record->resumed.push_back(id);
    if (record->resubmitOnResume) table->SubmitFor(id, [] {}, [] {});
  }
  void BeginDrain() {
    record->drained.push_back(id);
    if (!busy) Close();
  }
  void Close() {
    if (closed) return;
    closed = true;
    close(fd);
    table->Closed(id);
  }
  FakeTable* table;
  Record* record;
  uint64_t id;
  int fd;
  bool busy = false;
  bool closed = false;
};

class ConnectionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(loop_.Init(&error)) << error;
    listenFd_ = OpenTcpListener("127.0.0.1", 0, &error);
    ASSERT_GE(listenFd_, 0) << error;
  }
  void TearDown() override {
    table_.Clear();
    if (listenFd_ >= 0) close(listenFd_);
  }

  // Connects count clients and lets the table take them, up to limit.
  uint64_t Connect(int count, size_t limit) {
    for (int i = 0; i < count; ++i) {
      clients_.push_back(TestClient::Tcp(BoundPort(listenFd_)));
      EXPECT_TRUE(clients_.back().connected());
    }
    return table_.AcceptFrom(listenFd_, limit, [this](uint64_t id, int fd) {
      auto connection = std::make_unique<FakeConnection>(&table_, &record_, id, fd);
      made_.push_back(connection.get());
      return connection;
    });
  }

  EventLoop loop_;
  WorkerPool pool_{1, 1};  // never started: it refuses every job
  FakeTable table_{&loop_, &pool_};
  int listenFd_ = -1;
  std::vector<TestClient> clients_;
  std::vector<FakeConnection*> made_;
  Record record_;
};

TEST_F(ConnectionTableTest, AcceptsUpToTheLimitAndRefusesTheRest) {
  EXPECT_EQ(Connect(3, 2), 1u);
  EXPECT_EQ(table_.count(), 2u);
  EXPECT_EQ(record_.started, (std::vector<uint64_t>{1, 2}));
  made_[0]->Close();
  EXPECT_EQ(table_.count(), 1u);
  EXPECT_EQ(Connect(1, 2), 0u);  // a closed connection frees its place
  EXPECT_EQ(table_.count(), 2u);
}

TEST_F(ConnectionTableTest, WaitingConnectionsResumeInTheirOrder) {
  Connect(3, 10);
  for (uint64_t id : {2, 1, 3}) EXPECT_FALSE(table_.SubmitFor(id, [] {}, [] {}));

  // The first to resume fills the pool again: the others are not called.
  record_.resubmitOnResume = true;
  table_.OnPoolProgress();
  EXPECT_EQ(record_.resumed, (std::vector<uint64_t>{2}));

  record_.resubmitOnResume = false;
  record_.resumed.clear();
  table_.OnPoolProgress();
  EXPECT_EQ(record_.resumed, (std::vector<uint64_t>{2, 1, 3}));
}

TEST_F(ConnectionTableTest, DrainedRunsOnceWhenTheLastConnectionCloses) {
  Connect(2, 10);
  made_[1]->busy = true;
  int drained = 0;
  table_.BeginDrain([&drained] { ++drained; });
  EXPECT_EQ(record_.drained.size(), 2u);
  EXPECT_EQ(drained, 0);  // the busy one is still open
  EXPECT_EQ(Connect(1, 10), 1u);  // nothing new while draining
  made_[1]->Close();
  EXPECT_EQ(drained, 1);
  EXPECT_EQ(table_.count(), 0u);
}

TEST_F(ConnectionTableTest, DrainingAnEmptyTableIsDoneAtOnce) {
  int drained = 0;
  table_.BeginDrain([&drained] { ++drained; });
  EXPECT_EQ(drained, 1);
}

}  // namespace
