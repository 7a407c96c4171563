// The one design behind the three database object pools: a fixed-capacity
// list of objects that borrowers take (Lock) and give back, a counting
// semaphore that makes a borrower wait a while when all are out, and a
// move-only guard that gives a borrowed object back on every path.
// Thread-safety: every public method may be called from any thread at once.
// The list lock is held only inside one method and never while waiting on
// the semaphore; no method holds two pools' locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>
#include <utility>
#include <vector>

template <typename T>
class TFDObjectPool {
 public:
  TFDObjectPool(const TFDObjectPool&) = delete;
  TFDObjectPool& operator=(const TFDObjectPool&) = delete;

  // Destroy: destroys every pooled object, from the newest to the oldest.
  // REQUIRES: no borrower uses an object any more.
  virtual ~TFDObjectPool() {
    std::lock_guard<std::mutex> lock(FListLock);
    while (!FObjList.empty()) FObjList.pop_back();
  }

  // Borrows the oldest idle object, or a new one while the list holds fewer
  // than the capacity.  When all counts of the semaphore are taken it waits
  // up to FTimeout ms for one and then searches anyway.  Returns nullptr
  // when nothing is idle and the list is full, or when creating an object
  // fails; never throws.
  T* Lock() noexcept {
    bool counted = false;
    try {
      counted = FSemaphore.try_acquire_for(std::chrono::milliseconds(FTimeout));
    } catch (...) {
      return nullptr;  // the wait itself failed
    }
    if (counted) FTaken.fetch_add(1, std::memory_order_relaxed);
    T* result = nullptr;
    try {
      std::lock_guard<std::mutex> lock(FListLock);
      for (TEntry& e : FObjList) {
        if (e.Tag == 0) {
          e.Tag = 1;
          result = e.Obj.get();
          break;
        }
      }
      if (result == nullptr && static_cast<int32_t>(FObjList.size()) < FMaxCount) {
        FObjList.reserve(static_cast<size_t>(FMaxCount));
        // Created under the list lock: the list cannot outgrow the capacity.
        std::unique_ptr<T> obj = CreateObject();
        if (obj) {
          FObjList.push_back(TEntry{std::move(obj), 1});
          result = FObjList.back().Obj.get();
        }
      }
    } catch (...) {
      result = nullptr;
    }
    if (result == nullptr && counted) ReleaseCount();
    return result;
  }

  // Removes and destroys the oldest idle object, if there is one.  The
  // semaphore is not touched: it counts borrowers, not objects.
  void FreeAndNil() noexcept {
    std::unique_ptr<T> doomed;
    std::lock_guard<std::mutex> lock(FListLock);
    for (auto it = FObjList.begin(); it != FObjList.end(); ++it) {
      if (it->Tag == 0) {
        doomed = std::move(it->Obj);
        FObjList.erase(it);
        break;
      }
    }
  }

  int32_t Capacity() const { return FMaxCount; }
  // Objects in the list, in use or idle.
  int Count() const {
    std::lock_guard<std::mutex> lock(FListLock);
    return static_cast<int>(FObjList.size());
  }
  int IdleCount() const {
    std::lock_guard<std::mutex> lock(FListLock);
    int n = 0;
    for (const TEntry& e : FObjList) n += e.Tag == 0 ? 1 : 0;
    return n;
  }
  // Returns true when `obj` is one of the pool's objects and idle.
  bool IsIdle(const T* obj) const {
    std::lock_guard<std::mutex> lock(FListLock);
    for (const TEntry& e : FObjList) {
      if (e.Obj.get() == obj) return e.Tag == 0;
    }
    return false;
  }

  // Gives `Value` back: marks it idle, runs OnGiveBack and releases one
  // count.  An object the pool does not hold (nullptr included) changes
  // nothing.  Never throws.
  void GiveBack(T* Value) noexcept {
    if (Value == nullptr) return;
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(FListLock);
      for (TEntry& e : FObjList) {
        if (e.Obj.get() == Value) {
          e.Tag = 0;
          try {
            OnGiveBack(*Value);
          } catch (...) {
            // The object stays idle all the same.
          }
          found = true;
          break;
        }
      }
    }
    if (found) ReleaseCount();
  }

 protected:
  static constexpr int32_t kDefaultTimeout = 3000;

  explicit TFDObjectPool(int32_t ACapicity)
      : FTimeout(kDefaultTimeout),
        FMaxCount(ACapicity),
        FSemaphore(ACapicity > 0 ? ACapicity : 0) {}

  // Makes a new object for Lock, called under the list lock.  Returns
  // nullptr (or throws) when it cannot; nothing is added then.
  virtual std::unique_ptr<T> CreateObject() = 0;
  // Resets what a given-back object must not keep.  Called under the list
  // lock.
  virtual void OnGiveBack(T& /*obj*/) {}

 private:
  struct TEntry {
    std::unique_ptr<T> Obj;
    // 1 while handed out, 0 while idle.
    int Tag;
  };

  // Releases one count, unless that would lift the semaphore above the
  // capacity (a borrower that took none gives back): such a release is
  // dropped, as a semaphore at its maximum refuses it.
  void ReleaseCount() noexcept {
    int32_t t = FTaken.load(std::memory_order_relaxed);
    while (t > 0 && !FTaken.compare_exchange_weak(t, t - 1, std::memory_order_relaxed)) {
    }
    if (t > 0) FSemaphore.release();
  }

  // Both constant after construction.
  const int32_t FTimeout;
  const int32_t FMaxCount;

  mutable std::mutex FListLock;
  // Guarded by FListLock.  In order of creation; at most FMaxCount entries,
  // each object once.
  std::vector<TEntry> FObjList;

  // Counts free borrower slots: starts at the capacity.
  std::counting_semaphore<> FSemaphore;
  // Counts taken from FSemaphore and not yet released.  INVARIANT: never
  // above the number actually taken, so a release never lifts the
  // semaphore above the capacity.
  std::atomic<int32_t> FTaken{0};
};

// A borrowed pool object, given back when the guard goes out of scope (or
// at Release).  Move-only.  An empty guard (the pool yielded nothing) gives
// nothing back.
// REQUIRES: the pool outlives the guard.
template <typename T>
class TFDPooled {
 public:
  TFDPooled() = default;
  explicit TFDPooled(TFDObjectPool<T>* pool) : FPool(pool), FObj(pool ? pool->Lock() : nullptr) {}
  ~TFDPooled() { Release(); }
  TFDPooled(TFDPooled&& other) noexcept
      : FPool(std::exchange(other.FPool, nullptr)), FObj(std::exchange(other.FObj, nullptr)) {}
  TFDPooled& operator=(TFDPooled&& other) noexcept {
    if (this != &other) {
      Release();
      FPool = std::exchange(other.FPool, nullptr);
      FObj = std::exchange(other.FObj, nullptr);
    }
    return *this;
  }
  TFDPooled(const TFDPooled&) = delete;
  TFDPooled& operator=(const TFDPooled&) = delete;

  T* get() const { return FObj; }
  T* operator->() const { return FObj; }
  T& operator*() const { return *FObj; }
  explicit operator bool() const { return FObj != nullptr; }

  // Gives the object back now; the guard is empty afterwards.
  void Release() noexcept {
    if (FPool != nullptr && FObj != nullptr) FPool->GiveBack(FObj);
    FPool = nullptr;
    FObj = nullptr;
  }

 private:
  TFDObjectPool<T>* FPool = nullptr;
  T* FObj = nullptr;
};
