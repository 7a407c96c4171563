// Settings files in the Windows initialisation-file form ("[section]" lines
// and "key=value" lines), read and written by the private-profile rules:
// section and key names match without regard to case, values are trimmed and
// cut at 2047 characters, a written key replaces its line in place or joins
// its section, a missing section goes to the end, a missing file is created,
// lines the caller does not name stay as they are, and the file keeps its
// encoding (UTF-16 or UTF-8 with a mark, the locale's character set without).
// Thread-safety: an IniFile object is not shared between threads; two
// objects on one file are safe to use from different threads, each write
// replacing the file as a whole (temporary file, then rename).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/variant/result.h"
#include "platform/variant/text_codec.h"

namespace tarvel {

// The parsed text of an initialisation file.  Lines are kept as written so
// that a rewrite changes only the lines it must.
class IniDocument {
 public:
  // The longest value a read returns, in characters.
  static constexpr size_t kMaxValueChars = 2047;

  IniDocument() = default;

  // Parses UTF-8 text.  Fails on text that is no settings file (a NUL
  // character, which only binary data holds).
  static Result<IniDocument> Parse(std::string_view utf8_text);

  // Returns the trimmed value of the first `key` in the first `section`,
  // cut at kMaxValueChars characters, or nothing when either is missing.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;

  // Sets `key` in `section`: rewrites the key's line in place, or adds the
  // line after the last entry of the section, or adds the section and the
  // line at the end.  Fails, changing nothing, when the names or the value
  // would not survive a round trip (a line break or NUL anywhere, "=" in
  // the key, "]" in the section, blanks around a name).
  Status Set(std::string_view section, std::string_view key, std::string_view value);

  // Returns the names of the sections, in file order.
  std::vector<std::string> Sections() const;

  // Returns the text with every line ended by `line_end`.
  std::string Serialize() const;

  // The line end the text used ("\r\n" for a new document).
  const std::string& line_end() const { return line_end_; }

 private:
  std::vector<std::string> lines_;
  std::string line_end_ = "\r\n";
};

// One settings file on disk.  Every read looks at the file as it is on disk
// at that moment (as the private-profile functions do), every write
// rewrites it.  Reads never fail: a missing, damaged, binary, oversized or
// unreadable file, section or key gives the caller's default.
class IniFile {
 public:
  // Larger files are taken as damaged: reads give defaults, writes refuse.
  static constexpr uint64_t kMaxFileBytes = 8u << 20;

  explicit IniFile(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // Reads the file.  A missing file gives an empty document; any other
  // failure (unreadable, too large, binary, not in its character set) an
  // error with its reason.
  Result<IniDocument> Load() const;

  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view default_value) const;
  // Reads a whole decimal number, or hexadecimal after "0x" / "0X" (32 bits,
  // as written), with an optional sign; anything else gives the default.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t default_value) const;
  // Reads an integer: not 0 is true.
  bool ReadBool(std::string_view section, std::string_view key, bool default_value) const;

  // Writes one key, keeping every other line of the file and its encoding,
  // and the file's permission bits.  The error message is
  // "Unable to write to <path>".
  Status WriteString(std::string_view section, std::string_view key, std::string_view value);
  Status WriteInteger(std::string_view section, std::string_view key, int32_t value);
  // Writes "1" or "0".
  Status WriteBool(std::string_view section, std::string_view key, bool value);

 private:
  // Reads the file's bytes and how they were encoded.
  Result<DecodedText> ReadText() const;

  std::string path_;
};

// Parses an integer by the rules of IniFile::ReadInteger.
std::optional<int32_t> ParseIniInteger(std::string_view text);

// Replaces `path` with `bytes` through a temporary file in the same folder
// and a rename, so that a failed write never leaves half a file.  An
// existing file keeps its permission bits; a new one gets `new_mode`.
// A symbolic link is followed and its target replaced.
Status WriteFileAtomically(const std::string& path, std::string_view bytes,
                           unsigned new_mode = 0644);

}  // namespace tarvel
