/*
 * Maps a Variant's kind to the field type a parameter takes from it, and implements the parameter
 * list's lookups. SetValue fills in the data type from the first value whose kind gives one, and
 * later values do not change it. FindParam compares names with strcasecmp and returns the first
 * match. ParamByName throws std::runtime_error when FindParam finds nothing.
 */
#include "platform/data/params.h"

#include <strings.h>

#include <stdexcept>

namespace tarvel {

FieldType DataTypeForValue(const Variant& value) {
  switch (value.type()) {
    case kVtI2: return FieldType::ftSmallint;
    case kVtI4: return FieldType::ftInteger;
    case kVtR4: return FieldType::ftSingle;
    case kVtR8: return FieldType::ftFloat;
    // Currency values become ftBCD, and both wide string kinds become ftWideString.
    case kVtCurrency: return FieldType::ftBCD;
    case kVtDate: return FieldType::ftDateTime;
    case kVtBstr: case kVtUString: return FieldType::ftWideString;
    case kVtString: return FieldType::ftString;
    case kVtBool: return FieldType::ftBoolean;
    case kVtI1: return FieldType::ftShortint;
    case kVtUI1: return FieldType::ftByte;
    case kVtUI2: return FieldType::ftWord;
    case kVtUI4: return FieldType::ftLongWord;
    case kVtI8: return FieldType::ftLargeint;
    case kVtSqlTimeStamp: return FieldType::ftTimeStamp;
    case kVtSqlTimeStampOffset: return FieldType::ftTimeStampOffset;
    case kVtFmtBcd: return FieldType::ftFMTBcd;
    default: return FieldType::ftUnknown;
  }
}

void TParam::SetValue(Variant value) {
  // Only an unset type is filled in: a parameter already typed ftInteger keeps that type when
  // given a string, and a value whose kind maps to ftUnknown leaves the type unset for the next
  // value.
  if (data_type_ == FieldType::ftUnknown) data_type_ = DataTypeForValue(value);
  value_ = std::move(value);
}

TParam& TParams::CreateParam(FieldType data_type, const std::string& name, ParamType param_type) {
  items_.emplace_back(name, data_type, param_type);
  return items_.back();
}

TParam& TParams::Add() {
  items_.emplace_back();
  return items_.back();
}

TParam* TParams::FindParam(const std::string& name) {
  for (auto& p : items_)
    if (strcasecmp(p.Name.c_str(), name.c_str()) == 0) return &p;
  return nullptr;
}

const TParam* TParams::FindParam(const std::string& name) const {
  // Shares the non-const search, which only reads the list.
  return const_cast<TParams*>(this)->FindParam(name);
}

TParam& TParams::ParamByName(const std::string& name) {
  if (TParam* p = FindParam(name)) return *p;
  throw std::runtime_error("Parameter '" + name + "' not found");
}

}  // namespace tarvel
