// The pool of queries.  A query is created bare; its borrower binds it to a
// borrowed connection and sets its SQL text and update table itself.
// Thread-safety: as TFDObjectPool; FDQueryPool is set and cleared only by
// CreateFDPools/DestroyFDPools while no borrower runs.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/data/query.h"
#include "server/pools/uFDObjectPool.h"

class TFDQueryPool : public TFDObjectPool<tarvel::Query> {
 public:
  explicit TFDQueryPool(int32_t ACapicity) : TFDObjectPool(ACapicity) {}

  // Gives a borrowed query back and closes it; the reference is not
  // changed.  A query the pool does not hold, or nullptr, changes nothing.
  void UnLock(tarvel::Query*& Value) noexcept { GiveBack(Value); }

 protected:
  std::unique_ptr<tarvel::Query> CreateObject() override {
    return std::make_unique<tarvel::Query>();
  }
  // Closes the query.  Its SQL text and update table stay; its connection
  // binding goes, since that connection may be destroyed while the query
  // waits idle, and every borrower binds anew.
  void OnGiveBack(tarvel::Query& q) override {
    q.Close();
    q.SetConnection(nullptr);
  }
};

using TFDPooledQuery = TFDPooled<tarvel::Query>;

extern TFDQueryPool* FDQueryPool;
