// Stored-procedure parameters from the command line, and the parameter
// packs that carry them: a variant array of seven-element entries (name,
// value, data type, parameter type, size, precision, scale; see
// docs/protocol.md).
// Thread-safety: free functions on values.
#pragma once

#include <string>
#include <vector>

#include "platform/data/field_types.h"
#include "platform/variant/result.h"
#include "platform/variant/variant.h"

namespace tarvel::cli {

struct ProcArg {
  std::string name;
  FieldType type = FieldType::ftUnknown;
  ParamType direction = ParamType::ptInput;
  Variant value;  // Null when the argument gave no value
};

// Parses "NAME:TYPE=VALUE" (an input) or "NAME:TYPE" (an output, or an
// input whose value is null).  TYPE is a field-type name such as ftInteger
// or ftWideString; VALUE becomes the variant kind of that type.
Result<ProcArg> ParseProcArg(const std::string& text, ParamType direction);

// Converts text into the variant kind that carries a field type.
Result<Variant> ValueForFieldType(FieldType type, const std::string& text);

// Builds the pack of `args` (Null when there are none).
Variant BuildParamPack(const std::vector<ProcArg>& args);

// One entry of a received pack.
struct PackedParam {
  std::string name;
  Variant value;
  int data_type = 0;
  int param_type = 0;
};
// Reads a pack; Empty or Null gives no entries.
Result<std::vector<PackedParam>> ReadParamPack(const Variant& pack);

}  // namespace tarvel::cli
