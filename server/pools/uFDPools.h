// Creation and destruction of the three process-wide pools, in the order
// the program relies on: created stored procedures, queries, connections;
// destroyed connections, queries, stored procedures.
// Thread-safety: call CreateFDPools before any borrower runs and
// DestroyFDPools after the last one has ended (program start and end).
#pragma once

#include <cstdint>

#include "server/pools/uFDConnPool.h"
#include "server/pools/uFDQueryPool.h"
#include "server/pools/uFDStoredProcPool.h"

inline constexpr int32_t kFDPoolCapacity = 30;

// Creates FDStoredProcPool, FDQueryPool and FDConnectionPool, each empty
// with capacity `ACapicity`.  REQUIRES: the pools do not exist.
void CreateFDPools(int32_t ACapicity = kFDPoolCapacity);
// Destroys FDConnectionPool, FDQueryPool and FDStoredProcPool with every
// object they hold, and sets the variables to nullptr.  Safe to call when
// they do not exist.
void DestroyFDPools();

// Asks each pool to discard one idle object, in the order query pool,
// stored-procedure pool, connection pool (a service stop, a client's
// disconnect).  Does nothing for a pool that does not exist.
void FreeOneIdleFDObjectPerPool();

// Holds the pools for the life of a scope (the program's main, a test).
class TFDPoolsLifetime {
 public:
  explicit TFDPoolsLifetime(int32_t ACapicity = kFDPoolCapacity) { CreateFDPools(ACapicity); }
  ~TFDPoolsLifetime() { DestroyFDPools(); }
  TFDPoolsLifetime(const TFDPoolsLifetime&) = delete;
  TFDPoolsLifetime& operator=(const TFDPoolsLifetime&) = delete;
};
