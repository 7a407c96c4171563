/*
 * Turns protocol messages into bytes and back, and wraps message bodies in frames. Sending runs
 * EncodeMessage (a type byte, then the fields through ByteWriter) and then EncodeFrame, which
 * compresses bodies over kCompressMoreThan bytes. Receiving runs ParseFrameHeader, then
 * PayloadToBody (inflating through ZlibInflateExact), then DecodeMessage; ReadMessage chains all
 * three over one buffer. Decoding relies on the ByteReader remembering its first failure: field
 * reads are chained with && and the reader's state is checked once after the switch. Every count
 * or size taken from the wire is bounded before it sizes an allocation.
 */
#include "platform/transport/protocol.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/transport/wire.h"

namespace tarvel::transport {

namespace {

// Most names, values and roles in a message, as a sanity bound.
constexpr uint32_t kMaxListItems = 1u << 20;

// Writes a count and then each name and value, the layout ReadNamed reads back.
void WriteNamed(ByteWriter& w, const std::vector<NamedValue>& list) {
  w.U32(static_cast<uint32_t>(list.size()));
  for (const NamedValue& nv : list) {
    w.String(nv.name);
    w.Value(nv.value);
  }
}

bool ReadNamed(ByteReader& r, std::vector<NamedValue>* list) {
  uint32_t n = 0;
  if (!r.U32(&n)) return false;
  // A name takes four bytes, a value two.
  if (n > kMaxListItems || n > r.remaining() / 6) return r.Fail("Too many values in a message");
  // Thanks to the bound above, this resize follows the bytes actually present: with 60 bytes left,
  // at most 10 entries are allocated, so a forged count cannot force a huge allocation.
  list->resize(n);
  for (NamedValue& nv : *list) {
    if (!r.String(&nv.name) || !r.Value(&nv.value)) return false;
  }
  return true;
}

// Visitor for std::visit with one overload per message kind. Each overload writes the type byte
// first and then the fields in exactly the order the matching case of DecodeMessage reads them, so
// a change on one side alone breaks the wire format.
struct Encoder {
  ByteWriter& w;
  void operator()(const LoginMessage& m) {
    w.U8(static_cast<uint8_t>(MessageType::kLogin));
    // Only the log-in message carries the magic, so DecodeMessage can reject a peer of another
    // protocol at its first message.
    w.U32(kLoginMagic);
    w.U16(m.version);
    w.String(m.user);
    w.String(m.password);
  }
  void operator()(const CallMessage& m) {
    w.U8(static_cast<uint8_t>(MessageType::kCall));
    w.U32(m.call_id);
    w.String(m.class_name);
    w.String(m.method_name);
    WriteNamed(w, m.args);
  }
  void operator()(const LoginOkMessage& m) {
    w.U8(static_cast<uint8_t>(MessageType::kLoginOk));
    w.U16(m.version);
    w.I32(m.connection_id);
    // Roles are count-prefixed like named lists; the decoder bounds the count at four bytes per
    // role.
    w.U32(static_cast<uint32_t>(m.roles.size()));
    for (const std::string& role : m.roles) w.String(role);
  }
  void operator()(const ResultMessage& m) {
    w.U8(static_cast<uint8_t>(MessageType::kResult));
    w.U32(m.call_id);
    w.Value(m.result);
    WriteNamed(w, m.outs);
  }
  void operator()(const ErrorMessage& m) {
    w.U8(static_cast<uint8_t>(MessageType::kError));
    w.U32(m.call_id);
    // The code goes out as its plain 32-bit number, and the decoder casts it back without checking
    // that it is a known code.
    w.U32(static_cast<uint32_t>(m.code));
    // One byte, 0 or 1; the decoder takes any nonzero byte as true.
    w.U8(m.closes ? 1 : 0);
    w.String(m.message);
  }
};

}  // namespace

std::vector<uint8_t> EncodeMessage(const Message& message) {
  ByteWriter w;
  std::visit(Encoder{w}, message);
  return w.Take();
}

Result<Message> DecodeMessage(std::span<const uint8_t> body) {
  ByteReader r(body);
  uint8_t type = 0;
  // An empty body fails here, before any type is known.
  if (!r.U8(&type)) return Result<Message>::Error("Empty message");
  Message out;
  switch (static_cast<MessageType>(type)) {
    case MessageType::kLogin: {
      LoginMessage m;
      uint32_t magic = 0;
      // The magic is compared only when it was actually read; a short read leaves the reader's own
      // failure in place, and either failure is reported after the switch.
      if (r.U32(&magic) && magic != kLoginMagic) r.Fail("Not a log-in message of this protocol");
      // The chain stops at the first field that fails; its result is dropped because the reader's
      // failure is checked after the switch, so a half-filled message is never returned.
      r.U16(&m.version) && r.String(&m.user) && r.String(&m.password);
      out = std::move(m);
      break;
    }
    case MessageType::kCall: {
      CallMessage m;
      r.U32(&m.call_id) && r.String(&m.class_name) && r.String(&m.method_name) &&
          ReadNamed(r, &m.args);
      out = std::move(m);
      break;
    }
    case MessageType::kLoginOk: {
      LoginOkMessage m;
      uint32_t n = 0;
      // A role string takes at least four bytes, so 40 bytes left allow at most 10 roles.
      if (r.U16(&m.version) && r.I32(&m.connection_id) && r.U32(&n)) {
        if (n > kMaxListItems || n > r.remaining() / 4) {
          r.Fail("Too many roles in a message");
        } else {
          m.roles.resize(n);
          for (std::string& role : m.roles) {
            // The roles left unread stay empty, but the reader's failure makes the whole decode
            // fail anyway.
            if (!r.String(&role)) break;
          }
        }
      }
      out = std::move(m);
      break;
    }
    case MessageType::kResult: {
      ResultMessage m;
      r.U32(&m.call_id) && r.Value(&m.result) && ReadNamed(r, &m.outs);
      out = std::move(m);
      break;
    }
    case MessageType::kError: {
      ErrorMessage m;
      uint32_t code = 0;
      uint8_t closes = 0;
      if (r.U32(&m.call_id) && r.U32(&code) && r.U8(&closes) && r.String(&m.message)) {
        // The number is cast to ErrorCode without checking that it is one of the listed codes.
        m.code = static_cast<ErrorCode>(code);
        m.closes = closes != 0;
      }
      out = std::move(m);
      break;
    }
    default:
      // For example, a type byte of 3 gives "Unknown message type 3".
      return Result<Message>::Error("Unknown message type " + std::to_string(type));
  }
  if (r.failed()) return Result<Message>::Error(r.error());
  // Every byte must be used: trailing bytes fail even when all fields parsed.
  if (!r.AtEnd()) return Result<Message>::Error("Extra bytes after the message");
  return out;
}

// avail_in is a uInt, so the whole input must fit one count. Window 15 and memory level 8 give the
// zlib-wrapped stream that ZlibInflateExact opens with window 15; a failed init is reported as an
// allocation failure.
std::vector<uint8_t> ZlibCompress(std::span<const uint8_t> data, int level) {
  if (data.size() > std::numeric_limits<uInt>::max()) {
    throw VariantError("Message too large to compress");
  }
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  // Starts from deflateBound, which normally lets a single deflate call finish.
  std::vector<uint8_t> out(deflateBound(&zs, data.size()));
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Z_OK means more output is pending and Z_BUF_ERROR means no progress for lack of room; either
  // way the buffer grows when full and deflate runs again, until Z_STREAM_END or a real error.
  while (rc == Z_OK || rc == Z_BUF_ERROR) {
    // Grows by half plus 64 bytes: 1000 becomes 1564.
    if (zs.total_out == out.size()) out.resize(out.size() + out.size() / 2 + 64);
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(
        std::min<size_t>(out.size() - zs.total_out, std::numeric_limits<uInt>::max()));
    rc = deflate(&zs, Z_FINISH);
  }
  const size_t produced = zs.total_out;
  deflateEnd(&zs);
  // deflateEnd has already run, so the stream's memory is freed on the error path too.
  if (rc != Z_STREAM_END) throw std::runtime_error("Compression failed");
  out.resize(produced);
  return out;
}

Result<std::vector<uint8_t>> ZlibInflateExact(std::span<const uint8_t> data, uint32_t expected) {
  z_stream zs{};
  if (inflateInit2(&zs, 15) != Z_OK) return Result<std::vector<uint8_t>>::Error("Out of memory");
  std::vector<uint8_t> out(expected);
  // One spare byte shows a stream that inflates to more than announced.
  uint8_t spare = 0;
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = expected;
  int rc = inflate(&zs, Z_FINISH);
  // A full buffer with Z_BUF_ERROR means the stream wants more room. One spare byte is offered: if
  // inflate fills it, the stream is longer than announced; a stream of exactly the right size
  // returns Z_STREAM_END and leaves that byte unused.
  if (rc == Z_BUF_ERROR && zs.avail_out == 0) {
    zs.next_out = &spare;
    zs.avail_out = 1;
    rc = inflate(&zs, Z_FINISH);
    if (zs.avail_out == 0) rc = Z_DATA_ERROR;
  }
  // Bytes left after the end of the zlib stream make the check below fail.
  const bool whole_input = zs.avail_in == 0;
  const size_t produced = zs.total_out;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    return Result<std::vector<uint8_t>>::Error(
        "Compressed message is damaged or inflates to more than announced");
  }
  // Also catches a stream that ends early, for example 80 bytes produced when 100 were announced.
  if (produced != expected || !whole_input) {
    return Result<std::vector<uint8_t>>::Error(
        "Compressed message does not match its announced size");
  }
  return out;
}

// Frame layout: a 4-byte payload size, a flag byte, then the payload; a compressed payload starts
// with the body's 4-byte size. A body of 1024 bytes goes plain with flag 0; one of 1025 bytes is
// compressed.
std::vector<uint8_t> EncodeFrame(std::span<const uint8_t> body, int level) {
  std::vector<uint8_t> frame;
  ByteWriter w;
  if (body.size() > kCompressMoreThan) {
    std::vector<uint8_t> z = ZlibCompress(body, level);
    const uint64_t payload = 4 + uint64_t{z.size()};
    // Both the payload size and the inflated size must fit their 32-bit header fields.
    if (payload > std::numeric_limits<uint32_t>::max() ||
        body.size() > std::numeric_limits<uint32_t>::max()) {
      throw VariantError("Message too large to send");
    }
    w.buffer().reserve(kFrameHeaderSize + payload);
    w.U32(static_cast<uint32_t>(payload));
    w.U8(kFlagZlib);
    w.U32(static_cast<uint32_t>(body.size()));
    w.Bytes(z.data(), z.size());
  } else {
    w.buffer().reserve(kFrameHeaderSize + body.size());
    w.U32(static_cast<uint32_t>(body.size()));
    w.U8(kFlagPlain);
    w.Bytes(body.data(), body.size());
  }
  return w.Take();
}

// The flags are checked before the size. A compressed payload may be 4 bytes over `limit` for its
// size prefix: with limit 1000, up to 1004.
Result<FrameHeader> ParseFrameHeader(std::span<const uint8_t, kFrameHeaderSize> bytes,
                                     uint32_t limit) {
  FrameHeader h;
  std::memcpy(&h.payload_size, bytes.data(), 4);
  h.flags = bytes[4];
  if (h.flags != kFlagPlain && h.flags != kFlagZlib) {
    return Result<FrameHeader>::Error("Unknown frame flags " + std::to_string(h.flags));
  }
  // A compressed payload carries four more bytes: its inflated size.
  const uint64_t allowed = uint64_t{limit} + (h.flags == kFlagZlib ? 4 : 0);
  if (h.payload_size > allowed) {
    return Result<FrameHeader>::Error("Message of " + std::to_string(h.payload_size) +
                                      " bytes exceeds the limit of " + std::to_string(limit) +
                                      " bytes");
  }
  // A payload is never empty: a body holds at least its type byte, and a compressed payload at
  // least its four-byte size.
  if (h.payload_size == 0) return Result<FrameHeader>::Error("Empty message");
  return h;
}

// A plain payload passes through unchanged. For a compressed one, the announced size is checked
// against `limit` before ZlibInflateExact allocates that many bytes.
Result<std::vector<uint8_t>> PayloadToBody(const FrameHeader& header, std::vector<uint8_t> payload,
                                           uint32_t limit) {
  if (header.flags == kFlagPlain) return payload;
  if (payload.size() < 4) {
    return Result<std::vector<uint8_t>>::Error("Compressed message without its size");
  }
  uint32_t inflated = 0;
  std::memcpy(&inflated, payload.data(), 4);
  if (inflated > limit) {
    return Result<std::vector<uint8_t>>::Error("Message inflates to " + std::to_string(inflated) +
                                               " bytes, over the limit of " +
                                               std::to_string(limit) + " bytes");
  }
  if (inflated == 0) return Result<std::vector<uint8_t>>::Error("Empty message");
  // Skips the four-byte size prefix.
  return ZlibInflateExact(std::span<const uint8_t>(payload).subspan(4), inflated);
}

Result<Message> ReadMessage(std::span<const uint8_t> data, uint32_t limit, size_t* consumed) {
  if (data.size() < kFrameHeaderSize) return Result<Message>::Error("Frame ends in its header");
  Result<FrameHeader> h = ParseFrameHeader(data.first<kFrameHeaderSize>(), limit);
  if (!h.ok()) return h.status();
  // The subtraction cannot wrap, because the size was checked against the header above.
  if (data.size() - kFrameHeaderSize < h->payload_size) {
    return Result<Message>::Error("Frame ends in its payload");
  }
  std::vector<uint8_t> payload(data.begin() + kFrameHeaderSize,
                               data.begin() + kFrameHeaderSize + h->payload_size);
  Result<std::vector<uint8_t>> body = PayloadToBody(*h, std::move(payload), limit);
  if (!body.ok()) return body.status();
  // Set before decoding, so the caller learns the frame's length even when the body then fails to
  // decode.
  if (consumed != nullptr) *consumed = kFrameHeaderSize + h->payload_size;
  return DecodeMessage(*body);
}

// The codes for broken framing, oversized or unknown messages and a wrong version end the
// connection; all other codes answer a single call.
bool ErrorCloses(ErrorCode code) {
  switch (code) {
    case ErrorCode::kMalformed:
    case ErrorCode::kTooLarge:
    case ErrorCode::kUnknownMessage:
    case ErrorCode::kBadVersion:
      return true;
    default:
      return false;
  }
}

}  // namespace tarvel::transport
