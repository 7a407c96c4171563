// Packets as clients send and receive them: zlib-compressed bytes in a
// byte-array variant (docs/protocol.md, "Packets").
// Thread-safety: free functions on values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/variant/result.h"
#include "platform/variant/variant.h"

namespace tarvel::client {

// Compresses `bytes` (zlib, default level) into a byte-array variant.
Variant CompressPacket(std::span<const uint8_t> bytes);
// A plain (uncompressed) byte-array variant.
Variant PlainPacket(std::span<const uint8_t> bytes);
// Inflates a compressed packet; refuses more than `limit` bytes.
Result<std::vector<uint8_t>> DecompressPacket(const Variant& packet,
                                              size_t limit = size_t{1} << 32);
// The bytes of a plain packet.
Result<std::vector<uint8_t>> PacketBytes(const Variant& packet);

}  // namespace tarvel::client
