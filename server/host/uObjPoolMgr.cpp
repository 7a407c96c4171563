/*
 * Implements the pool. One recursive mutex guards the item list, every Busy flag and the instance
 * class. LockPoolObject reuses the first idle item in creation order, or else NewPoolObject makes
 * a new one that is already busy. UnlockPoolObject only clears the flag, so items stay until the
 * destructor.
 */
#include "server/host/uObjPoolMgr.h"

#include <stdexcept>

TPoolManager::~TPoolManager() {
  std::lock_guard lock(FCriticalSection);
  for (TPoolItem& item : FServerObjects) {
    if (item.Destroy) item.Destroy(item.Instance);
    item.Instance = nullptr;
  }
  FServerObjects.clear();
}

void TPoolManager::SetInstanceClass(TInstanceClass Value) {
  std::lock_guard lock(FCriticalSection);
  FInstanceClass = std::move(Value);
}

TInstanceClass TPoolManager::InstanceClass() const {
  std::lock_guard lock(FCriticalSection);
  return FInstanceClass;
}

void* TPoolManager::LockPoolObject() {
  {
    std::lock_guard lock(FCriticalSection);
    for (TPoolItem& item : FServerObjects) {
      if (!item.Busy) {
        item.Busy = true;
        return item.Instance;
      }
    }
  }
  return NewPoolObject();
}

void* TPoolManager::NewPoolObject() {
  std::lock_guard lock(FCriticalSection);
  if (!FInstanceClass.Assigned()) throw std::runtime_error("Not specify class of instance!");
  // An error of the constructor leaves the list as it was; the guard
  // releases the lock.
  void* instance = FInstanceClass.Create();
  try {
    // Each item keeps its own Destroy, so a later SetInstanceClass does not change how older
    // instances are destroyed.
    FServerObjects.push_back(TPoolItem{instance, true, FInstanceClass.Destroy});
  } catch (...) {
    // If the list cannot grow, the new instance is destroyed, so it is neither kept nor leaked.
    if (FInstanceClass.Destroy) FInstanceClass.Destroy(instance);
    throw;
  }
  return instance;
}

void TPoolManager::UnlockPoolObject(void* Value) {
  std::lock_guard lock(FCriticalSection);
  for (TPoolItem& item : FServerObjects) {
    if (item.Instance == Value) {
      item.Busy = false;
      return;
    }
  }
}

int TPoolManager::Count() const {
  std::lock_guard lock(FCriticalSection);
  return static_cast<int>(FServerObjects.size());
}

int TPoolManager::BusyCount() const {
  std::lock_guard lock(FCriticalSection);
  int n = 0;
  for (const TPoolItem& item : FServerObjects) n += item.Busy ? 1 : 0;
  return n;
}
