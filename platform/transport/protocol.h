// The messages of the remote-method protocol and their framing with the
// compression filter (docs/protocol.md).  Shared by the server transport
// and the client library.
// Thread-safety: free functions on values; no shared state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/variant/result.h"
#include "platform/variant/variant.h"

namespace tarvel::transport {

inline constexpr uint16_t kProtocolVersion = 1;
inline constexpr uint32_t kLoginMagic = 0x4C565254;  // "TRVL" as sent, little-endian
inline constexpr size_t kFrameHeaderSize = 5;
// Messages with a longer body travel zlib-compressed.
inline constexpr uint32_t kCompressMoreThan = 1024;
inline constexpr uint8_t kFlagPlain = 0;
inline constexpr uint8_t kFlagZlib = 1;

enum class MessageType : uint8_t {
  kLogin = 0x01,
  kCall = 0x02,
  kLoginOk = 0x81,
  kResult = 0x82,
  kError = 0x83,
};

// Error codes of the error message.
enum class ErrorCode : uint32_t {
  kLoginRefused = 1,
  kNotLoggedIn = 2,
  kUnknownClass = 3,
  kUnknownMethod = 4,
  kBadArguments = 5,
  kMethodFailed = 6,
  kMalformed = 7,
  kTooLarge = 8,
  kUnknownMessage = 9,
  kBadVersion = 10,
  kNotAuthorized = 11,
  kInstanceFailed = 12,
};

struct NamedValue {
  std::string name;
  Variant value;
  bool operator==(const NamedValue&) const = default;
};

struct LoginMessage {
  uint16_t version = kProtocolVersion;
  std::string user;
  std::string password;
};

struct CallMessage {
  uint32_t call_id = 0;
  std::string class_name;
  std::string method_name;
  std::vector<NamedValue> args;  // in and in-out parameters
};

struct LoginOkMessage {
  uint16_t version = kProtocolVersion;
  int32_t connection_id = 0;
  std::vector<std::string> roles;
};

struct ResultMessage {
  uint32_t call_id = 0;
  Variant result;
  std::vector<NamedValue> outs;  // out and in-out parameters
};

struct ErrorMessage {
  uint32_t call_id = 0;  // the call it answers, 0 for none
  ErrorCode code = ErrorCode::kMalformed;
  bool closes = false;  // the server closes the connection after it
  std::string message;
};

using Message =
    std::variant<LoginMessage, CallMessage, LoginOkMessage, ResultMessage, ErrorMessage>;

// Returns the message body (type byte first).  Throws VariantError for a
// value that cannot be sent.
std::vector<uint8_t> EncodeMessage(const Message& message);
// Parses a whole message body; every byte must be used.
Result<Message> DecodeMessage(std::span<const uint8_t> body);

// Builds a frame: header and payload, zlib-compressed (level `level`)
// when the body is longer than kCompressMoreThan.
std::vector<uint8_t> EncodeFrame(std::span<const uint8_t> body, int level = 1);

struct FrameHeader {
  uint32_t payload_size = 0;
  uint8_t flags = 0;
};
// Parses the five header bytes and checks the payload against `limit`.
Result<FrameHeader> ParseFrameHeader(std::span<const uint8_t, kFrameHeaderSize> bytes,
                                     uint32_t limit);
// Turns a frame's payload into the message body: as it is, or inflated.
// The inflated size must be announced, at most `limit`, and exact.
Result<std::vector<uint8_t>> PayloadToBody(const FrameHeader& header, std::vector<uint8_t> payload,
                                           uint32_t limit);

// Reads one whole frame from `data` and decodes its message: the reader
// the fuzz target exercises.  `consumed` receives the frame's length.
Result<Message> ReadMessage(std::span<const uint8_t> data, uint32_t limit, size_t* consumed);

// zlib (RFC 1950) in memory.
std::vector<uint8_t> ZlibCompress(std::span<const uint8_t> data, int level);
// Inflates exactly `expected` bytes; fails on a short, long or bad stream.
Result<std::vector<uint8_t>> ZlibInflateExact(std::span<const uint8_t> data, uint32_t expected);

// Marks an error code as one that ends the connection.
bool ErrorCloses(ErrorCode code);

}  // namespace tarvel::transport
