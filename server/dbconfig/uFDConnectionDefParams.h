// The connection definition file DataBase.CFG: an ordered list of
// name=value lines naming the one database the server talks to, with the
// encoding it was read in, and the look-up of the file in the program folder.
// Thread-safety: a TFDConnectionDefParams is a plain value used by one thread
// at a time; the free functions keep no state.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/variant/result.h"
#include "platform/variant/text_codec.h"

// The spelling under which the file is created.
inline constexpr char kConnectionDefFileName[] = "DataBase.CFG";

// Returns the path of the connection definition file in `folder` (which
// ends with "/"): the first entry whose name equals "DataBase.CFG" without
// regard to letter case, the exact spelling preferred when several match;
// `folder` + "DataBase.CFG" when there is none.  Both programs reach the one
// file through this look-up.
std::string FindConnectionDefFile(const std::string& folder);

class TFDConnectionDefParams {
 public:
  TFDConnectionDefParams() = default;

  // Replaces the lines with those of the file at `path`.  A byte-order mark
  // (UTF-8, UTF-16 LE/BE) selects the encoding, the locale's character set
  // applies otherwise; lines end at CR LF, a lone CR or a lone LF.  The
  // encoding is remembered for SaveToFile.  On failure (the file cannot be
  // opened or read) the lines stay as they were, the remembered encoding
  // falls back to the locale's, and the error names the file.
  tarvel::Status LoadFromFile(const std::string& path);

  // Writes every line, each ended by CR LF, in the remembered encoding with
  // its mark.  The file gets mode 0600 (it holds a password) and is replaced
  // at once: a failed write leaves the previous file untouched.
  tarvel::Status SaveToFile(const std::string& path) const;

  // Returns the value of the first line named `name` (letter case and
  // surrounding blanks ignored), with surrounding blanks removed; "" when
  // there is no such line.
  std::string Values(std::string_view name) const;

  // Sets the value of `name`: an empty value removes the first line of that
  // name; otherwise that line's value is replaced in place, or a new line is
  // appended.
  void SetValue(std::string_view name, std::string_view value);

  // Removes every line (the remembered encoding stays).
  void Clear() { FLines.clear(); }

  int Count() const { return static_cast<int>(FLines.size()); }
  // The lines as they stand ("name=value"; hand-written lines unchanged).
  const std::vector<std::string>& Lines() const { return FLines; }
  // The lines split at their first "=", names and values trimmed; lines
  // without "=" or with an empty name are left out.  This is what a driver
  // receives as its connection parameters.
  std::vector<std::pair<std::string, std::string>> Pairs() const;

  tarvel::TextEncoding Encoding() const { return FEncoding; }
  void SetEncoding(tarvel::TextEncoding encoding) { FEncoding = encoding; }

 private:
  // Index of the first line named `name`, or -1.
  int IndexOfName(std::string_view name) const;

  std::vector<std::string> FLines;
  tarvel::TextEncoding FEncoding = tarvel::TextEncoding::kLocale;
};
