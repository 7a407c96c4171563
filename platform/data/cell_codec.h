// The binary encoding of one field value inside a record, by field type,
// and the conversions between variants and that encoding.  Shared by the
// in-memory dataset and the packet reader; docs/dataset-format.md gives
// the byte layout.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/data/field_types.h"
#include "platform/variant/result.h"
#include "platform/variant/variant.h"

namespace tarvel {

// How a field type's values are stored.
enum class Storage : uint8_t {
  kNone,  // the type cannot be held in a dataset
  kBool,
  kI8,
  kU8,
  kI16,
  kU16,
  kI32,
  kU32,
  kI64,
  kF32,
  kF64,
  kCurrency,
  kDecimal,
  kText,
  kBytes,
  kDate,
  kTime,
  kTimeStamp,
  kTimeStampOffset,
  kInterval,
  kVariant,
};

Storage StorageOf(FieldType type);
// Fixed size in bytes of a value of this storage; 0 for the variable ones
// (decimal, text, bytes: u32 length then the bytes; variant: type byte
// then the inner value).
size_t FixedSize(Storage s);

// Appends the encoding of `value` (not null) for a field of type `type`,
// converting it when its kind differs.  Fails, appending nothing, when the
// value does not convert exactly.
Status EncodeValue(FieldType type, const Variant& value, std::vector<uint8_t>& out);

// Decodes a value that EncodeValue or CheckValue accepted.
Variant DecodeValue(FieldType type, const uint8_t* p);
// Size of an accepted value at `p`.
size_t ValueSize(FieldType type, const uint8_t* p);
// Checks an untrusted value of `avail` bytes at most; returns its size or a
// message naming what is wrong.
Result<size_t> CheckValue(FieldType type, const uint8_t* p, size_t avail);

// The field type a variant kind gets in a variant field; ftUnknown for
// kinds that cannot be held.
FieldType VariantFieldType(const Variant& value);

// Little-endian helpers.
inline void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t GetU64(const uint8_t* p) {
  return uint64_t{GetU32(p)} | (uint64_t{GetU32(p + 4)} << 32);
}

// Text forms used by display and by engines that take text.
std::string DateText(const SqlTimeStamp& t);  // YYYY-MM-DD
std::string TimeText(const SqlTimeStamp& t);  // HH:MM:SS[.fraction]
// Shortest decimal text that reads back as the same double.
std::string DoubleText(double v);
// True for "[-]digits[.digits]".
bool IsDecimalText(std::string_view text);

}  // namespace tarvel
