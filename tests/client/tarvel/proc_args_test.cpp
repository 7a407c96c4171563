/*
 * Checks how a stored-procedure argument written as NAME:TYPE=VALUE becomes a typed value. It also
 * checks how a list of arguments packs into a nested array and reads back.
 */
#include "client/tarvel/proc_args.h"

#include <gtest/gtest.h>

namespace tarvel::cli {
namespace {

TEST(ProcArgsTest, ParsesNameTypeAndValueIntoTheTypesKind) {
  struct Case {
    const char* text;
    Variant value;
  } cases[] = {
      {"a:ftInteger=42", Variant::I4(42)},
      {"a:ftLargeint=-9000000000", Variant::I8(-9000000000)},
      {"a:ftWideString=数据", Variant::Bstr("数据")},
      {"a:ftString=", Variant::AnsiString("")},
      {"a:ftBoolean=true", Variant::Bool(true)},
      {"a:ftFMTBcd=12.340", Variant::FmtBcd("12.340")},
      {"a:ftCurrency=1.25", Variant::Currency(12500)},
      {"a:ftDateTime=2024-01-02 03:04:05", Variant::Date(EncodeDateTime(2024, 1, 2, 3, 4, 5, 0))},
      {"a:ftTime=12:00:00", Variant::Date(0.5)},
      {"a:fTiNtEgEr", Variant::Null()},
  };
  // ftCurrency stores the value times 10000 (1.25 becomes 12500), and ftTime 12:00:00 is half a
  // day. With no "=VALUE" the value is null, and the type name matches whatever its letter case.
  for (const auto& c : cases) {
    auto arg = ParseProcArg(c.text, ParamType::ptInput);
    ASSERT_TRUE(arg.ok()) << c.text << ": " << arg.message();
    EXPECT_EQ(arg->name, "a");
    EXPECT_EQ(arg->value, c.value) << c.text << " gave " << arg->value.DebugString();
  }
  // Each is refused: no type, no name, an unknown type, a value that does not parse, and an
  // integer too large for 32 bits.
  for (const char* bad : {"a", ":ftInteger=1", "a:ftNothing=1", "a:ftInteger=x",
                          "a:ftDate=yesterday", "a:ftInteger=99999999999"}) {
    EXPECT_FALSE(ParseProcArg(bad, ParamType::ptInput).ok()) << bad;
  }
}

TEST(ProcArgsTest, PackRoundTrip) {
  // An empty argument list packs to null rather than to an empty array.
  EXPECT_TRUE(BuildParamPack({}).IsNull());
  std::vector<ProcArg> args = {
      {"x", FieldType::ftInteger, ParamType::ptInput, Variant::I4(7)},
      {"y", FieldType::ftWideString, ParamType::ptOutput, Variant::Null()},
  };
  Variant pack = BuildParamPack(args);
  // HighBound is the last index, so 1 means two arguments and 6 means each argument has seven
  // fields.
  ASSERT_EQ(pack.HighBound(), 1);
  const Variant& e = pack.ElementRef(0);
  EXPECT_EQ(e.HighBound(), 6);
  EXPECT_EQ(e.ElementRef(2), Variant::I1(3));
  EXPECT_EQ(e.ElementRef(3), Variant::I1(1));
  EXPECT_EQ(e.ElementRef(4), Variant::I4(0));
  auto back = ReadParamPack(pack);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].name, "y");
  // ptOutput reads back as 2, and its null value stays null.
  EXPECT_EQ((*back)[1].param_type, 2);
  EXPECT_TRUE((*back)[1].value.IsNull());
  // An element that is not itself an array of fields is refused.
  EXPECT_FALSE(ReadParamPack(Variant::Array({Variant::I4(1)})).ok());
}

}  // namespace
}  // namespace tarvel::cli
