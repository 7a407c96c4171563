// Tests of the connection, query and stored-procedure pools on real SQLite
// connections: reuse, oldest idle first, the capacity and the semaphore's
// wait, the give-back rules, and many threads borrowing at once.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "server/dbconfig/uAppPath.h"
#include "server/pools/uFDPools.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class FDPoolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarvel-pools-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl + "/";
    AppPath = dir_;
    WriteConfig();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteConfig() {
    std::ofstream(dir_ + "DataBase.CFG", std::ios::binary)
        << "DriverID=SQLite\r\nDatabase=" << dir_ << "pool.db\r\n";
  }

  std::string dir_;
};

TEST_F(FDPoolsTest, GivenBackConnectionIsReusedWithoutConnectingAgain) {
  TFDConnectionPool pool(30);
  tarvel::Connection* a = pool.Lock();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->Connected());
  EXPECT_EQ(pool.Count(), 1);
  EXPECT_EQ(pool.IdleCount(), 0);
  pool.Unlock(a);
  EXPECT_EQ(pool.IdleCount(), 1);
  // Even without the file, the idle connection is handed out again.
  fs::remove(dir_ + "DataBase.CFG");
  EXPECT_EQ(pool.Lock(), a);
  EXPECT_TRUE(a->Connected());
  EXPECT_EQ(pool.Count(), 1);
  pool.Unlock(a);
}

TEST_F(FDPoolsTest, OldestIdleFirstAndFreeAndNilTakesTheOldest) {
  TFDConnectionPool pool(30);
  tarvel::Connection* older = pool.Lock();
  tarvel::Connection* newer = pool.Lock();
  ASSERT_TRUE(older && newer);
  pool.Unlock(newer);
  pool.Unlock(older);
  EXPECT_EQ(pool.Lock(), older);  // the order of creation counts, not of give-back
  pool.Unlock(older);

  pool.FreeAndNil();
  EXPECT_EQ(pool.Count(), 1);
  EXPECT_TRUE(pool.IsIdle(newer));
  EXPECT_FALSE(pool.IsIdle(older));  // gone
  EXPECT_EQ(pool.Lock(), newer);

  // Everything in use: nothing goes.
  pool.FreeAndNil();
  EXPECT_EQ(pool.Count(), 1);
  pool.Unlock(newer);
  pool.FreeAndNil();
  EXPECT_EQ(pool.Count(), 0);
  pool.FreeAndNil();  // empty: nothing happens
  EXPECT_EQ(pool.Count(), 0);
}

TEST_F(FDPoolsTest, ThirtyFirstLockWaitsThenYieldsNullAndWakesOnGiveBack) {
  TFDConnectionPool pool(kFDPoolCapacity);
  std::vector<tarvel::Connection*> held;
  for (int i = 0; i < kFDPoolCapacity; ++i) {
    held.push_back(pool.Lock());
    ASSERT_NE(held.back(), nullptr) << i;
  }
  auto start = Clock::now();
  EXPECT_EQ(pool.Lock(), nullptr);
  EXPECT_GE(MsSince(start), 2900);  // it waited for a free count first
  EXPECT_EQ(pool.Count(), kFDPoolCapacity);

  // A give-back during the wait ends it with that very connection.
  start = Clock::now();
  auto waiter = std::async(std::launch::async, [&] { return pool.Lock(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  pool.Unlock(held[7]);
  EXPECT_EQ(waiter.get(), held[7]);
  EXPECT_LT(MsSince(start), 2500);
  for (tarvel::Connection* c : held) pool.Unlock(c);
  EXPECT_EQ(pool.IdleCount(), kFDPoolCapacity);
}

TEST_F(FDPoolsTest, StrangersAndRepeatedGiveBacksReleaseNoExtraCounts) {
  TFDConnectionPool pool(2);
  tarvel::Connection* a = pool.Lock();
  tarvel::Connection* b = pool.Lock();
  ASSERT_TRUE(a && b);
  tarvel::Connection stranger;
  pool.Unlock(&stranger);
  pool.Unlock(nullptr);
  EXPECT_EQ(pool.IdleCount(), 0);
  EXPECT_EQ(pool.Count(), 2);
  // Two give-backs each: the second of each would lift the semaphore above
  // its capacity and is dropped.
  pool.Unlock(a);
  pool.Unlock(a);
  pool.Unlock(b);
  pool.Unlock(b);
  EXPECT_EQ(pool.Lock(), a);
  EXPECT_EQ(pool.Lock(), b);
  auto start = Clock::now();
  EXPECT_EQ(pool.Lock(), nullptr);
  EXPECT_GE(MsSince(start), 2900);  // no spare count: the third borrower waited
  pool.Unlock(a);
  pool.Unlock(b);
}

TEST_F(FDPoolsTest, NoUsableFileYieldsNullAtOnceAndEveryLockTriesAgain) {
  TFDConnectionPool pool(30);
  fs::remove(dir_ + "DataBase.CFG");
  // Forty failures in a row: each gives its count back, so none of them
  // waits for the semaphore.
  auto start = Clock::now();
  for (int i = 0; i < 40; ++i) ASSERT_EQ(pool.Lock(), nullptr);
  EXPECT_LT(MsSince(start), 2900);
  EXPECT_EQ(pool.Count(), 0);

  std::ofstream(dir_ + "DataBase.CFG", std::ios::binary) << "DriverID=NoSuchEngine\r\n";
  EXPECT_EQ(pool.Lock(), nullptr);
  std::ofstream(dir_ + "DataBase.CFG", std::ios::binary)
      << "DriverID=SQLite\r\nDatabase=" << dir_ << "no-such-folder/x.db\r\n";
  EXPECT_EQ(pool.Lock(), nullptr);
  EXPECT_EQ(pool.Count(), 0);

  // Found under another spelling, in UTF-16 with its mark.
  std::u16string text =
      u"DriverID=SQLite\r\nDatabase=" + std::u16string(dir_.begin(), dir_.end()) + u"pool.db\r\n";
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  fs::remove(dir_ + "DataBase.CFG");
  std::ofstream(dir_ + "database.cfg", std::ios::binary) << bytes;
  tarvel::Connection* c = pool.Lock();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Connected());
  pool.Unlock(c);
}

TEST_F(FDPoolsTest, GivenBackQueryIsClosedAndKeepsItsText) {
  TFDPoolsLifetime pools;
  {
    TFDPooledConnection conn(FDConnectionPool);
    TFDPooledQuery query(FDQueryPool);
    ASSERT_TRUE(conn && query);
    query->SetConnection(conn.get());
    query->SQL().SetText("SELECT 1 AS one");
    ASSERT_TRUE(query->Open().ok());
    ASSERT_TRUE(query->Active());
  }
  EXPECT_EQ(FDQueryPool->IdleCount(), 1);
  EXPECT_EQ(FDConnectionPool->IdleCount(), 1);
  tarvel::Query* q = FDQueryPool->Lock();
  ASSERT_NE(q, nullptr);
  EXPECT_FALSE(q->Active());
  EXPECT_EQ(q->SQL().Text(), "SELECT 1 AS one");
  FDQueryPool->UnLock(q);
  EXPECT_NE(q, nullptr);  // the reference is not changed

  // The procedure pool keeps name and parameters likewise.
  tarvel::StoredProc* p = FDStoredProcPool->Lock();
  ASSERT_NE(p, nullptr);
  p->StoredProcName = "proc";
  p->CreateParam(tarvel::FieldType::ftInteger, "x", tarvel::ParamType::ptInput);
  FDStoredProcPool->UnLock(p);
  EXPECT_EQ(FDStoredProcPool->Lock(), p);
  EXPECT_EQ(p->StoredProcName, "proc");
  EXPECT_EQ(p->Params().Count(), 1);
  FDStoredProcPool->UnLock(p);

  FreeOneIdleFDObjectPerPool();
  EXPECT_EQ(FDQueryPool->Count() + FDStoredProcPool->Count() + FDConnectionPool->Count(), 0);
}

TEST_F(FDPoolsTest, GuardGivesBackOnEveryPathAndMovesOwnership) {
  TFDQueryPool pool(30);
  try {
    TFDPooled<tarvel::Query> q(&pool);
    ASSERT_TRUE(q);
    throw std::runtime_error("call fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(pool.IdleCount(), 1);
  TFDPooled<tarvel::Query> outer;
  {
    TFDPooled<tarvel::Query> inner(&pool);
    outer = std::move(inner);
  }
  EXPECT_EQ(pool.IdleCount(), 0);  // the moved-from guard gave nothing back
  outer.Release();
  EXPECT_EQ(pool.IdleCount(), 1);
  TFDPooled<tarvel::Query> none(nullptr);  // no pool: empty guard
  EXPECT_FALSE(none);
}

TEST_F(FDPoolsTest, ManyThreadsBorrowAndReturnWithNothingLost) {
  TFDPoolsLifetime pools;
  constexpr int kThreads = 48;
  constexpr int kRounds = 40;
  std::mutex m;
  std::set<void*> in_use;  // guarded by m
  int doubles = 0, failures = 0, nulls = 0;
  auto take = [&](void* p) {
    std::lock_guard<std::mutex> l(m);
    if (!in_use.insert(p).second) ++doubles;
  };
  auto drop = [&](void* p) {
    std::lock_guard<std::mutex> l(m);
    in_use.erase(p);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        TFDPooledConnection conn(FDConnectionPool);
        TFDPooledQuery query(FDQueryPool);
        if (!conn || !query) {
          std::lock_guard<std::mutex> l(m);
          ++nulls;
          continue;
        }
        take(conn.get());
        take(query.get());
        query->SetConnection(conn.get());
        query->SQL().SetText("SELECT 1");
        if (!query->Open().ok()) {
          std::lock_guard<std::mutex> l(m);
          ++failures;
        }
        drop(query.get());
        drop(conn.get());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(doubles, 0);  // no object was lent to two borrowers at once
  EXPECT_EQ(failures, 0);
  // Waits end within 3 s while others give back all the time, so a borrower
  // is only refused when it waited and still found nothing idle: rare.
  EXPECT_LT(nulls, kThreads * kRounds / 10);
  EXPECT_LE(FDConnectionPool->Count(), kFDPoolCapacity);
  EXPECT_LE(FDQueryPool->Count(), kFDPoolCapacity);
  EXPECT_EQ(FDConnectionPool->IdleCount(), FDConnectionPool->Count());
  EXPECT_EQ(FDQueryPool->IdleCount(), FDQueryPool->Count());
  // And the semaphores have all their counts back: thirty borrowers at once
  // get through without waiting.
  auto start = Clock::now();
  std::vector<TFDPooledConnection> all;
  for (int i = 0; i < kFDPoolCapacity; ++i) {
    all.emplace_back(FDConnectionPool);
    ASSERT_TRUE(all.back());
  }
  EXPECT_LT(MsSince(start), 2900);
}

}  // namespace
