/*
 * Keeps a table's rows as encoded records in one byte arena. Each record is a null bitmap with one
 * bit per field, followed by the encodings of the non-null fields in field order. A Row holds the
 * offset and length of its current record and, when it is modified or deleted, of its original
 * record, plus its state and an index into errors_. Edits append new records and count the bytes
 * they replace as garbage; CompactIfSparse copies the live records into a fresh arena once that
 * garbage grows large. Rows are filled either by BeginRow, one Put call per field in order, then
 * EndRow or AbandonRow, or by Append and SetValue. A cursor moves over the rows that the change
 * filter makes visible.
 */
#include "platform/data/mem_table.h"

#include <strings.h>
#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <stdexcept>

#include "platform/data/cell_codec.h"

namespace tarvel {

void AdviseHugePages(void* data, size_t size) {
  // The advice covers only whole 2 MiB pages inside the block, and only for blocks of 8 MiB or
  // more. Example: data at 0x1000 with size 8 MiB gives begin 0x200000 and end 0x800000, so 6 MiB
  // is advised.
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (size < 4 * kHuge) return;
  auto begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void* NewMapping(size_t bytes) {
  // Private anonymous pages start zero-filled; a failure is returned as nullptr, not MAP_FAILED.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void* GrowMapping(void* data, size_t old_bytes, size_t new_bytes) {
  // The mapping may move, so callers must use the returned pointer.
  void* p = mremap(data, old_bytes, new_bytes, MREMAP_MAYMOVE);
  if (p != MAP_FAILED) return p;
  // The huge-page advice may have split the mapping into several areas,
  // which mremap cannot move as one: copy into a new mapping instead.
  p = NewMapping(new_bytes);
  // When the new mapping fails, nullptr is returned and the old mapping is left intact.
  if (!p) return nullptr;
  std::memcpy(p, data, old_bytes);
  munmap(data, old_bytes);
  return p;
}

void FreeMapping(void* data, size_t bytes) {
  if (data) munmap(data, bytes);
}

namespace {

// Gives the filter bit of a row state, which Visible tests; any other value gives 0, so no state
// bit can make the row visible.
uint8_t StateBit(RowState s) {
  switch (s) {
    case RowState::kUnmodified:
      return rtUnmodified;
    case RowState::kInserted:
      return rtInserted;
    case RowState::kModified:
      return rtModified;
    case RowState::kDeleted:
      return rtDeleted;
  }
  return 0;
}

// Compaction waits for at least 1 MiB of garbage.
constexpr size_t kCompactMinGarbage = size_t{1} << 20;

}  // namespace

// Resets every member by assigning a fresh table, which also releases the arena.
void MemTable::Clear() { *this = MemTable(); }

Status MemTable::AddField(FieldDef def) {
  assert(rows_.empty() && building_field_ < 0);
  // Fields can be added only before the first row, since every record's bitmap size and value
  // order depend on the field list.
  if (!rows_.empty()) return Status::Error("Fields cannot be added to a table that has rows");
  if (StorageOf(def.type) == Storage::kNone)
    return Status::Error("Field '" + def.name + "' has type " +
                         std::string(FieldTypeName(def.type)) + ", which a dataset cannot hold");
  fields_.push_back(std::move(def));
  return Status::Ok();
}

// Returns the first field whose name matches without regard to case, or -1.
int MemTable::FindField(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].name.size() == name.size() &&
        strncasecmp(fields_[i].name.data(), name.data(), name.size()) == 0)
      return static_cast<int>(i);
  return -1;
}

// --- records ----------------------------------------------------------------

std::optional<MemTable::Cell> MemTable::CellOf(uint64_t off, uint32_t len, int field) const {
  // The field's null bit decides first. Otherwise the walk starts after the nb bitmap bytes and
  // skips the value of each earlier non-null field by its encoded size. Example: with 3 fields and
  // field 0 null, field 2 starts right after field 1's value. The cost grows with the field index.
  const uint8_t* p = arena_.data() + off;
  size_t nb = (fields_.size() + 7) / 8;
  (void)len;
  if (p[field / 8] & (1u << (field % 8))) return std::nullopt;
  const uint8_t* q = p + nb;
  for (int i = 0; i < field; ++i)
    if (!(p[i / 8] & (1u << (i % 8)))) q += ValueSize(fields_[static_cast<size_t>(i)].type, q);
  return Cell{q, ValueSize(fields_[static_cast<size_t>(field)].type, q)};
}

Variant MemTable::DecodeAt(const Row& r, int field, bool original) const {
  if (field < 0 || static_cast<size_t>(field) >= fields_.size())
    throw std::out_of_range("Field index " + std::to_string(field) + " out of range");
  // A deleted row's current length is 0, so it is always read from its original record; a modified
  // row is read from its original only when asked. Inserted and unmodified rows have only a
  // current record.
  bool use_orig = r.state == RowState::kDeleted || (original && r.state == RowState::kModified);
  auto c = use_orig ? CellOf(r.orig_off, r.orig_len, field) : CellOf(r.cur_off, r.cur_len, field);
  if (!c) return Variant::Null();
  return DecodeValue(fields_[static_cast<size_t>(field)].type, c->data);
}

std::vector<Variant> MemTable::RowValues(const Row& r, bool original) const {
  std::vector<Variant> v;
  v.reserve(fields_.size());
  for (int i = 0; i < FieldCount(); ++i) v.push_back(DecodeAt(r, i, original));
  return v;
}

// The record is built in a temporary vector, so an encoding failure leaves the arena untouched.
// `values` needs one entry per field; an empty or null value only sets its bit.
Status MemTable::AppendRecord(const std::vector<Variant>& values, uint64_t* off, uint32_t* len) {
  size_t nb = (fields_.size() + 7) / 8;
  std::vector<uint8_t> rec(nb, 0);
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (values[i].IsEmptyOrNull()) {
      rec[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      continue;
    }
    Status st = EncodeValue(fields_[i].type, values[i], rec);
    if (!st.ok()) return Status::Error("Field '" + fields_[i].name + "': " + st.message());
  }
  // Lengths are kept as u32 in Row.
  if (rec.size() > 0xFFFFFFFFu) return Status::Error("Row is too large");
  *off = arena_.size();
  *len = static_cast<uint32_t>(rec.size());
  arena_.append(rec.data(), rec.size());
  return Status::Ok();
}

void MemTable::CompactIfSparse() {
  // Compacts only when garbage is at least 1 MiB and at least half the arena. Example: a 3 MiB
  // arena with 1.5 MiB of garbage is compacted; with 1 MiB of garbage it is not.
  if (garbage_ < kCompactMinGarbage || garbage_ < arena_.size() / 2) return;
  PodVector<uint8_t> fresh;
  fresh.reserve(arena_.size() - garbage_);
  auto move = [&](uint64_t& off, uint32_t len) {
    uint64_t n = fresh.size();
    fresh.append(arena_.data() + off, len);
    off = n;
  };
  // Only records still referenced are copied: the current record of each row that is not deleted,
  // and the original record of deleted and modified rows. Their offsets are rewritten in place.
  for (Row& r : rows_) {
    if (r.state != RowState::kDeleted) move(r.cur_off, r.cur_len);
    if (r.state == RowState::kDeleted || r.state == RowState::kModified)
      move(r.orig_off, r.orig_len);
  }
  arena_.swap(fresh);
  garbage_ = 0;
}

Status MemTable::ChangeFieldType(int field, FieldType type) {
  // The identity map makes every value be encoded again for the new type, so the call fails if any
  // stored value does not convert.
  return ConvertField(field, type, [](const Variant& v) { return v; });
}

Status MemTable::ConvertField(int field, FieldType type,
                              const std::function<Variant(const Variant&)>& map) {
  if (field < 0 || field >= FieldCount()) return Status::Error("Field index out of range");
  if (StorageOf(type) == Storage::kNone)
    return Status::Error("Field type " + std::string(FieldTypeName(type)) +
                         " cannot be held in a dataset");
  // Everything is built in `next` and moved in only at the end, so on any failure the table is
  // left as it was. Row states, error indexes, errors_, the cursor and the filter are kept.
  MemTable next;
  next.fields_ = fields_;
  next.fields_[static_cast<size_t>(field)].type = type;
  next.rows_.reserve(rows_.size());
  auto values = [&](const Row& r, bool original) {
    std::vector<Variant> v = RowValues(r, original);
    Variant& x = v[static_cast<size_t>(field)];
    // `map` sees only values that are not null.
    if (!x.IsNull()) x = map(x);
    return v;
  };
  for (const Row& r : rows_) {
    Row n = r;
    if (r.state != RowState::kDeleted) {
      Status st = next.AppendRecord(values(r, false), &n.cur_off, &n.cur_len);
      if (!st.ok()) return st;
    }
    if (r.state == RowState::kDeleted || r.state == RowState::kModified) {
      Status st = next.AppendRecord(values(r, true), &n.orig_off, &n.orig_len);
      if (!st.ok()) return st;
    }
    next.rows_.push_back(n);
  }
  fields_ = std::move(next.fields_);
  rows_ = std::move(next.rows_);
  arena_ = std::move(next.arena_);
  // The new arena holds only live records.
  garbage_ = 0;
  return Status::Ok();
}

// --- filling ------------------------------------------------------------------

void MemTable::BeginRow() {
  // Reserves a zeroed bitmap at the end of the arena. Each Put call then appends the next field's
  // value and advances building_field_, and EndRow checks that every field was put.
  assert(building_field_ < 0);
  build_off_ = arena_.size();
  size_t nb = (fields_.size() + 7) / 8;
  std::memset(arena_.Grow(nb), 0, nb);
  building_field_ = 0;
}

void MemTable::PutNull() {
  assert(building_field_ >= 0 && building_field_ < FieldCount());
  // The bitmap is addressed by offset, not by pointer, because the arena may move while it grows.
  arena_[build_off_ + static_cast<size_t>(building_field_) / 8] |=
      static_cast<uint8_t>(1u << (building_field_ % 8));
  ++building_field_;
}

// Writes the low `n` bytes of `v` in little-endian order.
void MemTable::PutFixed(uint64_t v, size_t n) {
  uint8_t* p = arena_.Grow(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void MemTable::PutBlob(const void* data, size_t size) {
  // Writes a u32 little-endian length followed by the bytes, the layout of the variable-size
  // values.
  uint8_t* p = arena_.Grow(4 + size);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(size >> (8 * i));
  if (size) std::memcpy(p + 4, data, size);
}

void MemTable::PutInt(int64_t v) {
  FieldType t = fields_[static_cast<size_t>(building_field_)].type;
  Storage s = StorageOf(t);
  // A variant field gets a type byte and then the value in 8 bytes.
  if (s == Storage::kVariant) {
    arena_.push_back(static_cast<uint8_t>(FieldType::ftLargeint));
    s = Storage::kI64;
  }
  size_t n = FixedSize(s);
  assert(s == Storage::kBool || (s >= Storage::kI8 && s <= Storage::kI64));
  // A bool stores 0 or 1. Any other storage keeps only the low FixedSize bytes, so 300 put in a
  // one-byte field stores 44.
  PutFixed(static_cast<uint64_t>(s == Storage::kBool ? (v != 0) : v), n);
  ++building_field_;
}

void MemTable::PutDouble(double v) {
  Storage s = StorageOf(fields_[static_cast<size_t>(building_field_)].type);
  if (s == Storage::kVariant) {
    arena_.push_back(static_cast<uint8_t>(FieldType::ftFloat));
    s = Storage::kF64;
  }
  // A single-precision field narrows the double to float first; the bits are copied out and stored
  // little-endian.
  if (s == Storage::kF32) {
    float f = static_cast<float>(v);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    PutFixed(bits, 4);
  } else {
    assert(s == Storage::kF64);
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    PutFixed(bits, 8);
  }
  ++building_field_;
}

void MemTable::PutText(std::string_view utf8) {
  Storage s = StorageOf(fields_[static_cast<size_t>(building_field_)].type);
  // Decimal fields also take text. A variant field tags the value as ftWideMemo.
  if (s == Storage::kVariant)
    arena_.push_back(static_cast<uint8_t>(FieldType::ftWideMemo));
  else
    assert(s == Storage::kText || s == Storage::kDecimal);
  PutBlob(utf8.data(), utf8.size());
  ++building_field_;
}

void MemTable::PutBytes(const uint8_t* data, size_t size) {
  Storage s = StorageOf(fields_[static_cast<size_t>(building_field_)].type);
  // A variant field tags the bytes as ftBlob.
  if (s == Storage::kVariant)
    arena_.push_back(static_cast<uint8_t>(FieldType::ftBlob));
  else
    assert(s == Storage::kBytes);
  PutBlob(data, size);
  ++building_field_;
}

// The general path converts through EncodeValue. On failure nothing is appended and
// building_field_ does not advance, so the caller can try again or call AbandonRow.
Status MemTable::PutValue(const Variant& v) {
  assert(building_field_ >= 0 && building_field_ < FieldCount());
  if (v.IsEmptyOrNull()) {
    PutNull();
    return Status::Ok();
  }
  const FieldDef& f = fields_[static_cast<size_t>(building_field_)];
  std::vector<uint8_t> enc;
  Status st = EncodeValue(f.type, v, enc);
  if (!st.ok()) return Status::Error("Field '" + f.name + "': " + st.message());
  arena_.append(enc.data(), enc.size());
  ++building_field_;
  return Status::Ok();
}

void MemTable::EndRow() {
  // The row's record runs from the bitmap up to the end of the arena. The first row added also
  // puts the cursor on the first visible row.
  assert(building_field_ == FieldCount());
  Row r;
  r.cur_off = build_off_;
  r.cur_len = static_cast<uint32_t>(arena_.size() - build_off_);
  rows_.push_back(r);
  building_field_ = -1;
  if (rows_.size() == 1) First();
}

void MemTable::AbandonRow() {
  if (building_field_ < 0) return;
  // Cuts the arena back to the bitmap's start, dropping the partial record; a no-op when no row is
  // being built.
  arena_.truncate(build_off_);
  building_field_ = -1;
}

// --- navigation -------------------------------------------------------------------

bool MemTable::Visible(const Row& r) const {
  // A row is visible when the filter has its state's bit, or when the filter has rtHasErrors and
  // the row carries an error.
  return (filter_ & StateBit(r.state)) != 0 || ((filter_ & rtHasErrors) && r.error >= 0);
}

int64_t MemTable::RecordCount() const {
  // Counts visible rows by a full scan.
  return std::count_if(rows_.begin(), rows_.end(), [this](const Row& r) { return Visible(r); });
}

void MemTable::SetFilterChanges(uint8_t set) {
  filter_ = set;
  // Changing the filter puts the cursor on the first visible row.
  First();
}

void MemTable::Seek(size_t from, int step) {
  // Forward: the first visible row at or after `from`, or rows_.size() when there is none, which
  // means Eof. Backward needs `from` below rows_.size(); the unsigned wrap to -1 marks running
  // past row 0, which also ends at rows_.size().
  if (step > 0) {
    size_t i = from;
    while (i < rows_.size() && !Visible(rows_[i])) ++i;
    cur_ = i;
  } else {
    size_t i = from;
    while (i != static_cast<size_t>(-1) && !Visible(rows_[i])) --i;
    cur_ = i == static_cast<size_t>(-1) ? rows_.size() : i;
  }
}

void MemTable::First() {
  Seek(0, 1);
  bof_ = true;
}

void MemTable::Next() {
  if (Eof()) return;
  Seek(cur_ + 1, 1);
  bof_ = false;
}

void MemTable::Prior() {
  size_t here = cur_;
  if (here == 0) {
    bof_ = true;
    return;
  }
  Seek(here - 1, -1);
  // When nothing before is visible, the cursor returns to the first visible row at or after `here`
  // and BOF is set.
  if (Eof()) {  // nothing visible before: stay
    Seek(here, 1);
    bof_ = true;
  } else {
    bof_ = false;
  }
}

void MemTable::Last() {
  bof_ = false;
  // With no visible row the backward seek leaves the cursor at Eof.
  if (rows_.empty()) return;
  Seek(rows_.size() - 1, -1);
}

bool MemTable::GoToRow(int64_t index) {
  // The index is a raw row index, not a position among visible rows; a hidden row is refused.
  if (index < 0 || static_cast<size_t>(index) >= rows_.size() ||
      !Visible(rows_[static_cast<size_t>(index)]))
    return false;
  cur_ = static_cast<size_t>(index);
  bof_ = false;
  return true;
}

MemTable::Row& MemTable::CurRow() {
  if (Eof()) throw std::out_of_range("The dataset has no current row");
  return rows_[cur_];
}
const MemTable::Row& MemTable::CurRow() const {
  if (Eof()) throw std::out_of_range("The dataset has no current row");
  return rows_[cur_];
}

// --- the current row ----------------------------------------------------------------

RowState MemTable::State() const { return CurRow().state; }

Variant MemTable::Value(int field) const { return DecodeAt(CurRow(), field, false); }

Variant MemTable::Value(std::string_view name) const {
  int i = FindField(name);
  if (i < 0) throw std::out_of_range("Field '" + std::string(name) + "' not found");
  return Value(i);
}

// Decodes the whole value just to test for null.
bool MemTable::IsNull(int field) const { return Value(field).IsNull(); }

// Inserted and unmodified rows have no original record, so this gives their current value.
Variant MemTable::OldValue(int field) const { return DecodeAt(CurRow(), field, true); }

std::optional<std::string> MemTable::RowError() const {
  const Row& r = CurRow();
  if (r.error < 0) return std::nullopt;
  return errors_[static_cast<size_t>(r.error)];
}

void MemTable::SetRowError(std::optional<std::string> message) {
  // At Eof cur_ equals rows_.size(), so rows_.at throws.
  SetRowErrorAt(static_cast<int64_t>(cur_), std::move(message));
}

std::string MemTable::DisplayText(int field) const {
  Variant v = Value(field);
  if (v.IsNull()) return "";
  FieldType t = fields_.at(static_cast<size_t>(field)).type;
  // A variant field is formatted by the field type of its value's kind.
  if (StorageOf(t) == Storage::kVariant) t = VariantFieldType(v);
  switch (StorageOf(t)) {
    case Storage::kDate:
      return DateText(v.AsTimeStamp());
    case Storage::kTime:
      return TimeText(v.AsTimeStamp());
    case Storage::kBytes: {
      static const char kHex[] = "0123456789abcdef";
      std::string s;
      // Bytes become lowercase hex, two digits per byte: {0x0A, 0xFF} gives "0aff".
      for (uint8_t b : v.AsByteArray().items) s += kHex[b >> 4], s += kHex[b & 15];
      return s;
    }
    default:
      return v.ToString();
  }
}

// --- raw row access ----------------------------------------------------------------

Variant MemTable::ValueAt(int64_t row, int field, bool original) const {
  // `row` is a raw index that ignores the filter; an index out of range throws from rows_.at.
  return DecodeAt(rows_.at(static_cast<size_t>(row)), field, original);
}

bool MemTable::IsNullAt(int64_t row, int field, bool original) const {
  return ValueAt(row, field, original).IsNull();
}

std::optional<std::string> MemTable::RowErrorAt(int64_t row) const {
  const Row& r = rows_.at(static_cast<size_t>(row));
  if (r.error < 0) return std::nullopt;
  return errors_[static_cast<size_t>(r.error)];
}

void MemTable::SetRowErrorAt(int64_t row, std::optional<std::string> message) {
  Row& r = rows_.at(static_cast<size_t>(row));
  // Clearing only resets the index; the message stays in errors_ until CommitUpdates or
  // CancelUpdates clears the list. Setting a message again reuses the row's slot.
  if (!message) {
    r.error = -1;
    return;
  }
  if (r.error >= 0) {
    errors_[static_cast<size_t>(r.error)] = std::move(*message);
  } else {
    r.error = static_cast<int32_t>(errors_.size());
    errors_.push_back(std::move(*message));
  }
}

// --- editing --------------------------------------------------------------------------

Status MemTable::SetValueAt(int64_t row, int field, const Variant& value) {
  if (row < 0 || static_cast<size_t>(row) >= rows_.size())
    return Status::Error("Row index out of range");
  if (field < 0 || field >= FieldCount()) return Status::Error("Field index out of range");
  Row& r = rows_[static_cast<size_t>(row)];
  if (r.state == RowState::kDeleted) return Status::Error("A deleted row cannot be edited");
  // The whole record is rebuilt with one field replaced and appended at the end. If that fails,
  // the row is unchanged.
  std::vector<Variant> values = RowValues(r, false);
  values[static_cast<size_t>(field)] = value;
  uint64_t off;
  uint32_t len;
  Status st = AppendRecord(values, &off, &len);
  if (!st.ok()) return st;
  // The first edit of an unmodified row keeps its record as the original. Later edits of a
  // modified or inserted row turn the previous current record into garbage.
  if (r.state == RowState::kUnmodified) {
    r.orig_off = r.cur_off;
    r.orig_len = r.cur_len;
    r.state = RowState::kModified;
  } else {
    garbage_ += r.cur_len;
  }
  r.cur_off = off;
  r.cur_len = len;
  // Compaction can move records, but the row's new offsets are already stored.
  CompactIfSparse();
  return Status::Ok();
}

Status MemTable::SetValue(int field, const Variant& value) {
  if (Eof()) return Status::Error("The dataset has no current row");
  return SetValueAt(static_cast<int64_t>(cur_), field, value);
}

Status MemTable::SetValue(std::string_view name, const Variant& value) {
  int i = FindField(name);
  if (i < 0) return Status::Error("Field '" + std::string(name) + "' not found");
  return SetValue(i, value);
}

void MemTable::Append() {
  assert(building_field_ < 0);
  Row r;
  r.state = RowState::kInserted;
  r.cur_off = arena_.size();
  size_t nb = (fields_.size() + 7) / 8;
  // A new record in which every field's bit is set is just the bitmap, with no values.
  uint8_t* map = arena_.Grow(nb);
  std::memset(map, 0, nb);
  for (size_t i = 0; i < fields_.size(); ++i) map[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  r.cur_len = static_cast<uint32_t>(nb);
  rows_.push_back(r);
  // The cursor moves to the new row even when the filter hides inserted rows.
  cur_ = rows_.size() - 1;
  bof_ = false;
}

void MemTable::Delete() {
  Row& r = CurRow();
  switch (r.state) {
    // An inserted row has nothing to keep, so it is removed outright. After the erase, cur_ points
    // at the next row.
    case RowState::kInserted:
      garbage_ += r.cur_len;
      rows_.erase_at(cur_);
      Seek(cur_, 1);
      return;
    case RowState::kModified:
      // A modified row drops its edits and keeps its original record.
      garbage_ += r.cur_len;
      break;
    case RowState::kUnmodified:
      r.orig_off = r.cur_off;
      r.orig_len = r.cur_len;
      break;
    case RowState::kDeleted:
      return;
  }
  r.state = RowState::kDeleted;
  // A current length of 0 marks that there is no current record. A deleted row that stays visible
  // is stepped past; otherwise the cursor moves to the next visible row.
  r.cur_len = 0;
  if (Visible(r))
    Seek(cur_ + 1, 1);
  else
    Seek(cur_, 1);
}

bool MemTable::UpdatesPending() const { return ChangeCount() > 0; }

int64_t MemTable::ChangeCount() const {
  // Counts deleted rows too, even when the filter hides them.
  return std::count_if(rows_.begin(), rows_.end(),
                       [](const Row& r) { return r.state != RowState::kUnmodified; });
}

void MemTable::CommitRows(const std::vector<int64_t>& indexes) {
  // `indexes` must be raw row indexes in ascending order, since one pointer walks them alongside
  // the rows; an entry out of order is never matched. Committed deleted rows are dropped, modified
  // rows drop their original record, inserted rows become unmodified, and the error index is
  // cleared.
  if (indexes.empty()) return;
  PodVector<Row> kept;
  kept.reserve(rows_.size());
  size_t k = 0;
  size_t new_cur = rows_.size();
  for (size_t i = 0; i < rows_.size(); ++i) {
    Row r = rows_[i];
    bool commit = k < indexes.size() && static_cast<size_t>(indexes[k]) == i;
    if (commit) ++k;
    // Set before the `continue`, so a dropped current row maps to the next kept row.
    if (i == cur_) new_cur = kept.size();
    if (commit) {
      r.error = -1;
      if (r.state == RowState::kDeleted) {
        garbage_ += r.orig_len;
        continue;
      }
      if (r.state == RowState::kModified) garbage_ += r.orig_len;
      r.state = RowState::kUnmodified;
    }
    kept.push_back(r);
  }
  rows_.swap(kept);
  // The cursor then moves forward to the next visible row.
  cur_ = std::min(new_cur, rows_.size());
  Seek(cur_, 1);
  CompactIfSparse();
}

void MemTable::CommitUpdates() {
  std::vector<int64_t> all;
  // Rows that carry only an error are committed too, so their error index is cleared.
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].state != RowState::kUnmodified || rows_[i].error >= 0)
      all.push_back(static_cast<int64_t>(i));
  CommitRows(all);
  errors_.clear();
  for (Row& r : rows_) r.error = -1;
  First();
}

void MemTable::CancelUpdates() {
  // Inserted rows are dropped; modified rows go back to their original record, and their edits
  // become garbage; deleted rows get their original record back as current. All errors are
  // cleared.
  PodVector<Row> kept;
  kept.reserve(rows_.size());
  for (Row r : rows_) {
    r.error = -1;
    switch (r.state) {
      case RowState::kInserted:
        garbage_ += r.cur_len;
        continue;
      case RowState::kModified:
        garbage_ += r.cur_len;
        [[fallthrough]];
      case RowState::kDeleted:
        r.cur_off = r.orig_off;
        r.cur_len = r.orig_len;
        r.state = RowState::kUnmodified;
        break;
      case RowState::kUnmodified:
        break;
    }
    kept.push_back(r);
  }
  rows_.swap(kept);
  errors_.clear();
  CompactIfSparse();
  First();
}

}  // namespace tarvel
