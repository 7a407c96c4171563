// The description of one field of a dataset: name, type code, size,
// precision, scale and attributes, as datasets and packets carry them.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/data/field_types.h"

namespace tarvel {

// Field attribute bits; their values are part of the packet format.
enum FieldAttr : uint8_t {
  kAttrRequired = 0x01,  // NOT NULL in the table
  kAttrReadOnly = 0x02,  // computed: no column of the update table
  kAttrAutoInc = 0x04,   // the engine assigns it on insert
  kAttrKey = 0x08,       // part of the table's primary key
};
inline constexpr uint8_t kAllFieldAttrs = 0x0F;

struct FieldDef {
  FieldDef() = default;
  FieldDef(std::string name_, FieldType type_, int32_t size_ = 0, int16_t precision_ = 0,
           int16_t scale_ = 0, uint8_t attributes_ = 0)
      : name(std::move(name_)),
        type(type_),
        size(size_),
        precision(precision_),
        scale(scale_),
        attributes(attributes_) {}

  std::string name;
  FieldType type = FieldType::ftUnknown;
  int32_t size = 0;        // characters of a sized text, bytes of a sized binary; 0 = unbounded
  int16_t precision = 0;   // digits of a decimal
  int16_t scale = 0;       // digits after the point of a decimal
  uint8_t attributes = 0;  // FieldAttr bits
  // The column of the update table that the field shows; empty means the
  // field's own name.  Drivers fill it when the engine tells it.
  std::string origin_column;
  // The table the column comes from, when the engine tells it (not stored
  // in packets; used to find the key of a single-table result).
  std::string origin_table;

  bool Has(FieldAttr a) const { return (attributes & a) != 0; }
  const std::string& ColumnName() const { return origin_column.empty() ? name : origin_column; }
  bool operator==(const FieldDef&) const = default;
};

}  // namespace tarvel
