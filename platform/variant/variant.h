// The OLE Automation value that every bulk value and parameter travels in:
// the VARIANT kinds the system uses, the platform's extended kinds, and
// one-dimensional arrays of variants and of bytes with any bounds.
// Thread-safety: a Variant is a plain value; distinct objects may be used on
// distinct threads, one object only by one thread at a time.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvel {

// Variant kind codes.  The VARIANT standard's own codes keep their values;
// the platform's string kinds and the four extended kinds have fixed codes
// of ours above 0x100.  kVtArray is a flag combined with an element kind
// (kVtArray | kVtUI1 is a byte array, kVtArray | kVtVariant a variant array).
enum VarType : uint16_t {
  kVtEmpty = 0x0000,
  kVtNull = 0x0001,
  kVtI2 = 0x0002,
  kVtI4 = 0x0003,
  kVtR4 = 0x0004,
  kVtR8 = 0x0005,
  kVtCurrency = 0x0006,
  kVtDate = 0x0007,
  kVtBstr = 0x0008,
  kVtBool = 0x000B,
  kVtVariant = 0x000C,
  kVtI1 = 0x0010,
  kVtUI1 = 0x0011,
  kVtUI2 = 0x0012,
  kVtUI4 = 0x0013,
  kVtI8 = 0x0014,
  kVtUI8 = 0x0015,
  kVtString = 0x0100,   // the platform's 8-bit string kind
  kVtUString = 0x0102,  // the platform's 16-bit string kind
  kVtFmtBcd = 0x0110,   // extended: BCD decimal number
  kVtSqlTimeStamp = 0x0111,
  kVtSqlTimeStampOffset = 0x0112,
  kVtSqlTimeInterval = 0x0113,
  kVtArray = 0x2000,
  kVtByteArray = kVtArray | kVtUI1,
  kVtVariantArray = kVtArray | kVtVariant,
};

// Returns a short English name of a kind ("Integer", "Null", ...).
std::string VarTypeName(uint16_t type);

// Raised by conversions and array access that cannot be done.  Where the
// system lets such an error end a call, its message reaches the client.
class VariantError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Calendar date and time of day, as SQL time stamps hold them.
// Text form: "YYYY-MM-DD HH:MM:SS", then "." and the fraction's digits
// without trailing zeros when the fraction is not zero.
struct SqlTimeStamp {
  int16_t year = 0;
  uint16_t month = 0;
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint32_t nanoseconds = 0;  // fraction of the second, 0..999999999

  bool operator==(const SqlTimeStamp&) const = default;
  std::string ToText() const;
  // Parses the text form (also with a "T" between date and time).
  static bool FromText(std::string_view text, SqlTimeStamp* out);
};

// A time stamp with its offset from UTC.
// Text form: the time stamp's, then "+HH:MM" or "-HH:MM".
struct SqlTimeStampOffset {
  SqlTimeStamp stamp;
  int16_t offset_minutes = 0;  // -1439..1439

  bool operator==(const SqlTimeStampOffset&) const = default;
  std::string ToText() const;
  static bool FromText(std::string_view text, SqlTimeStampOffset* out);
};

// An SQL time interval.  Text form: ISO 8601 duration, "-" in front when
// negative, for example "P1Y2M3DT4H5M6.5S"; the zero interval is "PT0S".
struct SqlTimeInterval {
  bool negative = false;
  uint32_t years = 0;
  uint32_t months = 0;
  uint32_t days = 0;
  uint32_t hours = 0;
  uint32_t minutes = 0;
  uint32_t seconds = 0;
  uint32_t nanoseconds = 0;

  bool operator==(const SqlTimeInterval&) const = default;
  std::string ToText() const;
  static bool FromText(std::string_view text, SqlTimeInterval* out);
};

class Variant;

// A one-dimensional array with its bounds.  high == low - 1 is the empty
// array.  INVARIANT: items.size() == high - low + 1.
template <typename T>
struct VarArray {
  int32_t low = 0;
  std::vector<T> items;

  int32_t high() const { return static_cast<int32_t>(low + static_cast<int64_t>(items.size()) - 1); }
  bool operator==(const VarArray&) const = default;
};
using ByteArray = VarArray<uint8_t>;
using VariantArray = VarArray<Variant>;

class Variant {
 public:
  // The empty (unassigned) variant.
  Variant() = default;

  static Variant Null();
  static Variant I1(int8_t v) { return Variant(kVtI1, int64_t{v}); }
  static Variant I2(int16_t v) { return Variant(kVtI2, int64_t{v}); }
  static Variant I4(int32_t v) { return Variant(kVtI4, int64_t{v}); }
  static Variant I8(int64_t v) { return Variant(kVtI8, v); }
  static Variant UI1(uint8_t v) { return Variant(kVtUI1, uint64_t{v}); }
  static Variant UI2(uint16_t v) { return Variant(kVtUI2, uint64_t{v}); }
  static Variant UI4(uint32_t v) { return Variant(kVtUI4, uint64_t{v}); }
  static Variant UI8(uint64_t v) { return Variant(kVtUI8, v); }
  static Variant R4(float v) { return Variant(kVtR4, static_cast<double>(v)); }
  static Variant R8(double v) { return Variant(kVtR8, v); }
  // `scaled` is the amount times 10000 (the currency kind's own form).
  static Variant Currency(int64_t scaled) { return Variant(kVtCurrency, scaled); }
  // Days since 1899-12-30; the fraction is the time of day.
  static Variant Date(double days) { return Variant(kVtDate, days); }
  static Variant Bool(bool v) { return Variant(kVtBool, int64_t{v ? 1 : 0}); }
  // Text kinds; the text is held as UTF-8 whatever the kind.
  static Variant Bstr(std::string utf8) { return Variant(kVtBstr, std::move(utf8)); }
  static Variant AnsiString(std::string utf8) { return Variant(kVtString, std::move(utf8)); }
  static Variant UString(std::string utf8) { return Variant(kVtUString, std::move(utf8)); }
  // A BCD decimal: optional "-", digits, optional "." and digits.
  // Throws VariantError for any other text.
  static Variant FmtBcd(std::string_view decimal);
  static Variant TimeStamp(const SqlTimeStamp& v) { return Variant(kVtSqlTimeStamp, v); }
  static Variant TimeStampOffset(const SqlTimeStampOffset& v) {
    return Variant(kVtSqlTimeStampOffset, v);
  }
  static Variant TimeInterval(const SqlTimeInterval& v) { return Variant(kVtSqlTimeInterval, v); }
  static Variant Bytes(std::vector<uint8_t> bytes, int32_t low = 0);
  static Variant Array(std::vector<Variant> items, int32_t low = 0);
  // Throws VariantError when the bounds do not fit a 32-bit count.
  static Variant FromByteArray(ByteArray a);
  static Variant FromVariantArray(VariantArray a);

  uint16_t type() const { return type_; }
  bool IsEmpty() const { return type_ == kVtEmpty; }
  bool IsNull() const { return type_ == kVtNull; }
  bool IsEmptyOrNull() const { return type_ == kVtEmpty || type_ == kVtNull; }
  bool IsArray() const { return (type_ & kVtArray) != 0; }
  bool IsByteArray() const { return type_ == kVtByteArray; }
  bool IsVariantArray() const { return type_ == kVtVariantArray; }
  bool IsText() const { return type_ == kVtBstr || type_ == kVtString || type_ == kVtUString; }
  bool IsExtended() const { return type_ >= kVtFmtBcd && type_ <= kVtSqlTimeInterval; }

  // Raw access; each REQUIRES the matching kind and throws VariantError
  // otherwise.
  int64_t AsInt64Raw() const;     // I1 I2 I4 I8 Currency Bool
  uint64_t AsUInt64Raw() const;   // UI1 UI2 UI4 UI8
  double AsDoubleRaw() const;     // R4 R8 Date
  const std::string& Text() const;  // text kinds and FmtBcd
  const SqlTimeStamp& AsTimeStamp() const;
  const SqlTimeStampOffset& AsTimeStampOffset() const;
  const SqlTimeInterval& AsTimeInterval() const;
  const ByteArray& AsByteArray() const;
  ByteArray& AsByteArray();
  const VariantArray& AsVariantArray() const;
  VariantArray& AsVariantArray();

  // Array bounds of the first (only) dimension; throw VariantError when the
  // value is no array.
  int32_t LowBound() const;
  int32_t HighBound() const;
  // Element `index` of a variant array (a byte array yields UI1 values).
  // Throws VariantError when the value is no array or the index lies
  // outside the bounds.
  Variant Element(int32_t index) const;
  const Variant& ElementRef(int32_t index) const;  // variant arrays only

  // Conversions, as the OLE rules have them for the kinds the system uses.
  // Each throws VariantError with a clear message for what does not convert
  // (Null, arrays, text that is no number, values out of range).
  std::string ToString() const;  // Empty gives ""; extended kinds their text form
  int64_t ToInt64() const;       // Empty gives 0; fractions round half to even
  int32_t ToInt32() const;
  double ToDouble() const;
  bool ToBool() const;

  // Kind and value equal; text compared as bytes; doubles bit for bit.
  bool operator==(const Variant& other) const;
  bool operator!=(const Variant& other) const { return !(*this == other); }

  // A short debugging form: kind and text ("I4:42", "Null").
  std::string DebugString() const;

 private:
  using Payload = std::variant<std::monostate, int64_t, uint64_t, double, std::string,
                               SqlTimeStamp, SqlTimeStampOffset, SqlTimeInterval, ByteArray,
                               VariantArray>;
  template <typename T>
  Variant(uint16_t type, T&& v) : type_(type), payload_(std::forward<T>(v)) {}
  [[noreturn]] void Fail(const char* target) const;

  uint16_t type_ = kVtEmpty;
  // INVARIANT: the alternative matches type_ as the factories set it.
  Payload payload_;
};

// Days since 1899-12-30 <-> calendar time, to the millisecond.
double EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                      int millisecond);
struct DateTimeParts {
  int year, month, day, hour, minute, second, millisecond;
};
DateTimeParts DecodeDateTime(double days);

}  // namespace tarvel
