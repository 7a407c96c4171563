/*
 * Converts text between UTF-8, which the program uses inside, and the forms found at its edges:
 * UTF-8 or UTF-16 files with a byte-order mark, and unmarked files in the locale's character set.
 * DecodeText picks the form from a leading mark and otherwise uses LocaleCharset; it never fails,
 * because every bad sequence turns into U+FFFD. EncodeText goes the other way and fails only when
 * iconv cannot hold a character in the locale's set. NextUtf8 and AppendUtf8 are the
 * per-code-point decoder and encoder under the UTF-8 cleanup, the UTF-16 conversions and the
 * validity check.
 */
#include "platform/variant/text_codec.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstring>

namespace tarvel {
namespace {

// U+FFFD, the Unicode replacement character, stands in for every byte or unit that does not
// decode.
constexpr char32_t kReplacement = 0xFFFD;

// Encodes one code point as 1 to 4 bytes chosen by its size; e.g. U+00E9 takes the two-byte
// branch, giving 0xC0|(0xE9>>6) = C3 and 0x80|(0xE9&0x3F) = A9. There is no range check; the
// callers here pass only NextUtf8 results, joined surrogate pairs or U+FFFD.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one code point at `i`, advancing `i`; returns U+FFFD for an
// invalid sequence (and skips one byte).
char32_t NextUtf8(std::string_view s, size_t& i, bool* valid) {
  auto b0 = static_cast<unsigned char>(s[i]);
  int len;
  char32_t c;
  // The lead byte sets the length: 110xxxxx is two bytes, 1110xxxx three, 11110xxx four; a
  // continuation byte or F8..FF in lead position is invalid. `*valid` is only ever cleared here,
  // so callers start it at true.
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    c = b0 & 0x07;
  } else {
    ++i;
    *valid = false;
    return kReplacement;
  }
  // A sequence cut off by the end of the text is invalid; only its lead byte is skipped, so the
  // bytes after it are decoded afresh.
  if (i + len > s.size()) {
    ++i;
    *valid = false;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    // Each trailing byte must be 10xxxxxx; e.g. C3 41 yields U+FFFD and then 'A'.
    if ((b & 0xC0) != 0x80) {
      ++i;
      *valid = false;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Rejects overlong forms by the smallest code point each length may carry (C0 80 decodes to 0,
  // below kMin[2] = 0x80), values past U+10FFFF, and UTF-16 surrogates, which UTF-8 may not
  // encode.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    *valid = false;
    return kReplacement;
  }
  i += len;
  return c;
}

std::string SanitizeUtf8(std::string_view s) {
  // Valid input is copied unchanged; otherwise each invalid byte becomes one U+FFFD, so "a\xFFb"
  // becomes 'a', U+FFFD, 'b'.
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  bool valid = true;
  for (size_t i = 0; i < s.size();) AppendUtf8(out, NextUtf8(s, i, &valid));
  return out;
}

// Pairs bytes into UTF-16 units in the given order (41 00 is U+0041 little-endian); Utf16ToUtf8
// then joins surrogate pairs, and an odd last byte adds one U+FFFD at the end.
std::string Utf16BytesToUtf8(std::string_view bytes, bool big_endian) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto a = static_cast<unsigned char>(bytes[i]);
    auto b = static_cast<unsigned char>(bytes[i + 1]);
    units.push_back(big_endian ? static_cast<char16_t>((a << 8) | b)
                               : static_cast<char16_t>((b << 8) | a));
  }
  std::string out = Utf16ToUtf8(units);
  if (bytes.size() % 2 != 0) AppendUtf8(out, kReplacement);
  return out;
}

// Invalid UTF-8 becomes U+FFFD through Utf8ToUtf16, then each unit is split into two bytes, the
// high byte first when big_endian.
std::string Utf8ToUtf16Bytes(std::string_view utf8, bool big_endian) {
  std::u16string units = Utf8ToUtf16(utf8);
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    if (big_endian) {
      out.push_back(hi);
      out.push_back(lo);
    } else {
      out.push_back(lo);
      out.push_back(hi);
    }
  }
  return out;
}

// An exact match is enough because LocaleCharset already maps its ASCII and unhyphenated UTF-8
// spellings to "UTF-8".
bool IsUtf8Charset(const std::string& cs) { return cs == "UTF-8"; }

// Converts with iconv.  With `lenient`, undecodable input bytes become
// U+FFFD (only used towards UTF-8); otherwise any failure is an error.
Result<std::string> Iconv(std::string_view in, const std::string& from, const std::string& to,
                          bool lenient) {
  // iconv_open takes the target set first; a pair iconv does not know gives (iconv_t)-1 with errno
  // set.
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return Result<std::string>::Error("the character set " + from + " -> " + to +
                                      " is not available: " + std::strerror(errno));
  }
  std::string out;
  // Starts at four output bytes per input byte plus slack and doubles on E2BIG; `used` is read
  // back from dst_left after every call so a retry carries on where the last one stopped.
  out.resize(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  size_t used = 0;
  Result<std::string> result = std::string();
  while (src_left > 0) {
    char* dst = out.data() + used;
    size_t dst_left = out.size() - used;
    size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    used = out.size() - dst_left;
    // Any return other than -1 means all input was converted.
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else if (lenient && (errno == EILSEQ || errno == EINVAL)) {
      out.resize(used);
      AppendUtf8(out, kReplacement);
      used = out.size();
      out.resize(used + src_left * 4 + 16);
      ++src;
      --src_left;
    } else {
      iconv_close(cd);
      return Result<std::string>::Error(
          "the text has a character that the character set " + to + " cannot hold");
    }
  }
  iconv_close(cd);
  // Drops the unused tail of the output buffer.
  out.resize(used);
  return out;
}

}  // namespace

// nl_langinfo reports the character set of the current LC_CTYPE locale; the ASCII names and the
// spellings utf8 and UTF8 become "UTF-8", and any other name is passed to iconv as it stands.
std::string LocaleCharset() {
  const char* cs = nl_langinfo(CODESET);
  std::string name = cs ? cs : "";
  if (name.empty() || name == "ANSI_X3.4-1968" || name == "US-ASCII" || name == "ASCII" ||
      name == "utf8" || name == "UTF8") {
    return "UTF-8";
  }
  return name;
}

DecodedText DecodeText(std::string_view bytes) {
  DecodedText d;
  // FF FE selects little-endian and FE FF big-endian; the mark itself is left out of the decoded
  // text.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    d.encoding = TextEncoding::kUtf8Bom;
    d.utf8 = SanitizeUtf8(bytes.substr(3));
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
    d.encoding = TextEncoding::kUtf16LeBom;
    d.utf8 = Utf16BytesToUtf8(bytes.substr(2), false);
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
    d.encoding = TextEncoding::kUtf16BeBom;
    d.utf8 = Utf16BytesToUtf8(bytes.substr(2), true);
  } else {
    d.encoding = TextEncoding::kLocale;
    std::string cs = LocaleCharset();
    if (IsUtf8Charset(cs)) {
      d.utf8 = SanitizeUtf8(bytes);
    } else {
      // Lenient conversion only fails when iconv lacks the character set, and the bytes are then
      // read as UTF-8 instead.
      auto r = Iconv(bytes, cs, "UTF-8", true);
      d.utf8 = r.ok() ? std::move(r.value()) : SanitizeUtf8(bytes);
    }
  }
  return d;
}

// The marked forms cannot fail; only the locale path can, where iconv runs strict.
Result<std::string> EncodeText(std::string_view utf8, TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf8Bom:
      return "\xEF\xBB\xBF" + SanitizeUtf8(utf8);
    case TextEncoding::kUtf16LeBom:
      return "\xFF\xFE" + Utf8ToUtf16Bytes(utf8, false);
    case TextEncoding::kUtf16BeBom:
      return "\xFE\xFF" + Utf8ToUtf16Bytes(utf8, true);
    case TextEncoding::kLocale:
      break;
  }
  std::string cs = LocaleCharset();
  if (IsUtf8Charset(cs)) return SanitizeUtf8(utf8);
  // Sanitizing first means an iconv error can only come from a character the target set lacks, not
  // from bad UTF-8 in the input.
  return Iconv(SanitizeUtf8(utf8), "UTF-8", cs, false);
}

// e.g. "a\r\nb\n\nc" gives "a", "b", "", "c"; empty text gives no lines.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      // CR LF is one line end: the LF is skipped so it does not close an empty line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// Code points above U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, whose top ten
// bits 0x3D give D83D and whose low ten bits 0x200 give DE00.
std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  bool valid = true;
  for (size_t i = 0; i < utf8.size();) {
    char32_t c = NextUtf8(utf8, i, &valid);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size() * 3);
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    // A high surrogate joins a following low one by the reverse of that sum; a high surrogate
    // without a partner, or a lone low one, becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
        ++i;
      } else {
        c = kReplacement;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// ASCII bytes are stepped over without a call; the loop stops at the first bad sequence because
// NextUtf8 clears `valid`.
bool IsValidUtf8(std::string_view text) {
  bool valid = true;
  for (size_t i = 0; i < text.size() && valid;) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    NextUtf8(text, i, &valid);
  }
  return valid;
}

}  // namespace tarvel
