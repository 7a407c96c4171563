/*
 * Checks Variant. Equality takes the kind into account, arrays keep their low bound and check
 * every index against it, and tables pin down ToString and ToInt64, including which inputs they
 * refuse. Timestamps, offsets and intervals must parse back from their own text. Date serials must
 * round trip through their parts to the millisecond.
 */
#include "platform/variant/variant.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvel {
namespace {

TEST(VariantTest, KindIsPartOfTheValue) {
  EXPECT_EQ(Variant::I1(5).type(), kVtI1);
  // Both hold 5 but compare unequal, so equality compares the type tag as well as the number.
  EXPECT_NE(Variant::I1(5), Variant::I4(5));
  EXPECT_NE(Variant::Bstr("a"), Variant::UString("a"));
  EXPECT_EQ(Variant::R4(1.5f).type(), kVtR4);
  EXPECT_EQ(Variant(), Variant());
  // The default Variant and Null are different values.
  EXPECT_NE(Variant(), Variant::Null());
}

TEST(VariantTest, ArraysKeepTheirBounds) {
  Variant b = Variant::Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1);
  EXPECT_EQ(b.LowBound(), 1);
  // The high bound is low + count - 1, so 1 + 10 - 1 = 10.
  EXPECT_EQ(b.HighBound(), 10);
  EXPECT_EQ(b.Element(10), Variant::UI1(10));
  // Index 0 lies below the low bound of 1.
  EXPECT_THROW(b.Element(0), VariantError);

  Variant empty = Variant::Bytes({});
  EXPECT_EQ(empty.LowBound(), 0);
  // With no elements and a low bound of 0 the high bound is 0 + 0 - 1 = -1, so a high bound below
  // the low bound means the array is empty.
  EXPECT_EQ(empty.HighBound(), -1);

  Variant a = Variant::Array({Variant::I4(1), Variant::Bstr("x")}, -3);
  // -3 + 2 - 1 = -2, so -1 is already outside the array.
  EXPECT_EQ(a.HighBound(), -2);
  EXPECT_EQ(a.ElementRef(-2), Variant::Bstr("x"));
  EXPECT_THROW(a.ElementRef(-1), VariantError);
  // Asking a scalar for its bounds throws.
  EXPECT_THROW(Variant::I4(1).LowBound(), VariantError);
}

// An empty array may arrive with the smallest low bound; its high bound does
// not fit 32 bits, and no index may reach into it.
// The empty array at the lowest bound would have a high bound below 32
// bits; it is refused rather than let its high bound wrap around.
TEST(VariantTest, ArraysWhoseHighBoundDoesNotFitAreRefused) {
  constexpr int32_t kLowest = std::numeric_limits<int32_t>::min();
  constexpr int32_t kHighest = std::numeric_limits<int32_t>::max();
  EXPECT_THROW(Variant::Bytes({}, kLowest), VariantError);
  EXPECT_THROW(Variant::Array({}, kLowest), VariantError);
  // INT32_MAX + 2 - 1 would pass the largest int32, which is the same overflow at the top end.
  EXPECT_THROW(Variant::Bytes({1, 2}, kHighest), VariantError);
  const Variant one = Variant::Bytes({7}, kLowest);
  // One element at the lowest bound gives lowest + 1 - 1 = lowest, which fits.
  EXPECT_EQ(one.HighBound(), kLowest);
  EXPECT_EQ(one.Element(kLowest), Variant::UI1(7));
  EXPECT_THROW(one.Element(0), VariantError);
}

TEST(VariantTest, ToStringTable) {
  // Currency is scaled by 10000: -12345 gives -1.2345, and 20000 gives 2 with no trailing zeros.
  // Date -1.25 gives 1899-12-29 06:00, so the whole part counts days and the quarter day is read
  // as the time 06:00, not subtracted. The offset -330 prints as -05:30, so it is in minutes. An
  // interval with the sign flag set starts with "-", and an all-zero interval prints as PT0S.
  struct Case {
    Variant v;
    const char* text;
  } cases[] = {
      {Variant(), ""},
      {Variant::I1(-5), "-5"},
      {Variant::UI8(18446744073709551615ull), "18446744073709551615"},
      {Variant::R8(0.1), "0.1"},
      {Variant::R4(0.1f), "0.1"},
      {Variant::Currency(-12345), "-1.2345"},
      {Variant::Currency(20000), "2"},
      {Variant::Bool(true), "True"},
      {Variant::Date(EncodeDateTime(2024, 2, 29, 13, 5, 7, 250)), "2024-02-29 13:05:07.250"},
      {Variant::Date(-1.25), "1899-12-29 06:00:00"},
      {Variant::FmtBcd("-0012.3400"), "-0012.3400"},
      {Variant::TimeStamp({2020, 1, 2, 3, 4, 5, 123456000}), "2020-01-02 03:04:05.123456"},
      {Variant::TimeStampOffset({{2020, 1, 2, 3, 4, 5, 0}, -330}), "2020-01-02 03:04:05-05:30"},
      {Variant::TimeInterval({false, 1, 2, 3, 4, 5, 6, 500000000}), "P1Y2M3DT4H5M6.5S"},
      {Variant::TimeInterval({}), "PT0S"},
      {Variant::TimeInterval({true, 0, 0, 2, 0, 0, 0, 0}), "-P2D"},
  };
  // DebugString appears only when a case fails, to show which one.
  for (const auto& c : cases) EXPECT_EQ(c.v.ToString(), c.text) << c.v.DebugString();
}

TEST(VariantTest, ExtendedTextFormsParseBack) {
  SqlTimeStamp ts{1999, 12, 31, 23, 59, 58, 1000};
  SqlTimeStamp back;
  ASSERT_TRUE(SqlTimeStamp::FromText(ts.ToText(), &back));
  EXPECT_EQ(back, ts);
  SqlTimeStampOffset off{{2001, 2, 3, 4, 5, 6, 0}, 120};
  SqlTimeStampOffset off_back;
  ASSERT_TRUE(SqlTimeStampOffset::FromText(off.ToText(), &off_back));
  EXPECT_EQ(off_back, off);
  // A negative interval with a nanosecond part must come back field for field.
  SqlTimeInterval iv{true, 0, 14, 0, 25, 0, 1, 1};
  SqlTimeInterval iv_back;
  ASSERT_TRUE(SqlTimeInterval::FromText(iv.ToText(), &iv_back));
  EXPECT_EQ(iv_back, iv);
  // Month 13 is refused.
  EXPECT_FALSE(SqlTimeStamp::FromText("2020-13-01", &back));
  // "P" with no component after it is refused.
  EXPECT_FALSE(SqlTimeInterval::FromText("P", &iv_back));
  // FmtBcd takes plain decimal digits only, so exponent form throws.
  EXPECT_THROW(Variant::FmtBcd("1e5"), VariantError);
}

// Halves round to the even neighbour: R8 2.5 gives 2 and 3.5 gives 4, Currency 25000 and 35000
// (2.5 and 3.5) do the same, and the text "1.5" gives 2. True converts to -1. Text is trimmed
// before it is parsed.
TEST(VariantTest, ToInt64Table) {
  struct Case {
    Variant v;
    int64_t value;
  } ok[] = {
      {Variant(), 0},
      {Variant::I1(-7), -7},
      {Variant::UI4(4000000000u), 4000000000},
      {Variant::R8(2.5), 2},
      {Variant::R8(3.5), 4},
      {Variant::Currency(25000), 2},
      {Variant::Currency(35000), 4},
      {Variant::Bool(true), -1},
      {Variant::Bstr(" 42 "), 42},
      {Variant::Bstr("-9223372036854775808"), INT64_MIN},
      {Variant::Bstr("1.5"), 2},
      {Variant::FmtBcd("17"), 17},
  };
  for (const auto& c : ok) EXPECT_EQ(c.v.ToInt64(), c.value) << c.v.DebugString();

  // Each of these throws: Null, text that is not a number or is empty, a value beyond the int64
  // range (including the largest UI8), 1e300, and arrays of either kind.
  const Variant bad[] = {
      Variant::Null(),
      Variant::Bstr("abc"),
      Variant::Bstr(""),
      Variant::Bstr("99999999999999999999"),
      Variant::UI8(18446744073709551615ull),
      Variant::R8(1e300),
      Variant::Bytes({1}),
      Variant::Array({}),
  };
  for (const auto& v : bad) EXPECT_THROW(v.ToInt64(), VariantError) << v.DebugString();
  // 2^40 is beyond the int32 range.
  EXPECT_THROW(Variant::I8(1ll << 40).ToInt32(), VariantError);
  // Null and arrays have no text form, while the default Variant gives "".
  EXPECT_THROW(Variant::Null().ToString(), VariantError);
  EXPECT_THROW(Variant::Array({}).ToString(), VariantError);
}

TEST(VariantTest, DatesRoundTripToTheMillisecond) {
  // The values include negative serials and 2958465.999.
  for (double d : {0.0, 1.5, 45000.123456, -700.75, 2958465.999}) {
    DateTimeParts p = DecodeDateTime(d);
    double back = EncodeDateTime(p.year, p.month, p.day, p.hour, p.minute, p.second,
                                 p.millisecond);
    // The tolerance is one millisecond written as a fraction of a day, 1 / 86400000.
    EXPECT_NEAR(back, d, 1.0 / 86400000.0) << d;
  }
  // Serial 0 is 1899-12-30. 1900-01-01 is two days later and noon adds 0.5, which gives 2.5.
  EXPECT_EQ(EncodeDateTime(1899, 12, 30, 0, 0, 0, 0), 0.0);
  EXPECT_EQ(EncodeDateTime(1900, 1, 1, 12, 0, 0, 0), 2.5);
}

}  // namespace
}  // namespace tarvel
