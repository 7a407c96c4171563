/*
 * Checks the text codec. Each marked encoding, and the locale one, must survive an encode and
 * decode: the decoder reports the same encoding and returns the same UTF-8. It also checks how bad
 * bytes are replaced, how lines are split, and how UTF-16 holds characters outside the basic
 * plane.
 */
#include "platform/variant/text_codec.h"

#include <gtest/gtest.h>

namespace tarvel {
namespace {

TEST(TextCodecTest, MarksSelectTheEncodingAndSurviveARewrite) {
  const std::string text = "DriverID=SQLite\r\nName=数据";
  for (auto enc : {TextEncoding::kUtf8Bom, TextEncoding::kUtf16LeBom, TextEncoding::kUtf16BeBom,
                   TextEncoding::kLocale}) {
    auto bytes = EncodeText(text, enc);
    ASSERT_TRUE(bytes.ok());
    DecodedText d = DecodeText(*bytes);
    EXPECT_EQ(d.encoding, enc);
    EXPECT_EQ(d.utf8, text);
  }
  // The two mark bytes come first, then "a" as one little-endian code unit with its high byte
  // zero, which makes four bytes in all.
  EXPECT_EQ(EncodeText("a", TextEncoding::kUtf16LeBom).value(), std::string("\xFF\xFE" "a\0", 4));
}

TEST(TextCodecTest, BadBytesBecomeReplacementCharacters) {
  DecodedText d = DecodeText("a\xFF" "b");
  EXPECT_EQ(d.utf8, "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(IsValidUtf8(d.utf8));
  EXPECT_FALSE(IsValidUtf8("\xC0\x80"));
}

TEST(TextCodecTest, SplitLinesAtEveryLineEnd) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitLines("a\r\nb\rc\nd"), (V{"a", "b", "c", "d"}));
  // A line end at the very end adds no empty last line, but an empty line between two line ends is
  // kept.
  EXPECT_EQ(SplitLines("a\r\n\r\nb\r\n"), (V{"a", "", "b"}));
  EXPECT_EQ(SplitLines(""), V{});
  EXPECT_EQ(SplitLines("\n"), V{""});
}

TEST(TextCodecTest, Utf16KeepsCharactersOutsideTheBasicPlane) {
  std::string s = "x\xF0\x9F\x98\x80y";
  // The "x" and the "y" are one unit each, and the four-byte UTF-8 sequence becomes a pair of
  // units, so 1 + 2 + 1 = 4.
  EXPECT_EQ(Utf8ToUtf16(s).size(), 4u);
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s);
}

}  // namespace
}  // namespace tarvel
