/*
 * Tests for TPoolManager, where SetInstanceClass must come before LockPoolObject, which returns an
 * idle instance if one exists or makes a new one, and UnlockPoolObject puts it back as idle.
 * Module counts constructions and live objects in two globals that the fixture zeroes before each
 * test, so a test can see when instances are made and destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server/host/uObjPoolMgr.h"

namespace {

std::atomic<int> g_alive{0};
std::atomic<int> g_made{0};

struct Module {
  Module() {
    ++g_alive;
    ++g_made;
  }
  ~Module() { --g_alive; }
};

class ObjPoolMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_alive = 0;
    g_made = 0;
  }
};

TEST_F(ObjPoolMgrTest, WithoutClassLockFailsWithTheMessage) {
  TPoolManager pool;
  try {
    pool.LockPoolObject();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Not specify class of instance!");
  }
  EXPECT_EQ(pool.Count(), 0);
}

TEST_F(ObjPoolMgrTest, ReusesTheOldestIdleInstance) {
  TPoolManager pool;
  pool.SetInstanceClass(InstanceClassOf<Module>("Module"));
  void* first = pool.LockPoolObject();
  pool.UnlockPoolObject(first);
  EXPECT_EQ(pool.LockPoolObject(), first);  // the next session gets the same one

  void* second = pool.LockPoolObject();  // two at once: two instances
  EXPECT_NE(second, first);
  pool.UnlockPoolObject(second);
  pool.UnlockPoolObject(first);
  // first was released after second here, yet it is handed out again: the choice follows creation
  // order, not release order.
  EXPECT_EQ(pool.LockPoolObject(), first);  // the older of the two
  EXPECT_EQ(pool.Count(), 2);
  EXPECT_EQ(g_made, 2);
}

TEST_F(ObjPoolMgrTest, UnknownOrIdleValuesChangeNothing) {
  TPoolManager pool;
  pool.SetInstanceClass(InstanceClassOf<Module>("Module"));
  void* a = pool.LockPoolObject();
  int stranger = 0;
  // A pointer the pool never gave out, and nullptr, are ignored.
  pool.UnlockPoolObject(&stranger);
  pool.UnlockPoolObject(nullptr);
  EXPECT_EQ(pool.BusyCount(), 1);
  pool.UnlockPoolObject(a);
  // A second unlock of an instance that is already idle changes nothing.
  pool.UnlockPoolObject(a);
  EXPECT_EQ(pool.BusyCount(), 0);
  EXPECT_EQ(pool.Count(), 1);
}

TEST_F(ObjPoolMgrTest, ConstructorErrorAddsNoItem) {
  TPoolManager pool;
  // A factory that throws: the exception reaches the caller and no item is stored.
  pool.SetInstanceClass(
      TInstanceClass{"Broken", []() -> void* { throw std::runtime_error("boom"); }, [](void*) {}});
  EXPECT_THROW(pool.LockPoolObject(), std::runtime_error);
  EXPECT_EQ(pool.Count(), 0);
  // The lock was released: another thread can use the pool.
  pool.SetInstanceClass(InstanceClassOf<Module>("Module"));
  // A hang here would mean the failed construction left the pool's lock held.
  std::thread t([&] { pool.UnlockPoolObject(pool.LockPoolObject()); });
  t.join();
  EXPECT_EQ(pool.Count(), 1);
}

TEST_F(ObjPoolMgrTest, ConcurrentSessionsGetDistinctInstancesAndAllAreDestroyedOnce) {
  {
    TPoolManager pool;
    pool.SetInstanceClass(InstanceClassOf<Module>("Module"));
    constexpr int kThreads = 16;
    std::vector<void*> got(kThreads);
    std::atomic<int> ready{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Each thread keeps its instance until all 16 hold one, so none can be reused and all must
        // differ.
        got[i] = pool.LockPoolObject();
        ++ready;
        while (!release) std::this_thread::yield();
        pool.UnlockPoolObject(got[i]);
      });
    }
    while (ready < kThreads) std::this_thread::yield();
    EXPECT_EQ(std::set<void*>(got.begin(), got.end()).size(), size_t{kThreads});
    release = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(pool.Count(), kThreads);
    EXPECT_EQ(pool.BusyCount(), 0);
    EXPECT_EQ(g_alive, kThreads);
  }
  // The pool's destructor has brought the live count back from 16 to zero.
  EXPECT_EQ(g_alive, 0);
}

}  // namespace
