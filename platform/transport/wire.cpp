/*
 * Turns Variant values into message bytes and reads them back. ByteWriter writes a 16-bit kind tag
 * followed by a payload that depends on the kind, and it recurses into variant arrays. ByteReader
 * walks a byte buffer with a position. It keeps only its first error and fails every read after
 * it, so chains of reads joined with && stop at the first short or bad field. ValueAt limits array
 * nesting and checks counts against the bytes left before it allocates.
 */
#include "platform/transport/wire.h"

#include <cstdio>
#include <limits>

namespace tarvel::transport {

namespace {

// Four upper-case hex digits: kind 10 gives "0x000A".
std::string KindHex(uint16_t kind) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", kind);
  return buf;
}

// The field order must match ReadStamp: a signed 16-bit year, five unsigned 16-bit fields and
// 32-bit nanoseconds, 16 bytes in all.
void WriteStamp(ByteWriter& w, const SqlTimeStamp& s) {
  w.I16(s.year);
  w.U16(s.month);
  w.U16(s.day);
  w.U16(s.hour);
  w.U16(s.minute);
  w.U16(s.second);
  w.U32(s.nanoseconds);
}

}  // namespace

// The length prefix is 32 bits, so longer text throws instead of writing a wrong prefix.
void ByteWriter::String(std::string_view s) {
  if (s.size() > std::numeric_limits<uint32_t>::max()) {
    throw VariantError("Text too long for one message");
  }
  U32(static_cast<uint32_t>(s.size()));
  Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Empty and null carry the tag alone; every other kind has a payload that follows the tag.
void ByteWriter::Value(const Variant& v) {
  const uint16_t kind = v.type();
  U16(kind);
  switch (kind) {
    case kVtEmpty:
    case kVtNull:
      return;
    case kVtI1:
      // Goes through int8 so that -1 is written as the byte 255, and the reader casts it back to
      // -1.
      U8(static_cast<uint8_t>(static_cast<int8_t>(v.AsInt64Raw())));
      return;
    case kVtI2:
      I16(static_cast<int16_t>(v.AsInt64Raw()));
      return;
    case kVtI4:
      I32(static_cast<int32_t>(v.AsInt64Raw()));
      return;
    case kVtI8:
    // Currency is sent as its raw 64-bit integer, in the same way as I8.
    case kVtCurrency:
      I64(v.AsInt64Raw());
      return;
    case kVtUI1:
      U8(static_cast<uint8_t>(v.AsUInt64Raw()));
      return;
    case kVtUI2:
      U16(static_cast<uint16_t>(v.AsUInt64Raw()));
      return;
    case kVtUI4:
      U32(static_cast<uint32_t>(v.AsUInt64Raw()));
      return;
    case kVtUI8:
      U64(v.AsUInt64Raw());
      return;
    case kVtR4:
      // R4 is narrowed to float, so it takes 4 bytes.
      F32(static_cast<float>(v.AsDoubleRaw()));
      return;
    case kVtR8:
    case kVtDate:
      F64(v.AsDoubleRaw());
      return;
    case kVtBool:
      // Written as 0 or 1, the only values the reader accepts.
      U8(v.AsInt64Raw() != 0 ? 1 : 0);
      return;
    case kVtBstr:
    case kVtString:
    case kVtUString:
    case kVtFmtBcd:
      // All four text kinds share one length-prefixed form; only the tag tells them apart.
      String(v.Text());
      return;
    case kVtSqlTimeStamp:
      WriteStamp(*this, v.AsTimeStamp());
      return;
    case kVtSqlTimeStampOffset:
      WriteStamp(*this, v.AsTimeStampOffset().stamp);
      // The offset in minutes follows the 16 bytes of the stamp.
      I16(v.AsTimeStampOffset().offset_minutes);
      return;
    case kVtSqlTimeInterval: {
      const SqlTimeInterval& t = v.AsTimeInterval();
      U8(t.negative ? 1 : 0);
      U32(t.years);
      U32(t.months);
      U32(t.days);
      U32(t.hours);
      U32(t.minutes);
      U32(t.seconds);
      U32(t.nanoseconds);
      return;
    }
    case kVtByteArray: {
      const ByteArray& a = v.AsByteArray();
      if (a.items.size() > std::numeric_limits<uint32_t>::max()) {
        throw VariantError("Byte array too long for one message");
      }
      // Lower bound first, then the count and the raw bytes, as the reader expects.
      I32(a.low);
      U32(static_cast<uint32_t>(a.items.size()));
      Bytes(a.items.data(), a.items.size());
      return;
    }
    case kVtVariantArray: {
      const VariantArray& a = v.AsVariantArray();
      if (a.items.size() > std::numeric_limits<uint32_t>::max()) {
        throw VariantError("Variant array too long for one message");
      }
      I32(a.low);
      U32(static_cast<uint32_t>(a.items.size()));
      // Each item carries its own kind tag, so arrays can mix kinds and nest.
      for (const Variant& item : a.items) Value(item);
      return;
    }
    default:
      throw VariantError("Variant kind " + KindHex(kind) + " cannot be sent");
  }
}

// Returns false so callers can return it directly; later messages are dropped so the first cause
// is the one reported.
bool ByteReader::Fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  return false;
}

bool ByteReader::Take(void* out, size_t n, const char* what) {
  // After a failure nothing is consumed, so the position stays at the first bad field.
  if (failed()) return false;
  if (remaining() < n) {
    return Fail(std::string("Message ends inside ") + what);
  }
  // Copies the bytes as they stand, in host byte order.
  std::memcpy(out, data_.data() + pos_, n);
  pos_ += n;
  return true;
}

bool ByteReader::U8(uint8_t* v) { return Take(v, 1, "a number"); }
bool ByteReader::U16(uint16_t* v) { return Take(v, 2, "a number"); }
bool ByteReader::U32(uint32_t* v) { return Take(v, 4, "a number"); }
bool ByteReader::U64(uint64_t* v) { return Take(v, 8, "a number"); }
bool ByteReader::I16(int16_t* v) { return Take(v, 2, "a number"); }
bool ByteReader::I32(int32_t* v) { return Take(v, 4, "a number"); }
bool ByteReader::I64(int64_t* v) { return Take(v, 8, "a number"); }
bool ByteReader::F32(float* v) { return Take(v, 4, "a number"); }
bool ByteReader::F64(double* v) { return Take(v, 8, "a number"); }

bool ByteReader::String(std::string* s) {
  uint32_t n = 0;
  if (!U32(&n)) return false;
  // The length is checked against the bytes left before assign, so a forged length of up to 4 GiB
  // never allocates.
  if (remaining() < n) return Fail("Message ends inside a text");
  s->assign(reinterpret_cast<const char*>(data_.data() + pos_), n);
  pos_ += n;
  return true;
}

namespace {

// Stops at the first short field because of &&; a partly read stamp is never stored.
bool ReadStamp(ByteReader& r, SqlTimeStamp* s) {
  return r.I16(&s->year) && r.U16(&s->month) && r.U16(&s->day) && r.U16(&s->hour) &&
         r.U16(&s->minute) && r.U16(&s->second) && r.U32(&s->nanoseconds);
}

}  // namespace

// On any failure *v is left unchanged and the reason stays in the first recorded error.
bool ByteReader::ValueAt(Variant* v, int depth) {
  uint16_t kind = 0;
  if (!U16(&kind)) return false;
  switch (kind) {
    case kVtEmpty:
      *v = Variant();
      return true;
    case kVtNull:
      *v = Variant::Null();
      return true;
    case kVtI1: {
      uint8_t x;
      if (!U8(&x)) return false;
      *v = Variant::I1(static_cast<int8_t>(x));
      return true;
    }
    case kVtI2: {
      int16_t x;
      if (!I16(&x)) return false;
      *v = Variant::I2(x);
      return true;
    }
    case kVtI4: {
      int32_t x;
      if (!I32(&x)) return false;
      *v = Variant::I4(x);
      return true;
    }
    case kVtI8:
    case kVtCurrency: {
      int64_t x;
      if (!I64(&x)) return false;
      *v = kind == kVtI8 ? Variant::I8(x) : Variant::Currency(x);
      return true;
    }
    case kVtUI1: {
      uint8_t x;
      if (!U8(&x)) return false;
      *v = Variant::UI1(x);
      return true;
    }
    case kVtUI2: {
      uint16_t x;
      if (!U16(&x)) return false;
      *v = Variant::UI2(x);
      return true;
    }
    case kVtUI4: {
      uint32_t x;
      if (!U32(&x)) return false;
      *v = Variant::UI4(x);
      return true;
    }
    case kVtUI8: {
      uint64_t x;
      if (!U64(&x)) return false;
      *v = Variant::UI8(x);
      return true;
    }
    case kVtR4: {
      float x;
      if (!F32(&x)) return false;
      *v = Variant::R4(x);
      return true;
    }
    case kVtR8:
    case kVtDate: {
      double x;
      if (!F64(&x)) return false;
      *v = kind == kVtR8 ? Variant::R8(x) : Variant::Date(x);
      return true;
    }
    case kVtBool: {
      uint8_t x;
      if (!U8(&x)) return false;
      // Only 0 and 1 are accepted, which matches what the writer produces.
      if (x > 1) return Fail("Boolean value other than 0 or 1");
      *v = Variant::Bool(x != 0);
      return true;
    }
    case kVtBstr:
    case kVtString:
    case kVtUString:
    case kVtFmtBcd: {
      std::string s;
      if (!String(&s)) return false;
      if (kind == kVtBstr) {
        *v = Variant::Bstr(std::move(s));
      } else if (kind == kVtString) {
        *v = Variant::AnsiString(std::move(s));
      } else if (kind == kVtUString) {
        *v = Variant::UString(std::move(s));
      } else {
        // Decimal text is parsed here, and a parse error becomes a reader failure instead of an
        // exception.
        try {
          *v = Variant::FmtBcd(s);
        } catch (const VariantError&) {
          return Fail("Malformed decimal value");
        }
      }
      return true;
    }
    case kVtSqlTimeStamp: {
      SqlTimeStamp s;
      if (!ReadStamp(*this, &s)) return false;
      *v = Variant::TimeStamp(s);
      return true;
    }
    case kVtSqlTimeStampOffset: {
      SqlTimeStampOffset s;
      if (!ReadStamp(*this, &s.stamp) || !I16(&s.offset_minutes)) return false;
      *v = Variant::TimeStampOffset(s);
      return true;
    }
    case kVtSqlTimeInterval: {
      SqlTimeInterval t;
      uint8_t neg = 0;
      if (!U8(&neg) || !U32(&t.years) || !U32(&t.months) || !U32(&t.days) || !U32(&t.hours) ||
          !U32(&t.minutes) || !U32(&t.seconds) || !U32(&t.nanoseconds)) {
        return false;
      }
      if (neg > 1) return Fail("Interval sign other than 0 or 1");
      t.negative = neg != 0;
      *v = Variant::TimeInterval(t);
      return true;
    }
    case kVtByteArray:
    case kVtVariantArray: {
      int32_t low = 0;
      uint32_t count = 0;
      if (!I32(&low) || !U32(&count)) return false;
      // The high bound (low + count - 1) must fit 32 bits too; the empty
      // array at the lowest bound has none.
      const int64_t high = static_cast<int64_t>(low) + count - 1;
      // With low 2147483647 and count 2, high is 2147483648 and the array is refused; low 1 with
      // count 0 gives high 0 and is accepted.
      if (high > std::numeric_limits<int32_t>::max() ||
          high < std::numeric_limits<int32_t>::min()) {
        return Fail("Array bounds beyond 32 bits");
      }
      if (kind == kVtByteArray) {
        // Checked before copying, so a forged count cannot read past the buffer.
        if (remaining() < count) return Fail("Message ends inside a byte array");
        ByteArray a;
        a.low = low;
        a.items.assign(data_.data() + pos_, data_.data() + pos_ + count);
        pos_ += count;
        *v = Variant::FromByteArray(std::move(a));
        return true;
      }
      // Checked before any allocation for the items.
      if (depth + 1 > kMaxVariantDepth) return Fail("Arrays nested too deep");
      // Every item takes at least its two kind bytes.
      if (remaining() / 2 < count) return Fail("Message ends inside a variant array");
      VariantArray a;
      a.low = low;
      // With 10 bytes left, any count above 5 has already been refused, so resize cannot be driven
      // by a forged count.
      a.items.resize(count);
      for (uint32_t i = 0; i < count; ++i) {
        // A failed item stops the decoding; the partly filled array is discarded.
        if (!ValueAt(&a.items[i], depth + 1)) return false;
      }
      *v = Variant::FromVariantArray(std::move(a));
      return true;
    }
    default:
      // Unknown tags fail, because the size of their payload cannot be known.
      return Fail("Unknown variant kind " + KindHex(kind));
  }
}

}  // namespace tarvel::transport
