// The pool of server-module instances: a session takes an idle instance
// (or a new one) and gives it back when it ends; instances live until the
// pool is destroyed at exit.
// Thread-safety: LockPoolObject and UnlockPoolObject may be called from any
// number of connection threads; one critical section guards the list and
// every item's flag.  Set the instance class before the service starts.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// A class reference: makes and destroys instances of one class.
struct TInstanceClass {
  std::string ClassName;
  std::function<void*()> Create;       // constructs an instance; may throw
  std::function<void(void*)> Destroy;  // destroys an instance made by Create

  bool Assigned() const { return static_cast<bool>(Create); }
};

// Returns the class reference of T (default-constructed, deleted).
template <class T>
TInstanceClass InstanceClassOf(std::string class_name) {
  return TInstanceClass{std::move(class_name), [] { return static_cast<void*>(new T()); },
                        [](void* p) { delete static_cast<T*>(p); }};
}

class TPoolManager {
 public:
  TPoolManager() = default;
  // Destroys every instance, oldest first.
  // REQUIRES: no instance is handed out (the service has stopped).
  ~TPoolManager();
  TPoolManager(const TPoolManager&) = delete;
  TPoolManager& operator=(const TPoolManager&) = delete;

  // Sets the class of future instances (the property InstanceClass).
  void SetInstanceClass(TInstanceClass Value);
  TInstanceClass InstanceClass() const;

  // Returns an instance, now marked busy: the oldest idle one, or a new one.
  // Throws std::runtime_error("Not specify class of instance!") when no
  // class is set, and passes on an error of the class's constructor.
  void* LockPoolObject();
  // Marks the item of Value idle; a value not in the pool changes nothing.
  void UnlockPoolObject(void* Value);

  // The number of instances, and of those handed out.
  int Count() const;
  int BusyCount() const;

 private:
  struct TPoolItem {
    void* Instance = nullptr;
    bool Busy = false;
    std::function<void(void*)> Destroy;  // from the class that made it
  };

  void* NewPoolObject();

  // Guards FServerObjects (and every item's Busy) and FInstanceClass.
  mutable std::recursive_mutex FCriticalSection;
  std::vector<TPoolItem> FServerObjects;  // in order of creation; never shrinks
  TInstanceClass FInstanceClass;
};
