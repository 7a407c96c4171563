// The parameter list of the database access layer: named, typed values with
// a direction, as stored procedures and parameter packs carry them.
// Thread-safety: plain values; one list is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/data/field_types.h"
#include "platform/variant/variant.h"

namespace tarvel {

// One parameter.  Assigning a value while DataType is ftUnknown gives the
// parameter the data type of the value's kind (DataTypeForValue);
// assigning a data type clears the value.
class TParam {
 public:
  TParam() = default;
  TParam(std::string name, FieldType data_type, ParamType param_type)
      : Name(std::move(name)), ParamType(param_type), data_type_(data_type) {}

  std::string Name;
  tarvel::ParamType ParamType = tarvel::ParamType::ptUnknown;
  int32_t Size = 0;
  int32_t Precision = 0;
  int32_t NumericScale = 0;

  FieldType DataType() const { return data_type_; }
  void SetDataType(FieldType type) {
    data_type_ = type;
    value_ = Variant();
  }
  const Variant& Value() const { return value_; }
  void SetValue(Variant value);
  // An empty or null value.
  bool IsNull() const { return value_.IsEmptyOrNull(); }

  bool operator==(const TParam&) const = default;

 private:
  FieldType data_type_ = FieldType::ftUnknown;
  Variant value_;
};

// Returns the data type that a value of this kind gives a parameter whose
// data type is not set; ftUnknown for kinds that give none.
FieldType DataTypeForValue(const Variant& value);

// An ordered list of parameters.  Names are found without regard to case.
class TParams {
 public:
  // Appends a parameter and returns it.
  TParam& CreateParam(FieldType data_type, const std::string& name, ParamType param_type);
  TParam& Add();
  // Returns the first parameter named `name`, or nullptr.
  TParam* FindParam(const std::string& name);
  const TParam* FindParam(const std::string& name) const;
  // Returns the first parameter named `name`; throws std::runtime_error
  // "Parameter 'X' not found" when there is none.
  TParam& ParamByName(const std::string& name);

  int Count() const { return static_cast<int>(items_.size()); }
  TParam& operator[](int i) { return items_.at(static_cast<size_t>(i)); }
  const TParam& operator[](int i) const { return items_.at(static_cast<size_t>(i)); }
  void Clear() { items_.clear(); }
  std::vector<TParam>::iterator begin() { return items_.begin(); }
  std::vector<TParam>::iterator end() { return items_.end(); }
  std::vector<TParam>::const_iterator begin() const { return items_.begin(); }
  std::vector<TParam>::const_iterator end() const { return items_.end(); }

  bool operator==(const TParams&) const = default;

 private:
  std::vector<TParam> items_;
};

}  // namespace tarvel
