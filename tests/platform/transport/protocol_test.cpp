/*
 * Tests the wire layer and framing: ByteWriter and ByteReader must round-trip every Variant kind
 * and refuse malformed or too deeply nested values. Frames go EncodeMessage to EncodeFrame, and
 * back through ParseFrameHeader and PayloadToBody or ReadMessage. The tests check the compression
 * threshold, message round trips, refusal of bad frames and one exact byte layout.
 */
#include "platform/transport/protocol.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/transport/wire.h"

namespace tarvel::transport {
namespace {

// Writes one value and reads it back, failing the test if the reader reports an error or leaves
// bytes unread.
Variant RoundTrip(const Variant& v) {
  ByteWriter w;
  w.Value(v);
  std::vector<uint8_t> bytes = w.Take();
  ByteReader r(bytes);
  Variant out;
  // On failure, r.error() tells why the read stopped.
  EXPECT_TRUE(r.Value(&out)) << r.error();
  EXPECT_TRUE(r.AtEnd());
  return out;
}

TEST(WireTest, EveryVariantKindSurvives) {
  // A leap day and nanoseconds just under a full second test the edges of the time fields.
  SqlTimeStamp ts{2024, 2, 29, 23, 59, 58, 123456789};
  SqlTimeInterval iv{true, 1, 2, 3, 4, 5, 6, 500000000};
  // Each kind at its extremes: lowest and highest integers, negative zero, text with a NUL kept by
  // the explicit length 10, empty text and bytes, and arrays empty, filled and nested.
  const std::vector<Variant> cases = {
      Variant(),
      Variant::Null(),
      Variant::I1(-128),
      Variant::I2(-32768),
      Variant::I4(INT32_MIN),
      Variant::I8(INT64_MIN),
      Variant::UI1(255),
      Variant::UI2(65535),
      Variant::UI4(UINT32_MAX),
      Variant::UI8(UINT64_MAX),
      Variant::R4(1.5f),
      Variant::R8(-0.0),
      Variant::R8(1e308),
      Variant::Currency(-123456789),
      Variant::Date(45000.75),
      Variant::Bool(true),
      Variant::Bool(false),
      Variant::Bstr("你好, world"),
      Variant::AnsiString(""),
      Variant::UString(std::string("nul\0inside", 10)),
      Variant::FmtBcd("-12345678901234567890.0001"),
      Variant::TimeStamp(ts),
      Variant::TimeStampOffset(SqlTimeStampOffset{ts, -480}),
      Variant::TimeInterval(iv),
      Variant::Bytes({}, 0),
      Variant::Bytes({1, 2, 3}, -5),
      Variant::Array({}, 7),
      Variant::Array({Variant::I4(1), Variant::Array({Variant::Bytes({9}, 1), Variant::Null()}, 3)},
                     -2),
  };
  for (const Variant& v : cases) {
    // Names the failing value in the output.
    SCOPED_TRACE(v.DebugString());
    const Variant back = RoundTrip(v);
    EXPECT_EQ(back, v);
    // For arrays the bounds are compared as well as the elements.
    if (v.IsArray()) {
      EXPECT_EQ(back.LowBound(), v.LowBound());
      EXPECT_EQ(back.HighBound(), v.HighBound());
    }
  }
}

TEST(WireTest, MalformedValuesAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Each byte string must fail with a non-empty error: an unknown kind, a value or length running
  // past the data, a bool other than 0 or 1, bounds and counts that do not fit 32 bits, or a
  // decimal with a letter.
  const std::vector<Case> cases = {
      {"unknown kind", {0x99, 0x00}},
      {"short int", {0x03, 0x00, 0x01, 0x02}},
      {"bool 2", {0x0B, 0x00, 0x02}},
      {"text longer than data", {0x08, 0x00, 0xFF, 0, 0, 0, 'a'}},
      {"byte array longer than data", {0x11, 0x20, 0, 0, 0, 0, 5, 0, 0, 0, 1}},
      {"variant array count huge", {0x0C, 0x20, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"bounds beyond 32 bits", {0x11, 0x20, 0xFF, 0xFF, 0xFF, 0x7F, 2, 0, 0, 0, 1, 2}},
      {"empty array at the lowest bound", {0x0C, 0x20, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0}},
      {"bad decimal", {0x10, 0x01, 3, 0, 0, 0, '1', 'x', '2'}},
  };
  for (const Case& c : cases) {
    ByteReader r(c.bytes);
    Variant v;
    EXPECT_FALSE(r.Value(&v)) << c.what;
    EXPECT_FALSE(r.error().empty()) << c.what;
  }
  // Nesting deeper than the reader allows.
  ByteWriter w;
  // Each layer writes the array kind, a zero and a count of one, so kMaxVariantDepth + 1 arrays
  // nest down to a single null.
  for (int i = 0; i < kMaxVariantDepth + 1; ++i) {
    w.U16(kVtVariantArray);
    w.I32(0);
    w.U32(1);
  }
  w.U16(kVtNull);
  std::vector<uint8_t> deep = w.Take();
  ByteReader r(deep);
  Variant v;
  // One level past the limit must be refused.
  EXPECT_FALSE(r.Value(&v));
}

TEST(FrameTest, CompressesOnlyBodiesOver1024Bytes) {
  // 1024 stays plain and 1025 is compressed, so only bodies strictly over 1024 bytes are
  // compressed.
  for (size_t size : {size_t{1}, size_t{1024}, size_t{1025}, size_t{200000}}) {
    std::vector<uint8_t> body(size, 'a');
    std::vector<uint8_t> frame = EncodeFrame(body);
    // Byte 4 of the frame carries the flags, kFlagZlib when compressed.
    const bool compressed = frame[4] == kFlagZlib;
    EXPECT_EQ(compressed, size > 1024) << size;
    // Limits of 1 << 30 keep size checks out of this test.
    Result<FrameHeader> h = ParseFrameHeader(std::span(frame).first<kFrameHeaderSize>(), 1 << 30);
    ASSERT_TRUE(h.ok()) << h.message();
    std::vector<uint8_t> payload(frame.begin() + kFrameHeaderSize, frame.end());
    // The body must come back equal whether or not the payload was compressed.
    Result<std::vector<uint8_t>> back = PayloadToBody(*h, payload, 1 << 30);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(*back, body);
  }
}

TEST(FrameTest, MessagesRoundTrip) {
  CallMessage call;
  call.call_id = 7;
  call.class_name = "TServerModule1";
  call.method_name = "SQL2OleVariant";
  // A 3000-byte argument puts the body over 1024 bytes, so the call also travels compressed.
  call.args = {{"SQLStr", Variant::Bstr(std::string(3000, 'x'))}};
  std::vector<uint8_t> frame = EncodeFrame(EncodeMessage(call));
  size_t used = 0;
  Result<Message> m = ReadMessage(frame, 1 << 20, &used);
  ASSERT_TRUE(m.ok()) << m.message();
  // used reports the bytes consumed, here the whole frame.
  EXPECT_EQ(used, frame.size());
  const auto& back = std::get<CallMessage>(*m);
  EXPECT_EQ(back.call_id, 7u);
  EXPECT_EQ(back.method_name, "SQL2OleVariant");
  EXPECT_EQ(back.args, call.args);

  ErrorMessage err{3, ErrorCode::kMethodFailed, false, "boom"};
  // The count of used bytes may be left out with nullptr.
  m = ReadMessage(EncodeFrame(EncodeMessage(err)), 1 << 20, nullptr);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::get<ErrorMessage>(*m).message, "boom");
}

TEST(FrameTest, BadFramesAreRefused) {
  std::vector<uint8_t> big(5000, 'b');
  // 5000 bytes is over 1024, so this frame is compressed.
  std::vector<uint8_t> compressed = EncodeFrame(big);
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    uint32_t limit;
  };
  // Each must fail: limits of 100 and 4096 are below what the frames announce or inflate to, and
  // the rest carry unknown flags, no payload, an unknown message kind or a byte past the end of
  // the message.
  std::vector<Case> cases = {
      {"unknown flags", {1, 0, 0, 0, 7, 0x01}, 100},
      {"empty payload", {0, 0, 0, 0, 0}, 100},
      {"payload over limit", {0xFF, 0, 0, 0, 0, 0x01}, 100},
      {"inflated size over limit", compressed, 4096},
      {"unknown message type", {1, 0, 0, 0, 0, 0x55}, 100},
      {"trailing bytes", {2, 0, 0, 0, 0, 0x83, 0}, 100},
  };
  // A compressed frame whose announced size is wrong.
  std::vector<uint8_t> lying = compressed;
  // Flipping one bit of the byte just after the header makes the announced size disagree with the
  // stream.
  lying[5] ^= 1;
  cases.push_back({"wrong inflated size", lying, 1 << 20});
  std::vector<uint8_t> damaged = compressed;
  // A corrupted byte near the end of the stream must be refused rather than give a wrong body.
  damaged[damaged.size() - 3] ^= 0xFF;
  cases.push_back({"damaged zlib stream", damaged, 1 << 20});
  for (const Case& c : cases) {
    Result<Message> m = ReadMessage(c.frame, c.limit, nullptr);
    EXPECT_FALSE(m.ok()) << c.what;
  }
}

}  // namespace
}  // namespace tarvel::transport

namespace tarvel::transport {
namespace {

// The worked example of docs/protocol.md, byte for byte.
TEST(FrameTest, DocumentedExampleBytes) {
  CallMessage call;
  call.call_id = 1;
  call.class_name = "TServerModule1";
  call.method_name = "GetServerDateTime";
  // The first four bytes give the payload length, 48 here: kind byte 0x02 (1), call id (4), each
  // name as a four-byte length and its bytes (4+14, 4+17), and four closing zero bytes with no
  // arguments (4); the fifth byte 0 means not compressed, as 48 is under 1024.
  std::vector<uint8_t> expected = {0x30, 0, 0, 0, 0, 0x02, 1, 0, 0, 0, 14, 0, 0, 0};
  for (char ch : std::string("TServerModule1")) expected.push_back(static_cast<uint8_t>(ch));
  expected.insert(expected.end(), {17, 0, 0, 0});
  for (char ch : std::string("GetServerDateTime")) expected.push_back(static_cast<uint8_t>(ch));
  expected.insert(expected.end(), {0, 0, 0, 0});
  EXPECT_EQ(EncodeFrame(EncodeMessage(call)), expected);

  ByteWriter w;
  w.Value(Variant::I4(5));
  // An I4 is its two-byte kind followed by four value bytes, low byte first.
  EXPECT_EQ(w.Take(), (std::vector<uint8_t>{0x03, 0, 5, 0, 0, 0}));
  w.Value(Variant::Bytes({1, 2}));
  // Take leaves the writer empty, so only the byte array is seen: its kind, a zero field, the
  // count 2 and the two bytes.
  EXPECT_EQ(w.Take(), (std::vector<uint8_t>{0x11, 0x20, 0, 0, 0, 0, 2, 0, 0, 0, 1, 2}));
}

}  // namespace
}  // namespace tarvel::transport
