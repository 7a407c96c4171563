/*
 * Holds the driver layer's shared helpers: splitting and re-quoting qualified table names,
 * choosing an engine by DriverID, and giving a value the text form an engine binds. QuoteTableName
 * splits the name with SplitQualifiedName and quotes each part through the engine's own
 * QuoteIdentifier. ValueToSqlText first encodes the value with the cell codec and then decodes it,
 * so the text it returns describes the value as a dataset field of that type would store it.
 */
#include "platform/data/driver.h"

#include <strings.h>

#include <cmath>
#include <cstring>

#include "platform/data/cell_codec.h"

namespace tarvel {

// `close` holds the character that ends the quote now open, or 0 outside quotes. Dots are split
// points only while it is 0. Example: "a.b".[c] gives the parts "a.b" and [c], each still with its
// quotes. An empty name gives one empty part.
std::vector<std::string> SplitQualifiedName(std::string_view name) {
  std::vector<std::string> parts;
  std::string cur;
  char close = 0;
  for (char c : name) {
    if (close) {
      cur += c;
      if (c == close) close = 0;  // a doubled quote reopens on the next char
      continue;
    }
    // The opening character sets `close` and then falls through to be kept in `cur`, so each part
    // keeps its quotes.
    if (c == '"')
      close = '"';
    else if (c == '[')
      close = ']';
    else if (c == '`')
      close = '`';
    if (c == '.' && !close) {
      parts.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  parts.push_back(cur);
  return parts;
}

std::string DriverConnection::QuoteTableName(std::string_view name) const {
  std::string out;
  for (const std::string& raw : SplitQualifiedName(name)) {
    // Spaces around each part are trimmed; a part made only of spaces becomes empty.
    size_t b = raw.find_first_not_of(' ');
    size_t e = raw.find_last_not_of(' ');
    std::string part = b == std::string::npos ? "" : raw.substr(b, e - b + 1);
    if (!out.empty()) out += '.';
    bool quoted = part.size() >= 2 && ((part.front() == '"' && part.back() == '"') ||
                                       (part.front() == '[' && part.back() == ']') ||
                                       (part.front() == '`' && part.back() == '`'));
    if (quoted) {
      // Re-quote the inner name the engine's way, so that a part cannot
      // close its quotes early.
      std::string inner = part.substr(1, part.size() - 2);
      std::string unq;
      // A bracket is closed by ']'; the other quotes are closed by the same character that opens
      // them.
      char q = part.front() == '[' ? ']' : part.front();
      // Collapses each doubled closing character to one. Example: [a]]b] has the inner text a]]b,
      // which becomes a]b before the engine quotes it again.
      for (size_t i = 0; i < inner.size(); ++i) {
        unq += inner[i];
        if (inner[i] == q && i + 1 < inner.size() && inner[i + 1] == q) ++i;
      }
      out += QuoteIdentifier(unq);
    } else {
      out += QuoteIdentifier(part);
    }
  }
  return out;
}

std::unique_ptr<DriverConnection> MakeDriver(std::string_view id) {
  // The lengths must be equal as well, so "sqlite" matches but "SQLiteX" does not.
  auto is = [&](const char* name) {
    return id.size() == strlen(name) && strncasecmp(id.data(), name, id.size()) == 0;
  };
  if (is("SQLite")) return MakeSqliteDriver();
#ifdef TARVEL_HAVE_PG_DRIVER
  if (is("PG")) return MakePgDriver();
#endif
#ifdef TARVEL_HAVE_ODBC_DRIVER
  if (is("MSSQL")) return MakeOdbcDriver("MSSQL");
  if (is("MSAcc")) return MakeOdbcDriver("MSAcc");
#endif
  return nullptr;
}

Result<std::string> ValueToSqlText(FieldType type, const Variant& value) {
  if (value.IsEmptyOrNull()) return Result<std::string>::Error("A null value has no text form");
  // A variant field uses the field type of the value's own kind, so the value is encoded as itself
  // and not converted.
  if (StorageOf(type) == Storage::kVariant) type = VariantFieldType(value);
  // Normalise through the field's own encoding, so the text is exactly what
  // the dataset holds.
  std::vector<uint8_t> enc;
  // An encoding failure is returned as it is, so a value that does not convert exactly to the type
  // has no text.
  Status st = EncodeValue(type, value, enc);
  if (!st.ok()) return st;
  Variant v = DecodeValue(type, enc.data());
  switch (StorageOf(type)) {
    case Storage::kBool:
      // Any nonzero stored value prints as "true".
      return std::string(v.AsInt64Raw() ? "true" : "false");
    case Storage::kF32:
    case Storage::kF64: {
      double d = v.AsDoubleRaw();
      // NaN and the infinities get fixed words before any numeric formatting.
      if (std::isnan(d)) return std::string("NaN");
      if (std::isinf(d)) return std::string(d > 0 ? "Infinity" : "-Infinity");
      // A single-precision value uses the variant's own text; a double uses the shortest text that
      // reads back as the same double.
      return StorageOf(type) == Storage::kF32 ? v.ToString() : DoubleText(d);
    }
    case Storage::kBytes:
      return Result<std::string>::Error("A binary value has no text form");
    case Storage::kDate:
      return DateText(v.AsTimeStamp());
    case Storage::kTime:
      return TimeText(v.AsTimeStamp());
    default:
      return v.ToString();
  }
}

}  // namespace tarvel
