/*
 * Creates, destroys and trims the three process-wide pools, handling each pool variable in a fixed
 * order.
 */
#include "server/pools/uFDPools.h"

#include <cassert>

void CreateFDPools(int32_t ACapicity) {
  assert(FDConnectionPool == nullptr && FDQueryPool == nullptr && FDStoredProcPool == nullptr);
  FDStoredProcPool = new TFDStoredProcPool(ACapicity);
  FDQueryPool = new TFDQueryPool(ACapicity);
  FDConnectionPool = new TFDConnectionPool(ACapicity);
}

void DestroyFDPools() {
  // Deleting a null pointer does nothing, so a repeated call or one before CreateFDPools changes
  // nothing.
  delete FDConnectionPool;
  FDConnectionPool = nullptr;
  delete FDQueryPool;
  FDQueryPool = nullptr;
  delete FDStoredProcPool;
  FDStoredProcPool = nullptr;
}

void FreeOneIdleFDObjectPerPool() {
  if (FDQueryPool != nullptr) FDQueryPool->FreeAndNil();
  if (FDStoredProcPool != nullptr) FDStoredProcPool->FreeAndNil();
  if (FDConnectionPool != nullptr) FDConnectionPool->FreeAndNil();
}
