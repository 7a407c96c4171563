// Datasets through the wire: a query's result read into an in-memory
// dataset, and a dataset's change log written back as a change packet.
// Thread-safety: as TarvelClient: one client per thread.
#pragma once

#include <string>

#include "client/tarvel_client.h"
#include "platform/data/mem_table.h"
#include "platform/variant/result.h"

namespace tarvel::client {

// Runs `sql` with SQL2OleVariant and loads the packet.  A non-empty ErrMsg
// is returned as the error.
Result<MemTable> QueryDataset(TarvelClient& client, const std::string& sql);

// Sends the change log of `table` to UpdateOleVariant for `update_table_name`.
// Returns the method's ErrMsg (empty when every change was applied).
Result<std::string> ApplyDatasetChanges(TarvelClient& client, const std::string& update_table_name,
                                        const MemTable& table);

// Loads a compressed data packet as the server sends it.
Result<MemTable> DatasetFromPacket(const Variant& packet);

}  // namespace tarvel::client
