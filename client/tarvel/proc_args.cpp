/*
 * Turns the proc command's --in and --out texts into typed stored-procedure arguments, and
 * converts those to and from the nested variant arrays of the StoredProc call. ParseProcArg splits
 * NAME:TYPE=VALUE, looks up the field type and converts the value with ValueForFieldType.
 * BuildParamPack packs the arguments as an array of seven-element arrays, and ReadParamPack reads
 * name, value and, when present, the two type codes back out of a reply. Variant conversion errors
 * are caught and returned as Result errors rather than thrown.
 */
#include "client/tarvel/proc_args.h"

namespace tarvel::cli {
namespace {

// "YYYY-MM-DD[ HH:MM:SS[.fff]]" or "HH:MM:SS[.fff]" as days since 1899-12-30.
bool ParseDateTime(const std::string& text, double* days) {
  // A text without '-' is taken as a bare time and prefixed with the day that the comment above
  // names as day zero.
  std::string t = text.find('-') == std::string::npos ? "1899-12-30 " + text : text;
  SqlTimeStamp ts;
  if (!SqlTimeStamp::FromText(t, &ts)) return false;
  *days = EncodeDateTime(ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second,
                         static_cast<int>(ts.nanoseconds / 1000000));
  return true;
}

}  // namespace

// The value text is first wrapped as a string variant, and the Variant conversions then turn it
// into the type that the field type selects.
Result<Variant> ValueForFieldType(FieldType type, const std::string& text) {
  try {
    Variant as_text = Variant::Bstr(text);
    switch (type) {
      case FieldType::ftSmallint:
        return Variant::I2(static_cast<int16_t>(as_text.ToInt64()));
      case FieldType::ftInteger:
      case FieldType::ftAutoInc:
        return Variant::I4(as_text.ToInt32());
      case FieldType::ftLargeint:
        return Variant::I8(as_text.ToInt64());
      case FieldType::ftShortint:
        return Variant::I1(static_cast<int8_t>(as_text.ToInt64()));
      case FieldType::ftByte:
        return Variant::UI1(static_cast<uint8_t>(as_text.ToInt64()));
      case FieldType::ftWord:
        return Variant::UI2(static_cast<uint16_t>(as_text.ToInt64()));
      case FieldType::ftLongWord:
        return Variant::UI4(static_cast<uint32_t>(as_text.ToInt64()));
      case FieldType::ftFloat:
      case FieldType::ftExtended:
        return Variant::R8(as_text.ToDouble());
      case FieldType::ftSingle:
        return Variant::R4(static_cast<float>(as_text.ToDouble()));
      case FieldType::ftCurrency: {
        // Currency is stored as a count of ten-thousandths, rounded half away from zero:
        // "12.34567" gives 123457 and "-1.23456" gives -12346.
        double d = as_text.ToDouble() * 10000.0;
        return Variant::Currency(static_cast<int64_t>(d < 0 ? d - 0.5 : d + 0.5));
      }
      case FieldType::ftBCD:
      case FieldType::ftFMTBcd:
        // BCD values keep the caller's text exactly rather than passing through a double.
        return Variant::FmtBcd(text);
      case FieldType::ftBoolean:
        return Variant::Bool(as_text.ToBool());
      case FieldType::ftDate:
      case FieldType::ftTime:
      // Date, time and date-time fields all become one Date variant; a bare time goes through
      // ParseDateTime's prefix.
      case FieldType::ftDateTime: {
        double days;
        if (!ParseDateTime(text, &days))
          return Result<Variant>::Error("'" + text +
                                        "' is not a date or time (YYYY-MM-DD HH:MM:SS)");
        return Variant::Date(days);
      }
      case FieldType::ftTimeStamp: {
        SqlTimeStamp ts;
        if (!SqlTimeStamp::FromText(text, &ts))
          return Result<Variant>::Error("'" + text + "' is not a time stamp (YYYY-MM-DD HH:MM:SS)");
        return Variant::TimeStamp(ts);
      }
      // Single-byte string fields get an ANSI string; other types, wide strings included, fall to
      // the default string variant.
      case FieldType::ftString:
      case FieldType::ftFixedChar:
      case FieldType::ftMemo:
        return Variant::AnsiString(text);
      default:
        return Variant::Bstr(text);
    }
  } catch (const VariantError& e) {
    return Result<Variant>::Error(e.what());
  }
}

Result<ProcArg> ParseProcArg(const std::string& text, ParamType direction) {
  // The name is the text before the first ':', so it cannot contain ':' and must not be empty.
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0)
    return Result<ProcArg>::Error("'" + text + "': expected NAME:TYPE or NAME:TYPE=VALUE");
  // '=' is searched only after the colon, so a value may itself contain ':' or '='.
  size_t eq = text.find('=', colon);
  ProcArg arg;
  arg.name = text.substr(0, colon);
  // For "qty:ftInteger=5", colon = 3 and eq = 13, so the type name is substr(4, 9) = "ftInteger";
  // without '=' the rest of the text is the type name.
  std::string type_name = text.substr(colon + 1, eq == std::string::npos ? eq : eq - colon - 1);
  auto type = FieldTypeFromName(type_name);
  if (!type)
    return Result<ProcArg>::Error("'" + type_name +
                                  "' is not a field type (for example ftInteger)");
  arg.type = *type;
  arg.direction = direction;
  // Without "=VALUE" the argument is sent as Null.
  arg.value = Variant::Null();
  if (eq != std::string::npos) {
    auto v = ValueForFieldType(arg.type, text.substr(eq + 1));
    if (!v.ok()) return Result<ProcArg>::Error(arg.name + ": " + v.message());
    arg.value = std::move(v.value());
  }
  return arg;
}

Variant BuildParamPack(const std::vector<ProcArg>& args) {
  // An empty list is sent as Null, not as an empty array.
  if (args.empty()) return Variant::Null();
  std::vector<Variant> entries;
  for (const auto& a : args) {
    // Fixed layout per entry: name, value, field type and direction as one-byte integers, then
    // three zero integers.
    entries.push_back(Variant::Array({
        Variant::Bstr(a.name),
        a.value,
        Variant::I1(static_cast<int8_t>(a.type)),
        Variant::I1(static_cast<int8_t>(a.direction)),
        Variant::I4(0),
        Variant::I4(0),
        Variant::I4(0),
    }));
  }
  return Variant::Array(std::move(entries));
}

Result<std::vector<PackedParam>> ReadParamPack(const Variant& pack) {
  std::vector<PackedParam> out;
  // An empty or null pack is read as an empty list, not as an error.
  if (pack.IsEmptyOrNull()) return out;
  try {
    for (int32_t i = pack.LowBound(); i <= pack.HighBound(); ++i) {
      const Variant& e = pack.ElementRef(i);
      PackedParam p;
      p.name = e.ElementRef(e.LowBound()).ToString();
      p.value = e.ElementRef(e.LowBound() + 1);
      // The type codes are read only when the entry has at least four elements; otherwise they
      // keep their defaults.
      if (e.HighBound() - e.LowBound() >= 3) {
        p.data_type = e.ElementRef(e.LowBound() + 2).ToInt32();
        p.param_type = e.ElementRef(e.LowBound() + 3).ToInt32();
      }
      out.push_back(std::move(p));
    }
  } catch (const VariantError& e) {
    return Result<std::vector<PackedParam>>::Error(std::string("malformed parameter pack: ") +
                                                   e.what());
  }
  return out;
}

}  // namespace tarvel::cli
