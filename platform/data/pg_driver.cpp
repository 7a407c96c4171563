/*
 * Implements the PostgreSQL connection over libpq. Open turns connection parameters into libpq
 * keywords and sends session settings that the value readers depend on; EnsureSession restores
 * them before statements whose results are read. Execute sends text, drains every result and reads
 * the first row set through ReadRows, which picks a Plan per column from its type and, when a
 * value does not fit, switches that column to text or bytes and reads all rows again. ExecuteBound
 * and RunProc send values through MakeParam and ExecParams, and RunProc picks among overloads with
 * MapParams. ReadRows may leave a table description in described_ for the next DescribeTable;
 * other statements reset it.
 */
#include "platform/data/pg_driver.h"

#include <libpq-fe.h>
#include <strings.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "platform/data/cell_codec.h"
#include "platform/variant/text_codec.h"

namespace tarvel {
namespace {

// Type OIDs of the built-in types that have a field type of their own.
enum : Oid {
  kBoolOid = 16,
  kByteaOid = 17,
  kCharOid = 18,
  kNameOid = 19,
  kInt8Oid = 20,
  kInt2Oid = 21,
  kInt4Oid = 23,
  kTextOid = 25,
  kOidOid = 26,
  kFloat4Oid = 700,
  kFloat8Oid = 701,
  kBpcharOid = 1042,
  kVarcharOid = 1043,
  kDateOid = 1082,
  kTimeOid = 1083,
  kTimestampOid = 1114,
  kTimestamptzOid = 1184,
  kIntervalOid = 1186,
  kNumericOid = 1700,
  kUuidOid = 2950,
  kVoidOid = 2278,
};

// The session settings the value readers rely on: ISO dates, ISO 8601
// intervals, floats in their shortest exact form, bytea in hex.
const char kSessionSettings[] =
    "SET DateStyle TO 'ISO, YMD'; SET IntervalStyle TO 'iso_8601'; "
    "SET extra_float_digits TO 3; SET bytea_output TO 'hex'";

// Lets ResultPtr free each result with PQclear however the function returns, early error returns
// included.
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// libpq messages end with a newline; trailing newlines, spaces and carriage returns are cut, and a
// null message gives an empty string.
std::string Trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// Lengths must match and ASCII case is ignored; strncasecmp is bounded by the length, so it never
// reads past either view even when neither is NUL-terminated.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Installed by Open so that server notices are dropped rather than printed by libpq's default
// notice processor.
void IgnoreNotice(void*, const char*) {}

// --- Reading values from their text form --------------------------------

// How the values of one result column are read.  A value that does not fit
// its column's plan (a date before year 1, "infinity", an interval with
// mixed signs, ...) turns the column into a text column holding the
// engine's own text of every value.
enum class Plan {
  kInt,
  kBool,
  kF32,
  kF64,
  kDecimal,
  kText,
  kBytes,
  kDate,
  kTime,
  kStamp,
  kStampTz,
  kInterval,
  // PlanFor never chooses kRawBytes; ReadRows switches a text column to it when the column's text
  // is not UTF-8.
  kRawBytes
};

// Sets the field type, and for some types size, precision or scale, from the column's type OID and
// type modifier, and returns how its text is read. For numeric, typmod minus 4 holds precision in
// the high 16 bits and an 11-bit signed scale: numeric(10,2) has typmod 655366, giving 655362,
// precision 10 and scale 2; a scale of -3 is stored as 2045, and (2045 ^ 1024) - 1024 gives -3. A
// typmod below 4 leaves the FieldDef's own values.
Plan PlanFor(Oid type, int typmod, FieldDef* f) {
  switch (type) {
    case kInt2Oid:
      f->type = FieldType::ftSmallint;
      return Plan::kInt;
    case kInt4Oid:
      f->type = FieldType::ftInteger;
      return Plan::kInt;
    case kInt8Oid:
      f->type = FieldType::ftLargeint;
      return Plan::kInt;
    case kOidOid:
      f->type = FieldType::ftLongWord;
      return Plan::kInt;
    case kBoolOid:
      f->type = FieldType::ftBoolean;
      return Plan::kBool;
    case kFloat4Oid:
      f->type = FieldType::ftSingle;
      return Plan::kF32;
    case kFloat8Oid:
      f->type = FieldType::ftFloat;
      return Plan::kF64;
    case kNumericOid:
      f->type = FieldType::ftFMTBcd;
      if (typmod >= 4) {
        f->precision = static_cast<int16_t>(((typmod - 4) >> 16) & 0xFFFF);
        f->scale = static_cast<int16_t>((((typmod - 4) & 0x7FF) ^ 1024) - 1024);
      }
      return Plan::kDecimal;
    case kBpcharOid:
    case kVarcharOid:
      // varchar(20) has typmod 24 and gets size 20; without a length the column has no bound and
      // becomes a memo.
      if (typmod >= 4) {
        f->size = typmod - 4;
        f->type = type == kBpcharOid ? FieldType::ftFixedWideChar : FieldType::ftWideString;
      } else {
        f->type = FieldType::ftWideMemo;
      }
      return Plan::kText;
    case kCharOid:
      f->type = FieldType::ftFixedWideChar, f->size = 1;
      return Plan::kText;
    case kNameOid:
      f->type = FieldType::ftWideString, f->size = 63;
      return Plan::kText;
    case kUuidOid:
      f->type = FieldType::ftGuid, f->size = 36;
      return Plan::kText;
    case kByteaOid:
      f->type = FieldType::ftBlob;
      return Plan::kBytes;
    case kDateOid:
      f->type = FieldType::ftDate;
      return Plan::kDate;
    case kTimeOid:
      f->type = FieldType::ftTime;
      return Plan::kTime;
    case kTimestampOid:
      f->type = FieldType::ftTimeStamp;
      return Plan::kStamp;
    case kTimestamptzOid:
      f->type = FieldType::ftTimeStampOffset;
      return Plan::kStampTz;
    case kIntervalOid:
      f->type = FieldType::ftOraInterval;
      return Plan::kInterval;
    default:  // text, json, jsonb, xml, enums, arrays, network types, ...
      f->type = FieldType::ftWideMemo;
      return Plan::kText;
  }
}

// Reads exactly n decimal digits and advances p only when all n are digits: with n 4, "202" and
// "20a1" both fail.
bool ReadDigits(const char*& p, const char* e, int n, int* out) {
  if (e - p < n) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  p += n;
  *out = v;
  return true;
}

bool ReadChar(const char*& p, const char* e, char c) {
  if (p >= e || *p != c) return false;
  ++p;
  return true;
}

// "YYYY-MM-DD"
bool ReadDate(const char*& p, const char* e, SqlTimeStamp* t) {
  int y, m, d;
  if (!ReadDigits(p, e, 4, &y) || !ReadChar(p, e, '-') || !ReadDigits(p, e, 2, &m) ||
      !ReadChar(p, e, '-') || !ReadDigits(p, e, 2, &d))
    return false;
  // Year 0000 fails here; in ReadRows any failure sends the whole column to text.
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > 31) return false;
  t->year = static_cast<int16_t>(y);
  t->month = static_cast<uint16_t>(m);
  t->day = static_cast<uint16_t>(d);
  return true;
}

// "HH:MM:SS[.fraction]"
bool ReadClock(const char*& p, const char* e, SqlTimeStamp* t) {
  int h, mi, s;
  if (!ReadDigits(p, e, 2, &h) || !ReadChar(p, e, ':') || !ReadDigits(p, e, 2, &mi) ||
      !ReadChar(p, e, ':') || !ReadDigits(p, e, 2, &s))
    return false;
  // An hour of 24 fails here, which turns the column to text in ReadRows.
  if (h > 23 || mi > 59 || s > 59) return false;
  uint32_t ns = 0;
  // Fraction digits past the ninth are dropped and shorter fractions are scaled to nanoseconds:
  // ".5" gives 500000000 and ".1234567891" gives 123456789; a dot with no digits fails.
  if (p < e && *p == '.') {
    ++p;
    int digits = 0;
    while (p < e && *p >= '0' && *p <= '9') {
      if (digits < 9) ns = ns * 10 + static_cast<uint32_t>(*p - '0'), ++digits;
      ++p;
    }
    if (digits == 0) return false;
    for (; digits < 9; ++digits) ns *= 10;
  }
  t->hour = static_cast<uint16_t>(h);
  t->minute = static_cast<uint16_t>(mi);
  t->second = static_cast<uint16_t>(s);
  t->nanoseconds = ns;
  return true;
}

// "+HH[:MM[:SS]]" in seconds.
bool ReadOffset(const char*& p, const char* e, int* seconds) {
  // Minutes and seconds are optional: "+05:30" gives 19800 and "-03" gives -10800.
  if (p >= e || (*p != '+' && *p != '-')) return false;
  int sign = *p++ == '-' ? -1 : 1;
  int h, m = 0, s = 0;
  if (!ReadDigits(p, e, 2, &h)) return false;
  if (p < e && *p == ':' && (++p, !ReadDigits(p, e, 2, &m))) return false;
  if (p < e && *p == ':' && (++p, !ReadDigits(p, e, 2, &s))) return false;
  if (m > 59 || s > 59) return false;
  *seconds = sign * (h * 3600 + m * 60 + s);
  return true;
}

// Days since 1970-01-01 of a civil date, and back.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March so that a leap day falls at the end of its year; 1970-01-01 gives 0,
  // and 2000-03-01 gives 11017 (era 5, yoe 0, doy 0, 5 × 146097 − 719468).
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
// The inverse of DaysFromCivil, so 11017 gives 2000-03-01; era is computed with floor division, so
// days before 1970 come out right too.
void CivilFromDays(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

// Reads "YYYY-MM-DD HH:MM:SS[.f]" followed by an offset, with nothing after it; nanoseconds are
// kept.
bool ParseStampTz(const char* p, const char* e, SqlTimeStampOffset* out) {
  SqlTimeStampOffset r;
  int off;
  if (!ReadDate(p, e, &r.stamp) || !ReadChar(p, e, ' ') || !ReadClock(p, e, &r.stamp) ||
      !ReadOffset(p, e, &off) || p != e)
    return false;
  if (off % 60 == 0) {
    r.offset_minutes = static_cast<int16_t>(off / 60);
  } else {
    // An offset with seconds (local mean time of old dates) has no place in
    // the field: the same instant is given in UTC.
    SqlTimeStamp& s = r.stamp;
    // Example: midnight at offset +00:53:28 has off 3208, so secs falls 3208 before the day's
    // start; the stamp becomes 23:06:32 of the previous day (rem 83192) at offset 0.
    int64_t secs = DaysFromCivil(s.year, s.month, s.day) * 86400 + s.hour * 3600 + s.minute * 60 +
                   s.second - off;
    // Floor division, so a negative second count lands on the earlier day and rem stays in
    // 0..86399.
    int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    int64_t rem = secs - days * 86400;
    int64_t y, m, d;
    CivilFromDays(days, &y, &m, &d);
    if (y < 1 || y > 9999) return false;
    s.year = static_cast<int16_t>(y);
    s.month = static_cast<uint16_t>(m);
    s.day = static_cast<uint16_t>(d);
    s.hour = static_cast<uint16_t>(rem / 3600);
    s.minute = static_cast<uint16_t>(rem / 60 % 60);
    s.second = static_cast<uint16_t>(rem % 60);
    r.offset_minutes = 0;
  }
  // Offsets are kept only within ±23:59.
  if (r.offset_minutes < -1439 || r.offset_minutes > 1439) return false;
  *out = r;
  return true;
}

// The ISO 8601 form the engine writes ("P1Y2M3DT4H5M6.5S", each part with
// its own sign); fails for an interval whose parts differ in sign.
bool ParseInterval(const char* p, const char* e, SqlTimeInterval* out) {
  SqlTimeInterval r;
  if (!ReadChar(p, e, 'P')) return false;
  bool in_time = false;
  int sign = 0;
  while (p < e) {
    if (*p == 'T') {
      if (in_time) return false;
      in_time = true;
      ++p;
      continue;
    }
    // Each number may carry its own minus; a part of zero takes no side, so "P-1Y0M" is negative
    // while "P1Y-2M" fails.
    bool neg = *p == '-';
    if (neg) ++p;
    uint64_t v = 0;
    const char* start = p;
    while (p < e && *p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint64_t>(*p - '0');
      // A part above 4294967295 fails.
      if (v > 0xFFFFFFFFu) return false;
      ++p;
    }
    if (p == start) return false;
    uint32_t ns = 0;
    if (p < e && *p == '.') {
      ++p;
      int digits = 0;
      while (p < e && *p >= '0' && *p <= '9') {
        if (digits < 9) ns = ns * 10 + static_cast<uint32_t>(*p - '0'), ++digits;
        ++p;
      }
      for (; digits < 9; ++digits) ns *= 10;
    }
    if (p >= e) return false;
    char unit = *p++;
    // A fraction is allowed only on seconds.
    if (ns && !(in_time && unit == 'S')) return false;
    if (v || ns) {
      int s = neg ? -1 : 1;
      if (sign && sign != s) return false;
      sign = s;
    }
    auto x = static_cast<uint32_t>(v);
    // M before the T is months and after it minutes; a unit out of place fails, as does a second
    // T.
    if (!in_time && unit == 'Y')
      r.years = x;
    else if (!in_time && unit == 'M')
      r.months = x;
    else if (!in_time && unit == 'D')
      r.days = x;
    else if (in_time && unit == 'H')
      r.hours = x;
    else if (in_time && unit == 'M')
      r.minutes = x;
    else if (in_time && unit == 'S')
      r.seconds = x, r.nanoseconds = ns;
    else
      return false;
  }
  // A string with no nonzero part, such as "P" or "PT0S", is not negative.
  r.negative = sign < 0;
  *out = r;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Puts one non-null value by its column's plan; false when it does not fit.
bool PutCell(MemTable* t, Plan plan, const char* s, size_t n, std::vector<uint8_t>* scratch) {
  const char* e = s + n;
  switch (plan) {
    case Plan::kInt: {
      int64_t v;
      // from_chars must use all of the text, so an overflow of int64_t or a stray character fails.
      auto r = std::from_chars(s, e, v);
      if (r.ec != std::errc() || r.ptr != e) return false;
      t->PutInt(v);
      return true;
    }
    case Plan::kBool:
      // The engine writes booleans as t or f.
      if (n != 1 || (*s != 't' && *s != 'f')) return false;
      t->PutInt(*s == 't');
      return true;
    case Plan::kF32:
    case Plan::kF64: {
      std::string_view v(s, n);
      double d;
      // The engine's spellings of the special values are mapped directly.
      if (v == "NaN")
        d = std::numeric_limits<double>::quiet_NaN();
      else if (v == "Infinity")
        d = std::numeric_limits<double>::infinity();
      else if (v == "-Infinity")
        d = -std::numeric_limits<double>::infinity();
      else if (plan == Plan::kF32) {
        // Real values are parsed as float, so "0.1" stores the float nearest 0.1 widened to
        // double, not the double nearest 0.1.
        float f;
        auto r = std::from_chars(s, e, f);
        if (r.ec != std::errc() || r.ptr != e) return false;
        d = f;
      } else {
        auto r = std::from_chars(s, e, d);
        if (r.ec != std::errc() || r.ptr != e) return false;
      }
      t->PutDouble(d);
      return true;
    }
    case Plan::kDecimal:
      if (!IsDecimalText(std::string_view(s, n))) return false;  // NaN, Infinity
      t->PutText(std::string_view(s, n));
      return true;
    case Plan::kText:
      t->PutText(std::string_view(s, n));
      return true;
    case Plan::kBytes: {
      // With bytea_output hex the text is "\x" and two hex digits per byte: "\x0aff" (n 6) becomes
      // the 2 bytes 0x0a and 0xff; an odd length or a non-hex digit fails. scratch is reused
      // across cells.
      if (n < 2 || s[0] != '\\' || s[1] != 'x' || n % 2) return false;
      scratch->resize((n - 2) / 2);
      for (size_t i = 2, o = 0; i < n; i += 2, ++o) {
        int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        (*scratch)[o] = static_cast<uint8_t>(hi << 4 | lo);
      }
      t->PutBytes(scratch->data(), scratch->size());
      return true;
    }
    case Plan::kRawBytes:
      t->PutBytes(reinterpret_cast<const uint8_t*>(s), n);
      return true;
    case Plan::kDate:
    case Plan::kTime:
    case Plan::kStamp: {
      SqlTimeStamp ts;
      // A date gets midnight, a time alone gets the date 1899-12-30, and a stamp needs the space
      // between its date and clock.
      if (plan != Plan::kTime) {
        ts.hour = ts.minute = ts.second = 0;
        if (!ReadDate(s, e, &ts)) return false;
        if (plan == Plan::kStamp && !ReadChar(s, e, ' ')) return false;
      } else {
        ts.year = 1899, ts.month = 12, ts.day = 30;
      }
      if (plan != Plan::kDate && !ReadClock(s, e, &ts)) return false;
      // Anything left after the clock, such as a BC suffix, fails.
      if (s != e) return false;
      return t->PutValue(Variant::TimeStamp(ts)).ok();
    }
    case Plan::kStampTz: {
      SqlTimeStampOffset ts;
      if (!ParseStampTz(s, e, &ts)) return false;
      return t->PutValue(Variant::TimeStampOffset(ts)).ok();
    }
    case Plan::kInterval: {
      SqlTimeInterval iv;
      if (!ParseInterval(s, e, &iv)) return false;
      return t->PutValue(Variant::TimeInterval(iv)).ok();
    }
  }
  // Reached only for a plan value outside the enum.
  return false;
}

// --- Binding values --------------------------------------------------------

// One value ready for PQexecParams.
struct PgParam {
  bool null = true;
  // Set only for bytea values, which are sent as raw bytes in format 1.
  bool binary = false;
  Oid type = 0;  // 0: the engine infers it from where the placeholder stands
  std::string data;
};

// The text the engine reads for an interval: each part carries the sign.
std::string IntervalText(const SqlTimeInterval& iv) {
  const char* m = iv.negative ? "-" : "";
  std::string s = "P";
  // A negative interval of 1 day 30 minutes is written "P-0Y-0M-1DT-0H-30M-0S"; zero parts get the
  // minus too.
  s += m + std::to_string(iv.years) + "Y" + m + std::to_string(iv.months) + "M" + m +
       std::to_string(iv.days) + "DT" + m + std::to_string(iv.hours) + "H" + m +
       std::to_string(iv.minutes) + "M" + m + std::to_string(iv.seconds);
  if (iv.nanoseconds) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09u", iv.nanoseconds);
    // Trailing zeros are cut, so 500000000 nanoseconds gives ".5".
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    s += frac;
  }
  return s + "S";
}

// An empty or null value leaves the PgParam null. A field type with variant storage or none takes
// the type of the value itself (VariantFieldType) before the value is converted.
Status MakeParam(FieldType type, const Variant& value, PgParam* out) {
  *out = PgParam();
  if (value.IsEmptyOrNull()) return Status::Ok();
  if (StorageOf(type) == Storage::kVariant || StorageOf(type) == Storage::kNone)
    type = VariantFieldType(value);
  out->null = false;
  // Bytes travel in binary format as bytea, taken from a byte array or from the bytes of a text
  // value; any other value fails.
  if (StorageOf(type) == Storage::kBytes) {
    out->binary = true;
    out->type = kByteaOid;
    if (value.IsByteArray()) {
      const auto& a = value.AsByteArray().items;
      out->data.assign(reinterpret_cast<const char*>(a.data()), a.size());
    } else if (value.IsText()) {
      out->data = value.Text();
    } else {
      return Status::Error("Value of type " + VarTypeName(value.type()) +
                           " does not fit a binary parameter");
    }
    return Status::Ok();
  }
  if (StorageOf(type) == Storage::kInterval) {
    // An interval value is encoded into the field's storage and decoded back, so the text is
    // always built from a SqlTimeInterval, whatever the value's kind.
    std::vector<uint8_t> enc;
    if (Status st = EncodeValue(type, value, enc); !st.ok()) return st;
    out->data = IntervalText(DecodeValue(type, enc.data()).AsTimeInterval());
    return Status::Ok();
  }
  auto text = ValueToSqlText(type, value);
  if (!text.ok()) return text.status();
  // libpq reads text-format values as NUL-terminated strings, so a NUL would cut the value short;
  // the engine's text types cannot hold one either.
  if (text->find('\0') != std::string::npos)
    return Status::Error("A text value holds a NUL character, which PostgreSQL cannot store");
  out->data = std::move(*text);
  return Status::Ok();
}

// Runs one statement with bound values.
// What the catalogue says of a column `a` (with its type `t` and default
// `d`, joined by kColumnFactJoins): its name, NOT NULL, its position in the
// primary key (0: none), whether the engine fills it, and whether "="
// compares its values.  Read back by ColumnFacts.
constexpr char kColumnFacts[] =
    "a.attname, a.attnotnull, "
    "coalesce((SELECT k.ord FROM pg_catalog.pg_index i, "
    "            unnest(i.indkey::int2[]) WITH ORDINALITY AS k(num, ord) "
    "          WHERE i.indrelid = a.attrelid AND i.indisprimary AND k.num = a.attnum), 0), "
    "a.attidentity <> '' OR coalesce(pg_catalog.pg_get_expr(d.adbin, d.adrelid) "
    "                                LIKE 'nextval(%', false), "
    "t.typcategory IN ('S', 'A', 'E', 'R') OR EXISTS ("
    "  SELECT 1 FROM pg_catalog.pg_operator o WHERE o.oprname = '=' "
    "  AND o.oprleft = o.oprright "
    "  AND o.oprleft = CASE WHEN t.typbasetype <> 0 THEN t.typbasetype ELSE t.oid END) ";
// kColumnFacts refers to t and d, so every query using it appends these joins after a FROM that
// binds a to pg_attribute, as ReadRows and DescribeTable both do.
constexpr char kColumnFactJoins[] =
    "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
    "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum ";

// Reads the five column facts of row `row` from result column `first` on.
ColumnInfo ColumnFacts(const PGresult* r, int row, int first) {
  // Booleans come back in text form as "t" or "f"; the key position is the column's 1-based place
  // in the primary key, 0 when it has none. DescribeTable passes first 0, ReadRows 4.
  ColumnInfo c;
  c.name = PQgetvalue(r, row, first);
  c.not_null = PQgetvalue(r, row, first + 1)[0] == 't';
  c.key_position = static_cast<int>(std::strtol(PQgetvalue(r, row, first + 2), nullptr, 10));
  c.auto_increment = PQgetvalue(r, row, first + 3)[0] == 't';
  c.comparable = PQgetvalue(r, row, first + 4)[0] == 't';
  return c;
}

// Each value points into its PgParam's data, so ps must outlive the call; a null PgParam passes
// nullptr. The final 0 asks for text results, the form PutCell and ColumnFacts read. Lengths and
// formats matter only to binary values.
ResultPtr ExecParams(PGconn* conn, const std::string& sql, const std::vector<PgParam>& ps) {
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const PgParam& p : ps) {
    types.push_back(p.type);
    values.push_back(p.null ? nullptr : p.data.data());
    lengths.push_back(static_cast<int>(p.data.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  return ResultPtr(PQexecParams(conn, sql.c_str(), static_cast<int>(ps.size()), types.data(),
                                values.data(), lengths.data(), formats.data(), 0));
}

// Splits a possibly qualified name into its parts as the engine reads SQL:
// unquoted parts folded to lower case, quoted ones kept exactly.
Result<std::vector<std::string>> NameParts(std::string_view name) {
  // Example: Public."My""Tab" gives public and My"Tab. A part that is empty after trimming fails.
  std::vector<std::string> out;
  for (const std::string& raw : SplitQualifiedName(name)) {
    size_t b = raw.find_first_not_of(" \t"), e = raw.find_last_not_of(" \t");
    std::string part = b == std::string::npos ? "" : raw.substr(b, e - b + 1);
    if (part.size() >= 2 && part.front() == '"' && part.back() == '"') {
      std::string inner;
      for (size_t i = 1; i + 1 < part.size(); ++i) {
        inner += part[i];
        // A doubled quote inside the quotes stands for one quote.
        if (part[i] == '"' && i + 2 < part.size() && part[i + 1] == '"') ++i;
      }
      part = inner;
    } else {
      for (char& c : part)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (part.empty())
      return Result<std::vector<std::string>>::Error("Invalid name '" + std::string(name) + "'");
    out.push_back(std::move(part));
  }
  return out;
}

// --- Stored procedures and functions ----------------------------------------

struct Arg {
  std::string name;
  char mode = 'i';    // i, o, b (in-out), v (variadic), t (table column)
  Oid type = 0;       // 0 for polymorphic types, which the engine resolves
  char category = 0;  // the type's category in the catalogue (N, S, D, ...)
};

struct Routine {
  std::string schema, name;
  char kind = 'f';  // f function, p procedure, a aggregate, w window
  Oid returns = 0;
  std::vector<Arg> args;
};

// A parameter of unknown type counts as input.
bool IsInput(ParamType t) { return t == ParamType::ptInput || t == ParamType::ptUnknown; }
// Modes as the catalogue writes them: an in-out argument both takes and gives, a variadic one
// takes, and a table column of a set-returning function gives.
bool TakesInput(char mode) { return mode == 'i' || mode == 'b' || mode == 'v'; }
bool GivesOutput(char mode) { return mode == 'o' || mode == 'b' || mode == 't'; }

// Gives one row per argument of each routine named $1, ordered by routine and position, so
// RunProcOnce starts a new routine whenever the oid changes; a routine without arguments gives one
// row whose argument columns are null. With $2 null only routines visible on the search path
// count, otherwise only those in schema $2. proallargtypes also lists output arguments and is null
// when all arguments are inputs, hence the fallback to proargtypes.
const char kRoutineQuery[] =
    "SELECT p.oid, p.prokind, p.prorettype, n.nspname, p.proname, a.typ, "
    "       coalesce(a.mode::text, 'i'), coalesce(a.name, ''), coalesce(t.typtype = 'p', false), "
    "       coalesce(t.typcategory::text, '') "
    "FROM pg_catalog.pg_proc p "
    "JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
    "LEFT JOIN LATERAL unnest(coalesce(p.proallargtypes, p.proargtypes::oid[]), p.proargmodes, "
    "                         p.proargnames) WITH ORDINALITY AS a(typ, mode, name, ord) ON true "
    "LEFT JOIN pg_catalog.pg_type t ON t.oid = a.typ "
    "WHERE p.proname::text = $1 AND CASE WHEN $2::text IS NULL "
    "  THEN pg_catalog.pg_function_is_visible(p.oid) ELSE n.nspname::text = $2 END "
    "ORDER BY p.oid, a.ord";

// The type category (as the catalogue names them) that values of a field
// type belong to.
char CategoryOf(FieldType t) {
  // Storages with no category give 0, which earns no points in MapParams. Text is S, but a GUID is
  // U, like bytes.
  switch (StorageOf(t)) {
    case Storage::kBool:
      return 'B';
    case Storage::kI8:
    case Storage::kU8:
    case Storage::kI16:
    case Storage::kU16:
    case Storage::kI32:
    case Storage::kU32:
    case Storage::kI64:
    case Storage::kF32:
    case Storage::kF64:
    case Storage::kCurrency:
    case Storage::kDecimal:
      return 'N';
    case Storage::kText:
      return t == FieldType::ftGuid ? 'U' : 'S';
    case Storage::kBytes:
      return 'U';
    case Storage::kDate:
    case Storage::kTime:
    case Storage::kTimeStamp:
    case Storage::kTimeStampOffset:
      return 'D';
    case Storage::kInterval:
      return 'T';
    default:
      return 0;
  }
}

// Binds the parameters to the arguments of `r`: by name (case ignored)
// first, the rest in order.  Returns how well they fit (higher is better),
// or -1 with the name of a parameter that matches no argument in *bad.
int MapParams(const Routine& r, const TParams& params, std::vector<int>* arg_of,
              std::vector<int>* param_of, std::string* bad) {
  // Scoring example: for a routine (a integer, b text) with input parameters a (ftInteger) and x
  // (ftString), a binds by name (+4), x takes b by position, both categories match (+2 each), and
  // 2 inputs meet 2 taking arguments (+1), giving 9. ptResult parameters are never bound.
  arg_of->assign(static_cast<size_t>(params.Count()), -1);
  param_of->assign(r.args.size(), -1);
  int score = 0;
  for (int i = 0; i < params.Count(); ++i) {
    const TParam& p = params[i];
    if (p.ParamType == ParamType::ptResult) continue;
    for (size_t a = 0; a < r.args.size(); ++a) {
      // Unnamed arguments cannot be matched by name, and each argument takes at most one
      // parameter.
      if ((*param_of)[a] >= 0 || r.args[a].name.empty() || !SameName(r.args[a].name, p.Name))
        continue;
      (*param_of)[a] = i, (*arg_of)[static_cast<size_t>(i)] = static_cast<int>(a);
      score += 4;
      break;
    }
  }
  int inputs = 0;
  for (int i = 0; i < params.Count(); ++i) {
    const TParam& p = params[i];
    if (p.ParamType == ParamType::ptResult) continue;
    if (p.ParamType != ParamType::ptOutput) ++inputs;
    if ((*arg_of)[static_cast<size_t>(i)] < 0) {
      for (size_t a = 0; a < r.args.size(); ++a) {
        char m = r.args[a].mode;
        // An output parameter takes the first free argument that gives output; any other parameter
        // takes the first free one that takes input.
        bool fits = p.ParamType == ParamType::ptOutput ? GivesOutput(m) : TakesInput(m);
        if ((*param_of)[a] >= 0 || !fits) continue;
        (*param_of)[a] = i, (*arg_of)[static_cast<size_t>(i)] = static_cast<int>(a);
        break;
      }
    }
    int a = (*arg_of)[static_cast<size_t>(i)];
    // An unbound output parameter is allowed; RunProcOnce later gives it a column that no argument
    // claims.
    if (a < 0 && p.ParamType != ParamType::ptOutput) {
      *bad = p.Name;
      return -1;
    }
    // An argument with no category adds nothing.
    if (a >= 0 && p.ParamType != ParamType::ptOutput && r.args[static_cast<size_t>(a)].category &&
        CategoryOf(p.DataType()) == r.args[static_cast<size_t>(a)].category)
      score += 2;
  }
  int takes = 0;
  for (const Arg& a : r.args) takes += TakesInput(a.mode);
  // Matching the count separates overloads that differ only in how many inputs they take.
  if (takes == inputs) ++score;
  return score;
}

}  // namespace

std::unique_ptr<DriverConnection> MakePgDriver() { return std::make_unique<PgDriver>(); }

PgDriver::~PgDriver() { Close(); }

Status PgDriver::ConnError() const {
  if (!conn_) return Status::Error("PostgreSQL: not connected");
  std::string m = Trimmed(PQerrorMessage(conn_));
  return Status::Error(m.empty() ? "PostgreSQL: the connection failed" : m);
}

namespace {
// Prefers the result's own message and falls back to the connection's, which covers a null result.
Status ResultError(PGconn* conn, const PGresult* res) {
  std::string m = res ? Trimmed(PQresultErrorMessage(res)) : "";
  if (m.empty()) m = Trimmed(PQerrorMessage(conn));
  return Status::Error(m.empty() ? "PostgreSQL: the statement failed" : m);
}
// Statements without rows give COMMAND_OK and queries TUPLES_OK; every other status, and a null
// result, is a failure.
bool ResultOk(const PGresult* res) {
  if (!res) return false;
  ExecStatusType s = PQresultStatus(res);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}
}  // namespace

Status PgDriver::Open(const ConnectionParams& params) {
  Close();
  // Our names first, then every other key libpq knows, under libpq's name.
  static const std::pair<const char*, const char*> kOwn[] = {{"Server", "host"},
                                                             {"Port", "port"},
                                                             {"Database", "dbname"},
                                                             {"User_Name", "user"},
                                                             {"Password", "password"}};
  std::vector<std::string> keys, values;
  auto has = [&](const char* k) {
    for (const std::string& x : keys)
      if (x == k) return true;
    return false;
  };
  // Our keys go first, so when both Server and host are given, Server's value is sent and host is
  // then skipped by has().
  for (const auto& [ours, theirs] : kOwn) {
    std::string v = FindConnectionParam(params, ours);
    if (v.empty()) continue;
    keys.push_back(theirs);
    values.push_back(v);
  }
  // Any other parameter whose name matches a libpq keyword, case ignored, is passed under libpq's
  // spelling, each keyword at most once; the list from PQconndefaults must be freed with
  // PQconninfoFree.
  PQconninfoOption* known = PQconndefaults();
  if (known) {
    for (const auto& [key, raw] : params) {
      for (PQconninfoOption* o = known; o->keyword; ++o) {
        if (!SameName(key, o->keyword)) continue;
        // Text always travels as UTF-8; the database name is never read as
        // a connection string.
        if (has(o->keyword) || SameName(key, "client_encoding") || SameName(key, "replication"))
          break;
        // Empty values are left out, so libpq applies its own defaults for them.
        std::string v = FindConnectionParam(params, key);
        if (!v.empty()) {
          keys.push_back(o->keyword);
          values.push_back(v);
        }
        break;
      }
    }
    PQconninfoFree(known);
  }
  // client_encoding is always UTF8, since the caller's value was skipped above; an application
  // name given by the caller stops the fallback from being added.
  keys.push_back("client_encoding"), values.push_back("UTF8");
  if (!has("fallback_application_name"))
    keys.push_back("fallback_application_name"), values.push_back("TarvelServer");
  std::vector<const char*> k, v;
  for (size_t i = 0; i < keys.size(); ++i) {
    k.push_back(keys[i].c_str());
    v.push_back(values[i].c_str());
  }
  // Both arrays end with nullptr, which is how PQconnectdbParams finds their length; expand_dbname
  // 0 keeps dbname from being read as a connection string.
  k.push_back(nullptr);
  v.push_back(nullptr);
  conn_ = PQconnectdbParams(k.data(), v.data(), 0);
  if (!conn_) return Status::Error("PostgreSQL: out of memory while connecting");
  // A failed connect still returns a PGconn that holds the message, so the message is taken before
  // Close frees it.
  if (PQstatus(conn_) != CONNECTION_OK) {
    Status st = ConnError();
    Close();
    return st;
  }
  PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
  // The session settings run on each new connection; if they fail, the connection is closed, so
  // Connected stays false.
  if (Status st = Command(kSessionSettings); !st.ok()) {
    Close();
    return st;
  }
  return Status::Ok();
}

// conn_ is nulled so that a second Close, as from the destructor, does nothing.
void PgDriver::Close() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

// PQstatus turns to CONNECTION_BAD once libpq sees the link break, so this becomes false after a
// lost connection.
bool PgDriver::Connected() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

Status PgDriver::Command(const char* sql) {
  // Every statement drops the cached table description; only ReadRows of the latest query may
  // offer one.
  described_.reset();
  if (!conn_) return ConnError();
  ResultPtr r(PQexec(conn_, sql));
  if (!ResultOk(r.get())) return ResultError(conn_, r.get());
  return Status::Ok();
}

// The readers need the session settings; a statement of the user's may
// have changed them.
Status PgDriver::EnsureSession() {
  const char* ds = PQparameterStatus(conn_, "DateStyle");
  const char* is = PQparameterStatus(conn_, "IntervalStyle");
  const char* ce = PQparameterStatus(conn_, "client_encoding");
  // Only the output part of DateStyle matters to ReadDate, so "ISO, MDY" passes as well as "ISO,
  // YMD". A missing IntervalStyle or client_encoding passes; a missing DateStyle does not.
  bool ok = ds && strncmp(ds, "ISO", 3) == 0 && (!is || strcmp(is, "iso_8601") == 0) &&
            (!ce || strcmp(ce, "UTF8") == 0);
  if (ok) return Status::Ok();
  // The encoding is changed through libpq so that libpq knows it too; then all of the settings are
  // sent again.
  if (ce && strcmp(ce, "UTF8") != 0) {
    if (PQsetClientEncoding(conn_, "UTF8") != 0) return ConnError();
  }
  return Command(kSessionSettings);
}

Status PgDriver::StartTransaction() { return Command("BEGIN"); }

Status PgDriver::Commit() {
  if (!conn_) return ConnError();
  ResultPtr r(PQexec(conn_, "COMMIT"));
  if (!ResultOk(r.get())) return ResultError(conn_, r.get());
  // COMMIT of a transaction in which a statement failed rolls it back.
  if (strcmp(PQcmdStatus(r.get()), "ROLLBACK") == 0)
    return Status::Error("The transaction was rolled back: a statement in it had failed");
  return Status::Ok();
}

Status PgDriver::Rollback() { return Command("ROLLBACK"); }

bool PgDriver::InTransaction() const {
  if (!conn_) return false;
  PGTransactionStatusType s = PQtransactionStatus(conn_);
  // A failed transaction (INERROR) still counts, since it stays open until a rollback; ACTIVE
  // means a command is running.
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

// Savepoint names are quoted, so their case and any quote in them are kept.
Status PgDriver::Savepoint(const std::string& name) {
  return Command(("SAVEPOINT " + QuoteIdentifier(name)).c_str());
}
Status PgDriver::ReleaseSavepoint(const std::string& name) {
  return Command(("RELEASE SAVEPOINT " + QuoteIdentifier(name)).c_str());
}
Status PgDriver::RollbackToSavepoint(const std::string& name) {
  return Command(("ROLLBACK TO SAVEPOINT " + QuoteIdentifier(name)).c_str());
}

// Always quotes, doubling inner quotes: a"b becomes "a""b", and Orders keeps its capital letter.
std::string PgDriver::QuoteIdentifier(std::string_view name) const {
  std::string q = "\"";
  for (char c : name) {
    if (c == '\0') continue;  // cannot be part of a name
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

// Folding unquoted parts before quoting keeps the engine's reading: Public.Orders becomes
// "public"."orders", while "Public".x becomes "Public"."x".
std::string PgDriver::QuoteTableName(std::string_view name) const {
  auto parts = NameParts(name);
  if (!parts.ok()) return QuoteIdentifier(name);  // fails in the engine, as it should
  std::string out;
  for (const std::string& p : *parts) out += (out.empty() ? "" : ".") + QuoteIdentifier(p);
  return out;
}

Status PgDriver::Execute(const std::string& sql, MemTable* table, ExecInfo* info) {
  *info = ExecInfo();
  info->rows_affected = 0;
  described_.reset();
  if (!Connected()) return ConnError();
  // libpq takes the command as a C string, so text after a NUL would be lost; such text is refused
  // instead.
  if (sql.find('\0') != std::string::npos)
    return Status::Error("The command text holds a NUL character");
  if (Status st = EnsureSession(); !st.ok()) return st;
  // PQsendQuery lets one text hold several statements, each giving its own result.
  if (!PQsendQuery(conn_, sql.c_str())) return ConnError();
  ResultPtr captured;
  Status error = Status::Ok();
  // Results must be taken until PQgetResult returns null before the connection can run anything
  // else, so the loop keeps going after an error and keeps only the first error.
  while (PGresult* raw = PQgetResult(conn_)) {
    ResultPtr r(raw);
    switch (PQresultStatus(r.get())) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK: {
        const char* cmd = PQcmdStatus(r.get());
        // Only these commands' counts are summed: INSERT ... RETURNING comes back as TUPLES_OK and
        // is both counted and captured, while a SELECT's row count is not added.
        if (strncmp(cmd, "INSERT", 6) == 0 || strncmp(cmd, "UPDATE", 6) == 0 ||
            strncmp(cmd, "DELETE", 6) == 0 || strncmp(cmd, "MERGE", 5) == 0) {
          info->rows_affected += std::strtoll(PQcmdTuples(r.get()), nullptr, 10);
        }
        if (PQresultStatus(r.get()) == PGRES_TUPLES_OK) {
          info->has_result_set = true;
          // Only the first row set is kept; later ones are freed as the loop moves on.
          if (table && !captured) captured = std::move(r);
        }
        break;
      }
      case PGRES_EMPTY_QUERY:
        break;
      case PGRES_COPY_OUT: {
        // Data sent to the client has no place to go: it is read and dropped.
        char* buf = nullptr;
        while (PQgetCopyData(conn_, &buf, 0) > 0) PQfreemem(buf);
        break;
      }
      case PGRES_COPY_IN:
      case PGRES_COPY_BOTH:
        // Ending the copy with a message makes the server fail the COPY, which then arrives as an
        // error result and becomes Execute's error.
        PQputCopyEnd(conn_, "COPY from the client is not supported on this connection");
        break;
      default:
        if (error.ok()) error = ResultError(conn_, r.get());
        break;
    }
  }
  if (!error.ok()) return error;
  // Rows are read only after the loop because ReadRows runs its own catalogue query, which cannot
  // start while results are pending.
  if (captured) {
    Status st = ReadRows(captured.get(), table);
    // A failed read leaves an empty table rather than part of the rows.
    if (!st.ok()) table->Clear();
    return st;
  }
  return Status::Ok();
}

Status PgDriver::ReadRows(const PGresult* res, MemTable* table) {
  table->Clear();
  const int ncols = PQnfields(res);
  const int nrows = PQntuples(res);
  std::vector<FieldDef> defs(static_cast<size_t>(ncols));
  std::vector<Plan> plans(static_cast<size_t>(ncols));
  std::set<Oid> tables;
  for (int c = 0; c < ncols; ++c) {
    FieldDef& f = defs[static_cast<size_t>(c)];
    f.name = PQfname(res, c);
    plans[static_cast<size_t>(c)] = PlanFor(PQftype(res, c), PQfmod(res, c), &f);
    // Only columns taken straight from a table (with a positive column number) give a table OID
    // for the origin lookup; computed columns have none.
    if (PQftable(res, c) != InvalidOid && PQftablecol(res, c) > 0) tables.insert(PQftable(res, c));
  }
  // Where the columns come from: the table's qualified name and the
  // column's own name (the result may show it under another).
  if (!tables.empty() && PQtransactionStatus(conn_) != PQTRANS_INERROR) {
    // Skipped in a failed transaction, where the engine would refuse the lookup; a failed lookup
    // otherwise just leaves the origins empty. The OIDs form an array literal such as
    // {16384,16390}, read through $1::oid[].
    std::string list = "{";
    for (Oid o : tables) list += (list.size() > 1 ? "," : "") + std::to_string(o);
    list += "}";
    std::vector<PgParam> ps(1);
    ps[0].null = false;
    ps[0].data = list;
    // Column 4 on are the column facts that DescribeTable reads.
    ResultPtr r = ExecParams(
        conn_,
        std::string("SELECT c.oid::text, n.nspname, c.relname, a.attnum::text, ") + kColumnFacts +
            "FROM pg_catalog.pg_class c "
            "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
            "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid "
            "  AND a.attnum > 0 AND NOT a.attisdropped " +
            kColumnFactJoins + "WHERE c.oid = ANY ($1::oid[]) ORDER BY c.oid, a.attnum",
        ps);
    // With a single source table, its full column facts are stored in described_ under the name
    // "schema"."table", so a DescribeTable call with exactly that text can be answered without a
    // query.
    if (ResultOk(r.get()) && tables.size() == 1 && PQntuples(r.get()) > 0) {
      DescribedTable d;
      d.name = QuoteIdentifier(PQgetvalue(r.get(), 0, 1)) + "." +
               QuoteIdentifier(PQgetvalue(r.get(), 0, 2));
      for (int i = 0; i < PQntuples(r.get()); ++i) d.columns.push_back(ColumnFacts(r.get(), i, 4));
      described_ = std::move(d);
    }
    if (ResultOk(r.get())) {
      for (int c = 0; c < ncols; ++c) {
        Oid t = PQftable(res, c);
        std::string oid = std::to_string(t), col = std::to_string(PQftablecol(res, c));
        for (int i = 0; i < PQntuples(r.get()); ++i) {
          // Columns are matched by table OID and column number, both compared as text.
          if (oid != PQgetvalue(r.get(), i, 0) || col != PQgetvalue(r.get(), i, 3)) continue;
          FieldDef& f = defs[static_cast<size_t>(c)];
          f.origin_table = QuoteIdentifier(PQgetvalue(r.get(), i, 1)) + "." +
                           QuoteIdentifier(PQgetvalue(r.get(), i, 2));
          f.origin_column = PQgetvalue(r.get(), i, 4);
          // origin_column stays empty when the result shows the column under its own name.
          if (f.origin_column == f.name) f.origin_column.clear();
          break;
        }
      }
    }
  }
  // Text of a database whose encoding is SQL_ASCII is not converted and
  // may not be UTF-8.
  const char* se = PQparameterStatus(conn_, "server_encoding");
  // Text is checked for UTF-8 only for SQL_ASCII databases; for others the server converts text to
  // the UTF8 client encoding set in Open.
  const bool check_utf8 = se && strcmp(se, "SQL_ASCII") == 0;
  std::vector<uint8_t> scratch;
  // Each pass rebuilds the table from scratch. When a value does not fit, its column's plan
  // changes and all rows are read again: a typed plan becomes text (a date column holding
  // "infinity" ends as ftWideMemo with the engine's text for every row), text that is not UTF-8
  // becomes raw bytes, and raw bytes failing is an error. A column can change at most twice, so
  // the loop ends.
  for (;;) {
    table->Clear();
    for (const FieldDef& f : defs)
      if (Status st = table->AddField(f); !st.ok()) return st;
    int bad = -1;
    for (int row = 0; row < nrows && bad < 0; ++row) {
      table->BeginRow();
      for (int c = 0; c < ncols; ++c) {
        if (PQgetisnull(res, row, c)) {
          table->PutNull();
          continue;
        }
        const char* s = PQgetvalue(res, row, c);
        auto n = static_cast<size_t>(PQgetlength(res, row, c));
        Plan plan = plans[static_cast<size_t>(c)];
        if (plan == Plan::kText && check_utf8 && !IsValidUtf8(std::string_view(s, n))) {
          bad = c;
          break;
        }
        if (!PutCell(table, plan, s, n, &scratch)) {
          bad = c;
          break;
        }
      }
      // The partly written row is dropped; the failing value also ends this pass.
      if (bad >= 0)
        table->AbandonRow();
      else
        table->EndRow();
    }
    if (bad < 0) return Status::Ok();
    // The column takes the engine's text of each value (or its bytes, when
    // that text is not UTF-8), and the rows are read again.
    FieldDef& f = defs[static_cast<size_t>(bad)];
    Plan& plan = plans[static_cast<size_t>(bad)];
    if (plan == Plan::kText || plan == Plan::kRawBytes) {
      if (plan == Plan::kRawBytes) return Status::Error("Cannot read column '" + f.name + "'");
      plan = Plan::kRawBytes;
      f.type = FieldType::ftBlob;
    } else {
      plan = Plan::kText;
      f.type = FieldType::ftWideMemo;
    }
    // The old type's size, precision and scale no longer apply.
    f.size = 0, f.precision = 0, f.scale = 0;
  }
}

Result<int64_t> PgDriver::ExecuteBound(const std::string& sql,
                                       const std::vector<BoundValue>& values) {
  described_.reset();
  if (!Connected()) return ConnError();
  if (sql.find('\0') != std::string::npos)
    return Result<int64_t>::Error("The command text holds a NUL character");
  std::vector<PgParam> ps(values.size());
  // Values bind in order to $1, $2 and so on; the first value that cannot be converted fails the
  // call before anything is sent.
  for (size_t i = 0; i < values.size(); ++i)
    if (Status st = MakeParam(values[i].type, values[i].value, &ps[i]); !st.ok()) return st;
  ResultPtr r = ExecParams(conn_, sql, ps);
  if (!ResultOk(r.get())) return ResultError(conn_, r.get());
  const char* n = PQcmdTuples(r.get());
  // A command that reports no row count gives an empty string here, and the call returns -1.
  if (!n || !*n) return int64_t{-1};
  return static_cast<int64_t>(std::strtoll(n, nullptr, 10));
}

Result<std::vector<ColumnInfo>> PgDriver::DescribeTable(const std::string& table) {
  if (!Connected()) return ConnError();
  // The description that ReadRows left is used once, and only for the exact name it was stored
  // under.
  if (described_ && described_->name == table) {
    std::vector<ColumnInfo> cols = std::move(described_->columns);
    described_.reset();
    return cols;
  }
  described_.reset();
  // A name the engine would refuse with an error (which would also end an
  // open transaction) names no table here; the statements say what is wrong.
  auto parts = NameParts(table);
  if (!parts.ok() || parts->size() > 2) return std::vector<ColumnInfo>{};
  std::vector<PgParam> ps(1);
  ps[0].null = false;
  // The quoted form goes to to_regclass, which gives null for a missing table, so an unknown table
  // yields no rows and an empty list rather than an error.
  ps[0].data = QuoteTableName(table);
  ResultPtr r = ExecParams(
      conn_,
      std::string("SELECT ") + kColumnFacts + "FROM pg_catalog.pg_attribute a " + kColumnFactJoins +
          "WHERE a.attrelid = pg_catalog.to_regclass($1) AND a.attnum > 0 AND NOT a.attisdropped "
          "ORDER BY a.attnum",
      ps);
  if (!ResultOk(r.get())) return ResultError(conn_, r.get());
  std::vector<ColumnInfo> cols;
  for (int i = 0; i < PQntuples(r.get()); ++i) cols.push_back(ColumnFacts(r.get(), i, 0));
  return cols;
}

Status PgDriver::RunProc(const std::string& name, TParams& params, MemTable* result) {
  Status st = RunProcOnce(name, params, result);
  described_.reset();  // only a query's own Open describes its table
  return st;
}

Status PgDriver::RunProcOnce(const std::string& name, TParams& params, MemTable* result) {
  described_.reset();
  if (!Connected()) return ConnError();
  if (Status st = EnsureSession(); !st.ok()) return st;
  auto parts = NameParts(name);
  if (!parts.ok()) return parts.status();
  if (parts->size() > 2)
    return Status::Error("Stored procedure name '" + name + "' has more than a schema and a name");

  // The routines of that name, with their arguments.
  std::vector<PgParam> lookup(2);
  // $1 is the bare name; $2 is the schema, or null for an unqualified name, which limits the
  // search to routines on the search path.
  lookup[0].null = false, lookup[0].type = kTextOid, lookup[0].data = parts->back();
  lookup[1].type = kTextOid;
  if (parts->size() == 2) lookup[1].null = false, lookup[1].data = (*parts)[0];
  ResultPtr cat = ExecParams(conn_, kRoutineQuery, lookup);
  if (!ResultOk(cat.get())) return ResultError(conn_, cat.get());
  std::vector<Routine> found;
  std::string last_oid;
  for (int i = 0; i < PQntuples(cat.get()); ++i) {
    // Rows come ordered by routine oid, so a change of oid starts a new Routine.
    if (last_oid != PQgetvalue(cat.get(), i, 0)) {
      last_oid = PQgetvalue(cat.get(), i, 0);
      Routine r;
      r.kind = PQgetvalue(cat.get(), i, 1)[0];
      r.returns = static_cast<Oid>(std::strtoul(PQgetvalue(cat.get(), i, 2), nullptr, 10));
      r.schema = PQgetvalue(cat.get(), i, 3);
      r.name = PQgetvalue(cat.get(), i, 4);
      found.push_back(std::move(r));
    }
    if (PQgetisnull(cat.get(), i, 5)) continue;  // no arguments
    Arg a;
    a.type = static_cast<Oid>(std::strtoul(PQgetvalue(cat.get(), i, 5), nullptr, 10));
    a.mode = PQgetvalue(cat.get(), i, 6)[0];
    a.name = PQgetvalue(cat.get(), i, 7);
    // Polymorphic arguments get type 0, leaving the engine to resolve the type from the value.
    if (PQgetvalue(cat.get(), i, 8)[0] == 't') a.type = 0;
    a.category = PQgetvalue(cat.get(), i, 9)[0];
    found.back().args.push_back(std::move(a));
  }

  std::string sql;
  std::vector<PgParam> ps;
  // For each parameter, the argument it is bound to (-1: none).
  std::vector<int> arg_of(static_cast<size_t>(params.Count()), -1);
  const Routine* routine = nullptr;

  if (found.empty()) {
    // Not in the catalogue: the call is left to the engine, which names
    // what is wrong.
    std::string list;
    for (const TParam& p : params) {
      // Only input and in-out parameters are sent, by position, with their types left for the
      // engine to infer.
      if (!IsInput(p.ParamType) && p.ParamType != ParamType::ptInputOutput) continue;
      ps.emplace_back();
      if (Status st = MakeParam(p.DataType(), p.Value(), &ps.back()); !st.ok()) return st;
      list += (list.empty() ? "$" : ", $") + std::to_string(ps.size());
    }
    sql = "SELECT * FROM " + QuoteTableName(name) + "(" + list + ")";
  } else {
    // Several routines of one name: the one the parameters fit best (by
    // name, by the kind of their data types, by their count).
    std::vector<int> param_of;
    int best = -1;
    std::string why;
    // The first routine with the highest score wins. A routine scores -1 when a parameter fits
    // none of its arguments and is never chosen; why keeps the first such parameter in case no
    // routine fits.
    for (const Routine& r : found) {
      std::vector<int> a_of, p_of;
      std::string bad;
      int score = MapParams(r, params, &a_of, &p_of, &bad);
      if (score > best) best = score, routine = &r, arg_of = a_of, param_of = p_of;
      if (score < 0 && why.empty()) why = bad;
    }
    if (!routine)
      return Status::Error("Parameter '" + why + "' matches no argument of '" + name + "'");
    const Routine& r = *routine;
    const bool proc = r.kind == 'p';
    // A caller that asks for rows cannot use a procedure or a function returning void.
    if (result && (proc || r.returns == kVoidOid))
      return Status::Error("Stored procedure '" + name + "' returns no result set");

    // The arguments the call lists: a function's inputs; a procedure's
    // inputs and outputs (outputs as nulls).
    auto listed = [&](const Arg& a) { return TakesInput(a.mode) || (proc && a.mode == 'o'); };
    // Named notation is used only when every argument to be passed has a name. last is the last
    // argument passed, so trailing unbound arguments are left out and take their defaults.
    bool named = true;
    int last = -1;
    for (size_t a = 0; a < r.args.size(); ++a) {
      if (!listed(r.args[a])) continue;
      bool used = param_of[a] >= 0 || (proc && r.args[a].mode == 'o');
      if (used) last = static_cast<int>(a);
      if (used && r.args[a].name.empty()) named = false;
    }
    std::string list;
    for (int a = 0; a <= last; ++a) {
      const Arg& arg = r.args[static_cast<size_t>(a)];
      if (!listed(arg)) continue;
      int pi = param_of[static_cast<size_t>(a)];
      // In positional notation an unbound argument before last still needs a slot, and it gets a
      // null value.
      if (named && pi < 0 && !(proc && arg.mode == 'o')) continue;  // its default applies
      ps.emplace_back();
      // Output parameters and a procedure's output arguments are sent as nulls; a parameter bound
      // to an in-out argument sends its value unless it is ptOutput.
      if (pi >= 0 && TakesInput(arg.mode) && params[pi].ParamType != ParamType::ptOutput) {
        if (Status st = MakeParam(params[pi].DataType(), params[pi].Value(), &ps.back()); !st.ok())
          return st;
      }
      // The argument's own type is declared so that the engine resolves this overload; bytea
      // values keep their bytea type, and polymorphic arguments stay 0.
      if (!ps.back().binary) ps.back().type = arg.type;
      if (!list.empty()) list += ", ";
      // VARIADIC passes the value as the whole variadic array.
      if (arg.mode == 'v') list += "VARIADIC ";
      if (named) list += QuoteIdentifier(arg.name) + " => ";
      list += "$" + std::to_string(ps.size());
    }
    std::string qname = QuoteIdentifier(r.schema) + "." + QuoteIdentifier(r.name);
    // Procedures run through CALL, a void function through SELECT f(...), and any other function
    // through SELECT * FROM, which spreads a composite or output-argument result over columns.
    if (proc)
      sql = "CALL " + qname + "(" + list + ")";
    else if (r.returns == kVoidOid)
      sql = "SELECT " + qname + "(" + list + ")";
    else
      sql = "SELECT * FROM " + qname + "(" + list + ")";
  }

  ResultPtr res = ExecParams(conn_, sql, ps);
  if (!ResultOk(res.get())) return ResultError(conn_, res.get());
  MemTable scratch;
  // Without a result table the rows still go into a scratch table, since output parameters are
  // read from them.
  MemTable* rows = result ? result : &scratch;
  if (PQresultStatus(res.get()) == PGRES_TUPLES_OK) {
    if (Status st = ReadRows(res.get(), rows); !st.ok()) return st;
  } else if (result) {
    return Status::Error("Stored procedure '" + name + "' returns no result set");
  }

  // Output values from the first row: an argument's own column, then the
  // columns no argument claims, in order, for the other output parameters.
  std::vector<int> col_of_arg;
  // Output arguments take result columns in argument order: for (in x, out y, inout z), y gets
  // column 0 and z column 1.
  if (routine) {
    int col = 0;
    for (const Arg& a : routine->args) col_of_arg.push_back(GivesOutput(a.mode) ? col++ : -1);
  }
  std::vector<bool> claimed(static_cast<size_t>(rows->FieldCount()), false);
  std::vector<int> col_of_param(static_cast<size_t>(params.Count()), -1);
  for (int i = 0; i < params.Count(); ++i) {
    int a = arg_of[static_cast<size_t>(i)];
    if (a >= 0 && col_of_arg[static_cast<size_t>(a)] >= 0 &&
        col_of_arg[static_cast<size_t>(a)] < rows->FieldCount()) {
      col_of_param[static_cast<size_t>(i)] = col_of_arg[static_cast<size_t>(a)];
      claimed[static_cast<size_t>(col_of_arg[static_cast<size_t>(a)])] = true;
    } else if (!routine && params[i].ParamType != ParamType::ptInput) {
      int f = rows->FindField(params[i].Name);
      if (f >= 0 && !claimed[static_cast<size_t>(f)]) {
        col_of_param[static_cast<size_t>(i)] = f;
        claimed[static_cast<size_t>(f)] = true;
      }
    }
  }
  size_t next = 0;
  for (int i = 0; i < params.Count(); ++i) {
    TParam& p = params[i];
    if (p.ParamType != ParamType::ptOutput && p.ParamType != ParamType::ptInputOutput &&
        p.ParamType != ParamType::ptResult)
      continue;
    int col = col_of_param[static_cast<size_t>(i)];
    // Remaining output and result parameters take the first unclaimed columns in order, and an
    // in-out parameter without a column keeps its value. For example, a function returning one
    // integer with no output arguments gives its single column to a ptResult parameter.
    if (col < 0 && p.ParamType != ParamType::ptInputOutput) {
      while (next < claimed.size() && claimed[next]) ++next;
      if (next < claimed.size()) col = static_cast<int>(next), claimed[next] = true;
    }
    if (col < 0) continue;
    // Values come from the first row, or Null when there are no rows; SetValue also gives a
    // parameter with no type the value's type.
    p.SetValue(rows->RowCountAll() > 0 ? rows->ValueAt(0, col) : Variant::Null());
  }
  return Status::Ok();
}

}  // namespace tarvel
