// Text encodings at the edges of the system: byte-order marks, UTF-16, and
// the locale's character set (the stand-in for the Windows ANSI code page).
// Inside the program all text is UTF-8.
// Thread-safety: all functions are reentrant; none keeps state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/variant/result.h"

namespace tarvel {

// How a text file was, or is to be, written.
enum class TextEncoding {
  kLocale,     // the locale's character set, no mark
  kUtf8Bom,    // EF BB BF, then UTF-8
  kUtf16LeBom, // FF FE, then UTF-16 little-endian
  kUtf16BeBom, // FE FF, then UTF-16 big-endian
};

struct DecodedText {
  std::string utf8;
  TextEncoding encoding = TextEncoding::kLocale;
};

// Returns the locale's character set as iconv names it.  A plain ASCII
// locale (the "C" locale of a bare server) counts as UTF-8, since every
// ASCII text is UTF-8 and Linux text files are UTF-8 in practice.
std::string LocaleCharset();

// Decodes `bytes`: a byte-order mark selects its encoding and is skipped;
// otherwise the locale's character set applies.  Sequences that do not
// decode become U+FFFD; decoding never fails.
DecodedText DecodeText(std::string_view bytes);

// Encodes UTF-8 `text` in `encoding`, with its byte-order mark if it has
// one.  Fails when a character has no form in the locale's character set,
// rather than lose it.
Result<std::string> EncodeText(std::string_view utf8, TextEncoding encoding);

// Splits text into lines at CR LF, a lone CR and a lone LF.  A last line
// without a line end counts; a final line end does not start another line.
std::vector<std::string> SplitLines(std::string_view text);

// UTF-8 <-> UTF-16.  Invalid input becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Returns true when `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace tarvel
