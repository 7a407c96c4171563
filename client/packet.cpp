/*
 * Converts between raw bytes and byte-array variants: CompressPacket wraps zlib output, and
 * DecompressPacket inflates it back within a size limit. PlainPacket and PacketBytes copy bytes
 * without zlib. Both readers first require a byte array and name the actual type otherwise.
 */
#include "client/packet.h"

#include <zlib.h>

#include "platform/transport/protocol.h"

namespace tarvel::client {

Variant CompressPacket(std::span<const uint8_t> bytes) {
  return Variant::Bytes(transport::ZlibCompress(bytes, Z_DEFAULT_COMPRESSION));
}

Variant PlainPacket(std::span<const uint8_t> bytes) {
  return Variant::Bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

Result<std::vector<uint8_t>> PacketBytes(const Variant& packet) {
  if (!packet.IsByteArray()) {
    return Result<std::vector<uint8_t>>::Error("The packet is no byte array (" +
                                               VarTypeName(packet.type()) + ")");
  }
  return packet.AsByteArray().items;
}

Result<std::vector<uint8_t>> DecompressPacket(const Variant& packet, size_t limit) {
  if (!packet.IsByteArray()) {
    return Result<std::vector<uint8_t>>::Error("The packet is no byte array (" +
                                               VarTypeName(packet.type()) + ")");
  }
  const std::vector<uint8_t>& in = packet.AsByteArray().items;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Result<std::vector<uint8_t>>::Error("Out of memory");
  std::vector<uint8_t> out;
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (out.size() >= limit) break;
    const size_t have = out.size();
    // The buffer doubles from 64 KiB but never passes the limit. With a 100 KiB limit, it takes 64
    // KiB, then 36 KiB.
    const size_t grow = std::min<size_t>(std::max<size_t>(have, 64 * 1024), limit - have);
    out.resize(have + grow);
    zs.next_out = out.data() + have;
    // avail_out is a 32-bit uInt, so one pass is capped at 1 GiB; resizing to total_out drops
    // whatever was not filled.
    zs.avail_out = static_cast<uInt>(std::min<size_t>(grow, 1u << 30));
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(zs.total_out);
    // Z_BUF_ERROR with no input left means the stream ended early; rc then fails the Z_STREAM_END
    // check below.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    return Result<std::vector<uint8_t>>::Error(out.size() >= limit
                                                   ? "The packet inflates beyond the limit"
                                                   : "The packet is no valid zlib stream");
  }
  return out;
}

}  // namespace tarvel::client
