// Little-endian byte writer and reader for the wire format, and the variant
// encoding of docs/protocol.md ("Values").
// Thread-safety: plain values; one object per thread.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/variant/result.h"
#include "platform/variant/variant.h"

namespace tarvel::transport {

// Deepest nesting of variant arrays that a reader accepts.
inline constexpr int kMaxVariantDepth = 32;

class ByteWriter {
 public:
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { Raw(&v, 2); }
  void U32(uint32_t v) { Raw(&v, 4); }
  void U64(uint64_t v) { Raw(&v, 8); }
  void I16(int16_t v) { U16(static_cast<uint16_t>(v)); }
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void I64(int64_t v) { U64(static_cast<uint64_t>(v)); }
  void F32(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    U32(u);
  }
  void F64(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    U64(u);
  }
  // u32 length, then the bytes.
  void String(std::string_view s);
  void Bytes(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
  // Throws VariantError for a variant that cannot be written (an array
  // longer than 2^32-1 items).
  void Value(const Variant& v);

  std::vector<uint8_t>& buffer() { return out_; }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  // Values are written little-endian; the hosts we build for are too.
  void Raw(const void* p, size_t n) {
    static_assert(std::endian::native == std::endian::little);
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  std::vector<uint8_t> out_;
};

// Reads from a byte span.  Each read returns false (and sets the error
// once) when the data is short or malformed; later reads keep failing.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  bool U8(uint8_t* v);
  bool U16(uint16_t* v);
  bool U32(uint32_t* v);
  bool U64(uint64_t* v);
  bool I16(int16_t* v);
  bool I32(int32_t* v);
  bool I64(int64_t* v);
  bool F32(float* v);
  bool F64(double* v);
  bool String(std::string* s);
  bool Value(Variant* v) { return ValueAt(v, 0); }

  size_t remaining() const { return data_.size() - pos_; }
  bool AtEnd() const { return pos_ == data_.size(); }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  // Records `message` as the error (the first one wins) and returns false.
  bool Fail(std::string message);

 private:
  bool Take(void* out, size_t n, const char* what);
  bool ValueAt(Variant* v, int depth);

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace tarvel::transport
