// The pool of open database connections that every database operation
// borrows from.  A new connection reads the connection definition file
// anew and connects while the pool's list lock is held.
// Thread-safety: as TFDObjectPool; FDConnectionPool is set and cleared only
// by CreateFDPools/DestroyFDPools while no borrower runs.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/data/connection.h"
#include "server/pools/uFDObjectPool.h"

class TFDConnectionPool : public TFDObjectPool<tarvel::Connection> {
 public:
  explicit TFDConnectionPool(int32_t ACapicity) : TFDObjectPool(ACapicity) {}

  // Gives a borrowed connection back; it stays connected.  A connection the
  // pool does not hold, or nullptr, changes nothing.
  void Unlock(tarvel::Connection* Value) noexcept { GiveBack(Value); }

 protected:
  // Loads DataBase.CFG from the program folder and connects.  Returns
  // nullptr when the file is missing or unreadable or the database cannot
  // be reached; the reason is not reported.
  std::unique_ptr<tarvel::Connection> CreateObject() override;
};

using TFDPooledConnection = TFDPooled<tarvel::Connection>;

extern TFDConnectionPool* FDConnectionPool;
