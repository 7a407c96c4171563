// An in-memory dataset: field definitions, rows, and the change log of the
// rows inserted, modified and deleted since it was filled.  It is what a
// query holds after Open, what a packet loads into, and the dataset API of
// clients (navigate, read values as variants, edit, insert, delete, write
// the change packet).  Packets are our own versioned binary format
// (docs/dataset-format.md).
//
// Rows are held in the packet's own record encoding, in one byte arena, so
// that filling from an engine and saving a packet cost little more than the
// engine's fetch.
//
// Thread-safety: one table is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/field_def.h"
#include "platform/data/pod_vector.h"
#include "platform/variant/result.h"
#include "platform/variant/variant.h"

namespace tarvel {

// Row states (one per row) and their bits in a FilterChanges set.
enum class RowState : uint8_t { kUnmodified = 0, kInserted = 1, kModified = 2, kDeleted = 3 };
enum RowStateBits : uint8_t {
  rtModified = 1,
  rtInserted = 2,
  rtDeleted = 4,
  rtUnmodified = 8,
  rtHasErrors = 16,
};
inline constexpr uint8_t kDefaultFilterChanges = rtModified | rtInserted | rtUnmodified;  // 11

// Largest packet the reader accepts (the binary form of one dataset).
inline constexpr size_t kMaxPacketSize = size_t{1} << 32;

class MemTable {
 public:
  MemTable() = default;
  // Tables are values: copying copies every row.
  MemTable(const MemTable&) = default;
  MemTable& operator=(const MemTable&) = default;
  MemTable(MemTable&&) noexcept = default;
  MemTable& operator=(MemTable&&) noexcept = default;

  // --- Structure -------------------------------------------------------
  // Drops fields and rows.
  void Clear();
  // Appends a field.  REQUIRES: no rows yet.  Fails for a type code that a
  // dataset cannot hold (see docs/dataset-format.md).
  Status AddField(FieldDef def);
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  const FieldDef& Field(int i) const { return fields_.at(static_cast<size_t>(i)); }
  FieldDef& MutableField(int i) { return fields_.at(static_cast<size_t>(i)); }
  // Returns the index of the field named `name` (case ignored), or -1.
  int FindField(std::string_view name) const;
  // Changes a field's type, converting the values of every row; fails (and
  // changes nothing) when a value does not convert exactly.
  Status ChangeFieldType(int field, FieldType type);
  // Like ChangeFieldType, with each non-null value passed through `map`
  // first.
  Status ConvertField(int field, FieldType type, const std::function<Variant(const Variant&)>& map);
  // The single table the rows come from, when known ("" otherwise).
  const std::string& TableName() const { return table_name_; }
  void SetTableName(std::string name) { table_name_ = std::move(name); }

  // --- Filling (drivers) -----------------------------------------------
  // Rows are built one at a time: BeginRow, one Put per field in field
  // order, EndRow.  The typed Puts REQUIRE a field whose storage fits:
  // PutInt for integer and boolean fields, PutDouble for ftFloat,
  // ftExtended and ftSingle, PutText for text and decimal fields (the
  // decimal's text), PutBytes for binary fields.  PutValue converts any
  // variant and fails when the value does not fit the field.
  // The new row is unmodified (a fetched row).
  void BeginRow();
  void PutNull();
  void PutInt(int64_t v);
  void PutDouble(double v);
  void PutText(std::string_view utf8);
  void PutBytes(const uint8_t* data, size_t size);
  Status PutValue(const Variant& v);
  void EndRow();
  // Drops a row begun but not ended (after a failed PutValue).
  void AbandonRow();

  // --- Rows and navigation ---------------------------------------------
  // Rows of every state, deleted ones included.
  int64_t RowCountAll() const { return static_cast<int64_t>(rows_.size()); }
  // Rows that the current FilterChanges set shows.
  int64_t RecordCount() const;
  // The set of row states that navigation shows (RowStateBits).
  uint8_t FilterChanges() const { return filter_; }
  // Sets the visible row states and moves to the first visible row.
  void SetFilterChanges(uint8_t set);
  void First();
  void Next();
  void Prior();
  void Last();
  // True when no visible row is current (past the last, or no rows).
  bool Eof() const { return cur_ >= rows_.size(); }
  bool Bof() const { return bof_; }
  // Index of the current row among all rows, or -1.
  int64_t RowIndex() const { return Eof() ? -1 : static_cast<int64_t>(cur_); }
  // Makes row `index` (of all rows) current when it is visible.
  bool GoToRow(int64_t index);

  // --- The current row (each REQUIRES !Eof(); they throw
  //     std::out_of_range otherwise) ------------------------------------
  RowState State() const;
  // Values as variants, by the field type (docs/dataset-format.md gives
  // the kind of each type).  Null for a null value.
  Variant Value(int field) const;
  Variant Value(std::string_view name) const;
  bool IsNull(int field) const;
  // The value before the row was changed (modified and deleted rows);
  // the current value otherwise.
  Variant OldValue(int field) const;
  // The error the last ApplyUpdates met on this row, if any.
  std::optional<std::string> RowError() const;
  void SetRowError(std::optional<std::string> message);
  // A value as display text: dates as "YYYY-MM-DD", times as "HH:MM:SS"
  // with a fraction when there is one, binary as hex, null as "".
  std::string DisplayText(int field) const;

  // --- Editing, recorded in the change log -----------------------------
  // Sets a field of the current row; an unmodified row becomes modified
  // and keeps its original values.  Fails when the value does not fit the
  // field's type (the row keeps its values).
  Status SetValue(int field, const Variant& value);
  Status SetValue(std::string_view name, const Variant& value);
  // Appends an inserted row with every field null and makes it current.
  void Append();
  // Deletes the current row: an inserted row goes away, others become
  // deleted (kept for the change log, hidden by the default filter); the
  // next visible row becomes current.
  void Delete();
  // Rows changed since the last CommitUpdates.
  bool UpdatesPending() const;
  int64_t ChangeCount() const;
  // Accepts the changes: deleted rows go, the rest become unmodified.
  void CommitUpdates();
  // Undoes the changes: inserted rows go, others get back their original
  // values and become unmodified.
  void CancelUpdates();
  // Accepts the changes of the rows at `indexes` (ascending) only: used
  // after they were applied.
  void CommitRows(const std::vector<int64_t>& indexes);

  // --- Packets -----------------------------------------------------------
  // Writes fields, rows and change log (docs/dataset-format.md).
  void SaveToStream(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> SaveToBytes() const;
  // Replaces the whole table by a packet's contents.  A damaged packet
  // gives an error naming what is wrong and leaves the table unchanged.
  Status LoadFromStream(const uint8_t* data, size_t size);
  Status LoadFromStream(const std::vector<uint8_t>& in) {
    return LoadFromStream(in.data(), in.size());
  }

  // --- Raw access for drivers and ApplyUpdates ---------------------------
  RowState StateAt(int64_t row) const { return rows_.at(static_cast<size_t>(row)).state; }
  // Values of row `row`; `original` selects the values before the change.
  Variant ValueAt(int64_t row, int field, bool original = false) const;
  bool IsNullAt(int64_t row, int field, bool original = false) const;
  Status SetValueAt(int64_t row, int field, const Variant& value);
  std::optional<std::string> RowErrorAt(int64_t row) const;
  void SetRowErrorAt(int64_t row, std::optional<std::string> message);

 private:
  // One row: where its encoded records lie in the arena.
  struct Row {
    uint64_t cur_off = 0;   // current values (unused for deleted rows)
    uint64_t orig_off = 0;  // original values (modified and deleted rows)
    uint32_t cur_len = 0;
    uint32_t orig_len = 0;
    RowState state = RowState::kUnmodified;
    int32_t error = -1;  // index into errors_, or -1
  };
  // Spans of one record: the position of each field's value, or none.
  struct Cell {
    const uint8_t* data;
    size_t size;
  };
  bool Visible(const Row& r) const;
  void Seek(size_t from, int step);
  Row& CurRow();
  const Row& CurRow() const;
  std::optional<Cell> CellOf(uint64_t off, uint32_t len, int field) const;
  Variant DecodeAt(const Row& r, int field, bool original) const;
  Status AppendRecord(const std::vector<Variant>& values, uint64_t* off, uint32_t* len);
  void PutFixed(uint64_t v, size_t n);
  void PutBlob(const void* data, size_t size);
  std::vector<Variant> RowValues(const Row& r, bool original) const;
  void CompactIfSparse();

  std::vector<FieldDef> fields_;
  std::string table_name_;
  PodVector<Row> rows_;
  // Encoded records of all rows; records that edits replaced stay until the
  // next compaction.
  PodVector<uint8_t> arena_;
  std::vector<std::string> errors_;
  size_t garbage_ = 0;  // bytes of the arena no row uses
  // Row building: where the row begun with BeginRow starts and which field
  // comes next.  building_field_ == -1 when no row is being built.
  uint64_t build_off_ = 0;
  int building_field_ = -1;
  // Navigation.  INVARIANT: cur_ == rows_.size() or rows_[cur_] is visible.
  size_t cur_ = 0;
  bool bof_ = true;
  uint8_t filter_ = kDefaultFilterChanges;
};

}  // namespace tarvel
