/*
 * Converts variants to and from the byte encoding of dataset cells, keyed by field type. A table
 * maps each field type to a storage class that fixes the layout: fixed-width values (FixedSize), a
 * 4-byte length followed by bytes for text, binary and decimal, and for variants a one-byte inner
 * field type followed by that type's encoding. EncodeValue validates a variant against the target
 * type and appends its bytes. CheckValue verifies stored bytes against an available length and
 * returns their size. DecodeValue and ValueSize read without a length bound, so CheckValue is the
 * function that checks a value fits.
 */
#include "platform/data/cell_codec.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/variant/text_codec.h"

namespace tarvel {
namespace {

using FT = FieldType;

// Indexed by the ordinal of FieldType, so entries must stay in enum order; kNone marks types that
// no cell can hold.
constexpr Storage kStorageTable[kFieldTypeCount] = {
    Storage::kNone,             // ftUnknown
    Storage::kText,             // ftString
    Storage::kI16,              // ftSmallint
    Storage::kI32,              // ftInteger
    Storage::kU16,              // ftWord
    Storage::kBool,             // ftBoolean
    Storage::kF64,              // ftFloat
    Storage::kCurrency,         // ftCurrency
    Storage::kDecimal,          // ftBCD
    Storage::kDate,             // ftDate
    Storage::kTime,             // ftTime
    Storage::kTimeStamp,        // ftDateTime
    Storage::kBytes,            // ftBytes
    Storage::kBytes,            // ftVarBytes
    Storage::kI32,              // ftAutoInc
    Storage::kBytes,            // ftBlob
    Storage::kText,             // ftMemo
    Storage::kBytes,            // ftGraphic
    Storage::kText,             // ftFmtMemo
    Storage::kNone,             // ftParadoxOle
    Storage::kNone,             // ftDBaseOle
    Storage::kBytes,            // ftTypedBinary
    Storage::kNone,             // ftCursor
    Storage::kText,             // ftFixedChar
    Storage::kText,             // ftWideString
    Storage::kI64,              // ftLargeint
    Storage::kNone,             // ftADT
    Storage::kNone,             // ftArray
    Storage::kNone,             // ftReference
    Storage::kNone,             // ftDataSet
    Storage::kBytes,            // ftOraBlob
    Storage::kText,             // ftOraClob
    Storage::kVariant,          // ftVariant
    Storage::kNone,             // ftInterface
    Storage::kNone,             // ftIDispatch
    Storage::kText,             // ftGuid
    Storage::kTimeStamp,        // ftTimeStamp
    Storage::kDecimal,          // ftFMTBcd
    Storage::kText,             // ftFixedWideChar
    Storage::kText,             // ftWideMemo
    Storage::kTimeStamp,        // ftOraTimeStamp
    Storage::kInterval,         // ftOraInterval
    Storage::kU32,              // ftLongWord
    Storage::kI8,               // ftShortint
    Storage::kU8,               // ftByte
    Storage::kF64,              // ftExtended
    Storage::kNone,             // ftConnection
    Storage::kNone,             // ftParams
    Storage::kBytes,            // ftStream
    Storage::kTimeStampOffset,  // ftTimeStampOffset
    Storage::kNone,             // ftObject
    Storage::kF32,              // ftSingle
};

// Upper bound on the nanosecond part of any time; ValidTime and the interval checks reject values
// at or above it.
constexpr uint32_t kNsPerSecond = 1000000000;

// Dates take 4 bytes (16-bit year, month, day) and times 7 (hour, minute, second, 32-bit
// nanoseconds), so a full stamp is 11, matching FixedSize.
void PutStamp(std::vector<uint8_t>& out, const SqlTimeStamp& t, bool date, bool time) {
  if (date) {
    PutU16(out, static_cast<uint16_t>(t.year));
    out.push_back(static_cast<uint8_t>(t.month));
    out.push_back(static_cast<uint8_t>(t.day));
  }
  if (time) {
    out.push_back(static_cast<uint8_t>(t.hour));
    out.push_back(static_cast<uint8_t>(t.minute));
    out.push_back(static_cast<uint8_t>(t.second));
    PutU32(out, t.nanoseconds);
  }
}

// Must read the same field order that PutStamp writes; p advances past the date only when one is
// present.
SqlTimeStamp GetStamp(const uint8_t* p, bool date, bool time) {
  SqlTimeStamp t;
  if (date) {
    t.year = static_cast<int16_t>(GetU16(p));
    t.month = p[2];
    t.day = p[3];
    p += 4;
  } else {
    // A time-only value is anchored on day zero of the date kind, the same base that StampFromDays
    // and TimeFromText use.
    t.year = 1899, t.month = 12, t.day = 30;
  }
  if (time) {
    t.hour = p[0];
    t.minute = p[1];
    t.second = p[2];
    t.nanoseconds = GetU32(p + 3);
  }
  return t;
}

// Checks ranges only, e.g. month 13 or day 0 fails.
bool ValidDate(const SqlTimeStamp& t) {
  return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31;
}
bool ValidTime(const SqlTimeStamp& t) {
  return t.hour <= 23 && t.minute <= 59 && t.second <= 59 && t.nanoseconds < kNsPerSecond;
}

// Length-prefixed layout shared by text, bytes and decimal; callers check beforehand that the size
// fits 32 bits.
void PutBlob(std::vector<uint8_t>& out, const void* data, size_t size) {
  PutU32(out, static_cast<uint32_t>(size));
  const auto* b = static_cast<const uint8_t*>(data);
  out.insert(out.end(), b, b + size);
}

// Builds the generic error used whenever a variant kind cannot be stored in the field type.
Status Mismatch(FieldType type, const Variant& v) {
  return Status::Error("Value of type " + VarTypeName(v.type()) + " does not fit a field of type " +
                       std::string(FieldTypeName(type)));
}

// Converts a date kind (days since 1899-12-30) to a time stamp, to the
// microsecond.
SqlTimeStamp StampFromDays(double days) {
  // Example: 1.5 gives whole 1 and 43200000000 microseconds, so 12:00:00.000000 on the date of day
  // 1.
  double whole = std::floor(days);
  int64_t us = std::llround((days - whole) * 86400e6);
  // A fraction just under one day can round up to a full day; clamping keeps the time at
  // 23:59:59.999999 rather than hour 24.
  if (us >= int64_t{86400} * 1000000) us = int64_t{86400} * 1000000 - 1;
  DateTimeParts d = DecodeDateTime(whole);
  SqlTimeStamp t;
  t.year = static_cast<int16_t>(d.year);
  t.month = static_cast<uint16_t>(d.month);
  t.day = static_cast<uint16_t>(d.day);
  t.hour = static_cast<uint16_t>(us / 3600000000LL);
  t.minute = static_cast<uint16_t>(us / 60000000LL % 60);
  t.second = static_cast<uint16_t>(us / 1000000 % 60);
  t.nanoseconds = static_cast<uint32_t>(us % 1000000 * 1000);
  return t;
}

// Reads a time of day "HH:MM:SS[.fraction]".
bool TimeFromText(const std::string& text, SqlTimeStamp* out) {
  SqlTimeStamp t;
  // Prefixing the base date lets the full time-stamp parser read a bare time of day.
  if (SqlTimeStamp::FromText("1899-12-30 " + text, &t)) {
    *out = t;
    return true;
  }
  return false;
}

bool ToStamp(const Variant& v, SqlTimeStamp* out) {
  switch (v.type()) {
    case kVtSqlTimeStamp:
      *out = v.AsTimeStamp();
      return true;
    case kVtDate:
      *out = StampFromDays(v.AsDoubleRaw());
      return true;
    case kVtBstr:
    case kVtString:
    case kVtUString:
      // Text is tried first as a full date and time, then as a time of day alone.
      return SqlTimeStamp::FromText(v.Text(), out) || TimeFromText(v.Text(), out);
    default:
      return false;
  }
}

// Returns the currency in ten-thousandths. Example: "-12.3450" drops the sign, trims the fraction
// to "345", pads it to 3450, and gives -123450.
bool ParseCurrency(std::string_view t, int64_t* out) {
  if (!IsDecimalText(t)) return false;
  bool neg = !t.empty() && t[0] == '-';
  if (neg) t.remove_prefix(1);
  size_t dot = t.find('.');
  std::string_view ip = t.substr(0, dot),
                   fp = dot == std::string_view::npos ? "" : t.substr(dot + 1);
  while (!fp.empty() && fp.back() == '0') fp.remove_suffix(1);
  // After trailing zeros are trimmed, more than four fraction digits cannot be held exactly, so
  // "1.23456" is rejected.
  if (fp.size() > 4) return false;
  uint64_t whole = 0;
  if (!ip.empty()) {
    auto r = std::from_chars(ip.data(), ip.data() + ip.size(), whole);
    if (r.ec != std::errc()) return false;
  }
  uint64_t frac = 0;
  // Pads the fraction to exactly four digits, so "5" becomes 5000.
  for (size_t i = 0; i < 4; ++i) frac = frac * 10 + (i < fp.size() ? uint64_t(fp[i] - '0') : 0);
  // Rejects integer parts whose scaled value would leave the int64 range.
  if (whole > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 10000)) return false;
  int64_t v = static_cast<int64_t>(whole * 10000 + frac);
  *out = neg ? -v : v;
  return true;
}

// Integer value of a variant, exactly; false when it has a fraction, is no
// number or does not fit int64.
bool ExactInt(const Variant& v, int64_t* out) {
  // VariantError thrown by any accessor turns into false instead of propagating.
  try {
    switch (v.type()) {
      case kVtR4:
      case kVtR8: {
        double d = v.AsDoubleRaw();
        // Whole values only, and they must stay below about 9.2e18 to fit int64; NaN fails the
        // comparison as well.
        if (d != std::floor(d) || !(std::fabs(d) < 9.2e18)) return false;
        *out = static_cast<int64_t>(d);
        return true;
      }
      case kVtCurrency:
        // Currency is stored in ten-thousandths, so 30000 gives 3 while 25000 (2.5) is rejected.
        if (v.AsInt64Raw() % 10000) return false;
        *out = v.AsInt64Raw() / 10000;
        return true;
      case kVtBool:
        *out = v.AsInt64Raw() ? 1 : 0;
        return true;
      case kVtUI8:
        // Unsigned values above the int64 maximum are rejected rather than wrapped.
        if (v.AsUInt64Raw() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
        *out = static_cast<int64_t>(v.AsUInt64Raw());
        return true;
      case kVtI1:
      case kVtI2:
      case kVtI4:
      case kVtI8:
      case kVtUI1:
      case kVtUI2:
      case kVtUI4:
        *out = v.ToInt64();
        return true;
      case kVtBstr:
      case kVtString:
      case kVtUString:
      case kVtFmtBcd: {
        std::string t = v.Text();
        while (!t.empty() && t.back() == ' ') t.pop_back();
        // Blank text has no integer; otherwise spaces are trimmed at both ends before parsing.
        size_t b = t.find_first_not_of(' ');
        if (b == std::string::npos) return false;
        const char* s = t.data() + b;
        const char* e = t.data() + t.size();
        // std::from_chars accepts no leading '+', so it is skipped here; " +42 " gives 42.
        if (*s == '+') ++s;
        auto r = std::from_chars(s, e, *out);
        // The whole trimmed text must be consumed, so "42x" or "4.0" fails.
        return r.ec == std::errc() && r.ptr == e;
      }
      default:
        return false;
    }
  } catch (const VariantError&) {
    return false;
  }
}

// Appends nothing unless the value fits the storage, so a failed call leaves out unchanged.
bool EncodeInt(Storage s, int64_t i, std::vector<uint8_t>& out) {
  switch (s) {
    case Storage::kBool:
      // Both 1 and -1 count as true and are stored as 1; other values are rejected.
      if (i != 0 && i != 1 && i != -1) return false;
      out.push_back(i != 0);
      return true;
    case Storage::kI8:
      if (i < -128 || i > 127) return false;
      out.push_back(static_cast<uint8_t>(i));
      return true;
    case Storage::kU8:
      if (i < 0 || i > 255) return false;
      out.push_back(static_cast<uint8_t>(i));
      return true;
    case Storage::kI16:
      if (i < -32768 || i > 32767) return false;
      PutU16(out, static_cast<uint16_t>(i));
      return true;
    case Storage::kU16:
      if (i < 0 || i > 65535) return false;
      PutU16(out, static_cast<uint16_t>(i));
      return true;
    case Storage::kI32:
      if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max())
        return false;
      PutU32(out, static_cast<uint32_t>(i));
      return true;
    case Storage::kU32:
      if (i < 0 || i > int64_t{0xFFFFFFFF}) return false;
      PutU32(out, static_cast<uint32_t>(i));
      return true;
    case Storage::kI64:
      PutU64(out, static_cast<uint64_t>(i));
      return true;
    default:
      return false;
  }
}

}  // namespace

// Codes beyond the table map to kNone instead of reading past it.
Storage StorageOf(FieldType type) {
  auto i = static_cast<size_t>(type);
  return i < std::size(kStorageTable) ? kStorageTable[i] : Storage::kNone;
}

// Zero means no fixed width: either a length-prefixed value or kVariant, which ValueSize and
// CheckValue handle separately.
size_t FixedSize(Storage s) {
  switch (s) {
    case Storage::kBool:
    case Storage::kI8:
    case Storage::kU8:
      return 1;
    case Storage::kI16:
    case Storage::kU16:
      return 2;
    case Storage::kI32:
    case Storage::kU32:
    case Storage::kF32:
      return 4;
    case Storage::kI64:
    case Storage::kF64:
    case Storage::kCurrency:
      return 8;
    case Storage::kDate:
      return 4;
    case Storage::kTime:
      return 7;
    case Storage::kTimeStamp:
      return 11;
    case Storage::kTimeStampOffset:
      return 13;
    // One sign byte followed by seven 32-bit fields gives 29 bytes.
    case Storage::kInterval:
      return 29;
    default:
      return 0;
  }
}

// Picks the field type whose encoding a variant cell uses as its inner type byte.
FieldType VariantFieldType(const Variant& v) {
  switch (v.type()) {
    case kVtI1:
      return FT::ftShortint;
    case kVtUI1:
      return FT::ftByte;
    case kVtI2:
      return FT::ftSmallint;
    case kVtUI2:
      return FT::ftWord;
    case kVtI4:
      return FT::ftInteger;
    case kVtUI4:
      return FT::ftLongWord;
    case kVtI8:
      return FT::ftLargeint;
    // No storage holds an unsigned 64-bit integer, so these values go to decimal text.
    case kVtUI8:
      return FT::ftFMTBcd;
    case kVtR4:
      return FT::ftSingle;
    case kVtR8:
      return FT::ftFloat;
    case kVtCurrency:
      return FT::ftCurrency;
    case kVtDate:
      return FT::ftDateTime;
    case kVtBool:
      return FT::ftBoolean;
    // Every string kind becomes ftWideMemo, whose storage is length-prefixed UTF-8.
    case kVtBstr:
    case kVtString:
    case kVtUString:
      return FT::ftWideMemo;
    case kVtFmtBcd:
      return FT::ftFMTBcd;
    case kVtSqlTimeStamp:
      return FT::ftTimeStamp;
    case kVtSqlTimeStampOffset:
      return FT::ftTimeStampOffset;
    case kVtSqlTimeInterval:
      return FT::ftOraInterval;
    case kVtByteArray:
      return FT::ftBlob;
    default:
      return FT::ftUnknown;
  }
}

// Null values are rejected before the storage class is checked, so a null for a kNone type reports
// the null.
Status EncodeValue(FieldType type, const Variant& v, std::vector<uint8_t>& out) {
  Storage s = StorageOf(type);
  if (v.IsEmptyOrNull()) return Status::Error("A null value has no encoding");
  switch (s) {
    case Storage::kNone:
      return Status::Error("Field type " + std::string(FieldTypeName(type)) +
                           " cannot be held in a dataset");
    case Storage::kBool: {
      // Text goes through ToBool, and a text that does not convert is reported as a mismatch;
      // other kinds must be exactly 0, 1 or -1.
      if (v.IsText()) {
        try {
          out.push_back(v.ToBool() ? 1 : 0);
          return Status::Ok();
        } catch (const VariantError&) {
          return Mismatch(type, v);
        }
      }
      int64_t i;
      if (!ExactInt(v, &i) || !EncodeInt(s, i, out)) return Mismatch(type, v);
      return Status::Ok();
    }
    case Storage::kI8:
    case Storage::kU8:
    case Storage::kI16:
    case Storage::kU16:
    case Storage::kI32:
    case Storage::kU32:
    case Storage::kI64: {
      int64_t i;
      // Booleans are refused for integer fields, though ExactInt itself accepts them.
      if (v.type() == kVtBool) return Mismatch(type, v);
      if (!ExactInt(v, &i) || !EncodeInt(s, i, out)) {
        // These kinds get a message naming the value, since they can hold numbers out of range or
        // with a fraction; other kinds get the generic mismatch.
        if (v.type() == kVtUI8 || v.IsText() || v.type() == kVtFmtBcd || v.type() == kVtR8)
          return Status::Error("Value '" + v.ToString() + "' is out of the range of field type " +
                               std::string(FieldTypeName(type)) + " or not an integer");
        return Mismatch(type, v);
      }
      return Status::Ok();
    }
    case Storage::kF32:
    case Storage::kF64: {
      double d;
      try {
        // Arrays and extended kinds other than FmtBcd are refused up front; any conversion error's
        // text is returned as the status.
        if (v.IsArray() || (v.IsExtended() && v.type() != kVtFmtBcd)) return Mismatch(type, v);
        d = v.ToDouble();
      } catch (const VariantError& e) {
        return Status::Error(e.what());
      }
      // The bit pattern of the float or double is copied with memcpy and written as an integer of
      // the same width.
      if (s == Storage::kF32) {
        float f = static_cast<float>(d);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        PutU32(out, bits);
      } else {
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        PutU64(out, bits);
      }
      return Status::Ok();
    }
    case Storage::kCurrency: {
      int64_t c;
      // Currency variants are taken as they are; text and FmtBcd go through ParseCurrency with its
      // four-digit limit.
      if (v.type() == kVtCurrency) {
        c = v.AsInt64Raw();
      } else if (v.IsText() || v.type() == kVtFmtBcd) {
        if (!ParseCurrency(v.Text(), &c)) return Mismatch(type, v);
      } else if (v.type() == kVtR4 || v.type() == kVtR8) {
        // Doubles are scaled and rounded, so 1.23456 becomes 12346, i.e. 1.2346.
        double d = v.AsDoubleRaw() * 10000.0;
        if (!(std::fabs(d) < 9.2e18)) return Mismatch(type, v);
        c = std::llround(d);
      } else {
        // Other kinds must be exact integers; 7 becomes 70000.
        int64_t i;
        if (!ExactInt(v, &i) || i > std::numeric_limits<int64_t>::max() / 10000 ||
            i < std::numeric_limits<int64_t>::min() / 10000)
          return Mismatch(type, v);
        c = i * 10000;
      }
      PutU64(out, static_cast<uint64_t>(c));
      return Status::Ok();
    }
    case Storage::kDecimal: {
      std::string t;
      switch (v.type()) {
        case kVtR4:
        case kVtR8:
          // Infinities and NaN have no decimal text.
          if (!std::isfinite(v.AsDoubleRaw())) return Mismatch(type, v);
          t = DoubleText(v.AsDoubleRaw());
          // The shortest form may use an exponent, which IsDecimalText rejects, so fixed notation
          // with 17 fraction digits is used instead; 1e20 becomes
          // "100000000000000000000.00000000000000000".
          if (t.find_first_of("eE") != std::string::npos) {
            char buf[400];
            std::snprintf(buf, sizeof buf, "%.17f", v.AsDoubleRaw());
            t = buf;
          }
          break;
        case kVtBool:
          return Mismatch(type, v);
        case kVtI1:
        case kVtI2:
        case kVtI4:
        case kVtI8:
        case kVtUI1:
        case kVtUI2:
        case kVtUI4:
        case kVtUI8:
        case kVtCurrency:
        case kVtFmtBcd:
        case kVtBstr:
        case kVtString:
        case kVtUString:
          t = v.ToString();
          break;
        default:
          return Mismatch(type, v);
      }
      // Spaces around the text and a leading '+' are removed so that only the form IsDecimalText
      // accepts is stored.
      size_t b = t.find_first_not_of(' '), e = t.find_last_not_of(' ');
      t = b == std::string::npos ? "" : t.substr(b, e - b + 1);
      if (!t.empty() && t[0] == '+') t.erase(0, 1);
      if (!IsDecimalText(t)) return Status::Error("'" + t + "' is not a valid decimal value");
      PutBlob(out, t.data(), t.size());
      return Status::Ok();
    }
    case Storage::kText: {
      if (v.IsArray()) return Mismatch(type, v);
      std::string t;
      try {
        t = v.ToString();
      } catch (const VariantError& e) {
        return Status::Error(e.what());
      }
      if (!IsValidUtf8(t)) return Status::Error("Text value is not valid UTF-8");
      if (t.size() > 0xFFFFFFFFu) return Status::Error("Text value is too long");
      PutBlob(out, t.data(), t.size());
      return Status::Ok();
    }
    case Storage::kBytes: {
      // Byte arrays are stored as they are; text is stored as its raw bytes with no UTF-8 check.
      if (v.IsByteArray()) {
        const auto& a = v.AsByteArray().items;
        if (a.size() > 0xFFFFFFFFu) return Status::Error("Binary value is too long");
        PutBlob(out, a.data(), a.size());
        return Status::Ok();
      }
      if (v.IsText()) {
        PutBlob(out, v.Text().data(), v.Text().size());
        return Status::Ok();
      }
      return Mismatch(type, v);
    }
    case Storage::kDate: {
      SqlTimeStamp t;
      // Text must parse as a date or a time stamp; a time-only text parses on the base date and
      // passes this check.
      if (!ToStamp(v, &t) || !ValidDate(t)) return Mismatch(type, v);
      // Dates with any time of day are refused rather than cut off.
      if (t.hour || t.minute || t.second || t.nanoseconds)
        return Status::Error("Value '" + v.ToString() +
                             "' has a time of day; field type ftDate "
                             "holds dates only");
      PutStamp(out, t, true, false);
      return Status::Ok();
    }
    case Storage::kTime: {
      SqlTimeStamp t;
      // Only the fractional day is kept, so 45000.25 stores 06:00:00 and the date part is dropped.
      if (v.type() == kVtDate) {
        t = StampFromDays(v.AsDoubleRaw() - std::floor(v.AsDoubleRaw()));
      } else if (!ToStamp(v, &t)) {
        return Mismatch(type, v);
      }
      if (!ValidTime(t)) return Mismatch(type, v);
      PutStamp(out, t, false, true);
      return Status::Ok();
    }
    case Storage::kTimeStamp: {
      SqlTimeStamp t;
      if (!ToStamp(v, &t) || !ValidDate(t) || !ValidTime(t)) return Mismatch(type, v);
      PutStamp(out, t, true, true);
      return Status::Ok();
    }
    case Storage::kTimeStampOffset: {
      SqlTimeStampOffset t;
      if (v.type() == kVtSqlTimeStampOffset) {
        t = v.AsTimeStampOffset();
      } else if (!v.IsText() || !SqlTimeStampOffset::FromText(v.Text(), &t)) {
        return Mismatch(type, v);
      }
      // Offsets must lie within ±1439 minutes, less than one day either way.
      if (!ValidDate(t.stamp) || !ValidTime(t.stamp) || t.offset_minutes < -1439 ||
          t.offset_minutes > 1439)
        return Mismatch(type, v);
      PutStamp(out, t.stamp, true, true);
      // The offset follows the 11-byte stamp as a 16-bit two's-complement value, giving the 13
      // bytes of FixedSize.
      PutU16(out, static_cast<uint16_t>(t.offset_minutes));
      return Status::Ok();
    }
    case Storage::kInterval: {
      SqlTimeInterval t;
      if (v.type() == kVtSqlTimeInterval) {
        t = v.AsTimeInterval();
      } else if (!v.IsText() || !SqlTimeInterval::FromText(v.Text(), &t)) {
        return Mismatch(type, v);
      }
      // Only the nanosecond field is range-checked; the other interval parts are stored as given.
      if (t.nanoseconds >= kNsPerSecond) return Mismatch(type, v);
      out.push_back(t.negative ? 1 : 0);
      for (uint32_t x : {t.years, t.months, t.days, t.hours, t.minutes, t.seconds, t.nanoseconds})
        PutU32(out, x);
      return Status::Ok();
    }
    case Storage::kVariant: {
      // The inner type is chosen from the variant's kind, so the field type of a variant cell can
      // differ from cell to cell.
      FieldType inner = VariantFieldType(v);
      if (inner == FT::ftUnknown) return Mismatch(type, v);
      // The type byte is written before the inner encoding can fail; resizing back to the mark
      // removes it so a failure leaves out unchanged.
      size_t mark = out.size();
      out.push_back(static_cast<uint8_t>(inner));
      Status st = EncodeValue(inner, v, out);
      if (!st.ok()) out.resize(mark);
      return st;
    }
  }
  return Mismatch(type, v);
}

// Reads the layout EncodeValue writes, with no length bound; time-only and date-only values come
// back as full time stamps on the base date or at midnight.
Variant DecodeValue(FieldType type, const uint8_t* p) {
  switch (StorageOf(type)) {
    case Storage::kBool:
      return Variant::Bool(p[0] != 0);
    case Storage::kI8:
      return Variant::I1(static_cast<int8_t>(p[0]));
    case Storage::kU8:
      return Variant::UI1(p[0]);
    case Storage::kI16:
      return Variant::I2(static_cast<int16_t>(GetU16(p)));
    case Storage::kU16:
      return Variant::UI2(GetU16(p));
    case Storage::kI32:
      return Variant::I4(static_cast<int32_t>(GetU32(p)));
    case Storage::kU32:
      return Variant::UI4(GetU32(p));
    case Storage::kI64:
      return Variant::I8(static_cast<int64_t>(GetU64(p)));
    case Storage::kF32: {
      uint32_t bits = GetU32(p);
      float f;
      std::memcpy(&f, &bits, 4);
      return Variant::R4(f);
    }
    case Storage::kF64: {
      uint64_t bits = GetU64(p);
      double d;
      std::memcpy(&d, &bits, 8);
      return Variant::R8(d);
    }
    case Storage::kCurrency:
      return Variant::Currency(static_cast<int64_t>(GetU64(p)));
    case Storage::kDecimal:
      // Length-prefixed kinds read their 32-bit count and then the bytes that follow it.
      return Variant::FmtBcd(std::string_view(reinterpret_cast<const char*>(p + 4), GetU32(p)));
    case Storage::kText:
      return Variant::Bstr(std::string(reinterpret_cast<const char*>(p + 4), GetU32(p)));
    case Storage::kBytes:
      return Variant::Bytes(std::vector<uint8_t>(p + 4, p + 4 + GetU32(p)));
    case Storage::kDate:
      return Variant::TimeStamp(GetStamp(p, true, false));
    case Storage::kTime:
      return Variant::TimeStamp(GetStamp(p, false, true));
    case Storage::kTimeStamp:
      return Variant::TimeStamp(GetStamp(p, true, true));
    case Storage::kTimeStampOffset: {
      SqlTimeStampOffset t;
      t.stamp = GetStamp(p, true, true);
      t.offset_minutes = static_cast<int16_t>(GetU16(p + 11));
      return Variant::TimeStampOffset(t);
    }
    case Storage::kInterval: {
      SqlTimeInterval t;
      t.negative = p[0] != 0;
      uint32_t* f[] = {&t.years,   &t.months,  &t.days,       &t.hours,
                       &t.minutes, &t.seconds, &t.nanoseconds};
      for (int i = 0; i < 7; ++i) *f[i] = GetU32(p + 1 + 4 * i);
      return Variant::TimeInterval(t);
    }
    case Storage::kVariant:
      // The first byte names the inner field type, and its value starts one byte later.
      return DecodeValue(static_cast<FieldType>(p[0]), p + 1);
    case Storage::kNone:
      break;
  }
  return Variant::Null();
}

// Gives the byte count a stored value occupies, reading the length prefix or inner type byte where
// there is one.
size_t ValueSize(FieldType type, const uint8_t* p) {
  Storage s = StorageOf(type);
  // Variant cells add their one type byte to the inner value's size.
  if (s == Storage::kVariant) return 1 + ValueSize(static_cast<FieldType>(p[0]), p + 1);
  if (size_t f = FixedSize(s)) return f;
  return 4 + size_t{GetU32(p)};
}

// Returns the value's size when it fits in avail bytes and holds a legal encoding; otherwise
// returns an error naming the field type.
Result<size_t> CheckValue(FieldType type, const uint8_t* p, size_t avail) {
  Storage s = StorageOf(type);
  std::string name(FieldTypeName(type));
  auto short_of = [&] {
    return Result<size_t>::Error("Value of a " + name + " field runs past its record");
  };
  switch (s) {
    case Storage::kNone:
      return Result<size_t>::Error("Field type " + name + " cannot be held in a dataset");
    case Storage::kVariant: {
      if (avail < 1) return short_of();
      // The code is range-checked before it is cast and used in a lookup.
      if (p[0] >= kFieldTypeCount)
        return Result<size_t>::Error("Unknown field type code " + std::to_string(p[0]) +
                                     " in a variant value");
      auto inner = static_cast<FieldType>(p[0]);
      // An inner variant or kNone type is refused, so variant cells never nest and recursion goes
      // only one level deep.
      if (StorageOf(inner) == Storage::kVariant || StorageOf(inner) == Storage::kNone)
        return Result<size_t>::Error("Field type " + std::string(FieldTypeName(inner)) +
                                     " cannot be held in a variant value");
      auto r = CheckValue(inner, p + 1, avail - 1);
      if (!r.ok()) return r;
      return 1 + *r;
    }
    case Storage::kDecimal:
    case Storage::kText:
    case Storage::kBytes: {
      if (avail < 4) return short_of();
      size_t n = GetU32(p);
      // Compared as n > avail - 4 after checking avail >= 4, which avoids overflow when the length
      // is large.
      if (n > avail - 4) return short_of();
      std::string_view t(reinterpret_cast<const char*>(p + 4), n);
      if (s == Storage::kText && !IsValidUtf8(t))
        return Result<size_t>::Error("Text of a " + name + " field is not valid UTF-8");
      if (s == Storage::kDecimal && !IsDecimalText(t))
        return Result<size_t>::Error("Value of a " + name + " field is not a decimal number");
      return 4 + n;
    }
    default:
      break;
  }
  // Fixed-width values need only their size, plus range checks on the fields that have limits.
  size_t n = FixedSize(s);
  if (avail < n) return short_of();
  bool ok = true;
  switch (s) {
    case Storage::kBool:
      ok = p[0] <= 1;
      break;
    case Storage::kDate:
      ok = ValidDate(GetStamp(p, true, false));
      break;
    case Storage::kTime:
      ok = ValidTime(GetStamp(p, false, true));
      break;
    case Storage::kTimeStamp:
    case Storage::kTimeStampOffset: {
      SqlTimeStamp t = GetStamp(p, true, true);
      ok = ValidDate(t) && ValidTime(t);
      if (s == Storage::kTimeStampOffset) {
        auto off = static_cast<int16_t>(GetU16(p + 11));
        ok = ok && off >= -1439 && off <= 1439;
      }
      break;
    }
    case Storage::kInterval:
      // The nanoseconds are the seventh 32-bit field, at offset 1 + 6 * 4.
      ok = p[0] <= 1 && GetU32(p + 25) < kNsPerSecond;
      break;
    default:
      break;
  }
  if (!ok) return Result<size_t>::Error("Value of a " + name + " field is out of its range");
  return n;
}

// Takes the part of the stamp text before the first space.
std::string DateText(const SqlTimeStamp& t) { return t.ToText().substr(0, t.ToText().find(' ')); }

std::string TimeText(const SqlTimeStamp& t) {
  std::string s = t.ToText();
  return s.substr(s.find(' ') + 1);
}

// to_chars gives the shortest text that reads back as the same double, which may use an exponent.
std::string DoubleText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Accepts an optional '-', at least one digit, and an optional '.' with at least one digit after
// it. "-0.5" passes, while ".5", "5.", "+5" and "1e3" fail.
bool IsDecimalText(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  size_t start = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == start) return false;
  if (i < t.size() && t[i] == '.') {
    size_t frac = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == frac) return false;
  }
  return i == t.size();
}

}  // namespace tarvel
