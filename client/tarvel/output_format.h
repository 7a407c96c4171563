// Printing a dataset for people and scripts: an aligned table, CSV, or a
// JSON array of objects with typed values.
// Thread-safety: free functions on values.
#pragma once

#include <string>

#include "platform/data/mem_table.h"

namespace tarvel::cli {

// An aligned table: a header line, a rule, one line per visible row, and a
// last line "(N rows)".  Column widths count characters, not bytes.
std::string FormatTable(MemTable& table);
// RFC 4180: a header line, then one line per row; fields with commas,
// quotes or line ends are quoted.  Lines end with CR LF.
std::string FormatCsv(MemTable& table);
// A JSON array of objects, one per row, keyed by field name: numbers as
// numbers, booleans as true/false, null as null, binary as base64, other
// values as strings.
std::string FormatJson(MemTable& table);

std::string Base64(const std::vector<uint8_t>& bytes);

}  // namespace tarvel::cli
