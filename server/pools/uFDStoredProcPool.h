// The pool of stored-procedure objects.  An object is created bare; its
// borrower binds it to a borrowed connection and sets its name and
// parameters itself.
// Thread-safety: as TFDObjectPool; FDStoredProcPool is set and cleared only
// by CreateFDPools/DestroyFDPools while no borrower runs.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/data/stored_proc.h"
#include "server/pools/uFDObjectPool.h"

class TFDStoredProcPool : public TFDObjectPool<tarvel::StoredProc> {
 public:
  explicit TFDStoredProcPool(int32_t ACapicity) : TFDObjectPool(ACapicity) {}

  // Gives a borrowed procedure object back and closes it; the reference is
  // not changed.  An object the pool does not hold, or nullptr, changes
  // nothing.
  void UnLock(tarvel::StoredProc*& Value) noexcept { GiveBack(Value); }

 protected:
  std::unique_ptr<tarvel::StoredProc> CreateObject() override {
    return std::make_unique<tarvel::StoredProc>();
  }
  // Closes the object.  Name and parameters stay; the connection binding
  // goes, as for queries.
  void OnGiveBack(tarvel::StoredProc& p) override {
    p.Close();
    p.SetConnection(nullptr);
  }
};

using TFDPooledStoredProc = TFDPooled<tarvel::StoredProc>;

extern TFDStoredProcPool* FDStoredProcPool;
