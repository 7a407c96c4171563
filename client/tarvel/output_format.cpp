/*
 * Renders a loaded MemTable for the tarvel client as an aligned text table, as CSV or as a JSON
 * array of objects. Each formatter walks the rows from First() until Eof(), which moves the
 * table's cursor, so it takes the table by non-const reference and leaves the cursor at the end.
 * FormatTable first collects every cell to find the column widths and only then pads and prints.
 * DisplayWidth and OneLine serve the table form, JsonString and JsonValue the JSON form, and
 * Base64 encodes binary values for JSON.
 */
#include "client/tarvel/output_format.h"

#include <cmath>
#include <cstdio>

namespace tarvel::cli {
namespace {

// Characters in a UTF-8 text (continuation bytes do not count).  CJK
// characters take two columns on a terminal.
size_t DisplayWidth(const std::string& s) {
  // The lead byte sets the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, anything
  // else four. For example, "é" (C3 A9) counts 1 column and U+6F22 (in 0x2E80–0xA4CF) counts 2.
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t c;
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    if (len == 1) {
      c = b;
    } else {
      // 0x7F >> len keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
      // 0x07 for four.
      c = b & (0x7F >> len);
      for (int k = 1; k < len && i + k < s.size(); ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    i += static_cast<size_t>(len);
    bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
    w += wide ? 2 : 1;
  }
  return w;
}

// Numeric columns are right-aligned in FormatTable, and all other columns left-aligned.
bool IsNumeric(FieldType t) {
  switch (t) {
    case FieldType::ftSmallint:
    case FieldType::ftInteger:
    case FieldType::ftWord:
    case FieldType::ftFloat:
    case FieldType::ftCurrency:
    case FieldType::ftBCD:
    case FieldType::ftAutoInc:
    case FieldType::ftLargeint:
    case FieldType::ftFMTBcd:
    case FieldType::ftLongWord:
    case FieldType::ftShortint:
    case FieldType::ftByte:
    case FieldType::ftExtended:
    case FieldType::ftSingle:
      return true;
    default:
      return false;
  }
}

// Text of a cell on one line: line ends shown as "\n".
std::string OneLine(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += ' ';
    else
      out += c;
  }
  return out;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Reads field of the row under the table's cursor.
std::string JsonValue(MemTable& table, int field) {
  Variant v = table.Value(field);
  if (v.IsEmptyOrNull()) return "null";
  switch (v.type()) {
    case kVtBool:
      return v.ToBool() ? "true" : "false";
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
      return v.ToString();
    case kVtR4:
    case kVtR8:
      // NaN and infinities have no JSON number form, so they are written as quoted strings.
      return std::isfinite(v.ToDouble()) ? v.ToString() : JsonString(v.ToString());
    case kVtByteArray:
      return JsonString(Base64(v.AsByteArray().items));
    default:
      // Dates and every other type use the table's display text as a string.
      return JsonString(table.DisplayText(field));
  }
}

}  // namespace

// Standard alphabet with '=' padding: each 3 bytes become 4 characters, so 4 bytes give 8
// characters, the last byte encoded as two characters plus "==".
std::string Base64(const std::vector<uint8_t>& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[n >> 18], out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63], out += kAlphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    uint32_t n = bytes[i] << 16;
    out += kAlphabet[n >> 18], out += kAlphabet[(n >> 12) & 63], out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[n >> 18], out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63], out += '=';
  }
  return out;
}

std::string FormatTable(MemTable& table) {
  const int n = table.FieldCount();
  std::vector<std::vector<std::string>> cells;
  std::vector<size_t> width(static_cast<size_t>(n));
  // Each width starts at the header's width and then grows to the widest cell of its column.
  for (int f = 0; f < n; ++f) width[f] = DisplayWidth(table.Field(f).name);
  for (table.First(); !table.Eof(); table.Next()) {
    std::vector<std::string> row;
    for (int f = 0; f < n; ++f) {
      row.push_back(table.IsNull(f) ? "NULL" : OneLine(table.DisplayText(f)));
      width[f] = std::max(width[f], DisplayWidth(row.back()));
    }
    cells.push_back(std::move(row));
  }
  auto pad = [](const std::string& s, size_t w, bool right) {
    // Text already as wide as w, or wider, gets no padding.
    std::string fill(w - std::min(w, DisplayWidth(s)), ' ');
    return right ? fill + s : s + fill;
  };
  std::string out;
  for (int f = 0; f < n; ++f) {
    if (f) out += " | ";
    out += pad(table.Field(f).name, width[f], false);
  }
  out += "\n";
  for (int f = 0; f < n; ++f) {
    if (f) out += "-+-";
    out += std::string(width[f], '-');
  }
  out += "\n";
  for (const auto& row : cells) {
    for (int f = 0; f < n; ++f) {
      if (f) out += " | ";
      out += pad(row[f], width[f], IsNumeric(table.Field(f).type));
    }
    out += "\n";
  }
  // Prints "(1 row)" for one row and "(N rows)" otherwise, including "(0 rows)".
  out += "(" + std::to_string(cells.size()) + (cells.size() == 1 ? " row)\n" : " rows)\n");
  return out;
}

std::string FormatCsv(MemTable& table) {
  auto quote = [](const std::string& s) {
    // Only fields containing a comma, a quote, CR or LF are quoted, with inner quotes doubled: a"b
    // becomes "a""b".
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  };
  std::string out;
  const int n = table.FieldCount();
  for (int f = 0; f < n; ++f) out += (f ? "," : "") + quote(table.Field(f).name);
  out += "\r\n";
  for (table.First(); !table.Eof(); table.Next()) {
    // Unlike FormatTable, no "NULL" marker is put in: every cell, null or not, is written from its
    // display text.
    for (int f = 0; f < n; ++f) out += (f ? "," : "") + quote(table.DisplayText(f));
    out += "\r\n";
  }
  return out;
}

std::string FormatJson(MemTable& table) {
  std::string out = "[";
  bool first_row = true;
  const int n = table.FieldCount();
  for (table.First(); !table.Eof(); table.Next()) {
    out += first_row ? "\n  {" : ",\n  {";
    first_row = false;
    for (int f = 0; f < n; ++f) {
      out += (f ? ", " : "") + JsonString(table.Field(f).name) + ": " + JsonValue(table, f);
    }
    out += "}";
  }
  // A table with no rows gives "[]" followed by a newline.
  out += first_row ? "]\n" : "\n]\n";
  return out;
}

}  // namespace tarvel::cli
