#include "platform/variant/variant.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tarvel {
namespace {

// Strips only space, tab, CR and LF at both ends.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(b, e - b));
}

// Accepts an optional sign, digits, and an optional point with more digits, with at least one
// digit in all: "1.", ".5" and "-3" pass, while ".", "1e3" and "" fail.
bool IsDecimalText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  return digits > 0 && i == s.size();
}

// Rounds half to even and checks the int64 range.
bool RoundToInt64(double d, int64_t* out) {
  // NaN and infinities have no integer value.
  if (!std::isfinite(d)) return false;
  // e.g. 2.5 becomes 2 and 3.5 becomes 4.
  double r = std::nearbyint(d);  // default rounding mode: to nearest even
  // The bounds are -2^63 and 2^63; the upper one is excluded because 2^63 is one past the largest
  // int64.
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return false;
  *out = static_cast<int64_t>(r);
  return true;
}

// Prints nine digits and drops trailing zeros: 250000000 gives ".25", 5 gives ".000000005", and
// zero gives nothing, so whole seconds print without a point.
std::string FractionDigits(uint32_t nanoseconds) {
  if (nanoseconds == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%09u", nanoseconds);
  std::string s(buf);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return "." + s;
}

// Reads `count` digits at `pos`; advances `pos`.
bool ReadDigits(std::string_view s, size_t& pos, size_t count, int* out) {
  // Needs exactly `count` digits; on failure neither `pos` nor `out` changes.
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < count; ++k) {
    char c = s[pos + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += count;
  *out = v;
  return true;
}

// A missing point is no error and leaves nanos at zero, but a point needs a digit. Digits past the
// ninth are consumed and dropped, not rounded; fewer are scaled up, so ".25" gives 250000000.
bool ReadFraction(std::string_view s, size_t& pos, uint32_t* nanos) {
  *nanos = 0;
  if (pos >= s.size() || s[pos] != '.') return true;
  ++pos;
  size_t start = pos;
  uint32_t v = 0;
  int n = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    if (n < 9) {
      v = v * 10 + static_cast<uint32_t>(s[pos] - '0');
      ++n;
    }
    ++pos;
  }
  if (pos == start) return false;
  while (n < 9) v *= 10, ++n;
  *nanos = v;
  return true;
}

// Counts days from 1970-01-01 for a proleptic Gregorian date. The year is shifted to begin in
// March so the leap day falls last, and 400-year eras of 146097 days keep the division right for
// negative years. Check: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135080, and
// 4*146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse: splits the shifted day count into era, year of era and March-based day of year,
// then maps month indexes 10 and 11 of that count to January and February of the following year.
void CivilFromDays(int64_t z, int* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yy + (*m <= 2));
}

// 1899-12-30 counted from 1970-01-01.
constexpr int64_t kOleEpochDays = -25569;

}  // namespace

// The array flag is named in front and stripped, so it with kVtVariant reads "Array of Variant";
// codes outside the list print as "Unknown(n)" rather than throwing, which keeps Fail's message
// buildable for any type_.
std::string VarTypeName(uint16_t type) {
  if (type & kVtArray) return "Array of " + VarTypeName(type & ~kVtArray);
  switch (type) {
    case kVtEmpty: return "Empty";
    case kVtNull: return "Null";
    case kVtI1: return "ShortInt";
    case kVtI2: return "SmallInt";
    case kVtI4: return "Integer";
    case kVtI8: return "Int64";
    case kVtUI1: return "Byte";
    case kVtUI2: return "Word";
    case kVtUI4: return "LongWord";
    case kVtUI8: return "UInt64";
    case kVtR4: return "Single";
    case kVtR8: return "Double";
    case kVtCurrency: return "Currency";
    case kVtDate: return "Date";
    case kVtBool: return "Boolean";
    case kVtBstr: return "OleStr";
    case kVtString: return "String";
    case kVtUString: return "UnicodeString";
    case kVtVariant: return "Variant";
    case kVtFmtBcd: return "FMTBcd";
    case kVtSqlTimeStamp: return "SQLTimeStamp";
    case kVtSqlTimeStampOffset: return "SQLTimeStampOffset";
    case kVtSqlTimeInterval: return "SQLTimeInterval";
  }
  return "Unknown(" + std::to_string(type) + ")";
}

// --- extended kinds: text forms ---------------------------------------------

std::string SqlTimeStamp::ToText() const {
  // The fraction is added only when nanoseconds is nonzero, e.g. 12:30:05 with 250000000 ns ends
  // in 12:30:05.25.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", year, month, day, hour, minute,
                second);
  return buf + FractionDigits(nanoseconds);
}

// Takes an optional '-', exactly four year digits and two each for month and day; a ' ' or 'T' may
// follow with two-digit hh:mm:ss and an optional fraction. A left-out time is midnight.
// Surrounding whitespace is trimmed first.
bool SqlTimeStamp::FromText(std::string_view text, SqlTimeStamp* out) {
  std::string t = Trim(text);
  std::string_view s = t;
  size_t p = 0;
  int y, mo, d, h = 0, mi = 0, se = 0;
  bool neg = false;
  if (p < s.size() && s[p] == '-') neg = true, ++p;
  if (!ReadDigits(s, p, 4, &y) || p >= s.size() || s[p++] != '-' || !ReadDigits(s, p, 2, &mo) ||
      p >= s.size() || s[p++] != '-' || !ReadDigits(s, p, 2, &d))
    return false;
  uint32_t ns = 0;
  if (p < s.size()) {
    if (s[p] != ' ' && s[p] != 'T') return false;
    ++p;
    if (!ReadDigits(s, p, 2, &h) || p >= s.size() || s[p++] != ':' || !ReadDigits(s, p, 2, &mi) ||
        p >= s.size() || s[p++] != ':' || !ReadDigits(s, p, 2, &se) || !ReadFraction(s, p, &ns))
      return false;
  }
  // Ranges are checked per field only: day 31 passes for any month, and second 60 is refused.
  if (p != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59)
    return false;
  *out = SqlTimeStamp{static_cast<int16_t>(neg ? -y : y), static_cast<uint16_t>(mo),
                      static_cast<uint16_t>(d), static_cast<uint16_t>(h),
                      static_cast<uint16_t>(mi), static_cast<uint16_t>(se), ns};
  return true;
}

std::string SqlTimeStampOffset::ToText() const {
  // Prints a sign and hh:mm of the absolute value: -330 minutes gives "-05:30", and zero gives
  // "+00:00".
  int off = offset_minutes;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 60, off % 60);
  return stamp.ToText() + buf;
}

bool SqlTimeStampOffset::FromText(std::string_view text, SqlTimeStampOffset* out) {
  std::string t = Trim(text);
  // The zone is always the last six characters, "+hh:mm" or "-hh:mm"; everything before it must
  // parse as a SqlTimeStamp.
  if (t.size() < 6) return false;
  std::string_view s = t;
  std::string_view zone = s.substr(s.size() - 6);
  if ((zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
  size_t p = 1;
  int hh, mm;
  // After the hour digits p is 3, the ':' checked above; ++p steps over it to the minutes.
  if (!ReadDigits(zone, p, 2, &hh) || !ReadDigits(zone, ++p, 2, &mm) || hh > 23 || mm > 59)
    return false;
  SqlTimeStampOffset r;
  if (!SqlTimeStamp::FromText(s.substr(0, s.size() - 6), &r.stamp)) return false;
  r.offset_minutes = static_cast<int16_t>((zone[0] == '-' ? -1 : 1) * (hh * 60 + mm));
  *out = r;
  return true;
}

std::string SqlTimeInterval::ToText() const {
  // Prints an ISO 8601 style duration and leaves out zero fields: one day and two hours give
  // "P1DT2H". The time part is written when a time field is set or no date field was; the seconds
  // when set or when neither hours nor minutes were, so an all-zero value gives "PT0S".
  std::string s = negative ? "-P" : "P";
  if (years) s += std::to_string(years) + "Y";
  if (months) s += std::to_string(months) + "M";
  if (days) s += std::to_string(days) + "D";
  if (hours || minutes || seconds || nanoseconds || s.size() <= 2) {
    s += "T";
    if (hours) s += std::to_string(hours) + "H";
    if (minutes) s += std::to_string(minutes) + "M";
    if (seconds || nanoseconds || (!hours && !minutes))
      s += std::to_string(seconds) + FractionDigits(nanoseconds) + "S";
  }
  // A negative zero prints as plain zero.
  if (s == "-PT0S") s = "PT0S";
  return s;
}

bool SqlTimeInterval::FromText(std::string_view text, SqlTimeInterval* out) {
  std::string t = Trim(text);
  std::string_view s = t;
  SqlTimeInterval r;
  size_t p = 0;
  // Reads a sign, 'P', then number-and-unit pairs; the first 'T' opens the time part, where 'M'
  // means minutes instead of months. A value above 2^32-1, a fraction outside the time part, a
  // nonzero fraction on a unit other than S, an unknown unit, or no pair at all, as in "P", fails.
  // A unit given twice keeps the later value.
  if (p < s.size() && s[p] == '-') r.negative = true, ++p;
  if (p >= s.size() || s[p++] != 'P') return false;
  bool in_time = false, any = false;
  while (p < s.size()) {
    if (s[p] == 'T') {
      if (in_time) return false;
      in_time = true;
      ++p;
      continue;
    }
    uint64_t v = 0;
    size_t start = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      v = v * 10 + static_cast<uint64_t>(s[p] - '0');
      // Checked after every digit so v cannot wrap before the test.
      if (v > 0xFFFFFFFFu) return false;
      ++p;
    }
    if (p == start) return false;
    uint32_t ns = 0;
    if (p < s.size() && s[p] == '.') {
      if (!in_time || !ReadFraction(s, p, &ns)) return false;
    }
    if (p >= s.size()) return false;
    char unit = s[p++];
    auto n = static_cast<uint32_t>(v);
    if (ns && unit != 'S') return false;
    if (!in_time && unit == 'Y') r.years = n;
    else if (!in_time && unit == 'M') r.months = n;
    else if (!in_time && unit == 'D') r.days = n;
    else if (in_time && unit == 'H') r.hours = n;
    else if (in_time && unit == 'M') r.minutes = n;
    else if (in_time && unit == 'S') r.seconds = n, r.nanoseconds = ns;
    else return false;
    any = true;
  }
  if (!any) return false;
  *out = r;
  return true;
}

// --- construction ----------------------------------------------------------

Variant Variant::Null() {
  Variant v;
  v.type_ = kVtNull;
  return v;
}

Variant Variant::FmtBcd(std::string_view decimal) {
  // Kept as trimmed text without a leading '+', so " +12.50 " is stored as "12.50"; a '-' and
  // trailing zeros stay.
  std::string t = Trim(decimal);
  if (!IsDecimalText(t)) throw VariantError("'" + t + "' is not a valid BCD value");
  if (t[0] == '+') t.erase(0, 1);
  return Variant(kVtFmtBcd, std::move(t));
}

Variant Variant::Bytes(std::vector<uint8_t> bytes, int32_t low) {
  return FromByteArray(ByteArray{low, std::move(bytes)});
}

Variant Variant::Array(std::vector<Variant> items, int32_t low) {
  return FromVariantArray(VariantArray{low, std::move(items)});
}

namespace {
// True when the high bound of `size` items from `low` fits 32 bits.
bool BoundsFit(int32_t low, size_t size) {
  // Works out low + size - 1 in 64 bits: low 1 with 3 items gives 3; low INT32_MAX with 2 items
  // goes past int32 and is refused, as is an empty array at the smallest low bound, whose high
  // would be one below it.
  const int64_t high = static_cast<int64_t>(low) + static_cast<int64_t>(size) - 1;
  return high <= std::numeric_limits<int32_t>::max() &&
         high >= std::numeric_limits<int32_t>::min();
}
}  // namespace

// Bytes and Array come through here too, so each of them throws VariantError when the bounds do
// not fit.
Variant Variant::FromByteArray(ByteArray a) {
  if (!BoundsFit(a.low, a.items.size()))
    throw VariantError("the array bounds are out of range");
  return Variant(kVtByteArray, std::move(a));
}

Variant Variant::FromVariantArray(VariantArray a) {
  if (!BoundsFit(a.low, a.items.size()))
    throw VariantError("the array bounds are out of range");
  return Variant(kVtVariantArray, std::move(a));
}

// --- raw access ------------------------------------------------------------

void Variant::Fail(const char* target) const {
  // Builds messages such as "Could not convert variant of type (Double) into type (Int64)"; the
  // accessors below end after this call and rely on it throwing.
  throw VariantError("Could not convert variant of type (" + VarTypeName(type_) +
                     ") into type (" + target + ")");
}

// Each accessor returns its form only when payload_ holds exactly that form, without conversion:
// AsInt64Raw serves Integer, Boolean or Currency but throws for a LongWord, whose value sits in
// uint64_t.
int64_t Variant::AsInt64Raw() const {
  if (auto p = std::get_if<int64_t>(&payload_)) return *p;
  Fail("Int64");
}
uint64_t Variant::AsUInt64Raw() const {
  if (auto p = std::get_if<uint64_t>(&payload_)) return *p;
  Fail("UInt64");
}
double Variant::AsDoubleRaw() const {
  if (auto p = std::get_if<double>(&payload_)) return *p;
  Fail("Double");
}
const std::string& Variant::Text() const {
  if (auto p = std::get_if<std::string>(&payload_)) return *p;
  Fail("UnicodeString");
}
const SqlTimeStamp& Variant::AsTimeStamp() const {
  if (auto p = std::get_if<SqlTimeStamp>(&payload_)) return *p;
  Fail("SQLTimeStamp");
}
const SqlTimeStampOffset& Variant::AsTimeStampOffset() const {
  if (auto p = std::get_if<SqlTimeStampOffset>(&payload_)) return *p;
  Fail("SQLTimeStampOffset");
}
const SqlTimeInterval& Variant::AsTimeInterval() const {
  if (auto p = std::get_if<SqlTimeInterval>(&payload_)) return *p;
  Fail("SQLTimeInterval");
}
const ByteArray& Variant::AsByteArray() const {
  if (auto p = std::get_if<ByteArray>(&payload_)) return *p;
  Fail("Array of Byte");
}
ByteArray& Variant::AsByteArray() {
  if (auto p = std::get_if<ByteArray>(&payload_)) return *p;
  Fail("Array of Byte");
}
const VariantArray& Variant::AsVariantArray() const {
  if (auto p = std::get_if<VariantArray>(&payload_)) return *p;
  Fail("Array of Variant");
}
VariantArray& Variant::AsVariantArray() {
  if (auto p = std::get_if<VariantArray>(&payload_)) return *p;
  Fail("Array of Variant");
}

// Serves both array kinds; any other kind throws here rather than through Fail.
int32_t Variant::LowBound() const {
  if (auto p = std::get_if<ByteArray>(&payload_)) return p->low;
  if (auto p = std::get_if<VariantArray>(&payload_)) return p->low;
  throw VariantError("Variant is not an array");
}

int32_t Variant::HighBound() const {
  if (auto p = std::get_if<ByteArray>(&payload_)) return p->high();
  if (auto p = std::get_if<VariantArray>(&payload_)) return p->high();
  throw VariantError("Variant is not an array");
}

namespace {
[[noreturn]] void IndexError(int32_t index, int32_t low, int32_t high) {
  throw VariantError("Variant array index " + std::to_string(index) + " out of bounds (" +
                     std::to_string(low) + ".." + std::to_string(high) + ")");
}
}  // namespace

Variant Variant::Element(int32_t index) const {
  if (auto p = std::get_if<ByteArray>(&payload_)) {
    // The offset is taken in 64 bits so index - low cannot overflow; with low 1 and three items,
    // indexes 1 to 3 map to offsets 0 to 2.
    const int64_t offset = static_cast<int64_t>(index) - p->low;
    if (offset < 0 || offset >= static_cast<int64_t>(p->items.size()))
      IndexError(index, p->low, p->high());
    // Byte arrays hold raw bytes, not Variants, so the element is returned as a new UI1 variant by
    // value.
    return UI1(p->items[static_cast<size_t>(offset)]);
  }
  // For a variant array the item is copied from the reference ElementRef returns; a non-array
  // throws there.
  return ElementRef(index);
}

const Variant& Variant::ElementRef(int32_t index) const {
  auto p = std::get_if<VariantArray>(&payload_);
  if (!p) throw VariantError("Variant is not an array");
  // By the offset, not by high(): an empty array whose low bound is the
  // smallest 32-bit value has a high bound that 32 bits cannot hold.
  const int64_t offset = static_cast<int64_t>(index) - p->low;
  if (offset < 0 || offset >= static_cast<int64_t>(p->items.size()))
    IndexError(index, p->low, p->high());
  return p->items[static_cast<size_t>(offset)];
}

// --- conversions -----------------------------------------------------------

std::string Variant::ToString() const {
  // Integers print in decimal and floats in the shortest form to_chars gives back exactly; Single
  // goes through float first, so 0.1f prints "0.1" rather than the digits of its double value.
  // Null, arrays and unknown codes fall out of the switch to Fail.
  switch (type_) {
    case kVtEmpty:
      return "";
    case kVtI1: case kVtI2: case kVtI4: case kVtI8:
      return std::to_string(std::get<int64_t>(payload_));
    case kVtUI1: case kVtUI2: case kVtUI4: case kVtUI8:
      return std::to_string(std::get<uint64_t>(payload_));
    case kVtR4: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(std::get<double>(payload_)));
      return std::string(buf, r.ptr);
    }
    case kVtR8: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, std::get<double>(payload_));
      return std::string(buf, r.ptr);
    }
    case kVtCurrency: {
      // Currency is scaled by 10000: -12345 prints "-1.2345" and 15000 prints "1.5", trailing
      // zeros of the four fraction digits cut. The absolute value is taken in unsigned arithmetic
      // so the most negative int64 also prints.
      int64_t v = std::get<int64_t>(payload_);
      bool neg = v < 0;
      uint64_t a = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      std::string s = (neg ? "-" : "") + std::to_string(a / 10000);
      if (uint64_t f = a % 10000) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04llu", static_cast<unsigned long long>(f));
        std::string frac(buf);
        while (frac.back() == '0') frac.pop_back();
        s += "." + frac;
      }
      return s;
    }
    case kVtDate: {
      DateTimeParts p = DecodeDateTime(std::get<double>(payload_));
      char buf[48];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day,
                    p.hour, p.minute, p.second);
      std::string s(buf);
      // Milliseconds are printed only when nonzero.
      if (p.millisecond) {
        std::snprintf(buf, sizeof buf, ".%03d", p.millisecond);
        s += buf;
      }
      return s;
    }
    case kVtBool:
      return std::get<int64_t>(payload_) ? "True" : "False";
    case kVtBstr: case kVtString: case kVtUString: case kVtFmtBcd:
      return std::get<std::string>(payload_);
    case kVtSqlTimeStamp:
      return AsTimeStamp().ToText();
    case kVtSqlTimeStampOffset:
      return AsTimeStampOffset().ToText();
    case kVtSqlTimeInterval:
      return AsTimeInterval().ToText();
  }
  Fail("UnicodeString");
}

int64_t Variant::ToInt64() const {
  int64_t out = 0;
  switch (type_) {
    // Empty is 0 and True is -1, the all-ones Boolean.
    case kVtEmpty:
      return 0;
    case kVtI1: case kVtI2: case kVtI4: case kVtI8:
      return std::get<int64_t>(payload_);
    case kVtBool:
      return std::get<int64_t>(payload_) ? -1 : 0;
    case kVtUI1: case kVtUI2: case kVtUI4: case kVtUI8: {
      uint64_t v = std::get<uint64_t>(payload_);
      // Unsigned values above INT64_MAX throw rather than wrap.
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw VariantError("Overflow while converting variant of type (UInt64) into type (Int64)");
      return static_cast<int64_t>(v);
    }
    // Single, Double and Date round half to even through RoundToInt64, so a Date keeps only its
    // rounded day count: 1.5 gives 2.
    case kVtR4: case kVtR8: case kVtDate:
      if (!RoundToInt64(std::get<double>(payload_), &out))
        throw VariantError("Overflow while converting variant of type (" + VarTypeName(type_) +
                           ") into type (Int64)");
      return out;
    case kVtCurrency: {
      int64_t v = std::get<int64_t>(payload_);
      // Currency rounds half to even on the scaled value; C++ division truncates, so r carries the
      // sign: 25000 gives 2, 35000 gives 4, and -35000 gives q -3, r -5000, then -4.
      int64_t q = v / 10000, r = v % 10000;
      if (r > 5000 || (r == 5000 && (q & 1))) ++q;
      if (r < -5000 || (r == -5000 && (q & 1))) --q;
      return q;
    }
    case kVtBstr: case kVtString: case kVtUString: case kVtFmtBcd: {
      // Text is trimmed and a leading '+' skipped, since from_chars takes only '-'. Whole integers
      // convert directly; decimal text such as "2.5" goes through strtod and rounds to 2; exponent
      // forms such as "1e3" are refused.
      std::string t = Trim(std::get<std::string>(payload_));
      const char* b = t.data();
      const char* e = b + t.size();
      if (!t.empty() && *b == '+') ++b;
      auto r = std::from_chars(b, e, out);
      if (r.ec == std::errc() && r.ptr == e) return out;
      if (r.ec == std::errc::result_out_of_range)
        throw VariantError("'" + t + "' is out of the range of an integer");
      if (IsDecimalText(t)) {
        double d = std::strtod(t.c_str(), nullptr);
        if (RoundToInt64(d, &out)) return out;
        throw VariantError("'" + t + "' is out of the range of an integer");
      }
      throw VariantError("'" + t + "' is not a valid integer value");
    }
  }
  Fail("Int64");
}

int32_t Variant::ToInt32() const {
  // Narrows after the full conversion; the overflow message names the source type, not Int64.
  int64_t v = ToInt64();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw VariantError("Overflow while converting variant of type (" + VarTypeName(type_) +
                       ") into type (Integer)");
  return static_cast<int32_t>(v);
}

double Variant::ToDouble() const {
  switch (type_) {
    case kVtEmpty:
      return 0;
    case kVtI1: case kVtI2: case kVtI4: case kVtI8:
      return static_cast<double>(std::get<int64_t>(payload_));
    case kVtBool:
      return std::get<int64_t>(payload_) ? -1 : 0;
    case kVtUI1: case kVtUI2: case kVtUI4: case kVtUI8:
      return static_cast<double>(std::get<uint64_t>(payload_));
    case kVtR4: case kVtR8: case kVtDate:
      return std::get<double>(payload_);
    case kVtCurrency:
      // e.g. 15000 gives 1.5.
      return static_cast<double>(std::get<int64_t>(payload_)) / 10000.0;
    case kVtBstr: case kVtString: case kVtUString: case kVtFmtBcd: {
      std::string t = Trim(std::get<std::string>(payload_));
      char* end = nullptr;
      // strtod must consume the whole trimmed text; unlike ToInt64 it takes exponents, so "1e3"
      // gives 1000 here.
      double d = std::strtod(t.c_str(), &end);
      if (t.empty() || end != t.c_str() + t.size())
        throw VariantError("'" + t + "' is not a valid floating point value");
      return d;
    }
  }
  Fail("Double");
}

bool Variant::ToBool() const {
  if (IsText()) {
    std::string t = Trim(Text());
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "true") return true;
    if (t == "false") return false;
    return ToDouble() != 0;
  }
  // Floats and dates test their double directly, so 0.4 is true where rounding through ToInt64
  // would give false; other kinds go through ToInt64, so Null and arrays throw.
  if (type_ == kVtR4 || type_ == kVtR8 || type_ == kVtDate) return ToDouble() != 0;
  return ToInt64() != 0;
}

bool Variant::operator==(const Variant& other) const {
  // The type codes must match, so Integer 1 and Int64 1 differ.
  if (type_ != other.type_) return false;
  // Doubles compare by bits: a NaN equals the same NaN, while 0.0 and -0.0 differ. Other forms use
  // std::variant equality.
  if (auto a = std::get_if<double>(&payload_)) {
    double b = std::get<double>(other.payload_);
    return std::memcmp(a, &b, sizeof b) == 0;
  }
  return payload_ == other.payload_;
}

// Arrays show their bounds, variant arrays also each item recursively; other kinds show type and
// text, such as "Integer:5".
std::string Variant::DebugString() const {
  if (IsEmpty()) return "Empty";
  if (IsNull()) return "Null";
  if (IsByteArray())
    return "Bytes[" + std::to_string(LowBound()) + ".." + std::to_string(HighBound()) + "]";
  if (IsVariantArray()) {
    std::string s = "Array[" + std::to_string(LowBound()) + ".." + std::to_string(HighBound()) +
                    "](";
    const auto& a = AsVariantArray();
    for (size_t i = 0; i < a.items.size(); ++i) s += (i ? ", " : "") + a.items[i].DebugString();
    return s + ")";
  }
  return VarTypeName(type_) + ":" + ToString();
}

// --- dates -----------------------------------------------------------------

double EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                      int millisecond) {
  // Dates count days from 1899-12-30 with the time as a fraction of a day: the epoch at 06:00 is
  // 0.25, and one day before it at 06:00 is -1.25, not -0.75.
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                 kOleEpochDays;
  double t = (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + millisecond) / 86400000.0;
  // Before the epoch the fraction still counts forward from midnight.
  return days >= 0 ? static_cast<double>(days) + t : static_cast<double>(days) - t;
}

DateTimeParts DecodeDateTime(double value) {
  // trunc towards zero splits off the day count, and fabs reads the fraction as a positive time of
  // day for either sign, matching EncodeDateTime: -1.25 gives day -1 at 06:00.
  double whole = std::trunc(value);
  double frac = std::fabs(value - whole);
  auto ms = static_cast<int64_t>(std::llround(frac * 86400000.0));
  auto days = static_cast<int64_t>(whole);
  // Rounding to milliseconds can reach a full day, e.g. from a fraction of 0.9999999999; that day
  // is carried away from zero and the time resets to midnight.
  if (ms >= 86400000) {
    ms -= 86400000;
    days += value < 0 ? -1 : 1;
  }
  DateTimeParts p{};
  CivilFromDays(days + kOleEpochDays, &p.year, &p.month, &p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.millisecond = static_cast<int>(ms % 1000);
  return p;
}

}  // namespace tarvel
