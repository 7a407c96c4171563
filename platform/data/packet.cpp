// Writing and reading dataset packets (docs/dataset-format.md).
#include <cstring>
#include <string>

#include "platform/data/cell_codec.h"
#include "platform/data/mem_table.h"
#include "platform/data/pod_vector.h"
#include "platform/variant/text_codec.h"

namespace tarvel {
namespace {

// Every packet starts with these four bytes; LoadFromStream rejects one whose first four bytes
// differ.
constexpr uint8_t kMagic[4] = {'T', 'V', 'D', 'S'};
constexpr uint16_t kVersion = 1;
// A row's state sits in the low two bits of its state byte, and kHasError (bit 7) says an error
// message follows the row's records. LoadFromStream rejects a byte with any other bit set.
constexpr uint8_t kStateMask = 0x03;
constexpr uint8_t kHasError = 0x80;
// Smallest encoded field definition: two empty strings and the fixed part.
constexpr size_t kMinFieldSize = 4 + 1 + 1 + 4 + 2 + 2 + 4;

// A string is its byte count as a 32-bit value followed by its bytes, with no terminator;
// Reader::String reads it back.
void PutString(std::vector<uint8_t>& out, const std::string& s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// A bounded reader over untrusted bytes: every read checks what is left.
class Reader {
 public:
  // Skip and the fixed-size reads fail without moving when fewer bytes are left than they need.
  // String may have taken its length before failing, which does not matter, as every caller gives
  // up on failure.
  Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  size_t Left() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* Here() const { return p_; }
  bool Skip(size_t n) {
    if (n > Left()) return false;
    p_ += n;
    return true;
  }
  bool U8(uint8_t* v) {
    if (Left() < 1) return false;
    *v = *p_++;
    return true;
  }
  bool U16(uint16_t* v) {
    if (Left() < 2) return false;
    *v = GetU16(p_);
    p_ += 2;
    return true;
  }
  bool U32(uint32_t* v) {
    if (Left() < 4) return false;
    *v = GetU32(p_);
    p_ += 4;
    return true;
  }
  bool U64(uint64_t* v) {
    if (Left() < 8) return false;
    *v = GetU64(p_);
    p_ += 8;
    return true;
  }
  // Fails when the stored length exceeds what is left, so a huge length in a short packet is
  // refused before any copy.
  bool String(std::string* s) {
    uint32_t n;
    if (!U32(&n) || n > Left()) return false;
    s->assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

Status Damaged(const std::string& what) { return Status::Error("Invalid dataset packet: " + what); }

}  // namespace

// Sizes the buffer up front from the layout the code below writes: the 64 bytes more than cover
// the 24 bytes of header, name length, field count and row count, each field adds 18 fixed bytes
// plus its two names, and each row adds its state byte plus the records and error it carries.
void MemTable::SaveToStream(std::vector<uint8_t>& out) const {
  out.clear();
  size_t total = 64 + table_name_.size();
  for (const FieldDef& f : fields_) total += 18 + f.name.size() + f.origin_column.size();
  for (const Row& r : rows_) {
    total += 1 + (r.state != RowState::kDeleted ? 4 + r.cur_len : 0);
    if (r.state == RowState::kModified || r.state == RowState::kDeleted) total += 4 + r.orig_len;
    if (r.error >= 0) total += 4 + errors_[static_cast<size_t>(r.error)].size();
  }
  out.reserve(total);
  AdviseHugePages(out.data(), out.capacity());
  out.insert(out.end(), kMagic, kMagic + 4);
  PutU16(out, kVersion);
  PutU16(out, 0);
  PutString(out, table_name_);
  PutU32(out, static_cast<uint32_t>(fields_.size()));
  for (const FieldDef& f : fields_) {
    PutString(out, f.name);
    out.push_back(static_cast<uint8_t>(f.type));
    out.push_back(f.attributes);
    PutU32(out, static_cast<uint32_t>(f.size));
    PutU16(out, static_cast<uint16_t>(f.precision));
    PutU16(out, static_cast<uint16_t>(f.scale));
    PutString(out, f.origin_column);
  }
  PutU64(out, rows_.size());
  // A record is its length as four bytes, low byte first, followed by that many bytes copied from
  // the arena at the row's offset.
  auto record = [&](uint64_t off, uint32_t len) {
    uint8_t n[4];
    for (int i = 0; i < 4; ++i) n[i] = static_cast<uint8_t>(len >> (8 * i));
    out.insert(out.end(), n, n + 4);
    out.insert(out.end(), arena_.data() + off, arena_.data() + off + len);
  };
  // A deleted row keeps only its original record, a modified one keeps its current then its
  // original, and any other state keeps only its current one; LoadFromStream reads them in the
  // same order.
  for (const Row& r : rows_) {
    out.push_back(
        static_cast<uint8_t>(static_cast<uint8_t>(r.state) | (r.error >= 0 ? kHasError : 0)));
    if (r.state != RowState::kDeleted) record(r.cur_off, r.cur_len);
    if (r.state == RowState::kModified || r.state == RowState::kDeleted)
      record(r.orig_off, r.orig_len);
    if (r.error >= 0) PutString(out, errors_[static_cast<size_t>(r.error)]);
  }
}

std::vector<uint8_t> MemTable::SaveToBytes() const {
  std::vector<uint8_t> out;
  SaveToStream(out);
  return out;
}

Status MemTable::LoadFromStream(const uint8_t* data, size_t size) {
  if (size > kMaxPacketSize) return Damaged("larger than 4 GiB");
  Reader in(data, size);
  if (size < 8 || std::memcmp(data, kMagic, 4) != 0) return Damaged("not a dataset packet");
  // These header reads cannot fail, because size is at least 8 here.
  in.Skip(4);
  uint16_t version, flags;
  in.U16(&version);
  in.U16(&flags);
  if (version != kVersion)
    return Damaged("format version " + std::to_string(version) + " is not supported");
  if (flags != 0) return Damaged("unknown flags");

  // Builds into a local table and moves it into *this only at the end, so a damaged packet leaves
  // the current contents untouched.
  MemTable t;
  if (!in.String(&t.table_name_)) return Damaged("truncated table name");
  if (!IsValidUtf8(t.table_name_)) return Damaged("table name is not valid UTF-8");
  uint32_t nfields;
  if (!in.U32(&nfields)) return Damaged("truncated field count");
  // Bounds the count before reserving: each field needs at least kMinFieldSize (18) bytes, so with
  // 100 bytes left at most 5 fields are accepted, and an oversized count cannot make reserve ask
  // for a huge block.
  if (nfields > in.Left() / kMinFieldSize)
    return Damaged("field count " + std::to_string(nfields) + " exceeds the packet");
  t.fields_.reserve(nfields);
  for (uint32_t i = 0; i < nfields; ++i) {
    FieldDef f;
    uint8_t type, attrs;
    uint32_t fsize;
    uint16_t prec, scale;
    if (!in.String(&f.name) || !in.U8(&type) || !in.U8(&attrs) || !in.U32(&fsize) ||
        !in.U16(&prec) || !in.U16(&scale) || !in.String(&f.origin_column))
      return Damaged("truncated definition of field " + std::to_string(i + 1));
    if (!IsValidUtf8(f.name) || !IsValidUtf8(f.origin_column))
      return Damaged("name of field " + std::to_string(i + 1) + " is not valid UTF-8");
    if (type >= kFieldTypeCount)
      return Damaged("field '" + f.name + "' has unknown type code " + std::to_string(type));
    f.type = static_cast<FieldType>(type);
    if (StorageOf(f.type) == Storage::kNone)
      return Damaged("field '" + f.name + "' has type " + std::string(FieldTypeName(f.type)) +
                     ", which a dataset cannot hold");
    if (attrs & ~kAllFieldAttrs)
      return Damaged("field '" + f.name + "' has unknown attribute bits");
    // Sizes are stored unsigned but held as int32_t, so a value above 0x7FFFFFFF would turn
    // negative after the cast.
    if (fsize > 0x7FFFFFFF) return Damaged("field '" + f.name + "' has a negative size");
    f.attributes = attrs;
    f.size = static_cast<int32_t>(fsize);
    f.precision = static_cast<int16_t>(prec);
    f.scale = static_cast<int16_t>(scale);
    t.fields_.push_back(std::move(f));
  }

  // The null map has one bit per field, so 10 fields take 2 bytes.
  size_t nb = (t.fields_.size() + 7) / 8;
  uint64_t nrows;
  if (!in.U64(&nrows)) return Damaged("truncated row count");
  // Every row takes its state byte and one record of at least a length and
  // a null map.
  if (nrows > in.Left() / (1 + 4 + nb))
    return Damaged("row count " + std::to_string(nrows) + " exceeds the packet");
  t.rows_.reserve(static_cast<size_t>(nrows));
  // The arena can never need more than what remains of the packet, since every record is copied
  // out of it.
  t.arena_.reserve(in.Left());

  // Checks one record and copies it into the arena.
  auto record = [&](uint64_t row, uint64_t* off, uint32_t* len) -> Status {
    uint32_t n;
    std::string where = "row " + std::to_string(row + 1);
    if (!in.U32(&n)) return Damaged("truncated " + where);
    if (n > in.Left()) return Damaged(where + " runs past the end of the packet");
    if (n < nb) return Damaged(where + " is shorter than its null map");
    const uint8_t* p = in.Here();
    // Bits past the last field must be zero: with 10 fields, extra is 2, and the second map byte
    // shifted right by 2 must be 0.
    if (size_t extra = t.fields_.size() % 8; extra && (p[nb - 1] >> extra))
      return Damaged(where + " marks nulls of fields that do not exist");
    size_t pos = nb;
    for (size_t f = 0; f < t.fields_.size(); ++f) {
      // A set bit marks the field null, so it takes no bytes; CheckValue returns how many bytes
      // the value uses, so pos advances value by value.
      if (p[f / 8] & (1u << (f % 8))) continue;
      auto r = CheckValue(t.fields_[f].type, p + pos, n - pos);
      if (!r.ok()) return Damaged(where + ", field '" + t.fields_[f].name + "': " + r.message());
      pos += *r;
    }
    // The record's length must equal the null map plus its values exactly, so trailing bytes are
    // refused.
    if (pos != n) return Damaged(where + " has bytes beyond its last field");
    *off = t.arena_.size();
    *len = n;
    t.arena_.append(p, n);
    in.Skip(n);
    return Status::Ok();
  };

  for (uint64_t i = 0; i < nrows; ++i) {
    uint8_t sf;
    if (!in.U8(&sf)) return Damaged("truncated row " + std::to_string(i + 1));
    if (sf & ~(kStateMask | kHasError))
      return Damaged("row " + std::to_string(i + 1) + " has an unknown state");
    Row r;
    r.state = static_cast<RowState>(sf & kStateMask);
    if (r.state != RowState::kDeleted) {
      Status st = record(i, &r.cur_off, &r.cur_len);
      if (!st.ok()) return st;
    }
    if (r.state == RowState::kModified || r.state == RowState::kDeleted) {
      Status st = record(i, &r.orig_off, &r.orig_len);
      if (!st.ok()) return st;
    }
    if (sf & kHasError) {
      std::string msg;
      if (!in.String(&msg)) return Damaged("truncated error of row " + std::to_string(i + 1));
      r.error = static_cast<int32_t>(t.errors_.size());
      t.errors_.push_back(std::move(msg));
    }
    t.rows_.push_back(r);
  }
  if (in.Left() != 0) return Damaged(std::to_string(in.Left()) + " bytes after the last row");
  t.First();
  *this = std::move(t);
  return Status::Ok();
}

}  // namespace tarvel
