/*
 * Maps field-type and parameter-type codes to their names and maps a name back to its code. Each
 * name table is indexed by the code, so an entry's position must match its enum number.
 */
#include "platform/data/field_types.h"

#include <strings.h>

#include <string>

namespace tarvel {
namespace {

// Entry i is the name of code i; a new code needs its name at the same position.
constexpr std::string_view kFieldTypeNames[kFieldTypeCount] = {
    "ftUnknown", "ftString", "ftSmallint", "ftInteger", "ftWord", "ftBoolean", "ftFloat",
    "ftCurrency", "ftBCD", "ftDate", "ftTime", "ftDateTime", "ftBytes", "ftVarBytes",
    "ftAutoInc", "ftBlob", "ftMemo", "ftGraphic", "ftFmtMemo", "ftParadoxOle", "ftDBaseOle",
    "ftTypedBinary", "ftCursor", "ftFixedChar", "ftWideString", "ftLargeint", "ftADT",
    "ftArray", "ftReference", "ftDataSet", "ftOraBlob", "ftOraClob", "ftVariant",
    "ftInterface", "ftIDispatch", "ftGuid", "ftTimeStamp", "ftFMTBcd", "ftFixedWideChar",
    "ftWideMemo", "ftOraTimeStamp", "ftOraInterval", "ftLongWord", "ftShortint", "ftByte",
    "ftExtended", "ftConnection", "ftParams", "ftStream", "ftTimeStampOffset", "ftObject",
    "ftSingle",
};

constexpr std::string_view kParamTypeNames[kParamTypeCount] = {
    "ptUnknown", "ptInput", "ptOutput", "ptInputOutput", "ptResult",
};

}  // namespace

std::string_view FieldTypeName(FieldType type) {
  auto i = static_cast<int>(type);
  // FieldType is unsigned, so only the upper bound needs a check; a larger code gives an empty
  // view.
  return i < kFieldTypeCount ? kFieldTypeNames[i] : std::string_view();
}

// A linear scan that ignores letter case; a name that matches no entry gives nullopt.
std::optional<FieldType> FieldTypeFromName(std::string_view name) {
  std::string n(name);
  for (int i = 0; i < kFieldTypeCount; ++i) {
    // The names are copied into std::string so that strcasecmp gets NUL-terminated text; the size
    // check rules out a match on a prefix only.
    if (std::string(kFieldTypeNames[i]).size() == n.size() &&
        strcasecmp(std::string(kFieldTypeNames[i]).c_str(), n.c_str()) == 0)
      return static_cast<FieldType>(i);
  }
  return std::nullopt;
}

std::string_view ParamTypeName(ParamType type) {
  auto i = static_cast<int>(type);
  // Same bounds rule as FieldTypeName.
  return i < kParamTypeCount ? kParamTypeNames[i] : std::string_view();
}

}  // namespace tarvel
