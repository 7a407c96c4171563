/*
 * Connects to databases through the unixODBC driver manager and implements the driver interface on
 * top of it: the connection string, transactions and savepoints, running SQL, reading result sets
 * into a MemTable, describing tables and calling stored procedures. Result columns are first
 * mapped to field types and fetch plans (DescribeResult, PlanColumn), then each row is read cell
 * by cell with SQLGetData and put into the table (FetchAll, ReadCell). Parameters go the other
 * way: FillParam encodes a variant into a ParamBuf, whose buffer and indicator BindAll hands to
 * the driver by address, so those buffers must stay where they are until Results has read every
 * result. The engine's dialect, found at Open from the DBMS name, chooses identifier quoting,
 * savepoint statements and the fraction digits of time stamps.
 */
#include "platform/data/odbc_driver.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/cell_codec.h"
#include "platform/variant/text_codec.h"

// The wide helpers below reinterpret char16_t strings as SQLWCHAR buffers, which only holds while
// both are 16-bit units.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC's SQLWCHAR is UTF-16");

namespace tarvel {
namespace {

// Used by Open when the connection parameters have no LoginTimeout key.
constexpr int kDefaultLoginTimeoutSeconds = 15;
// Characters of a text output parameter; a longer value is an error,
// never cut.
constexpr SQLLEN kOutputTextChars = 32768;
// Bytes reserved for a binary output parameter; a longer value makes OutputValue fail rather than
// return part of it.
constexpr SQLLEN kOutputBinaryBytes = 65536;

// Case-insensitive ASCII comparison used for driver names, keys and attribute values; strings of
// different length never match.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// SQL_SUCCESS_WITH_INFO counts as success: drivers return it for warnings and truncations, which
// the callers handle themselves.
bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

std::u16string Wide(std::string_view utf8) { return Utf8ToUtf16(utf8); }
// The pointer is valid only while `s` lives unchanged, so callers keep the u16string in a local
// for the whole call.
SQLWCHAR* W(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }
// `n` counts UTF-16 units, not bytes.
std::string Narrow(const SQLWCHAR* w, size_t n) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w), n));
}

// The diagnostic records of a handle, one message a line (repeats once).
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::vector<std::string> lines;
  // Diagnostic records are numbered from 1; the loop stops at the first record the driver does not
  // return.
  for (SQLSMALLINT i = 1;; ++i) {
    SQLWCHAR state[6];
    SQLINTEGER native = 0;
    std::vector<SQLWCHAR> msg(1024);
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state, &native, msg.data(),
                                  static_cast<SQLSMALLINT>(msg.size()), &len);
    // When the message did not fit, `len` holds its full length in characters; the buffer grows to
    // that plus the terminator and the same record is read again. Example: a 1500-character
    // message is read a second time into 1501 units.
    if (rc == SQL_SUCCESS_WITH_INFO && len >= static_cast<SQLSMALLINT>(msg.size())) {
      msg.resize(static_cast<size_t>(len) + 1);
      rc = SQLGetDiagRecW(type, handle, i, state, &native, msg.data(),
                          static_cast<SQLSMALLINT>(msg.size()), &len);
    }
    if (!Ok(rc)) break;
    // Clamps the length to the buffer less its terminator, in case the reported length exceeds
    // what was written.
    size_t n = std::min(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)), msg.size() - 1);
    std::string line = Narrow(msg.data(), n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Empty lines and exact repeats are dropped, so a message a driver reports in several records
    // appears once.
    if (!line.empty() && std::find(lines.begin(), lines.end(), line) == lines.end())
      lines.push_back(std::move(line));
  }
  std::string out;
  // Joins the kept messages with newlines; a handle without records gives an empty string.
  for (const std::string& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// The fallback is used only when the handle carries no diagnostic text, so the driver's own
// message takes precedence.
Status DiagError(SQLSMALLINT type, SQLHANDLE handle, const std::string& fallback) {
  std::string m = Diagnostics(type, handle);
  return Status::Error(m.empty() ? fallback : m);
}

// True when the last call failed because the driver lacks the function
// (MDBTools has no SQLMoreResults: one statement, one result).
bool NotSupported(SQLHSTMT st) {
  SQLWCHAR state[6] = {};
  SQLINTEGER native = 0;
  SQLWCHAR msg[256];
  SQLSMALLINT len = 0;
  // Only the first diagnostic record is checked; a handle without records counts as some other
  // failure.
  if (!Ok(SQLGetDiagRecW(SQL_HANDLE_STMT, st, 1, state, &native, msg, 256, &len))) return false;
  // IM001 is the ODBC state the driver manager sets when a driver does not provide the called
  // function.
  return Narrow(state, 5) == "IM001";
}

// A statement handle freed on scope exit.
class Stmt {
 public:
  // A failed allocation leaves the null handle, which callers test through get() before use.
  explicit Stmt(SQLHDBC dbc) {
    if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h_))) h_ = SQL_NULL_HSTMT;
  }
  ~Stmt() {
    if (h_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h_);
  }
  // Not copyable, so one handle is never freed twice.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  SQLHSTMT get() const { return h_; }
  Status Error(const std::string& fallback) const {
    return DiagError(SQL_HANDLE_STMT, h_, fallback);
  }

 private:
  SQLHSTMT h_ = SQL_NULL_HSTMT;
};

// ----------------------------------------------------------------------------
// Reading result sets

// How the values of one column are read.
enum class Fetch {
  kInt,
  // A 32-bit read widened to a 64-bit variant, used for TINYINT, SMALLINT and INTEGER of either
  // sign.
  kInt32,
  kUInt64,
  kBit,
  kReal,
  kDouble,
  // Character data read as UTF-16 in parts; also the plan for every type without a fetch of its
  // own.
  kText,
  // Read as text and turned into the dataset's decimal text when it is a plain decimal.
  kDecimal,
  kDate,
  // Read as text and parsed as a time of day.
  kTime,
  kStamp,
  // Read as text, with a blank before the offset removed before parsing.
  kStampOffset,
  kBinary
};

struct ColumnPlan {
  Fetch fetch = Fetch::kText;
  // Updated by ReadCell only for text and binary reads; FetchAll compares it with the declared
  // size after the last row.
  size_t max_units = 0;  // longest value seen (characters or bytes)
};

// SQL Server's own types, as FreeTDS reports them.
constexpr SQLSMALLINT kSsVariant = -150, kSsXml = -152, kSsTime2 = -154, kSsTimestampOffset = -155;

// Picks the field type and the way of reading for a column of ODBC type
// `sql_type`.
void PlanColumn(SQLSMALLINT sql_type, SQLULEN size, SQLSMALLINT digits, bool is_unsigned,
                FieldDef* f, ColumnPlan* plan) {
  // The declared column size as a field size, 0 meaning unbounded when the driver reports 0 or a
  // size beyond int32_t. Example: VARCHAR(50) gives 50; a size of 2^31 gives 0.
  int32_t bounded = size > 0 && size <= static_cast<SQLULEN>(std::numeric_limits<int32_t>::max())
                        ? static_cast<int32_t>(size)
                        : 0;
  // Cases that end in `break` fall to the Fetch::kText at the end of the function; cases that
  // `return` have set their own fetch.
  switch (sql_type) {
    case SQL_CHAR:
      f->type = FieldType::ftFixedChar, f->size = bounded;
      break;
    case SQL_VARCHAR:
      f->type = FieldType::ftString, f->size = bounded;
      break;
    case SQL_LONGVARCHAR:
      f->type = FieldType::ftMemo;
      break;
    case SQL_WCHAR:
      f->type = FieldType::ftFixedWideChar, f->size = bounded;
      break;
    case SQL_WVARCHAR:
      f->type = FieldType::ftWideString, f->size = bounded;
      break;
    case SQL_WLONGVARCHAR:
    case kSsXml:
      f->type = FieldType::ftWideMemo;
      break;
    case SQL_GUID:
      f->type = FieldType::ftGuid, f->size = 38;
      break;
    case SQL_BIT:
      f->type = FieldType::ftBoolean, plan->fetch = Fetch::kBit;
      return;
    case SQL_TINYINT:
      // Unsigned TINYINT maps to ftByte and signed to ftShortint; all three integer widths are
      // read as 32-bit values.
      f->type = is_unsigned ? FieldType::ftByte : FieldType::ftShortint;
      plan->fetch = Fetch::kInt32;
      return;
    case SQL_SMALLINT:
      f->type = is_unsigned ? FieldType::ftWord : FieldType::ftSmallint;
      plan->fetch = Fetch::kInt32;
      return;
    case SQL_INTEGER:
      f->type = is_unsigned ? FieldType::ftLongWord : FieldType::ftInteger;
      plan->fetch = Fetch::kInt32;
      return;
    case SQL_BIGINT:
      // An unsigned 64-bit value can exceed int64_t, so it is read as decimal text with room for
      // 20 digits.
      if (is_unsigned) {
        f->type = FieldType::ftFMTBcd, f->precision = 20;
        plan->fetch = Fetch::kDecimal;
      } else {
        f->type = FieldType::ftLargeint, plan->fetch = Fetch::kInt;
      }
      return;
    case SQL_REAL:
      f->type = FieldType::ftSingle, plan->fetch = Fetch::kReal;
      return;
    case SQL_FLOAT:
    case SQL_DOUBLE:
      f->type = FieldType::ftFloat, plan->fetch = Fetch::kDouble;
      return;
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      // Read as text: no digit is lost to a binary float.
      f->type = FieldType::ftFMTBcd;
      // Precision is capped to the int16_t range and a negative scale from the driver becomes 0.
      f->precision = static_cast<int16_t>(std::min<SQLULEN>(size, 32767));
      f->scale = std::max<SQLSMALLINT>(digits, 0);
      plan->fetch = Fetch::kDecimal;
      return;
    case SQL_TYPE_DATE:
    case SQL_DATE:
      f->type = FieldType::ftDate, plan->fetch = Fetch::kDate;
      return;
    case SQL_TYPE_TIME:
    case SQL_TIME:
    case kSsTime2:
      f->type = FieldType::ftTime, plan->fetch = Fetch::kTime;
      return;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
      f->type = FieldType::ftDateTime, plan->fetch = Fetch::kStamp;
      return;
    case kSsTimestampOffset:
      f->type = FieldType::ftTimeStampOffset, plan->fetch = Fetch::kStampOffset;
      return;
    case SQL_BINARY:
      f->type = FieldType::ftBytes, f->size = bounded, plan->fetch = Fetch::kBinary;
      return;
    case SQL_VARBINARY:
      f->type = FieldType::ftVarBytes, f->size = bounded, plan->fetch = Fetch::kBinary;
      return;
    case SQL_LONGVARBINARY:
      f->type = FieldType::ftBlob, plan->fetch = Fetch::kBinary;
      return;
    // SQL_VARIANT columns and types without a case here are held as wide memo text.
    case kSsVariant:
    default:
      // Intervals and types of the engine's own: their text.
      f->type = FieldType::ftWideMemo;
      break;
  }
  plan->fetch = Fetch::kText;
}

// Reads a whole character value in parts (long data is never cut).
// Returns false for SQL NULL; fails with the driver's message.
Result<bool> GetText(SQLHSTMT st, SQLUSMALLINT col, std::u16string* out) {
  // Cleared first, so a null value leaves an empty string.
  out->clear();
  SQLWCHAR buf[4096];
  for (;;) {
    SQLLEN ind = 0;
    // The buffer length is in bytes; the driver writes at most kCap characters plus a terminator
    // and reports the remaining length of the value in `ind`.
    SQLRETURN rc = SQLGetData(st, col, SQL_C_WCHAR, buf, sizeof buf, &ind);
    // SQL_NO_DATA comes after the last part of a value read in several calls; what was gathered so
    // far is the value.
    if (rc == SQL_NO_DATA) return true;
    if (!Ok(rc)) return DiagError(SQL_HANDLE_STMT, st, "Reading a column failed");
    if (ind == SQL_NULL_DATA) return false;
    constexpr size_t kCap = sizeof buf / sizeof buf[0] - 1;  // room for the terminator
    // When the part did not fit, `ind` is the full remaining length or SQL_NO_TOTAL and the buffer
    // is full, so kCap units are taken. Example: a 10000-character value arrives as 4095, 4095 and
    // 1810 units, the last call returning SQL_SUCCESS.
    size_t n = (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) / sizeof(SQLWCHAR) > kCap)
                   ? kCap
                   : static_cast<size_t>(ind) / sizeof(SQLWCHAR);
    out->append(reinterpret_cast<const char16_t*>(buf), n);
    // SQL_SUCCESS_WITH_INFO means the value was cut and more remains, so the loop asks for the
    // next part.
    if (rc == SQL_SUCCESS) return true;
  }
}

Result<bool> GetBinary(SQLHSTMT st, SQLUSMALLINT col, std::vector<uint8_t>* out) {
  out->clear();
  // Works like GetText, but binary parts carry no terminator, so a full part is the whole
  // 16384-byte buffer.
  uint8_t buf[16384];
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(st, col, SQL_C_BINARY, buf, sizeof buf, &ind);
    if (rc == SQL_NO_DATA) return true;
    if (!Ok(rc)) return DiagError(SQL_HANDLE_STMT, st, "Reading a column failed");
    if (ind == SQL_NULL_DATA) return false;
    size_t n = (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > sizeof buf)
                   ? sizeof buf
                   : static_cast<size_t>(ind);
    out->insert(out->end(), buf, buf + n);
    if (rc == SQL_SUCCESS) return true;
  }
}

template <typename T>
Result<bool> GetFixed(SQLHSTMT st, SQLUSMALLINT col, SQLSMALLINT c_type, T* v) {
  SQLLEN ind = 0;
  // Fixed-length C types ignore the buffer length; only the null indicator is read from `ind`.
  SQLRETURN rc = SQLGetData(st, col, c_type, v, sizeof(T), &ind);
  if (!Ok(rc)) return DiagError(SQL_HANDLE_STMT, st, "Reading a column failed");
  // True for a value, false for SQL NULL.
  return ind != SQL_NULL_DATA;
}

// "1.5", ".5", "-.5", "5.", "+5" -> the dataset's decimal text; "" when the
// text is no plain decimal (NaN, exponents).
std::string DecimalText(std::string t) {
  while (!t.empty() && t.back() == ' ') t.pop_back();
  // Blanks at both ends go first, then a leading '+'. Example: ' +.5 ' becomes '.5' and then
  // '0.5'; '-5.' becomes '-5'.
  size_t b = t.find_first_not_of(' ');
  t = b == std::string::npos ? "" : t.substr(b);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  bool neg = !t.empty() && t[0] == '-';
  std::string body = neg ? t.substr(1) : t;
  if (!body.empty() && body[0] == '.') body.insert(0, "0");
  if (!body.empty() && body.back() == '.') body.pop_back();
  t = (neg ? "-" : "") + body;
  // Text that IsDecimalText still rejects after this cleanup, such as an exponent form, gives an
  // empty result, which callers take as not a decimal.
  return IsDecimalText(t) ? t : "";
}

// Checks each field's range only (month 1 to 12, day 1 to 31, seconds up to 61), not the day
// against its month; `with_date` false skips the date fields.
bool ValidStamp(const SqlTimeStamp& s, bool with_date) {
  if (with_date && (s.month < 1 || s.month > 12 || s.day < 1 || s.day > 31)) return false;
  return s.hour < 24 && s.minute < 60 && s.second < 62 && s.nanoseconds < 1000000000u;
}

// The text form of a time stamp that failed ValidStamp, so the value reaches the table as text
// instead of being dropped.
std::string StampText(const SQL_TIMESTAMP_STRUCT& t) {
  char b[64];
  snprintf(b, sizeof b, "%04d-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
           t.second);
  std::string s = b;
  // The fraction is appended as its integer value, without padding to a fixed width.
  if (t.fraction) s += "." + std::to_string(t.fraction);
  return s;
}

// Reads one cell as the variant its column's plan gives; null for SQL NULL.
// A value the plan's type cannot hold exactly comes back as its text.
Result<Variant> ReadCell(SQLHSTMT st, SQLUSMALLINT col, ColumnPlan* plan) {
  // Fixed-size plans read straight into C types and return; decimal, time, offset and text plans
  // fall through to the shared text read below.
  switch (plan->fetch) {
    case Fetch::kInt: {
      int64_t v = 0;
      auto r = GetFixed(st, col, SQL_C_SBIGINT, &v);
      if (!r.ok()) return r.status();
      // I8 carries every integer read; the field's own type narrows it when the row is put.
      return *r ? Variant::I8(v) : Variant::Null();
    }
    case Fetch::kInt32: {  // some drivers (MDBTools) read no 64-bit integers
      SQLINTEGER v = 0;
      auto r = GetFixed(st, col, SQL_C_SLONG, &v);
      if (!r.ok()) return r.status();
      return *r ? Variant::I8(v) : Variant::Null();
    }
    case Fetch::kBit: {
      unsigned char v = 0;
      auto r = GetFixed(st, col, SQL_C_BIT, &v);
      if (!r.ok()) return r.status();
      return *r ? Variant::Bool(v != 0) : Variant::Null();
    }
    case Fetch::kReal: {
      float v = 0;
      auto r = GetFixed(st, col, SQL_C_FLOAT, &v);
      if (!r.ok()) return r.status();
      return *r ? Variant::R4(v) : Variant::Null();
    }
    case Fetch::kDouble: {
      double v = 0;
      auto r = GetFixed(st, col, SQL_C_DOUBLE, &v);
      if (!r.ok()) return r.status();
      return *r ? Variant::R8(v) : Variant::Null();
    }
    case Fetch::kDate: {
      SQL_DATE_STRUCT d{};
      auto r = GetFixed(st, col, SQL_C_TYPE_DATE, &d);
      if (!r.ok()) return r.status();
      if (!*r) return Variant::Null();
      SqlTimeStamp s;
      s.year = d.year, s.month = d.month, s.day = d.day;
      // A date out of range, such as month 0, is kept as its text rather than refused.
      if (ValidStamp(s, true)) return Variant::TimeStamp(s);
      char b[32];
      snprintf(b, sizeof b, "%04d-%02u-%02u", d.year, d.month, d.day);
      return Variant::Bstr(b);
    }
    case Fetch::kStamp: {
      SQL_TIMESTAMP_STRUCT t{};
      auto r = GetFixed(st, col, SQL_C_TYPE_TIMESTAMP, &t);
      if (!r.ok()) return r.status();
      if (!*r) return Variant::Null();
      SqlTimeStamp s;
      s.year = t.year, s.month = t.month, s.day = t.day;
      s.hour = t.hour, s.minute = t.minute, s.second = t.second;
      s.nanoseconds = t.fraction;
      if (ValidStamp(s, true)) return Variant::TimeStamp(s);
      return Variant::Bstr(StampText(t));
    }
    case Fetch::kBinary: {
      std::vector<uint8_t> bytes;
      auto r = GetBinary(st, col, &bytes);
      if (!r.ok()) return r.status();
      if (!*r) return Variant::Null();
      // Tracks the longest value so FetchAll can drop a declared size that the data outgrew.
      plan->max_units = std::max(plan->max_units, bytes.size());
      return Variant::Bytes(std::move(bytes));
    }
    default:
      break;
  }
  std::u16string w;
  auto r = GetText(st, col, &w);
  if (!r.ok()) return r.status();
  if (!*r) return Variant::Null();
  // The length in UTF-16 units, the unit in which wide columns declare their size.
  plan->max_units = std::max(plan->max_units, w.size());
  std::string text = Utf16ToUtf8(w);
  switch (plan->fetch) {
    case Fetch::kDecimal:
    case Fetch::kUInt64: {
      std::string d = DecimalText(text);
      // A value the cleanup rejects comes back as its raw text in a string variant.
      return d.empty() ? Variant::Bstr(text) : Variant::FmtBcd(d);
    }
    case Fetch::kTime: {
      SqlTimeStamp s;
      // A time of day gets the fixed date the code uses for time-only values and is then parsed as
      // a full time stamp.
      if (SqlTimeStamp::FromText("1899-12-30 " + text, &s)) return Variant::TimeStamp(s);
      return Variant::Bstr(text);
    }
    case Fetch::kStampOffset: {
      // "YYYY-MM-DD HH:MM:SS[.f] +HH:MM": the offset may stand apart.
      std::string t = text;
      // The last '+' or '-' is taken as the offset's sign and a blank before it is removed, so
      // FromText sees '10:00:00+02:00' and not '10:00:00 +02:00'. Text without an offset has its
      // last '-' inside the date, after a digit, and is left unchanged.
      size_t sign = t.find_last_of("+-");
      if (sign != std::string::npos && sign > 0 && t[sign - 1] == ' ') t.erase(sign - 1, 1);
      SqlTimeStampOffset o;
      if (SqlTimeStampOffset::FromText(t, &o)) return Variant::TimeStampOffset(o);
      return Variant::Bstr(text);
    }
    default:
      return Variant::Bstr(std::move(text));
  }
}

// Makes the column field-by-field from the statement's description.
Status DescribeResult(SQLHSTMT st, SQLSMALLINT ncols, MemTable* table,
                      std::vector<ColumnPlan>* plans) {
  // Clears the table first, since fields can only be added while it has no rows.
  table->Clear();
  plans->assign(static_cast<size_t>(ncols), ColumnPlan());
  for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(ncols); ++c) {
    SQLWCHAR name[512];
    SQLSMALLINT name_len = 0, sql_type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (!Ok(SQLDescribeColW(st, c, name, 512, &name_len, &sql_type, &size, &digits, &nullable)))
      return DiagError(SQL_HANDLE_STMT, st, "Describing a result column failed");
    FieldDef f;
    // name_len is in characters and may exceed what fits; it is clamped to the 511 units the
    // buffer holds besides its terminator.
    f.name = Narrow(name, static_cast<size_t>(std::clamp<SQLSMALLINT>(name_len, 0, 511)));
    SQLLEN is_unsigned = SQL_FALSE, auto_unique = SQL_FALSE;
    // Numeric attributes come back through the last argument; when the driver does not answer,
    // SQL_FALSE stays in place.
    SQLColAttributeW(st, c, SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &is_unsigned);
    SQLColAttributeW(st, c, SQL_DESC_AUTO_UNIQUE_VALUE, nullptr, 0, nullptr, &auto_unique);
    // Where the column comes from, for finding the table's key later.
    auto attr = [&](SQLUSMALLINT id) {
      SQLWCHAR buf[512];
      SQLSMALLINT len = 0;
      // `len` is in bytes here, unlike in SQLDescribeColW; a failed or empty answer gives an empty
      // string.
      if (!Ok(SQLColAttributeW(st, c, id, buf, sizeof buf, &len, nullptr)) || len <= 0)
        return std::string();
      return Narrow(buf, std::min<size_t>(static_cast<size_t>(len) / sizeof(SQLWCHAR), 511));
    };
    // The base table name is preferred, the table name is the fallback, and a reported schema is
    // prefixed as 'schema.table'.
    f.origin_table = attr(SQL_DESC_BASE_TABLE_NAME);
    if (f.origin_table.empty()) f.origin_table = attr(SQL_DESC_TABLE_NAME);
    if (!f.origin_table.empty()) {
      std::string schema = attr(SQL_DESC_SCHEMA_NAME);
      if (!schema.empty()) f.origin_table = schema + "." + f.origin_table;
      f.origin_column = attr(SQL_DESC_BASE_COLUMN_NAME);
      // An origin column equal to the result column's name is left empty, so only renamed columns
      // carry one.
      if (f.origin_column == f.name) f.origin_column.clear();
    }
    PlanColumn(sql_type, size, digits, is_unsigned == SQL_TRUE, &f,
               &(*plans)[static_cast<size_t>(c - 1)]);
    // The auto-increment flag is set after PlanColumn has filled in the type.
    if (auto_unique == SQL_TRUE) f.attributes |= kAttrAutoInc;
    if (Status s = table->AddField(std::move(f)); !s.ok()) return s;
  }
  return Status::Ok();
}

// Fetches every row of the open result set into `table`.  A value that
// does not fit its field turns the field into a variant field, so that
// every value comes back as the driver gave it.
Status FetchAll(SQLHSTMT st, MemTable* table, std::vector<ColumnPlan>* plans) {
  // Every cell of a fetched row is read into `row` before any Put, so each column is read once per
  // fetch and a retried row can be put again from the same values.
  const int ncols = table->FieldCount();
  std::vector<Variant> row(static_cast<size_t>(ncols));
  for (;;) {
    SQLRETURN rc = SQLFetch(st);
    if (rc == SQL_NO_DATA) break;
    if (!Ok(rc)) return DiagError(SQL_HANDLE_STMT, st, "Fetching a row failed");
    for (int c = 0; c < ncols; ++c) {
      auto v = ReadCell(st, static_cast<SQLUSMALLINT>(c + 1), &(*plans)[static_cast<size_t>(c)]);
      if (!v.ok()) return v.status();
      row[static_cast<size_t>(c)] = std::move(*v);
    }
    table->BeginRow();
    for (int c = 0; c < ncols; ++c) {
      const Variant& v = row[static_cast<size_t>(c)];
      // Nulls go through PutNull; other values go through PutValue, which can refuse a value its
      // field cannot hold.
      Status s = v.IsNull() ? (table->PutNull(), Status::Ok()) : table->PutValue(v);
      if (s.ok()) continue;
      // A refused value drops the half-built row and widens the field to a variant field, with
      // earlier rows' values kept by the identity map; a field that is already a variant cannot
      // widen further, so its error is returned.
      table->AbandonRow();
      if (table->Field(c).type == FieldType::ftVariant) return s;
      Status cv = table->ConvertField(c, FieldType::ftVariant, [](const Variant& x) { return x; });
      if (!cv.ok()) return cv;
      table->BeginRow();
      // After ++c the loop restarts at column 0 on a fresh row; each column can widen only once,
      // so the retries end.
      c = -1;  // put the row again
    }
    table->EndRow();
  }
  // Declared sizes that the values outgrew (drivers that report a default
  // size for unbounded columns) become unbounded.
  for (int c = 0; c < ncols; ++c) {
    FieldDef& f = table->MutableField(c);
    // Example: a driver declares 255 for an unbounded text column and a row holds 300 characters;
    // the field's size becomes 0, unbounded.
    if (f.size > 0 && (*plans)[static_cast<size_t>(c)].max_units > static_cast<size_t>(f.size))
      f.size = 0;
  }
  return Status::Ok();
}

// ----------------------------------------------------------------------------
// Binding parameters

// One bound parameter's buffer; it lives until the statement has run.
struct ParamBuf {
  // Passed to the driver by address, so the buffer must not move between BindAll and the end of
  // Results; callers size the vector of buffers before filling and binding.
  std::vector<uint8_t> data;
  // Length in bytes or SQL_NULL_DATA on input; for output parameters the driver writes the
  // returned length here.
  SQLLEN ind = 0;
  SQLSMALLINT c_type = SQL_C_CHAR;
  SQLSMALLINT sql_type = SQL_VARCHAR;
  SQLULEN column_size = 1;
  SQLSMALLINT digits = 0;
  // The field type the value was encoded as, after a variant field has been resolved to the type
  // of its value.
  FieldType type = FieldType::ftUnknown;
};

template <typename T>
void Store(ParamBuf* b, const T& v) {
  // The indicator is set to the value's size; drivers ignore it for fixed-length C types.
  b->data.resize(sizeof(T));
  std::memcpy(b->data.data(), &v, sizeof(T));
  b->ind = sizeof(T);
}

void StoreWide(ParamBuf* b, std::string_view utf8, bool long_text) {
  std::u16string w = Utf8ToUtf16(utf8);
  // Copies the terminator too, but the indicator counts only the characters, in bytes. Example:
  // 'abc' gives 8 bytes of data and an indicator of 6.
  b->data.resize((w.size() + 1) * sizeof(char16_t));
  std::memcpy(b->data.data(), w.data(), (w.size() + 1) * sizeof(char16_t));
  b->ind = static_cast<SQLLEN>(w.size() * sizeof(char16_t));
  b->c_type = SQL_C_WCHAR;
  // Texts over 4000 UTF-16 units bind as long text; the column size is never 0, so an empty string
  // binds with size 1.
  b->sql_type = long_text || w.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
  b->column_size = std::max<size_t>(w.size(), 1);
}

// Keeps the SQL type TypesFor set; the trailing NUL lies outside the indicator.
void StoreAnsi(ParamBuf* b, const std::string& text) {
  b->data.assign(text.begin(), text.end());
  b->data.push_back(0);
  b->ind = static_cast<SQLLEN>(text.size());
  b->c_type = SQL_C_CHAR;
}

// The fraction digits needed for `ns`, rounded up to 3, 6 or 9. Example: 120000000 ns gives 3,
// 123456000 gives 6, 123456789 gives 9.
int FractionDigits(uint32_t ns) {
  if (ns == 0) return 0;
  if (ns % 1000000 == 0) return 3;
  if (ns % 1000 == 0) return 6;
  return 9;
}

SQL_TIMESTAMP_STRUCT ToOdbcStamp(const SqlTimeStamp& s) {
  SQL_TIMESTAMP_STRUCT t{};
  t.year = s.year, t.month = s.month, t.day = s.day;
  t.hour = s.hour, t.minute = s.minute, t.second = s.second;
  t.fraction = s.nanoseconds;
  return t;
}

// The C and SQL types of a field type, for values and for nulls.
void TypesFor(FieldType type, ParamBuf* b) {
  // Chosen by storage kind, so each type of a kind binds alike. Integers up to 32 bits signed go
  // as SQL_INTEGER; unsigned 32-bit ones go as SQL_BIGINT because their values can pass the signed
  // 32-bit range. Times go as text, since the ODBC time struct holds no fraction.
  switch (StorageOf(type)) {
    case Storage::kBool:
      b->c_type = SQL_C_BIT, b->sql_type = SQL_BIT;
      break;
    case Storage::kI8:
    case Storage::kU8:
    case Storage::kI16:
    case Storage::kU16:
    case Storage::kI32:
      b->c_type = SQL_C_SBIGINT, b->sql_type = SQL_INTEGER, b->column_size = 10;
      break;
    case Storage::kU32:
    case Storage::kI64:
      b->c_type = SQL_C_SBIGINT, b->sql_type = SQL_BIGINT, b->column_size = 19;
      break;
    case Storage::kF32:
      b->c_type = SQL_C_FLOAT, b->sql_type = SQL_REAL, b->column_size = 7;
      break;
    case Storage::kF64:
      b->c_type = SQL_C_DOUBLE, b->sql_type = SQL_DOUBLE, b->column_size = 15;
      break;
    case Storage::kCurrency:
    case Storage::kDecimal:
      b->c_type = SQL_C_CHAR, b->sql_type = SQL_DECIMAL, b->column_size = 18;
      break;
    case Storage::kBytes:
      b->c_type = SQL_C_BINARY, b->sql_type = SQL_VARBINARY, b->column_size = 1;
      break;
    case Storage::kDate:
      b->c_type = SQL_C_TYPE_DATE, b->sql_type = SQL_TYPE_DATE, b->column_size = 10;
      break;
    case Storage::kTime:
      b->c_type = SQL_C_CHAR, b->sql_type = SQL_TYPE_TIME, b->column_size = 8;
      break;
    case Storage::kTimeStamp:
      b->c_type = SQL_C_TYPE_TIMESTAMP, b->sql_type = SQL_TYPE_TIMESTAMP, b->column_size = 19;
      break;
    // Text and every other kind bind as wide text.
    default:
      b->c_type = SQL_C_WCHAR, b->sql_type = SQL_WVARCHAR, b->column_size = 1;
      break;
  }
}

// Fills a buffer with `value` for a placeholder of field type `type`.
// `max_fraction_digits` bounds the fraction of time stamps (SQL Server
// takes seven).
Status FillParam(FieldType type, const Variant& value, int max_fraction_digits, ParamBuf* b) {
  // A variant field binds as the type of the value it holds; a null keeps the variant type and
  // gets the default wide-text binding.
  if (StorageOf(type) == Storage::kVariant && !value.IsEmptyOrNull())
    type = VariantFieldType(value);
  b->type = type;
  TypesFor(type, b);
  if (value.IsEmptyOrNull()) {
    // A null still gets 16 zero bytes, so the data pointer is valid and large enough for the
    // fixed-size C types.
    b->data.assign(16, 0);
    b->ind = SQL_NULL_DATA;
    return Status::Ok();
  }
  std::vector<uint8_t> enc;
  // Encoding and decoding again brings the value to the storage kind of `type`; a value the
  // encoder refuses fails the whole fill.
  if (Status st = EncodeValue(type, value, enc); !st.ok()) return st;
  Variant v = DecodeValue(type, enc.data());
  switch (StorageOf(type)) {
    case Storage::kBool:
      Store(b, static_cast<unsigned char>(v.AsInt64Raw() ? 1 : 0));
      break;
    case Storage::kI8:
    case Storage::kI16:
    case Storage::kI32:
    case Storage::kI64:
      Store(b, static_cast<int64_t>(v.AsInt64Raw()));
      break;
    case Storage::kU8:
    case Storage::kU16:
    case Storage::kU32:
      // Unsigned values of up to 32 bits fit in int64_t, matching the SQL_C_SBIGINT that TypesFor
      // chose.
      Store(b, static_cast<int64_t>(v.AsUInt64Raw()));
      break;
    case Storage::kF32:
      Store(b, static_cast<float>(v.AsDoubleRaw()));
      break;
    case Storage::kF64:
      Store(b, v.AsDoubleRaw());
      break;
    case Storage::kCurrency:
    case Storage::kDecimal: {
      auto text = ValueToSqlText(type, v);
      if (!text.ok()) return text.status();
      StoreAnsi(b, *text);
      size_t point = text->find('.');
      size_t digits = 0;
      for (char ch : *text) digits += ch >= '0' && ch <= '9';
      // Scale is the count of characters after the point and the column size the count of digits.
      // Example: '-123.45' gives a scale of 2 and a column size of 5.
      b->digits =
          static_cast<SQLSMALLINT>(point == std::string::npos ? 0 : text->size() - point - 1);
      b->column_size = std::max<size_t>(digits, 1);
      break;
    }
    case Storage::kBytes: {
      b->data = v.AsByteArray().items;
      b->ind = static_cast<SQLLEN>(b->data.size());
      b->column_size = std::max<size_t>(b->data.size(), 1);
      // Values over 8000 bytes bind as long binary.
      if (b->data.size() > 8000) b->sql_type = SQL_LONGVARBINARY;
      if (b->data.empty()) b->data.push_back(0);  // a valid address for an empty value
      break;
    }
    case Storage::kDate: {
      const SqlTimeStamp& s = v.AsTimeStamp();
      SQL_DATE_STRUCT d{};
      d.year = s.year, d.month = s.month, d.day = s.day;
      Store(b, d);
      break;
    }
    case Storage::kTime: {
      auto text = ValueToSqlText(type, v);
      if (!text.ok()) return text.status();
      StoreAnsi(b, *text);
      // The fraction digits are capped by the dialect. Example: '12:34:56.789' gives 3 digits and
      // a column size of 8 + 1 + 3 = 12.
      int digits = std::min(FractionDigits(v.AsTimeStamp().nanoseconds), max_fraction_digits);
      b->digits = static_cast<SQLSMALLINT>(digits);
      b->column_size = 8 + (digits ? 1 + digits : 0);
      break;
    }
    case Storage::kTimeStamp: {
      SQL_TIMESTAMP_STRUCT t = ToOdbcStamp(v.AsTimeStamp());
      // Example: a fraction of 123456789 ns needs 9 digits, capped to 7 on SQL Server, for a
      // column size of 19 + 1 + 7 = 27.
      int digits = std::min(FractionDigits(t.fraction), max_fraction_digits);
      Store(b, t);
      b->digits = static_cast<SQLSMALLINT>(digits);
      b->column_size = 19 + (digits ? 1 + digits : 0);
      break;
    }
    default: {
      // Text storage binds its text unchanged; other kinds reach here as the SQL text
      // ValueToSqlText gives.
      auto text = StorageOf(type) == Storage::kText ? Result<std::string>(v.Text())
                                                    : ValueToSqlText(type, v);
      if (!text.ok()) return text.status();
      StoreWide(b, *text, false);
      break;
    }
  }
  return Status::Ok();
}

// Result parameters bind as output, because the call syntax gives them a '?' marker of their own.
SQLSMALLINT OdbcDirection(ParamType t) {
  switch (t) {
    case ParamType::ptOutput:
    case ParamType::ptResult:
      return SQL_PARAM_OUTPUT;
    case ParamType::ptInputOutput:
      return SQL_PARAM_INPUT_OUTPUT;
    default:
      return SQL_PARAM_INPUT;
  }
}

// Makes room in `b` for an output value of its type.
void ReserveOutput(ParamBuf* b) {
  size_t need = 0;
  // Fixed-size C types keep the buffer FillParam gave them; text and binary buffers grow to the
  // output limits, and the column size grows with them so the driver may write that much.
  switch (b->c_type) {
    case SQL_C_WCHAR:
      // kOutputTextChars characters plus a terminator.
      need = static_cast<size_t>(kOutputTextChars + 1) * sizeof(SQLWCHAR);
      b->column_size = std::max<SQLULEN>(b->column_size, kOutputTextChars);
      break;
    case SQL_C_CHAR:
      need = 128;
      // Decimal outputs get a column size of at least 38 and at least 10 fraction digits, rather
      // than the size of the input value.
      b->column_size = std::max<SQLULEN>(b->column_size, b->sql_type == SQL_DECIMAL ? 38 : 16);
      if (b->sql_type == SQL_DECIMAL) b->digits = std::max<SQLSMALLINT>(b->digits, 10);
      break;
    case SQL_C_BINARY:
      need = kOutputBinaryBytes;
      b->column_size = std::max<SQLULEN>(b->column_size, kOutputBinaryBytes);
      break;
    default:
      break;
  }
  if (b->data.size() < need) b->data.resize(need, 0);
}

// Reads an output value back from its buffer.
Result<Variant> OutputValue(const std::string& name, const ParamBuf& b) {
  // Reads back what the driver wrote, interpreted by the C type chosen at binding.
  if (b.ind == SQL_NULL_DATA) return Variant::Null();
  const uint8_t* p = b.data.data();
  auto too_long = [&] {
    return Result<Variant>::Error("The value of output parameter '" + name +
                                  "' is longer than its buffer of " +
                                  std::to_string(b.data.size()) + " bytes");
  };
  switch (b.c_type) {
    case SQL_C_BIT:
      return Variant::Bool(p[0] != 0);
    case SQL_C_SBIGINT: {
      int64_t v;
      std::memcpy(&v, p, sizeof v);
      return Variant::I8(v);
    }
    case SQL_C_FLOAT: {
      float v;
      std::memcpy(&v, p, sizeof v);
      return Variant::R4(v);
    }
    case SQL_C_DOUBLE: {
      double v;
      std::memcpy(&v, p, sizeof v);
      return Variant::R8(v);
    }
    case SQL_C_TYPE_DATE: {
      SQL_DATE_STRUCT d;
      std::memcpy(&d, p, sizeof d);
      SqlTimeStamp s;
      s.year = d.year, s.month = d.month, s.day = d.day;
      return Variant::TimeStamp(s);
    }
    case SQL_C_TYPE_TIMESTAMP: {
      SQL_TIMESTAMP_STRUCT t;
      std::memcpy(&t, p, sizeof t);
      SqlTimeStamp s;
      s.year = t.year, s.month = t.month, s.day = t.day;
      s.hour = t.hour, s.minute = t.minute, s.second = t.second, s.nanoseconds = t.fraction;
      return Variant::TimeStamp(s);
    }
    case SQL_C_BINARY: {
      // SQL_NO_TOTAL or a length beyond the buffer means the value was cut; that is reported as an
      // error, never returned in part.
      if (b.ind == SQL_NO_TOTAL || static_cast<size_t>(b.ind) > b.data.size()) return too_long();
      return Variant::Bytes(std::vector<uint8_t>(p, p + b.ind));
    }
    case SQL_C_CHAR: {
      // Character outputs need room for their terminator, so a length equal to the buffer size
      // counts as too long.
      if (b.ind == SQL_NO_TOTAL || static_cast<size_t>(b.ind) >= b.data.size()) return too_long();
      std::string text(reinterpret_cast<const char*>(p), static_cast<size_t>(b.ind));
      // The SQL type set at binding says how the text is read: as decimal text, as a time of day,
      // or else as a plain string.
      if (b.sql_type == SQL_DECIMAL) {
        std::string d = DecimalText(text);
        if (!d.empty()) return Variant::FmtBcd(d);
      }
      if (b.sql_type == SQL_TYPE_TIME) {
        SqlTimeStamp s;
        if (SqlTimeStamp::FromText("1899-12-30 " + text, &s)) return Variant::TimeStamp(s);
      }
      return Variant::Bstr(std::move(text));
    }
    default: {
      // Wide text: `ind` is in bytes and is halved to UTF-16 units.
      if (b.ind == SQL_NO_TOTAL || static_cast<size_t>(b.ind) >= b.data.size()) return too_long();
      return Variant::Bstr(Narrow(reinterpret_cast<const SQLWCHAR*>(p),
                                  static_cast<size_t>(b.ind) / sizeof(SQLWCHAR)));
    }
  }
}

Status BindAll(SQLHSTMT st, std::vector<ParamBuf>& bufs, const std::vector<SQLSMALLINT>& dirs) {
  for (size_t i = 0; i < bufs.size(); ++i) {
    ParamBuf& b = bufs[i];
    // Parameters are numbered from 1 in `bufs` order; the buffer length passed is the buffer's
    // current size, so ReserveOutput has to run before this.
    SQLRETURN rc = SQLBindParameter(st, static_cast<SQLUSMALLINT>(i + 1), dirs[i], b.c_type,
                                    b.sql_type, b.column_size, b.digits, b.data.data(),
                                    static_cast<SQLLEN>(b.data.size()), &b.ind);
    if (!Ok(rc))
      return DiagError(SQL_HANDLE_STMT, st,
                       "Binding parameter " + std::to_string(i + 1) + " failed");
  }
  return Status::Ok();
}

// ----------------------------------------------------------------------------
// The engine behind the ODBC driver, for the SQL the driver interface writes.

enum class Dialect { kGeneric, kMssql, kAccess, kPostgres, kSqlite };

// Substring match on the upper-cased name, in this order. Example: a name holding 'sql server' in
// any case gives kMssql, one holding 'Access' or 'MDBTools' gives kAccess, and no match gives
// kGeneric.
Dialect DialectOf(const std::string& dbms) {
  std::string u = dbms;
  for (char& ch : u) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  if (u.find("SQL SERVER") != std::string::npos) return Dialect::kMssql;
  if (u.find("MDBTOOLS") != std::string::npos || u.find("ACCESS") != std::string::npos)
    return Dialect::kAccess;
  if (u.find("POSTGRES") != std::string::npos) return Dialect::kPostgres;
  if (u.find("SQLITE") != std::string::npos) return Dialect::kSqlite;
  return Dialect::kGeneric;
}

// Example: 'dbo' and 'proc_1' pass; 'my proc' and '1x' do not, and RunProc quotes them.
bool IsPlainIdentifier(std::string_view s) {
  if (s.empty() || !(isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char ch : s)
    if (!(isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$' || ch == '#' ||
          ch == '@'))
      return false;
  return true;
}

std::string TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string_view::npos ? "" : std::string(s.substr(b, e - b + 1));
}

// A name part without its quotes ("x", [x], `x`), doubled quotes undone.
std::string Unquote(std::string_view raw) {
  // Example: '[a]]b]' gives 'a]b' and a double-quoted part with a doubled quote inside gives one
  // quote; a part whose last character is not the matching close keeps its quotes.
  std::string p = TrimBlanks(raw);
  if (p.size() >= 2 && (p.front() == '"' || p.front() == '[' || p.front() == '`')) {
    char close = p.front() == '[' ? ']' : p.front();
    if (p.back() != close) return p;
    std::string inner = p.substr(1, p.size() - 2), out;
    for (size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      if (inner[i] == close && i + 1 < inner.size() && inner[i + 1] == close) ++i;
    }
    return out;
  }
  return p;
}

// Keys this driver reads itself; they never go to the ODBC driver as extras.
constexpr const char* kOwnKeys[] = {"DriverID", "ODBCDriver", "LoginTimeout", "OSAuthent",
                                    "Server",   "Database",   "User_Name",    "Password"};
// Keys that would change which driver or data source is used, or what the
// connection string above sets.
constexpr const char* kReservedKeys[] = {
    "DRIVER",   "DSN", "FILEDSN", "SAVEFILE", "SERVER",
    "DATABASE", "DBQ", "UID",     "PWD",      "Trusted_Connection"};

// Letters, digits, '_', '-', '.' and blanks only, so an extra key never carries connection-string
// syntax. Example: 'TDS_Version' passes, 'a=b' is skipped.
bool IsPlainKey(std::string_view key) {
  if (key.empty()) return false;
  for (char ch : key)
    if (!(isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-' || ch == '.' ||
          ch == ' '))
      return false;
  return true;
}

// ----------------------------------------------------------------------------

class OdbcDriver : public DriverConnection {
 public:
  // A driver_id of MSAcc chooses the Access path: the default ODBC driver, DBQ in the connection
  // string and the connect error text.
  explicit OdbcDriver(std::string driver_id) : driver_id_(std::move(driver_id)) {}
  // Rolls back an open transaction and frees the handles.
  ~OdbcDriver() override { Close(); }
  OdbcDriver(const OdbcDriver&) = delete;
  OdbcDriver& operator=(const OdbcDriver&) = delete;

  Status Open(const ConnectionParams& params) override;
  void Close() override;
  // dbc_ is set only after a successful connect, so a failed Open leaves the driver not connected.
  bool Connected() const override { return dbc_ != SQL_NULL_HDBC; }

  Status StartTransaction() override;
  Status Commit() override { return EndTransaction(SQL_COMMIT); }
  Status Rollback() override { return EndTransaction(SQL_ROLLBACK); }
  bool InTransaction() const override { return in_transaction_; }
  Status Savepoint(const std::string& name) override;
  Status ReleaseSavepoint(const std::string& name) override;
  Status RollbackToSavepoint(const std::string& name) override;

  Status Execute(const std::string& sql, MemTable* table, ExecInfo* info) override;
  Result<int64_t> ExecuteBound(const std::string& sql,
                               const std::vector<BoundValue>& values) override;
  // Every dialect takes ODBC's positional '?' markers.
  std::string Placeholder(int) const override { return "?"; }
  std::string QuoteIdentifier(std::string_view name) const override;
  Result<std::vector<ColumnInfo>> DescribeTable(const std::string& table) override;
  Status RunProc(const std::string& name, TParams& params, MemTable* result) override;

 private:
  Status NotOpen() const { return Status::Error("The ODBC connection is not open"); }
  Status EndTransaction(SQLSMALLINT how);
  // Runs a statement of our own (savepoints).
  Status Simple(const std::string& sql);
  // After a statement has run: reads its first result set into `table`
  // (when wanted), adds the rows the others changed, and goes through
  // every further result so that errors and output values arrive.
  Status Results(Stmt& s, SQLRETURN exec_rc, MemTable* table, ExecInfo* info);
  // SQL Server time stamps take at most 7 fraction digits; other engines get all 9.
  int MaxFractionDigits() const { return dialect_ == Dialect::kMssql ? 7 : 9; }

  const std::string driver_id_;
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  Dialect dialect_ = Dialect::kGeneric;
  // Tracks autocommit: true from StartTransaction until a successful commit or any rollback.
  bool in_transaction_ = false;
};

}  // namespace

// Opens a short-lived environment, walks the drivers the driver manager lists and returns the
// first whose name matches case-insensitively, with its library from the 'Driver=' attribute
// (empty when absent); the environment is freed on every path after allocation.
std::optional<OdbcDriverEntry> FindOdbcDriver(std::string_view name) {
  SQLHENV env = SQL_NULL_HENV;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return std::nullopt;
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  std::optional<OdbcDriverEntry> found;
  SQLUSMALLINT dir = SQL_FETCH_FIRST;
  for (;;) {
    SQLCHAR desc[512], attrs[4096];
    SQLSMALLINT desc_len = 0, attrs_len = 0;
    SQLRETURN rc =
        SQLDrivers(env, dir, desc, sizeof desc, &desc_len, attrs, sizeof attrs, &attrs_len);
    // Only the first call asks for SQL_FETCH_FIRST; a failing call, SQL_NO_DATA included, ends the
    // list.
    dir = SQL_FETCH_NEXT;
    if (!Ok(rc)) break;
    std::string d(reinterpret_cast<char*>(desc));
    if (!SameName(d, name)) continue;
    OdbcDriverEntry e{d, ""};
    // Attributes come as "key=value\0key=value\0\0".
    for (const char* p = reinterpret_cast<char*>(attrs); *p; p += strlen(p) + 1) {
      std::string kv(p);
      // Only the text after 'Driver=' is kept; the key is matched case-insensitively.
      if (kv.size() > 7 && SameName(kv.substr(0, 7), "Driver=")) e.library = kv.substr(7);
    }
    found = std::move(e);
    break;
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return found;
}

// Chooses the value quoting from the library's file name, lowercased and matched by substring.
// Example: a name holding 'psqlodbc' gives kPlain, one holding 'tdsodbc' gives kBracedLiteral, and
// any other, an empty one included, gives kBraced.
OdbcValueQuoting QuotingForLibrary(std::string_view library) {
  // Drivers known to take every value literally, braces included.
  static constexpr const char* kPlainLibraries[] = {"mdbodbc", "psqlodbc", "sqliteodbc",
                                                    "sqlite3odbc"};
  std::string lib(library);
  for (char& ch : lib) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  for (const char* p : kPlainLibraries)
    if (lib.find(p) != std::string::npos) return OdbcValueQuoting::kPlain;
  if (lib.find("tdsodbc") != std::string::npos) return OdbcValueQuoting::kBracedLiteral;
  return OdbcValueQuoting::kBraced;
}

// Quotes one value for 'key=value;', refusing a value the chosen style cannot carry rather than
// changing it; a NUL is refused in every style.
Result<std::string> OdbcAttributeValue(std::string_view key, std::string_view value,
                                       OdbcValueQuoting quoting) {
  if (value.find('\0') != std::string_view::npos)
    return Result<std::string>::Error("The value of " + std::string(key) +
                                      " holds a NUL character");
  if (quoting == OdbcValueQuoting::kBracedLiteral) {
    // Braced-literal drivers take the text between braces without undoing doubled braces, so '};'
    // would end the value early and is refused.
    if (value.find("};") != std::string_view::npos)
      return Result<std::string>::Error(
          "The ODBC driver cannot read '};' in a value: the value of " + std::string(key) +
          " cannot hold it");
    return "{" + std::string(value) + "}";
  }
  if (quoting == OdbcValueQuoting::kPlain) {
    // Plain drivers read a value up to the next ';', so a value holding ';' or starting with '{'
    // is refused.
    if (value.find(';') != std::string_view::npos || (!value.empty() && value[0] == '{'))
      return Result<std::string>::Error("The ODBC driver reads no quoted values: the value of " +
                                        std::string(key) + " cannot hold ';' or begin with '{'");
    return std::string(value);
  }
  // Braced style: each '}' inside is doubled. Example: 'a}b' becomes '{a}}b}'.
  std::string out = "{";
  for (char ch : value) {
    out += ch;
    if (ch == '}') out += '}';
  }
  return out + "}";
}

Result<std::string> BuildOdbcConnectionString(std::string_view driver_id,
                                              const ConnectionParams& params,
                                              const std::string& odbc_driver,
                                              OdbcValueQuoting quoting) {
  std::string out;
  Status failed = Status::Ok();
  // Adds 'key=value;' only for non-empty values; after the first refused value nothing more is
  // added, and that error is returned at the end.
  auto add = [&](const std::string& key, const std::string& value) {
    if (value.empty() || !failed.ok()) return;
    auto v = OdbcAttributeValue(key, value, quoting);
    if (!v.ok()) {
      failed = v.status();
      return;
    }
    out += key + "=" + *v + ";";
  };
  // The driver name is always braced: the driver manager reads it.
  auto drv = OdbcAttributeValue("the ODBC driver name", odbc_driver, OdbcValueQuoting::kBraced);
  if (!drv.ok()) return drv.status();
  // The driver pair comes first; every later pair ends in ';'.
  out = "DRIVER=" + *drv + ";";
  // Access takes the database file as DBQ and has no server; other drivers get SERVER and
  // DATABASE.
  const bool access = SameName(driver_id, "MSAcc");
  const bool integrated = SameName(FindConnectionParam(params, "OSAuthent"), "Yes");
  if (access) {
    add("DBQ", FindConnectionParam(params, "Database"));
  } else {
    add("SERVER", FindConnectionParam(params, "Server"));
    add("DATABASE", FindConnectionParam(params, "Database"));
  }
  // With OSAuthent=Yes, non-Access connections send Trusted_Connection and no UID or PWD; Access
  // always gets the user and password keys when they are set.
  if (integrated && !access) {
    out += "Trusted_Connection=Yes;";
  } else {
    add("UID", FindConnectionParam(params, "User_Name"));
    add("PWD", FindConnectionParam(params, "Password"));
  }
  // Other keys of the connection file go to the ODBC driver as they are
  // named (Port, TDS_Version, ...).
  for (const auto& [key, value] : params) {
    // Extra keys are trimmed, filtered by IsPlainKey and compared case-insensitively with both key
    // lists, then added with the value FindConnectionParam finds for them. Example: 'Port' is
    // passed on; 'pwd' and 'Database' are not.
    std::string k = TrimBlanks(key);
    if (!IsPlainKey(k)) continue;
    bool skip = false;
    for (const char* own : kOwnKeys) skip = skip || SameName(k, own);
    for (const char* reserved : kReservedKeys) skip = skip || SameName(k, reserved);
    if (!skip) add(k, FindConnectionParam(params, k));
  }
  if (!failed.ok()) return failed;
  return out;
}

std::unique_ptr<DriverConnection> MakeOdbcDriver(std::string_view driver_id) {
  return std::make_unique<OdbcDriver>(std::string(driver_id));
}

namespace {

Status OdbcDriver::Open(const ConnectionParams& params) {
  // Reopening first frees any open connection and environment.
  Close();
  std::string wanted = FindConnectionParam(params, "ODBCDriver");
  // Without ODBCDriver, Access connections use MDBTools and all others FreeTDS.
  if (wanted.empty()) wanted = SameName(driver_id_, "MSAcc") ? "MDBTools" : "FreeTDS";
  std::optional<OdbcDriverEntry> entry = FindOdbcDriver(wanted);
  // A name unixODBC does not list still goes to the driver manager, whose
  // message then says what is wrong.
  std::string name = entry ? entry->name : wanted;
  // A driver the manager does not list gets braced quoting.
  OdbcValueQuoting quoting = entry ? QuotingForLibrary(entry->library) : OdbcValueQuoting::kBraced;
  auto conn_str = BuildOdbcConnectionString(driver_id_, params, name, quoting);
  if (!conn_str.ok()) return conn_str.status();

  int timeout = kDefaultLoginTimeoutSeconds;
  // Non-numeric text parses as 0; the result is clamped. Example: '0' gives 1 second and '99999'
  // gives 3600.
  if (std::string t = FindConnectionParam(params, "LoginTimeout"); !t.empty())
    timeout = std::clamp(static_cast<int>(std::strtol(t.c_str(), nullptr, 10)), 1, 3600);

  // env_ is set directly, so Close frees it on any later failure.
  if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_)))
    return Status::Error("ODBC: the driver manager could not make an environment");
  SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  // The connection handle stays local until the connect succeeds, keeping Connected() false on
  // failure.
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc))) {
    Status s = DiagError(SQL_HANDLE_ENV, env_, "ODBC: could not make a connection handle");
    Close();
    return s;
  }
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout)), 0);
  std::u16string w = Wide(*conn_str);
  SQLSMALLINT out_len = 0;
  // SQL_DRIVER_NOPROMPT shows no dialog, so missing values make the connect fail; the length is in
  // UTF-16 units.
  SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, W(w), static_cast<SQLSMALLINT>(w.size()), nullptr,
                                   0, &out_len, SQL_DRIVER_NOPROMPT);
  if (!Ok(rc)) {
    std::string fallback = "The ODBC driver '" + name + "' refused the connection";
    if (SameName(driver_id_, "MSAcc"))
      fallback +=
          ": cannot open the database file '" + FindConnectionParam(params, "Database") + "'";
    // Diagnostics are read from the connection handle before it is freed.
    Status s = DiagError(SQL_HANDLE_DBC, dbc, fallback);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    Close();
    return s;
  }
  dbc_ = dbc;
  SQLWCHAR dbms[256];
  SQLSMALLINT len = 0;
  std::string dbms_name;
  if (Ok(SQLGetInfoW(dbc_, SQL_DBMS_NAME, dbms, sizeof dbms, &len)) && len > 0)
    dbms_name = Narrow(dbms, std::min<size_t>(static_cast<size_t>(len) / sizeof(SQLWCHAR), 255));
  // The DBMS name decides the dialect; when it matches no rule the ODBC driver name is tried.
  // Example: an unknown DBMS reached through 'FreeTDS' stays kGeneric, since 'FREETDS' matches
  // none of the rules.
  dialect_ = DialectOf(dbms_name);
  if (dialect_ == Dialect::kGeneric) dialect_ = DialectOf(name);
  return Status::Ok();
}

void OdbcDriver::Close() {
  if (dbc_ != SQL_NULL_HDBC) {
    // An open transaction is rolled back first, so none of its changes is left pending at
    // disconnect.
    if (in_transaction_) SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    dbc_ = SQL_NULL_HDBC;
  }
  // A second Close finds both handles null and only resets the flag.
  if (env_ != SQL_NULL_HENV) {
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    env_ = SQL_NULL_HENV;
  }
  in_transaction_ = false;
}

Status OdbcDriver::StartTransaction() {
  if (!Connected()) return NotOpen();
  // Turning autocommit off is all it takes: the driver begins a transaction with the next
  // statement.
  if (!Ok(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                            reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0)))
    return DiagError(SQL_HANDLE_DBC, dbc_, "The ODBC driver cannot start a transaction");
  in_transaction_ = true;
  return Status::Ok();
}

Status OdbcDriver::EndTransaction(SQLSMALLINT how) {
  if (!Connected()) return NotOpen();
  Status s = Status::Ok();
  if (!Ok(SQLEndTran(SQL_HANDLE_DBC, dbc_, how)))
    s = DiagError(SQL_HANDLE_DBC, dbc_, how == SQL_COMMIT ? "Commit failed" : "Rollback failed");
  // A failed commit keeps autocommit off and the flag set, so the caller can still roll back; a
  // rollback restores autocommit whether or not it succeeded.
  if (s.ok() || how == SQL_ROLLBACK) {
    // Back to committing every statement by itself.
    SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                      0);
    in_transaction_ = false;
  }
  return s;
}

// Runs through Execute with no table, so result sets are skipped and only errors matter.
Status OdbcDriver::Simple(const std::string& sql) {
  ExecInfo info;
  return Execute(sql, nullptr, &info);
}

Status OdbcDriver::Savepoint(const std::string& name) {
  switch (dialect_) {
    case Dialect::kMssql:
      // SQL Server names savepoints with SAVE TRANSACTION and rolls back to them with ROLLBACK
      // TRANSACTION.
      return Simple("SAVE TRANSACTION " + QuoteIdentifier(name));
    case Dialect::kAccess:
      return Status::Error("Access databases have no savepoints");
    default:
      return Simple("SAVEPOINT " + QuoteIdentifier(name));
  }
}

Status OdbcDriver::ReleaseSavepoint(const std::string& name) {
  switch (dialect_) {
    case Dialect::kMssql:
      return Status::Ok();  // SQL Server keeps it until the end
    case Dialect::kAccess:
      return Status::Error("Access databases have no savepoints");
    default:
      return Simple("RELEASE SAVEPOINT " + QuoteIdentifier(name));
  }
}

Status OdbcDriver::RollbackToSavepoint(const std::string& name) {
  switch (dialect_) {
    case Dialect::kMssql:
      return Simple("ROLLBACK TRANSACTION " + QuoteIdentifier(name));
    case Dialect::kAccess:
      return Status::Error("Access databases have no savepoints");
    default:
      return Simple("ROLLBACK TO SAVEPOINT " + QuoteIdentifier(name));
  }
}

std::string OdbcDriver::QuoteIdentifier(std::string_view name) const {
  // Example: a]b becomes [a]]b] on SQL Server and Access; a"b becomes "a""b" elsewhere.
  const bool brackets = dialect_ == Dialect::kMssql || dialect_ == Dialect::kAccess;
  const char open = brackets ? '[' : '"', close = brackets ? ']' : '"';
  std::string q(1, open);
  for (char ch : name) {
    if (ch == close) q += close;
    q += ch;
  }
  return q + close;
}

// Walks the results in order: the first result set with columns fills `table` when one is given,
// later result sets are skipped, and the row counts of results without columns are summed.
Status OdbcDriver::Results(Stmt& s, SQLRETURN exec_rc, MemTable* table, ExecInfo* info) {
  SQLRETURN rc = exec_rc;
  bool captured = false;
  for (;;) {
    if (rc != SQL_NO_DATA) {  // SQL_NO_DATA: a statement that changed no row
      if (!Ok(rc)) {
        // A failure after the table was filled clears it, so a caller never sees rows of a call
        // that failed.
        if (captured) table->Clear();
        return s.Error("The ODBC driver reported a failure without a message");
      }
      SQLSMALLINT ncols = 0;
      if (!Ok(SQLNumResultCols(s.get(), &ncols))) return s.Error("Reading the result failed");
      if (ncols > 0) {
        info->has_result_set = true;
        // Only the first result set is read; has_result_set is set by any of them.
        if (table && !captured) {
          captured = true;
          std::vector<ColumnPlan> plans;
          Status st = DescribeResult(s.get(), ncols, table, &plans);
          if (st.ok()) st = FetchAll(s.get(), table, &plans);
          if (!st.ok()) {
            table->Clear();
            return st;
          }
        }
      } else {
        // A negative rows_affected counts as 0 before a known count is added. Example: two updates
        // of 3 and 2 rows give 5.
        SQLLEN n = -1;
        if (Ok(SQLRowCount(s.get(), &n)) && n >= 0)
          info->rows_affected = std::max<int64_t>(info->rows_affected, 0) + n;
      }
    }
    // Further results carry the later statements' errors and, for
    // procedures, the output values.
    rc = SQLMoreResults(s.get());
    // An error from SQLMoreResults goes round again and is returned by the check at the top,
    // unless the driver lacks the function, which ends the walk after one result.
    if (rc == SQL_NO_DATA || (rc == SQL_ERROR && NotSupported(s.get()))) break;
  }
  return Status::Ok();
}

Status OdbcDriver::Execute(const std::string& sql, MemTable* table, ExecInfo* info) {
  if (!Connected()) return NotOpen();
  *info = ExecInfo();
  Stmt s(dbc_);
  if (s.get() == SQL_NULL_HSTMT) return DiagError(SQL_HANDLE_DBC, dbc_, "No statement handle");
  std::u16string w = Wide(sql);
  SQLRETURN rc = SQLExecDirectW(s.get(), W(w), static_cast<SQLINTEGER>(w.size()));
  if (!Ok(rc) && rc != SQL_NO_DATA) return s.Error("The ODBC driver refused the statement");
  // SQL_NO_DATA from the execute means no row changed; Results then goes straight to
  // SQLMoreResults.
  if (rc == SQL_NO_DATA) info->rows_affected = 0;
  if (table) table->Clear();
  return Results(s, rc, table, info);
}

Result<int64_t> OdbcDriver::ExecuteBound(const std::string& sql,
                                         const std::vector<BoundValue>& values) {
  if (!Connected()) return NotOpen();
  Stmt s(dbc_);
  if (s.get() == SQL_NULL_HSTMT) return DiagError(SQL_HANDLE_DBC, dbc_, "No statement handle");
  // Sized once before filling and binding, since BindAll passes addresses inside these buffers.
  std::vector<ParamBuf> bufs(values.size());
  for (size_t i = 0; i < values.size(); ++i)
    if (Status st = FillParam(values[i].type, values[i].value, MaxFractionDigits(), &bufs[i]);
        !st.ok())
      return st;
  std::vector<SQLSMALLINT> dirs(values.size(), SQL_PARAM_INPUT);
  if (Status st = BindAll(s.get(), bufs, dirs); !st.ok()) return st;
  std::u16string w = Wide(sql);
  SQLRETURN rc = SQLExecDirectW(s.get(), W(w), static_cast<SQLINTEGER>(w.size()));
  // No row changed; nothing further is read.
  if (rc == SQL_NO_DATA) return int64_t{0};
  if (!Ok(rc)) return s.Error("The ODBC driver refused the statement");
  ExecInfo info;
  if (Status st = Results(s, rc, nullptr, &info); !st.ok()) return st;
  // -1 when no result reported a count.
  return info.rows_affected < 0 ? int64_t{-1} : info.rows_affected;
}

Result<std::vector<ColumnInfo>> OdbcDriver::DescribeTable(const std::string& table) {
  if (!Connected()) return NotOpen();
  std::vector<std::string> parts = SplitQualifiedName(table);
  // At most catalog, schema and table; the catalog part is ignored, and a longer name gives no
  // columns.
  if (parts.size() > 3) return std::vector<ColumnInfo>{};
  std::string name = Unquote(parts.back());
  std::string schema = parts.size() >= 2 ? Unquote(parts[parts.size() - 2]) : "";
  if (name.empty()) return std::vector<ColumnInfo>{};

  // Catalogue functions take patterns: "_" and "%" in a name are escaped.
  std::string esc = "\\";
  {
    SQLWCHAR buf[8];
    SQLSMALLINT len = 0;
    // The driver's own escape replaces the backslash default; an empty escape leaves names
    // unescaped.
    if (Ok(SQLGetInfoW(dbc_, SQL_SEARCH_PATTERN_ESCAPE, buf, sizeof buf, &len)) && len > 0)
      esc = Narrow(buf, std::min<size_t>(static_cast<size_t>(len) / sizeof(SQLWCHAR), 7));
  }
  auto pattern = [&](const std::string& n) {
    if (esc.empty()) return n;
    std::string out;
    for (char ch : n) {
      // Example: with a backslash as escape, my_tab gets a backslash before its underscore, so '_'
      // no longer matches any single character.
      if (ch == '_' || ch == '%' || std::string(1, ch) == esc) out += esc;
      out += ch;
    }
    return out;
  };

  struct Row {
    std::string schema, column, type_name, def;
    bool not_null = false, auto_inc = false;
    int position = 0;
  };
  std::vector<Row> rows;
  {
    Stmt s(dbc_);
    std::u16string wschema = Wide(pattern(schema)), wtable = Wide(pattern(name));
    // The catalog is always left out; a schema pattern is passed only when the name had a schema.
    SQLRETURN rc = SQLColumnsW(s.get(), nullptr, 0, schema.empty() ? nullptr : W(wschema),
                               schema.empty() ? 0 : static_cast<SQLSMALLINT>(wschema.size()),
                               W(wtable), static_cast<SQLSMALLINT>(wtable.size()), nullptr, 0);
    if (!Ok(rc)) return s.Error("Reading the columns of '" + table + "' failed");
    SQLSMALLINT ncols = 0;
    // The column count decides whether column 23, IS_AUTOINCREMENT in ODBC 3, can be read.
    SQLNumResultCols(s.get(), &ncols);
    std::u16string w;
    auto text = [&](SQLUSMALLINT col) {
      auto r = GetText(s.get(), col, &w);
      return r.ok() && *r ? Utf16ToUtf8(w) : std::string();
    };
    // SQLColumns column numbers follow ODBC: 2 schema, 3 table, 4 column, 6 type name, 11
    // nullable, 13 default. The first failed fetch ends the list.
    while (Ok(SQLFetch(s.get()))) {
      Row r;
      r.schema = text(2);
      std::string tname = text(3);
      r.column = text(4);
      r.type_name = text(6);
      SQLSMALLINT nullable = SQL_NULLABLE_UNKNOWN;
      SQLLEN ind = 0;
      // An unknown nullability counts as nullable; only SQL_NO_NULLS sets not_null.
      if (!Ok(SQLGetData(s.get(), 11, SQL_C_SSHORT, &nullable, 0, &ind)) || ind == SQL_NULL_DATA)
        nullable = SQL_NULLABLE_UNKNOWN;
      r.not_null = nullable == SQL_NO_NULLS;
      r.def = text(13);
      if (ncols >= 23) r.auto_inc = SameName(text(23), "YES");
      // The pattern may match case-insensitively or match names that only
      // look alike: keep the table itself.
      if (!SameName(tname, name)) continue;
      rows.push_back(std::move(r));
    }
  }
  // A name without schema that several schemas hold: the first one, or the
  // one spelled exactly like the name.
  if (!rows.empty() && schema.empty()) {
    // Keeps only the rows of the first schema returned and makes it the schema for the key lookup
    // below.
    std::string first = rows.front().schema;
    std::erase_if(rows, [&](const Row& r) { return r.schema != first; });
    schema = first;
  }
  std::vector<ColumnInfo> cols;
  for (const Row& r : rows) {
    ColumnInfo c;
    c.name = r.column;
    c.not_null = r.not_null;
    std::string t = r.type_name;
    for (char& ch : t) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    // Auto-increment also follows from the type name (identity, serial, counter) or from a default
    // beginning 'nextval(', for drivers that report no IS_AUTOINCREMENT.
    c.auto_increment = r.auto_inc || t.find("identity") != std::string::npos ||
                       t.find("serial") != std::string::npos ||
                       t.find("counter") != std::string::npos || r.def.rfind("nextval(", 0) == 0;
    // Types "=" cannot compare.
    static constexpr const char* kMssqlNoEq[] = {"text", "ntext",     "image",
                                                 "xml",  "geography", "geometry"};
    static constexpr const char* kAnyNoEq[] = {"json", "xml", "memo", "ole", "longbinary"};
    // `comparable` is cleared for exact lowercased type names in the lists; the SQL Server list
    // applies only to that dialect.
    for (const char* n : kAnyNoEq) c.comparable = c.comparable && t != n;
    if (dialect_ == Dialect::kMssql)
      for (const char* n : kMssqlNoEq) c.comparable = c.comparable && t != n;
    cols.push_back(std::move(c));
  }
  // No column means no such table, and the key is not looked up.
  if (cols.empty()) return cols;

  // The primary key.
  {
    Stmt s(dbc_);
    std::u16string wschema = Wide(schema), wtable = Wide(name);
    // The key lookup takes exact names, not patterns, so schema and name go unescaped.
    SQLRETURN rc = SQLPrimaryKeysW(s.get(), nullptr, 0, schema.empty() ? nullptr : W(wschema),
                                   static_cast<SQLSMALLINT>(wschema.size()), W(wtable),
                                   static_cast<SQLSMALLINT>(wtable.size()));
    if (Ok(rc)) {
      std::u16string w;
      while (Ok(SQLFetch(s.get()))) {
        // Column 4 is the column name and column 5 its position in the key, counted from 1; key
        // columns not in `cols` are ignored.
        auto r = GetText(s.get(), 4, &w);
        if (!r.ok() || !*r) continue;
        std::string col = Utf16ToUtf8(w);
        SQLSMALLINT seq = 0;
        SQLLEN ind = 0;
        if (!Ok(SQLGetData(s.get(), 5, SQL_C_SSHORT, &seq, 0, &ind))) continue;
        for (ColumnInfo& c : cols)
          if (c.name == col) c.key_position = seq;
      }
    }
  }
  if (dialect_ == Dialect::kSqlite) {
    // A single-column key declared INTEGER is the row id, which SQLite
    // assigns on insert.
    int key_cols = 0;
    for (const ColumnInfo& c : cols) key_cols += c.key_position > 0;
    // rows[i] and cols[i] describe the same column, since cols was built one per row in order.
    for (size_t i = 0; i < cols.size(); ++i)
      if (key_cols == 1 && cols[i].key_position > 0 && SameName(rows[i].type_name, "INTEGER"))
        cols[i].auto_increment = true;
  }
  return cols;
}

Status OdbcDriver::RunProc(const std::string& name, TParams& params, MemTable* result) {
  if (!Connected()) return NotOpen();
  // The name goes into the call as identifiers: a plain part as it is (so
  // the engine folds its case as usual), any other part quoted.
  std::string proc;
  // Example: dbo.[my proc] keeps dbo as written and requotes 'my proc' with the dialect's quotes;
  // a part that unquotes to nothing fails.
  for (const std::string& raw : SplitQualifiedName(name)) {
    std::string part = TrimBlanks(raw);
    std::string bare = Unquote(part);
    if (bare.empty()) return Status::Error("Invalid stored procedure name '" + name + "'");
    if (!proc.empty()) proc += '.';
    proc += IsPlainIdentifier(part) ? part : QuoteIdentifier(bare);
  }
  // The result parameter, if any, is the call's first marker.
  std::vector<int> order;
  int result_param = -1;
  // Only the first ptResult parameter becomes the '? =' marker; any later one is bound as an
  // ordinary parameter in its own place.
  for (int i = 0; i < params.Count(); ++i) {
    if (params[i].ParamType == ParamType::ptResult && result_param < 0)
      result_param = i;
    else
      order.push_back(i);
  }
  // Example: a result parameter and two others give '{? = call proc(?,?)}'; no parameters give
  // '{call proc}'.
  std::string sql = result_param >= 0 ? "{? = call " : "{call ";
  sql += proc;
  if (!order.empty()) {
    sql += "(";
    for (size_t i = 0; i < order.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
  }
  sql += "}";
  // `order` now lists the parameters in marker order, the result first.
  if (result_param >= 0) order.insert(order.begin(), result_param);

  Stmt s(dbc_);
  if (s.get() == SQL_NULL_HSTMT) return DiagError(SQL_HANDLE_DBC, dbc_, "No statement handle");
  std::vector<ParamBuf> bufs(order.size());
  std::vector<SQLSMALLINT> dirs(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    TParam& p = params[order[i]];
    dirs[i] = OdbcDirection(p.ParamType);
    // A parameter without a type takes the type of its value, and one that is also null binds as
    // wide text.
    FieldType type = p.DataType();
    if (type == FieldType::ftUnknown && !p.IsNull()) type = DataTypeForValue(p.Value());
    if (type == FieldType::ftUnknown) type = FieldType::ftWideString;
    // Pure output parameters bind as null; input-output parameters carry their value in.
    Variant in = dirs[i] == SQL_PARAM_OUTPUT ? Variant::Null() : p.Value();
    if (Status st = FillParam(type, in, MaxFractionDigits(), &bufs[i]); !st.ok())
      return Status::Error("Parameter '" + p.Name + "': " + st.message());
    if (dirs[i] != SQL_PARAM_INPUT) {
      // The input bytes are copied to the start of the enlarged buffer, so an input-output
      // parameter still sends its value.
      std::vector<uint8_t> keep = bufs[i].data;
      ReserveOutput(&bufs[i]);
      std::copy(keep.begin(), keep.end(), bufs[i].data.begin());
    }
  }
  if (Status st = BindAll(s.get(), bufs, dirs); !st.ok()) return st;
  std::u16string w = Wide(sql);
  SQLRETURN rc = SQLExecDirectW(s.get(), W(w), static_cast<SQLINTEGER>(w.size()));
  if (!Ok(rc) && rc != SQL_NO_DATA) return s.Error("The ODBC driver refused the call");
  ExecInfo info;
  if (Status st = Results(s, rc, result, &info); !st.ok()) return st;
  // A caller that asked for rows gets an error when the procedure produced no result set.
  if (result && !info.has_result_set) {
    result->Clear();
    return Status::Error("The stored procedure returned no result set");
  }
  // Output values are complete once every result has been read.
  for (size_t i = 0; i < order.size(); ++i) {
    // Input parameters keep their values.
    if (dirs[i] == SQL_PARAM_INPUT) continue;
    TParam& p = params[order[i]];
    auto v = OutputValue(p.Name, bufs[i]);
    if (!v.ok()) return v.status();
    // The kind of the parameter's own type (an int comes back as int).
    FieldType type = p.DataType();
    std::vector<uint8_t> enc;
    // The value read back passes through the parameter's own type when it has a concrete one and
    // the value fits it; otherwise it is kept as read.
    if (!v->IsNull() && StorageOf(type) != Storage::kNone && StorageOf(type) != Storage::kVariant &&
        EncodeValue(type, *v, enc).ok())
      *v = DecodeValue(type, enc.data());
    p.SetValue(std::move(*v));
  }
  return Status::Ok();
}

}  // namespace
}  // namespace tarvel
