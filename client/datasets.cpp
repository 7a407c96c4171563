/*
 * Carries datasets across the client. QueryDataset runs SQL through SQL2OleVariant, rejects a
 * non-empty ErrMsg and hands the packet to DatasetFromPacket, which inflates it and loads a
 * MemTable. ApplyDatasetChanges goes the other way: it serializes a table and sends it compressed
 * to UpdateOleVariant.
 */
#include "client/datasets.h"

#include "client/packet.h"

namespace tarvel::client {

Result<MemTable> DatasetFromPacket(const Variant& packet) {
  // kMaxPacketSize caps the inflated size, so an oversized reply fails instead of growing without
  // bound.
  Result<std::vector<uint8_t>> bytes = DecompressPacket(packet, kMaxPacketSize);
  if (!bytes.ok()) return bytes.status();
  MemTable table;
  Status s = table.LoadFromStream(*bytes);
  if (!s.ok()) return s;
  return table;
}

Result<MemTable> QueryDataset(TarvelClient& client, const std::string& sql) {
  Result<PacketReply> r = client.SQL2OleVariant(sql);
  if (!r.ok()) return r.status();
  if (!r->err_msg.empty()) return Result<MemTable>::Error(r->err_msg);
  return DatasetFromPacket(r->packet);
}

Result<std::string> ApplyDatasetChanges(TarvelClient& client, const std::string& update_table_name,
                                        const MemTable& table) {
  const std::vector<uint8_t> bytes = table.SaveToBytes();
  return client.UpdateOleVariant(update_table_name, CompressPacket(bytes));
}

}  // namespace tarvel::client
