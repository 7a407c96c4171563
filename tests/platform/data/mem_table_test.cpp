// In-memory datasets: values of every field type, conversions, navigation,
// the change log, and their way through a packet.
#include "platform/data/mem_table.h"

#include <gtest/gtest.h>

namespace tarvel {
namespace {

// Saves the table to a packet and loads it into a fresh table. A load failure is recorded with
// EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions returning
// void, so the caller still gets back whatever was loaded.
MemTable RoundTrip(const MemTable& t) {
  MemTable back;
  Status st = back.LoadFromStream(t.SaveToBytes());
  EXPECT_TRUE(st.ok()) << st.message();
  return back;
}

// Narrows plain ints into a SqlTimeStamp. The year goes into a signed 16-bit field, so negative
// years such as the -44 below fit. The other parts are unsigned 16-bit, and the nanoseconds pass
// through unchanged.
SqlTimeStamp Stamp(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, uint32_t ns = 0) {
  return SqlTimeStamp{static_cast<int16_t>(y),
                      static_cast<uint16_t>(mo),
                      static_cast<uint16_t>(d),
                      static_cast<uint16_t>(h),
                      static_cast<uint16_t>(mi),
                      static_cast<uint16_t>(s),
                      ns};
}

// One row of the type table: `in` is put into a field of `type`, and `out` is what reading the
// field after a packet round trip must give. It differs from `in` wherever the field converts, for
// example ftFixedChar turning I4 12 into the text "12".
struct TypeCase {
  FieldType type;
  Variant in;
  Variant out;  // what the field gives back
};

// Expected conversions worth tracing: the currency text "-12.3456" comes back as the integer
// -123456, in ten-thousandths. A Date of 2.0 comes back as 1900-01-01, two days after 1899-12-30,
// the day that a fraction-only Date such as 0.5 (noon) lands on. Inputs of wider kinds, such as I8
// 7 into ftAutoInc or R8 255 into ftByte, come back as the field's own kind.
std::vector<TypeCase> TypeCases() {
  SqlTimeInterval iv{true, 1, 2, 3, 4, 5, 6, 7000};
  SqlTimeStampOffset off{Stamp(2024, 3, 1, 10, 0, 0, 1000), -330};
  return {
      {FieldType::ftString, Variant::Bstr("abc"), Variant::Bstr("abc")},
      {FieldType::ftWideString, Variant::Bstr("ünï 汉字 🙂"),
       Variant::Bstr("ünï 汉字 🙂")},
      {FieldType::ftWideMemo, Variant::Bstr(std::string(100000, 'x')),
       Variant::Bstr(std::string(100000, 'x'))},
      {FieldType::ftFixedChar, Variant::I4(12), Variant::Bstr("12")},
      {FieldType::ftGuid, Variant::Bstr("{0F0E0D0C-0000-1111-2222-333344445555}"),
       Variant::Bstr("{0F0E0D0C-0000-1111-2222-333344445555}")},
      {FieldType::ftSmallint, Variant::I2(-32768), Variant::I2(-32768)},
      {FieldType::ftInteger, Variant::Bstr(" 2147483647"), Variant::I4(2147483647)},
      {FieldType::ftAutoInc, Variant::I8(7), Variant::I4(7)},
      {FieldType::ftWord, Variant::I4(65535), Variant::UI2(65535)},
      {FieldType::ftLongWord, Variant::I8(4294967295), Variant::UI4(4294967295u)},
      {FieldType::ftShortint, Variant::I4(-128), Variant::I1(-128)},
      {FieldType::ftByte, Variant::R8(255), Variant::UI1(255)},
      {FieldType::ftLargeint, Variant::Bstr("-9223372036854775808"), Variant::I8(INT64_MIN)},
      {FieldType::ftBoolean, Variant::Bool(true), Variant::Bool(true)},
      {FieldType::ftBoolean, Variant::Bstr("false"), Variant::Bool(false)},
      {FieldType::ftFloat, Variant::R8(0.1), Variant::R8(0.1)},
      {FieldType::ftExtended, Variant::I4(3), Variant::R8(3)},
      {FieldType::ftSingle, Variant::R4(1.5f), Variant::R4(1.5f)},
      {FieldType::ftCurrency, Variant::Bstr("-12.3456"), Variant::Currency(-123456)},
      {FieldType::ftBCD, Variant::I8(42), Variant::FmtBcd("42")},
      {FieldType::ftFMTBcd, Variant::FmtBcd("-123456789012345678901234567890.000000001"),
       Variant::FmtBcd("-123456789012345678901234567890.000000001")},
      {FieldType::ftFMTBcd, Variant::R8(0.5), Variant::FmtBcd("0.5")},
      {FieldType::ftDate, Variant::Bstr("2024-02-29"), Variant::TimeStamp(Stamp(2024, 2, 29))},
      {FieldType::ftDate, Variant::Date(2.0), Variant::TimeStamp(Stamp(1900, 1, 1))},
      {FieldType::ftTime, Variant::Bstr("23:59:59.999999"),
       Variant::TimeStamp(Stamp(1899, 12, 30, 23, 59, 59, 999999000))},
      {FieldType::ftTime, Variant::Date(0.5), Variant::TimeStamp(Stamp(1899, 12, 30, 12))},
      {FieldType::ftDateTime, Variant::Bstr("2000-01-02T03:04:05.5"),
       Variant::TimeStamp(Stamp(2000, 1, 2, 3, 4, 5, 500000000))},
      {FieldType::ftTimeStamp, Variant::TimeStamp(Stamp(-44, 3, 15, 1, 2, 3, 1)),
       Variant::TimeStamp(Stamp(-44, 3, 15, 1, 2, 3, 1))},
      {FieldType::ftTimeStampOffset, Variant::TimeStampOffset(off), Variant::TimeStampOffset(off)},
      {FieldType::ftOraInterval, Variant::TimeInterval(iv), Variant::TimeInterval(iv)},
      {FieldType::ftBlob, Variant::Bytes({0, 1, 2, 255}), Variant::Bytes({0, 1, 2, 255})},
      {FieldType::ftVarBytes, Variant::Bytes({}), Variant::Bytes({})},
      {FieldType::ftBytes, Variant::Bytes({7}, 5), Variant::Bytes({7})},
      {FieldType::ftVariant, Variant::I2(5), Variant::I2(5)},
      {FieldType::ftVariant, Variant::Bstr("v"), Variant::Bstr("v")},
      {FieldType::ftVariant, Variant::FmtBcd("1.25"), Variant::FmtBcd("1.25")},
      {FieldType::ftVariant, Variant::Bytes({1, 2}), Variant::Bytes({1, 2})},
  };
}

TEST(MemTableTest, EveryFieldTypeComesBackThroughAPacket) {
  auto cases = TypeCases();
  MemTable t;
  for (size_t i = 0; i < cases.size(); ++i)
    ASSERT_TRUE(
        t.AddField({"f" + std::to_string(i), cases[i].type, 10, 30, 9, kAttrRequired}).ok());
  // PutValue takes no field index, so each call fills the next field and this loop must keep the
  // order in which the fields were added.
  t.BeginRow();
  for (const TypeCase& c : cases) {
    Status st = t.PutValue(c.in);
    ASSERT_TRUE(st.ok()) << FieldTypeName(c.type) << ": " << st.message();
  }
  t.EndRow();
  // Row two is all nulls, checking that a null in every field type survives the packet.
  t.BeginRow();
  for (size_t i = 0; i < cases.size(); ++i) t.PutNull();
  t.EndRow();

  MemTable back = RoundTrip(t);
  ASSERT_EQ(back.FieldCount(), t.FieldCount());
  // Field definitions must compare equal after the round trip, so the packet carries the fields
  // themselves and not just the values.
  for (int i = 0; i < back.FieldCount(); ++i) EXPECT_EQ(back.Field(i), t.Field(i));
  back.First();
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(back.Value(static_cast<int>(i)), cases[i].out)
        << FieldTypeName(cases[i].type) << " got " << back.Value(static_cast<int>(i)).DebugString();
  back.Next();
  for (int i = 0; i < back.FieldCount(); ++i) EXPECT_TRUE(back.IsNull(i));
  // Two rows were written, so the second Next moves past the end and sets Eof.
  back.Next();
  EXPECT_TRUE(back.Eof());
}

TEST(MemTableTest, RefusesValuesThatDoNotFitAndKeepsTheRow) {
  // Values that cannot be held as asked. 40000 is above the ftSmallint range whose low end,
  // -32768, passed above. 1.5 has a fraction for ftInteger. "1.23456" has five decimals where the
  // passing currency case kept four. A date with trailing text or a time of day is refused for
  // ftDate.
  struct Case {
    FieldType type;
    Variant value;
  } cases[] = {
      {FieldType::ftSmallint, Variant::I4(40000)},
      {FieldType::ftByte, Variant::I4(-1)},
      {FieldType::ftInteger, Variant::R8(1.5)},
      {FieldType::ftInteger, Variant::Bstr("12abc")},
      {FieldType::ftLargeint, Variant::UI8(UINT64_MAX)},
      {FieldType::ftBoolean, Variant::I4(2)},
      {FieldType::ftFloat, Variant::Bstr("x")},
      {FieldType::ftCurrency, Variant::Bstr("1.23456")},
      {FieldType::ftFMTBcd, Variant::Bstr("1e5")},
      {FieldType::ftDate, Variant::Bstr("2024-02-30x")},
      {FieldType::ftDate, Variant::Bstr("2024-01-01 10:00:00")},
      {FieldType::ftTime, Variant::Bstr("25:00:00")},
      {FieldType::ftTimeStamp, Variant::I4(5)},
      {FieldType::ftBlob, Variant::I4(5)},
      {FieldType::ftWideString, Variant::Bytes({1})},
      {FieldType::ftWideString, Variant::Bstr("\xff\xfe")},
      {FieldType::ftVariant, Variant::Array({Variant::I4(1)})},
  };
  // Each case uses a fresh one-field table with a new appended row, so a refused value can be
  // checked to leave that row's field null rather than half-written.
  for (const Case& c : cases) {
    MemTable t;
    ASSERT_TRUE(t.AddField({"f", c.type}).ok());
    t.Append();
    Status st = t.SetValue(0, c.value);
    EXPECT_FALSE(st.ok()) << FieldTypeName(c.type) << " took " << c.value.DebugString();
    // The error must name the field in single quotes, here 'f'.
    EXPECT_NE(st.message().find("'f'"), std::string::npos) << st.message();
    EXPECT_TRUE(t.IsNull(0));
  }
  MemTable t;
  // ftCursor is refused when the field is added, before any value is involved.
  EXPECT_FALSE(t.AddField({"c", FieldType::ftCursor}).ok());
}

// Four rows with key ids 1 to 4 and names "p1" to "p4", written with BeginRow/Put/EndRow. The test
// below shows such rows count as unmodified loaded data, not as inserts.
MemTable People() {
  MemTable t;
  EXPECT_TRUE(t.AddField({"id", FieldType::ftInteger, 0, 0, 0, kAttrKey}).ok());
  EXPECT_TRUE(t.AddField({"name", FieldType::ftWideString, 20}).ok());
  for (int i = 1; i <= 4; ++i) {
    t.BeginRow();
    t.PutInt(i);
    t.PutText("p" + std::to_string(i));
    t.EndRow();
  }
  return t;
}

TEST(MemTableTest, RecordsEditsInsertsAndDeletesWithOriginalValues) {
  MemTable t = People();
  t.First();
  ASSERT_TRUE(t.SetValue("name", Variant::Bstr("first")).ok());
  // A second edit of the same row keeps the first original value, "p1", not "first".
  ASSERT_TRUE(t.SetValue("name", Variant::Bstr("again")).ok());
  EXPECT_EQ(t.State(), RowState::kModified);
  EXPECT_EQ(t.OldValue(1), Variant::Bstr("p1"));
  t.Next();
  t.Delete();  // p2
  // Delete leaves the current position on the next visible row, id 3.
  EXPECT_EQ(t.Value("id"), Variant::I4(3));
  t.Append();
  ASSERT_TRUE(t.SetValue("id", Variant::I4(5)).ok());
  t.Append();
  t.Delete();  // an inserted row just goes
  // Trace: p1 is modified (two edits count as one change), p2 is deleted but still stored, p3 and
  // p4 are untouched, and id 5 is inserted. The second appended row was removed outright. That
  // gives 5 stored rows, 4 visible ones and 3 changes.
  EXPECT_EQ(t.RowCountAll(), 5);
  EXPECT_EQ(t.RecordCount(), 4);
  EXPECT_EQ(t.ChangeCount(), 3);

  MemTable back = RoundTrip(t);
  struct Seen {
    RowState state;
    std::string name, old_name;
  };
  std::vector<Seen> seen;
  // With every flag set, all stored rows show, including the deleted one, in storage order: p1,
  // p2, p3, p4, then the inserted row.
  back.SetFilterChanges(rtModified | rtInserted | rtDeleted | rtUnmodified);
  for (back.First(); !back.Eof(); back.Next())
    seen.push_back({back.State(), back.Value(1).IsNull() ? "-" : back.Value(1).ToString(),
                    back.OldValue(1).IsNull() ? "-" : back.OldValue(1).ToString()});
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].state, RowState::kModified);
  EXPECT_EQ(seen[0].name, "again");
  EXPECT_EQ(seen[0].old_name, "p1");
  EXPECT_EQ(seen[1].state, RowState::kDeleted);
  EXPECT_EQ(seen[1].name, "p2");  // a deleted row shows its original values
  EXPECT_EQ(seen[2].state, RowState::kUnmodified);
  EXPECT_EQ(seen[4].state, RowState::kInserted);
  // The inserted row never got a name, so it reads as null, shown as "-".
  EXPECT_EQ(seen[4].name, "-");

  struct Filter {
    uint8_t set;
    int64_t count;
  } filters[] = {{kDefaultFilterChanges, 4},
                 {rtDeleted, 1},
                 {rtInserted | rtModified, 2},
                 {rtHasErrors, 0},
                 {0, 0}};
  // Counts follow from the states above. The default shows the modified, unmodified and inserted
  // rows (4), rtDeleted shows only p2, and inserted|modified shows the two changed rows. No row
  // has an error, and an empty set shows nothing.
  for (const Filter& f : filters) {
    back.SetFilterChanges(f.set);
    EXPECT_EQ(back.RecordCount(), f.count) << int(f.set);
  }

  back.SetFilterChanges(kDefaultFilterChanges);
  // Copying lets cancelling and committing both be checked from the same changed state.
  MemTable undone = back;
  // Cancelling brings p2 back, drops the inserted row and restores "p1", leaving the four loaded
  // rows.
  undone.CancelUpdates();
  EXPECT_EQ(undone.ChangeCount(), 0);
  EXPECT_EQ(undone.RecordCount(), 4);
  undone.First();
  EXPECT_EQ(undone.Value(1), Variant::Bstr("p1"));

  // Committing keeps the edit and the insert but removes the deleted row for good: p1, p3, p4 and
  // id 5 make 4 stored rows.
  back.CommitUpdates();
  EXPECT_EQ(back.ChangeCount(), 0);
  EXPECT_EQ(back.RowCountAll(), 4);
}

TEST(MemTableTest, RowErrorsTravelInPacketsAndShowUnderHasErrors) {
  MemTable t = People();
  t.First();
  t.Next();
  ASSERT_TRUE(t.SetValue(1, Variant::Bstr("x")).ok());
  // The error is attached to the current row, the modified second row, and must survive the
  // packet.
  t.SetRowError("it failed");
  MemTable back = RoundTrip(t);
  back.SetFilterChanges(rtHasErrors);
  ASSERT_FALSE(back.Eof());
  EXPECT_EQ(back.RowError(), "it failed");
  EXPECT_EQ(back.RecordCount(), 1);
  // Under the default filter the first row carries no error, so it reports nullopt.
  back.SetFilterChanges(kDefaultFilterChanges);
  back.First();
  EXPECT_EQ(back.RowError(), std::nullopt);
}

TEST(MemTableTest, NavigatesVisibleRowsBothWays) {
  MemTable t = People();
  // GoToRow counts stored rows from zero, so 1 is the row with id 2, which is then deleted.
  t.GoToRow(1);
  t.Delete();
  std::vector<int64_t> fwd, back;
  for (t.First(); !t.Eof(); t.Next()) fwd.push_back(t.Value(0).ToInt64());
  EXPECT_EQ(fwd, (std::vector<int64_t>{1, 3, 4}));
  t.Last();
  back.push_back(t.Value(0).ToInt64());
  while (true) {
    // Prior from the first visible row sets Bof instead of yielding a row, which ends the backward
    // walk.
    t.Prior();
    if (t.Bof()) break;
    back.push_back(t.Value(0).ToInt64());
  }
  EXPECT_EQ(back, (std::vector<int64_t>{4, 3, 1}));
  // Index 1 still names the deleted row, so the call fails instead of landing on id 3.
  EXPECT_FALSE(t.GoToRow(1));  // deleted: hidden
  MemTable empty;
  EXPECT_TRUE(empty.Eof());
  // On an empty table, reading a value throws, while writing reports a failed Status.
  EXPECT_THROW(empty.Value(0), std::out_of_range);
  EXPECT_FALSE(empty.SetValue(0, Variant::I4(1)).ok());
}

TEST(MemTableTest, ChangeFieldTypeConvertsEveryRowOrNothing) {
  MemTable t = People();
  t.First();
  ASSERT_TRUE(t.SetValue(1, Variant::Bstr("12")).ok());
  // Row 1 now holds "12", but row 2 still holds "p2", which is no integer, so the whole change is
  // refused and the type stays.
  EXPECT_FALSE(t.ChangeFieldType(1, FieldType::ftInteger).ok());  // "p2" is no number
  EXPECT_EQ(t.Field(1).type, FieldType::ftWideString);
  // ftVariant holds any value, so both the current "12" and the original "p1" are kept.
  ASSERT_TRUE(t.ChangeFieldType(1, FieldType::ftVariant).ok());
  t.First();
  EXPECT_EQ(t.Value(1), Variant::Bstr("12"));
  EXPECT_EQ(t.OldValue(1), Variant::Bstr("p1"));
}

TEST(MemTableTest, ManyEditsKeepMemoryBounded) {
  MemTable t = People();
  t.First();
  // Every edit replaces the same field of the same already-modified row. Only the original and the
  // latest value are kept, which keeps the packet below 1000 bytes.
  for (int i = 0; i < 200000; ++i)
    ASSERT_TRUE(t.SetValue(1, Variant::Bstr(std::string(50, 'a' + i % 26))).ok());
  // The last loop index 199999 gives 199999 % 26 = 7, so the value is 50 copies of 'h'.
  EXPECT_EQ(t.Value(1), Variant::Bstr(std::string(50, 'a' + 199999 % 26)));
  EXPECT_EQ(t.OldValue(1), Variant::Bstr("p1"));
  EXPECT_LT(t.SaveToBytes().size(), 1000u);
}

// Rows that pass several tens of megabytes: the row storage grows by
// remapping, and the huge-page advice splits large mappings.
TEST(MemTableTest, LargeResultsGrowPastSeveralMappings) {
  MemTable t;
  ASSERT_TRUE(t.AddField({"id", FieldType::ftInteger}).ok());
  ASSERT_TRUE(t.AddField({"payload", FieldType::ftWideString}).ok());
  const std::string payload(1000, 'x');
  // 80000 rows, each with a 1000-character payload.
  const int rows = 80000;  // about 80 MB
  for (int i = 0; i < rows; ++i) {
    t.BeginRow();
    t.PutInt(i);
    t.PutText(payload);
    t.EndRow();
  }
  ASSERT_EQ(t.RowCountAll(), rows);
  t.Last();
  // Ids run from 0 to 79999, so the last row holds 79999.
  EXPECT_EQ(t.Value(0), Variant::I4(rows - 1));
  EXPECT_EQ(t.Value(1).ToString(), payload);
}

}  // namespace
}  // namespace tarvel
