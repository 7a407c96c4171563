// Damaged and hostile packets: every one gives a clear error, never a
// crash, a read out of bounds or an allocation the packet cannot justify.
#include <gtest/gtest.h>

#include <random>

#include "platform/data/mem_table.h"

namespace tarvel {
namespace {

// Writes packets by hand, the way docs/dataset-format.md lays them out.
class PacketWriter {
 public:
  // All multi-byte writers below append little-endian. For example, U16(0x1234) pushes 0x34 and
  // then 0x12.
  PacketWriter& Raw(std::initializer_list<uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
  PacketWriter& U8(uint8_t v) { return Raw({v}); }
  PacketWriter& U16(uint16_t v) { return Raw({uint8_t(v), uint8_t(v >> 8)}); }
  PacketWriter& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  PacketWriter& U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  // A string is a 32-bit byte length followed by the raw bytes, with no terminator. Str("t") gives
  // 01 00 00 00 74.
  PacketWriter& Str(const std::string& s) {
    U32(uint32_t(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  // The header is the four-byte magic, the 16-bit version and 16-bit flags that are always 0. The
  // damaged cases change each of these in turn.
  PacketWriter& Header(uint16_t version = 1) {
    return Raw({'T', 'V', 'D', 'S'}).U16(version).U16(0);
  }
  // Besides the name, type code and attribute byte, each field gets three zero integers (32-bit,
  // 16-bit, 16-bit) and an empty string.
  PacketWriter& Field(const std::string& name, uint8_t type, uint8_t attrs = 0) {
    return Str(name).U8(type).U8(attrs).U32(0).U16(0).U16(0).Str("");
  }
  std::vector<uint8_t> bytes;
};

// One integer field "id"; the caller writes the rows.
PacketWriter IntTable(uint64_t rows) {
  PacketWriter w;
  // Each row then follows as a state byte, a 32-bit record length, a null-map byte and the values.
  // For one integer the length is 5, which is the 1-byte null map plus the 4-byte value.
  w.Header().Str("t").U32(1).Field("id", 3).U64(rows);
  return w;
}

TEST(PacketTest, HandWrittenPacketReads) {
  PacketWriter w = IntTable(3);
  w.U8(0).U32(5).U8(0).U32(42);                    // unmodified, id 42
  // After the record come the originals as a second record of length 1, whose null-map byte 1
  // marks field 0 as null.
  w.U8(2).U32(5).U8(0).U32(43).U32(1).U8(1);       // modified 43, was null
  // The 0x80 bit on the state byte adds an error string after the record; this row reports "gone"
  // through RowErrorAt(2).
  w.U8(3 | 0x80).U32(5).U8(0).U32(7).Str("gone");  // deleted 7, with an error
  MemTable t;
  Status st = t.LoadFromStream(w.bytes);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(t.TableName(), "t");
  EXPECT_EQ(t.Value(0), Variant::I4(42));
  t.Next();
  EXPECT_EQ(t.State(), RowState::kModified);
  EXPECT_TRUE(t.OldValue(0).IsNull());
  EXPECT_EQ(t.RowErrorAt(2), "gone");
  // The reader keeps enough to rewrite every byte, including states, originals and row errors.
  EXPECT_EQ(t.SaveToBytes(), w.bytes);  // written back byte for byte
}

TEST(PacketTest, DamagedPacketsGiveClearErrors) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message_part;
  };
  // row appends one valid unmodified row whose id is 1.
  auto row = [](PacketWriter w) { return w.U8(0).U32(5).U8(0).U32(1).bytes; };
  // Each case breaks one rule of an otherwise valid packet. For example, "record past end" claims
  // 500 bytes where 5 remain, and "null map names absent fields" sets bits 0 and 1 while the table
  // has a single field. The third column is a piece of the expected message.
  std::vector<Case> cases = {
      {"empty", {}, "not a dataset packet"},
      {"other magic", PacketWriter().Raw({'X', 'V', 'D', 'S', 1, 0, 0, 0}).bytes,
       "not a dataset packet"},
      {"future version", PacketWriter().Header(2).bytes, "version 2"},
      {"flags", PacketWriter().Raw({'T', 'V', 'D', 'S', 1, 0, 1, 0}).bytes, "flags"},
      {"table name past end", PacketWriter().Header().U32(100).bytes, "table name"},
      {"field count past end", PacketWriter().Header().Str("").U32(0xFFFFFFFF).bytes,
       "field count"},
      {"unknown type code", PacketWriter().Header().Str("").U32(1).Field("f", 52).U64(0).bytes,
       "unknown type code 52"},
      {"type a dataset cannot hold",
       PacketWriter().Header().Str("").U32(1).Field("f", 22).U64(0).bytes, "ftCursor"},
      {"unknown attribute", PacketWriter().Header().Str("").U32(1).Field("f", 3, 0x40).U64(0).bytes,
       "attribute"},
      {"row count past end", IntTable(uint64_t{1} << 62).bytes, "row count"},
      {"fewer rows than counted", IntTable(2).U8(0).U32(5).U8(0).U32(1).bytes, "row count 2"},
      {"unknown row state", IntTable(1).U8(0x10).U32(5).U8(0).U32(1).bytes, "unknown state"},
      {"record past end", IntTable(1).U8(0).U32(500).U8(0).U32(1).bytes, "past the end"},
      {"record shorter than its value", IntTable(1).U8(0).U32(3).U8(0).U16(1).bytes, "field 'id'"},
      {"record longer than its values", IntTable(1).U8(0).U32(6).U8(0).U32(1).U8(0).bytes,
       "beyond its last field"},
      {"null map names absent fields", IntTable(1).U8(0).U32(1).U8(0x03).bytes,
       "fields that do not exist"},
      {"modified row without originals", IntTable(1).U8(2).U32(5).U8(0).U32(1).bytes, "row 1"},
      {"trailing bytes", row(IntTable(1)), ""},
      {"bool value 2",
       PacketWriter().Header().Str("").U32(1).Field("b", 5).U64(1).U8(0).U32(2).U8(0).U8(2).bytes,
       "out of its range"},
      {"text not UTF-8",
       PacketWriter()
           .Header()
           .Str("")
           .U32(1)
           .Field("s", 24)
           .U64(1)
           .U8(0)
           .U32(7)
           .U8(0)
           .U32(2)
           .Raw({0xC3, 0x28})
           .bytes,
       "UTF-8"},
      {"text length past record",
       PacketWriter()
           .Header()
           .Str("")
           .U32(1)
           .Field("s", 24)
           .U64(1)
           .U8(0)
           .U32(5)
           .U8(0)
           .U32(0xFFFFFFF0)
           .bytes,
       "runs past"},
      {"decimal not a number",
       PacketWriter()
           .Header()
           .Str("")
           .U32(1)
           .Field("d", 37)
           .U64(1)
           .U8(0)
           .U32(7)
           .U8(0)
           .U32(2)
           .Raw({'1', 'x'})
           .bytes,
       "decimal"},
      {"date with month 13",
       PacketWriter()
           .Header()
           .Str("")
           .U32(1)
           .Field("d", 9)
           .U64(1)
           .U8(0)
           .U32(5)
           .U8(0)
           .U16(2024)
           .U8(13)
           .U8(1)
           .bytes,
       "out of its range"},
      {"variant holding a variant",
       PacketWriter()
           .Header()
           .Str("")
           .U32(1)
           .Field("v", 32)
           .U64(1)
           .U8(0)
           .U32(3)
           .U8(0)
           .U8(32)
           .U8(0)
           .bytes,
       "cannot be held in a variant"},
      {"variant of unknown type",
       PacketWriter()
           .Header()
           .Str("")
           .U32(1)
           .Field("v", 32)
           .U64(1)
           .U8(0)
           .U32(2)
           .U8(0)
           .U8(200)
           .bytes,
       "Unknown field type code 200"},
  };
  // Index 17 is the "trailing bytes" case, whose bytes are a complete valid one-row packet, so one
  // extra byte is appended here. Adding or removing a case above it shifts this index.
  cases[17].bytes.push_back(0);  // trailing bytes after a good packet
  cases[17].message_part = "after the last row";
  for (const Case& c : cases) {
    // Every load starts on a table that already has the field "keep", so a failed load can be seen
    // to leave the table untouched.
    MemTable t = [] {
      MemTable k;
      EXPECT_TRUE(k.AddField({"keep", FieldType::ftInteger}).ok());
      return k;
    }();
    Status st = t.LoadFromStream(c.bytes);
    EXPECT_FALSE(st.ok()) << c.what;
    EXPECT_NE(st.message().find("Invalid dataset packet"), std::string::npos) << c.what;
    EXPECT_NE(st.message().find(c.message_part), std::string::npos)
        << c.what << ": " << st.message();
    EXPECT_EQ(t.FieldCount(), 1) << c.what << ": a failed load must leave the table as it was";
  }
}

// Sample builds five fields of differing types and four rows. It then modifies row 0, deletes row
// 1 and appends a row with id 9, so the saved packet carries the unmodified, modified, deleted and
// inserted states together with originals.
MemTable Sample() {
  MemTable t;
  EXPECT_TRUE(t.AddField({"id", FieldType::ftLargeint, 0, 0, 0, kAttrKey}).ok());
  EXPECT_TRUE(t.AddField({"name", FieldType::ftWideString, 10}).ok());
  EXPECT_TRUE(t.AddField({"at", FieldType::ftTimeStamp}).ok());
  EXPECT_TRUE(t.AddField({"v", FieldType::ftVariant}).ok());
  EXPECT_TRUE(t.AddField({"amount", FieldType::ftFMTBcd}).ok());
  for (int i = 0; i < 4; ++i) {
    t.BeginRow();
    t.PutInt(i);
    t.PutText("név " + std::to_string(i));
    EXPECT_TRUE(t.PutValue(Variant::Bstr("2024-01-0" + std::to_string(i + 1))).ok());
    // Odd rows put a null into the variant column and even rows a double, so both kinds appear in
    // the packet.
    if (i % 2)
      t.PutNull();
    else
      t.PutDouble(i + 0.5);
    t.PutText(std::to_string(i) + ".25");
    t.EndRow();
  }
  t.First();
  EXPECT_TRUE(t.SetValue(1, Variant::Bstr("changed")).ok());
  t.Next();
  t.Delete();
  t.Append();
  EXPECT_TRUE(t.SetValue(0, Variant::I8(9)).ok());
  return t;
}

// Every proper prefix, from 0 bytes up to size - 1, must be refused. The same already-loaded table
// is reused, so each failure also happens on a table that holds data.
TEST(PacketTest, EveryTruncationFails) {
  std::vector<uint8_t> good = Sample().SaveToBytes();
  MemTable t;
  ASSERT_TRUE(t.LoadFromStream(good).ok());
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_FALSE(t.LoadFromStream(cut).ok()) << "cut at " << n;
  }
}

TEST(PacketTest, RandomDamageNeverCrashes) {
  std::vector<uint8_t> good = Sample().SaveToBytes();
  // The fixed seed makes the 20000 damaged packets the same on every run. Each packet has 1 to 4
  // random bytes overwritten.
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> bad = good;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
    MemTable t;
    if (t.LoadFromStream(bad).ok()) {
      ++accepted;
      // Whatever was accepted reads and writes back without harm.
      t.SetFilterChanges(31);
      for (t.First(); !t.Eof(); t.Next())
        for (int c = 0; c < t.FieldCount(); ++c) (void)t.DisplayText(c);
      // An accepted packet must write back to the same length after being read through every
      // displayed value.
      EXPECT_EQ(t.SaveToBytes().size(), bad.size());
    }
  }
  // At least one damaged packet must be refused, so a reader that accepts everything fails this
  // test.
  EXPECT_LT(accepted, 20000);
}

}  // namespace
}  // namespace tarvel
