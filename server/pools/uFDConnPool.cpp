/*
 * Holds the process-wide connection pool and builds each new pooled connection from the definition
 * file in the program folder.
 */
#include "server/pools/uFDConnPool.h"

#include "server/dbconfig/uAppPath.h"
#include "server/dbconfig/uFDConnectionDefParams.h"

TFDConnectionPool* FDConnectionPool = nullptr;

std::unique_ptr<tarvel::Connection> TFDConnectionPool::CreateObject() {
  TFDConnectionDefParams params;
  if (!params.LoadFromFile(FindConnectionDefFile(AppPath)).ok()) return nullptr;
  auto connection = std::make_unique<tarvel::Connection>(params.Pairs());
  // On a failed open the connection is dropped and Lock returns nullptr.
  if (!connection->Open().ok()) return nullptr;
  return connection;
}
