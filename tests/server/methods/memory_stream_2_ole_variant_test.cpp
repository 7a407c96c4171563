// Byte arrays <-> streams, and parameter lists <-> parameter packs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/methods/uMemoryStream2OLEVariant.h"

namespace {

using tarvel::FieldType;
using tarvel::ParamType;
using tarvel::TParam;
using tarvel::TParams;
using tarvel::Variant;
using tarvel::VariantError;

// Each size, zero included, checks that the conversion copies the whole stream from offset 0 even
// though the position was moved to the middle, and leaves the position at the end. For n = 0 the
// array is empty, with bounds 0 to -1.
TEST(MemoryStreamToOleVariantTest, BoundsStartAtZero) {
  for (int n : {0, 1, 10, 100000}) {
    SCOPED_TRACE(n);
    TMemoryStream s;
    std::vector<uint8_t> bytes(static_cast<size_t>(n));
    // The value i * 7 wraps in a byte, so i = 37 gives 259, stored as 3. Neighbouring bytes
    // differ, so a copy shifted by even one byte fails the comparison.
    for (int i = 0; i < n; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
    s.Write(bytes.data(), n);
    s.SetPosition(n / 2);
    Variant v;
    MemoryStreamToOleVariant(s, v);
    ASSERT_TRUE(v.IsByteArray());
    EXPECT_EQ(v.LowBound(), 0);
    EXPECT_EQ(v.HighBound(), n - 1);
    EXPECT_EQ(v.AsByteArray().items, bytes);
    EXPECT_EQ(s.Position(), n);
  }
}

// The low bounds 1, 0 and -5, and empty arrays with low bounds 0 and 7, all give the same stream.
// The elements are taken in order whatever the bound, and the new stream is left positioned at its
// end.
TEST(OleVariantToMemoryStreamTest, ByteArraysAnyBounds) {
  std::vector<uint8_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Row {
    int32_t low;
    std::vector<uint8_t> bytes;
  } rows[] = {{1, ten}, {0, ten}, {-5, ten}, {0, {}}, {7, {}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.low);
    auto s = OleVariantToMemoryStream(Variant::Bytes(r.bytes, r.low));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Size(), static_cast<int64_t>(r.bytes.size()));
    EXPECT_EQ(s->Position(), s->Size());
    EXPECT_EQ(std::vector<uint8_t>(s->Memory(), s->Memory() + s->Size()), r.bytes);
  }
}

// Only a byte array yields a stream. Empty, null, an integer, a string, and even a variant array
// whose elements are single bytes each give null.
TEST(OleVariantToMemoryStreamTest, NoByteArrayGivesNoStream) {
  const Variant rows[] = {Variant(), Variant::Null(), Variant::I4(5), Variant::Bstr("abc"),
                          Variant::Array({Variant::UI1(1), Variant::UI1(2)})};
  for (const Variant& v : rows) EXPECT_EQ(OleVariantToMemoryStream(v), nullptr) << v.DebugString();
}

// 5000 equal bytes go through compression and both conversions. The packet's first two bytes must
// be the zlib header 0x78 0x9C, and decompressing the returned stream must restore the text.
TEST(TransferEncodingTest, CompressedPacketRoundTrip) {
  TMemoryStream s;
  std::string text(5000, 'q');
  s.Write(text.data(), static_cast<int64_t>(text.size()));
  CompressMemoryStream(s, 2);
  Variant packet;
  MemoryStreamToOleVariant(s, packet);
  EXPECT_EQ(packet.AsByteArray().items.at(0), 0x78);
  EXPECT_EQ(packet.AsByteArray().items.at(1), 0x9C);
  auto back = OleVariantToMemoryStream(packet);
  ASSERT_NE(back, nullptr);
  DecompressMemoryStream(*back);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->Memory()), back->Size()), text);
}

// --- parameter packs ---------------------------------------------------------

TParam& AddParam(TParams& list, const std::string& name, ParamType kind, FieldType type,
                 Variant value, int32_t size = 0, int32_t precision = 0, int32_t scale = 0) {
  // The list creates the parameter, so it lands at the end and tests can address it by creation
  // index. The returned reference points into the list.
  TParam& p = list.CreateParam(type, name, kind);
  p.SetValue(std::move(value));
  p.Size = size;
  p.Precision = precision;
  p.NumericScale = scale;
  return p;
}

// The mask has one bit per parameter type, bit n for the type numbered n. (1 << 1) | (1 << 4)
// keeps input a and result c, 1 << 2 keeps output b, and bit 0 matches none of the three. When
// nothing matches, or the list is empty, the pack is null rather than an empty array.
TEST(ParamsToOleVariantTest, KindsFilterTheItems) {
  TParams list;
  AddParam(list, "a", ParamType::ptInput, FieldType::ftInteger, Variant::I4(1));
  AddParam(list, "b", ParamType::ptOutput, FieldType::ftInteger, Variant::I4(2));
  AddParam(list, "c", ParamType::ptResult, FieldType::ftInteger, Variant::I4(3));
  struct Row {
    uint8_t kinds;
    std::vector<std::string> names;
  } rows[] = {
      {kAllParamKinds, {"a", "b", "c"}},
      {(1 << 1) | (1 << 4), {"a", "c"}},
      {1 << 2, {"b"}},
      {1 << 0, {}},
      {0, {}},
  };
  for (const Row& r : rows) {
    // int{} makes the trace print the mask as a number; a uint8_t would otherwise be streamed as a
    // character.
    SCOPED_TRACE(int{r.kinds});
    Variant pack = ParamsToOleVariant(list, r.kinds);
    if (r.names.empty()) {
      EXPECT_TRUE(pack.IsNull());
      continue;
    }
    ASSERT_TRUE(pack.IsVariantArray());
    EXPECT_EQ(pack.LowBound(), 0);
    ASSERT_EQ(pack.HighBound(), static_cast<int32_t>(r.names.size()) - 1);
    for (size_t i = 0; i < r.names.size(); ++i)
      EXPECT_EQ(pack.Element(static_cast<int32_t>(i)).Element(0).ToString(), r.names[i]);
  }
  EXPECT_TRUE(ParamsToOleVariant(TParams(), kAllParamKinds).IsNull());
}

// An entry has seven elements, indexed from 0: name, value, data type, parameter type, size,
// precision and scale. The two type numbers travel as one-byte integers (37 and 3 here). Size,
// precision and scale travel as four-byte integers.
TEST(ParamsToOleVariantTest, EntryKinds) {
  TParams list;
  AddParam(list, "n", ParamType::ptInputOutput, FieldType::ftFMTBcd, Variant::FmtBcd("-12.50"), 20,
           18, 2);
  Variant entry = ParamsToOleVariant(list, kAllParamKinds).Element(0);
  ASSERT_EQ(entry.LowBound(), 0);
  ASSERT_EQ(entry.HighBound(), 6);
  EXPECT_EQ(entry.Element(0), Variant::Bstr("n"));
  EXPECT_EQ(entry.Element(1), Variant::Bstr("-12.50"));  // extended kinds travel as text
  EXPECT_EQ(entry.Element(2), Variant::I1(37));
  EXPECT_EQ(entry.Element(3), Variant::I1(3));
  EXPECT_EQ(entry.Element(4), Variant::I4(20));
  EXPECT_EQ(entry.Element(5), Variant::I4(18));
  EXPECT_EQ(entry.Element(6), Variant::I4(2));
}

// Ten parameters cover every parameter type and many data types. After a round trip, each of the
// seven fields must match the original. Values that report IsExtended come back as their text.
TEST(ParamPackTest, RoundTripOfAllSevenFields) {
  // The fraction is in nanoseconds: 500000000 is half a second, and it prints as ".5" in the check
  // at the end.
  tarvel::SqlTimeStamp ts{2024, 2, 29, 13, 45, 7, 500000000};
  tarvel::SqlTimeInterval iv{false, 0, 0, 1, 2, 3, 4, 0};
  TParams list;
  AddParam(list, "i", ParamType::ptInput, FieldType::ftInteger, Variant::I4(-7), 4, 10, 0);
  AddParam(list, "s", ParamType::ptOutput, FieldType::ftWideString, Variant::Bstr("héllo"), 50);
  AddParam(list, "d", ParamType::ptInputOutput, FieldType::ftDateTime, Variant::Date(45000.25));
  AddParam(list, "r", ParamType::ptResult, FieldType::ftLargeint, Variant::I8(1LL << 40));
  AddParam(list, "u", ParamType::ptUnknown, FieldType::ftUnknown, Variant::Null());
  AddParam(list, "b", ParamType::ptInput, FieldType::ftBlob, Variant::Bytes({0, 1, 2, 255}), 4);
  AddParam(list, "c", ParamType::ptInput, FieldType::ftCurrency, Variant::Currency(12345678));
  AddParam(list, "ts", ParamType::ptInput, FieldType::ftTimeStamp, Variant::TimeStamp(ts));
  AddParam(list, "iv", ParamType::ptInput, FieldType::ftOraInterval, Variant::TimeInterval(iv));
  AddParam(list, "x", ParamType::ptInput, FieldType::ftSingle, Variant::R4(1.5f), 0, 7, 3);

  TParams back;
  OleVariantToParams(ParamsToOleVariant(list, kAllParamKinds), back);
  ASSERT_EQ(back.Count(), list.Count());
  for (int i = 0; i < list.Count(); ++i) {
    const TParam& want = list[i];
    const TParam& got = back[i];
    SCOPED_TRACE(want.Name);
    EXPECT_EQ(got.Name, want.Name);
    EXPECT_EQ(got.DataType(), want.DataType());
    EXPECT_EQ(got.ParamType, want.ParamType);
    EXPECT_EQ(got.Size, want.Size);
    EXPECT_EQ(got.Precision, want.Precision);
    EXPECT_EQ(got.NumericScale, want.NumericScale);
    if (want.Value().IsExtended())
      EXPECT_EQ(got.Value(), Variant::Bstr(want.Value().ToString()));
    else
      EXPECT_EQ(got.Value(), want.Value());
  }
  // Index 7 is "ts", the eighth parameter added. Its extended value returns as the text
  // "2024-02-29 13:45:07.5".
  EXPECT_EQ(back[7].Value(), Variant::Bstr("2024-02-29 13:45:07.5"));
}

// Builds a variant array with a chosen low bound. It is used both for whole packs and for single
// entries.
Variant Entry(std::vector<Variant> items, int32_t low = 0) {
  return Variant::Array(std::move(items), low);
}

TEST(OleVariantToParamsTest, EntriesOfTwoFourAndEightElements) {
  // Traced against the expectations below. With two elements, the data type follows the value: I4
  // gives ftInteger, and null or empty gives ftUnknown. In "eight", the data type is 24
  // (ftWideString), the parameter type is 3 (ptInputOutput), the text "8" becomes precision 8, R8
  // 2.0 becomes scale 2, and the eighth element is ignored. A three-element entry is accepted too.
  Variant pack = Entry({
      Entry({Variant::Bstr("two"), Variant::I4(42)}),
      Entry({Variant::Bstr("four"), Variant::I4(5), Variant::I1(1), Variant::I1(2)}),
      Entry({Variant::Bstr("eight"), Variant::Bstr("v"), Variant::I1(24), Variant::I1(3),
             Variant::I4(30), Variant::Bstr("8"), Variant::R8(2.0), Variant::Bstr("ignored")}),
      Entry({Variant::Bstr("null"), Variant::Null(), Variant::I1(0)}),
      Entry({Variant::Bstr("empty"), Variant()}),
  });
  TParams dest;
  OleVariantToParams(pack, dest);
  ASSERT_EQ(dest.Count(), 5);
  struct Want {
    const char* name;
    FieldType type;
    ParamType kind;
    int32_t size, precision, scale;
    Variant value;
  } want[] = {
      {"two", FieldType::ftInteger, ParamType::ptUnknown, 0, 0, 0, Variant::I4(42)},
      {"four", FieldType::ftString, ParamType::ptOutput, 0, 0, 0, Variant::I4(5)},
      {"eight", FieldType::ftWideString, ParamType::ptInputOutput, 30, 8, 2, Variant::Bstr("v")},
      {"null", FieldType::ftUnknown, ParamType::ptUnknown, 0, 0, 0, Variant::Null()},
      {"empty", FieldType::ftUnknown, ParamType::ptUnknown, 0, 0, 0, Variant()},
  };
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(dest[i].Name, want[i].name);
    EXPECT_EQ(dest[i].DataType(), want[i].type);
    EXPECT_EQ(dest[i].ParamType, want[i].kind);
    EXPECT_EQ(dest[i].Size, want[i].size);
    EXPECT_EQ(dest[i].Precision, want[i].precision);
    EXPECT_EQ(dest[i].NumericScale, want[i].scale);
    EXPECT_EQ(dest[i].Value(), want[i].value);
  }
  // Null and empty values both make a null parameter, while Value() still tells them apart, as the
  // comparison above shows.
  EXPECT_TRUE(dest[3].IsNull());
  EXPECT_TRUE(dest[4].IsNull());
}

// Every row must leave the destination equal to its earlier contents, including the "keep"
// parameter, whether the call returns quietly or throws. Non-arrays, byte arrays with bytes, and a
// flat array whose first element is no array are ignored. Empty arrays, nonzero low bounds, a
// later entry that is no array, short entries, bad names, and out-of-range or non-numeric fields
// throw. Examples are data type 52, parameter type 5 or -1, and a size of 1 << 40, which is beyond
// a 32-bit field.
TEST(OleVariantToParamsTest, FailuresLeaveDestUnchanged) {
  TParams before;
  AddParam(before, "keep", ParamType::ptInput, FieldType::ftInteger, Variant::I4(9), 4);
  Variant good = Entry({Variant::Bstr("a"), Variant::I4(1)});
  struct Row {
    const char* name;
    Variant pack;
    bool throws;
  } rows[] = {
      {"null pack", Variant::Null(), false},
      {"empty pack", Variant(), false},
      {"plain string", Variant::Bstr("abc"), false},
      {"flat array", Entry({Variant::I4(1), Variant::I4(2)}), false},
      {"byte array", Variant::Bytes({1, 2, 3}), false},
      {"array without elements", Entry({}), true},
      {"empty byte array", Variant::Bytes({}), true},
      {"pack with low bound 1", Entry({good}, 1), true},
      {"second entry no array", Entry({good, Variant::I4(3)}), true},
      {"entry with only a name", Entry({good, Entry({Variant::Bstr("x")})}), true},
      {"empty entry", Entry({Entry({})}), true},
      {"entry with low bound 1", Entry({Entry({Variant::Bstr("x"), Variant::I4(1)}, 1)}), true},
      {"name is null", Entry({Entry({Variant::Null(), Variant::I4(1)})}), true},
      {"name is an array", Entry({Entry({good, Variant::I4(1)})}), true},
      {"data type not a number",
       Entry({Entry({Variant::Bstr("x"), Variant::I4(1), Variant::Bstr("int")})}), true},
      {"data type out of range",
       Entry({Entry({Variant::Bstr("x"), Variant::I4(1), Variant::I4(52)})}), true},
      {"parameter type out of range",
       Entry({Entry({Variant::Bstr("x"), Variant::I4(1), Variant::I1(3), Variant::I1(5)})}), true},
      {"negative parameter type",
       Entry({Entry({Variant::Bstr("x"), Variant::I4(1), Variant::I1(3), Variant::I1(-1)})}), true},
      {"size too large",
       Entry({Entry({Variant::Bstr("x"), Variant::I4(1), Variant::I1(3), Variant::I1(1),
                     Variant::I8(1LL << 40)})}),
       true},
      {"scale is null",
       Entry({Entry({Variant::Bstr("x"), Variant::I4(1), Variant::I1(3), Variant::I1(1),
                     Variant::I4(0), Variant::I4(0), Variant::Null()})}),
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts from a fresh copy, so one row's outcome cannot carry into the next. The
    // comparison below uses TParams equality.
    TParams dest = before;
    if (r.throws) {
      try {
        OleVariantToParams(r.pack, dest);
        ADD_FAILURE() << "no error";
      } catch (const VariantError& e) {
        // A thrown error must carry a message, not just its type.
        EXPECT_STRNE(e.what(), "");
      }
    } else {
      EXPECT_NO_THROW(OleVariantToParams(r.pack, dest));
    }
    EXPECT_EQ(dest, before);
  }
}

}  // namespace
