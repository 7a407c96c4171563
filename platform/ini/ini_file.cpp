/*
 * Reads and writes INI settings files. ReadFileText loads a regular file up to a byte limit,
 * decodes it, and records whether re-encoding would reproduce the bytes. IniDocument keeps the
 * text as lines plus the first line ending it found; Get scans those lines, and Set rewrites one
 * line or inserts one. The Read methods reload the file on every call and fall back to the default
 * on any failure. WriteString reloads, edits, re-encodes in the file's own encoding and replaces
 * the file through WriteFileAtomically.
 */
#include "platform/ini/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tarvel {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Only A to Z are folded, so bytes of multi-byte UTF-8 characters must match exactly in SameName.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Returns the section name of a "[name]" line, or nothing for other lines.
std::optional<std::string_view> SectionOf(std::string_view line) {
  std::string_view t = Trim(line);
  if (t.empty() || t.front() != '[') return std::nullopt;
  // Text after the first ']' is ignored, and a line "[abc" with no ']' still names section "abc".
  t.remove_prefix(1);
  size_t close = t.find(']');
  if (close != std::string_view::npos) t = t.substr(0, close);
  return Trim(t);
}

// Returns the key of a "key=value" line, or nothing for other lines.
std::optional<std::string_view> KeyOf(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // The key ends at the first '=', so "a=b=c" has key "a", and Get reads its value as "b=c".
  return Trim(line.substr(0, eq));
}

// Cuts UTF-8 text after `max_chars` code points.
std::string_view CutChars(std::string_view s, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Counts every byte that is not a continuation byte (10xxxxxx) as a new code point, e.g. max 2
    // on bytes 61 C3 A9 62 stops at index 3 and keeps the first three bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

bool HasLineBreakOrNul(std::string_view s) {
  // The explicit length 3 keeps the NUL inside the set; built from the bare literal, the view
  // would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Text as read from disk, and whether every byte decoded cleanly (only
// then may the file be rewritten without losing anything).
struct LoadedText {
  DecodedText decoded;
  bool clean = true;
  // A missing file is not an error: it yields default decoded text with this flag set.
  bool missing = false;
};

Result<LoadedText> ReadFileText(const std::string& path, uint64_t max_bytes) {
  LoadedText out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      out.missing = true;
      return out;
    }
    return Result<LoadedText>::Error(path + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Result<LoadedText>::Error(path + ": not a regular file");
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return Result<LoadedText>::Error(path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    // Checked before appending, so the buffer never exceeds max_bytes; a file of exactly max_bytes
    // is accepted.
    if (bytes.size() + static_cast<size_t>(n) > max_bytes) {
      close(fd);
      return Result<LoadedText>::Error(path + ": file too large");
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  out.decoded = DecodeText(bytes);
  if (out.decoded.encoding == TextEncoding::kLocale ||
      out.decoded.encoding == TextEncoding::kUtf8Bom) {
    std::string_view raw(bytes);
    // The 3-byte BOM is skipped so that only the text itself is checked for NUL and UTF-8
    // validity.
    if (out.decoded.encoding == TextEncoding::kUtf8Bom) raw.remove_prefix(3);
    if (raw.find('\0') != std::string_view::npos) {
      return Result<LoadedText>::Error(path + ": binary data");
    }
    // In a UTF-8 locale, bytes that are no UTF-8 were replaced on decoding.
    if (out.decoded.encoding == TextEncoding::kUtf8Bom || LocaleCharset() == "UTF-8") {
      out.clean = IsValidUtf8(raw);
    }
  } else {
    // A UTF-16 file decodes cleanly when its length is even and it holds
    // no lone surrogate: then it encodes back to the same bytes.
    auto again = EncodeText(out.decoded.utf8, out.decoded.encoding);
    out.clean = again.ok() && again.value() == bytes;
  }
  return out;
}

}  // namespace

Result<IniDocument> IniDocument::Parse(std::string_view utf8_text) {
  // Text holding a NUL is refused as binary, whatever its source.
  if (utf8_text.find('\0') != std::string_view::npos) {
    return Result<IniDocument>::Error("binary data");
  }
  IniDocument doc;
  // The first line break decides the ending for the whole document, e.g. "a\r\nb" finds '\r' at 1,
  // followed by '\n', giving "\r\n"; text without a break keeps line_end_'s initial value.
  size_t eol = utf8_text.find_first_of("\r\n");
  if (eol != std::string_view::npos) {
    if (utf8_text[eol] == '\n') {
      doc.line_end_ = "\n";
    } else if (eol + 1 < utf8_text.size() && utf8_text[eol + 1] == '\n') {
      doc.line_end_ = "\r\n";
    } else {
      doc.line_end_ = "\r";
    }
  }
  doc.lines_ = SplitLines(utf8_text);
  return doc;
}

std::optional<std::string> IniDocument::Get(std::string_view section, std::string_view key) const {
  section = Trim(section);
  key = Trim(key);
  bool in_section = false;
  bool seen_section = false;
  for (const std::string& line : lines_) {
    if (auto name = SectionOf(line)) {
      // seen_section turns true only on a match, so the header after the matching section ends the
      // search and a later duplicate section is never read.
      if (seen_section) return std::nullopt;  // only the first such section counts
      in_section = SameName(*name, section);
      seen_section = in_section;
      continue;
    }
    // Lines before any header, and lines in other sections, never match.
    if (!in_section) continue;
    auto k = KeyOf(line);
    if (k && SameName(*k, key)) {
      // The first matching key in the section wins, and its trimmed value is cut to kMaxValueChars
      // code points.
      std::string_view value = Trim(std::string_view(line).substr(line.find('=') + 1));
      return std::string(CutChars(value, kMaxValueChars));
    }
  }
  return std::nullopt;
}

Status IniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
  if (HasLineBreakOrNul(section) || HasLineBreakOrNul(key) || HasLineBreakOrNul(value)) {
    return Status::Error("a line break in a name or value");
  }
  // A key with '=' would split elsewhere when read back, and one starting with '[' would read as a
  // section header.
  if (key.empty() || Trim(key) != key || key.find('=') != std::string_view::npos ||
      key.front() == '[') {
    return Status::Error("invalid key name");
  }
  // A ']' would cut the name short when read back, since SectionOf stops at the first one; the
  // value is not trimmed here, but Get trims it.
  if (section.empty() || Trim(section) != section || section.find(']') != std::string_view::npos) {
    return Status::Error("invalid section name");
  }
  std::string new_line = std::string(key) + "=" + std::string(value);

  // Matches the first header of that name, the same section Get reads.
  size_t section_line = lines_.size();
  for (size_t i = 0; i < lines_.size(); ++i) {
    auto name = SectionOf(lines_[i]);
    if (name && SameName(*name, section)) {
      section_line = i;
      break;
    }
  }
  if (section_line == lines_.size()) {
    lines_.push_back("[" + std::string(section) + "]");
    lines_.push_back(std::move(new_line));
    return Status::Ok();
  }
  size_t last_entry = section_line;
  // Replaces the first matching key; otherwise the new line goes after the section's last
  // non-blank line, e.g. "[s]","a=1","","[t]" gives last_entry 1, and "b=2" is inserted at index
  // 2, before the blank line.
  for (size_t i = section_line + 1; i < lines_.size(); ++i) {
    if (SectionOf(lines_[i])) break;
    auto k = KeyOf(lines_[i]);
    if (k && SameName(*k, key)) {
      lines_[i] = std::move(new_line);
      return Status::Ok();
    }
    if (!Trim(lines_[i]).empty()) last_entry = i;
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(last_entry) + 1, std::move(new_line));
  return Status::Ok();
}

std::vector<std::string> IniDocument::Sections() const {
  std::vector<std::string> out;
  for (const std::string& line : lines_) {
    if (auto name = SectionOf(line)) out.emplace_back(*name);
  }
  return out;
}

// Each line, the last one included, is followed by line_end_.
std::string IniDocument::Serialize() const {
  std::string out;
  for (const std::string& line : lines_) {
    out += line;
    out += line_end_;
  }
  return out;
}

std::optional<int32_t> ParseIniInteger(std::string_view text) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Hex needs a digit after "0x": "0x" alone is two characters, goes to the decimal path and fails
  // on 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    if (text.size() > 8) return std::nullopt;
    uint32_t v = 0;
    for (char c : text) {
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      v = v * 16 + static_cast<uint32_t>(d);
    }
    // Hexadecimal text gives the 32 bits as written.
    auto bits = static_cast<int32_t>(v);
    // Up to eight hex digits give the raw 32 bits, so "0xFFFFFFFF" is -1 and "-0x1" is 0 - 1, also
    // -1.
    return negative ? static_cast<int32_t>(0u - v) : bits;
  }
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Stops just above 2^31 so v never overflows; 2147483648 is allowed so that "-2147483648"
    // fits, while "2147483648" fails at the range check below.
    if (v > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(v);
}

Result<IniDocument> IniFile::Load() const {
  auto text = ReadFileText(path_, kMaxFileBytes);
  if (!text.ok()) return text.status();
  return IniDocument::Parse(text->decoded.utf8);
}

Result<DecodedText> IniFile::ReadText() const {
  auto text = ReadFileText(path_, kMaxFileBytes);
  if (!text.ok()) return text.status();
  return std::move(text->decoded);
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view default_value) const {
  auto doc = Load();
  if (!doc.ok()) return std::string(default_value);
  auto v = doc->Get(section, key);
  return v ? *v : std::string(default_value);
}

int32_t IniFile::ReadInteger(std::string_view section, std::string_view key,
                             int32_t default_value) const {
  auto doc = Load();
  if (!doc.ok()) return default_value;
  auto v = doc->Get(section, key);
  if (!v) return default_value;
  return ParseIniInteger(*v).value_or(default_value);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool default_value) const {
  // The default becomes 1 or 0; any non-zero integer is true, and text that is not a number yields
  // the default.
  return ReadInteger(section, key, default_value ? 1 : 0) != 0;
}

Status IniFile::WriteString(std::string_view section, std::string_view key,
                            std::string_view value) {
  // Every failure below returns this single message.
  const Status failed = Status::Error("Unable to write to " + path_);
  auto text = ReadFileText(path_, kMaxFileBytes);
  // A file that could not be read whole, or not without loss, is never
  // replaced: that would destroy what the program does not understand.
  if (!text.ok() || !text->clean) return failed;
  auto doc = IniDocument::Parse(text->decoded.utf8);
  if (!doc.ok()) return failed;
  if (!doc->Set(section, key, value).ok()) return failed;
  // Encodes back in the encoding the file was read with, so UTF-16 and BOM files keep their form.
  auto bytes = EncodeText(doc->Serialize(), text->decoded.encoding);
  if (!bytes.ok()) return failed;
  // 0600 applies only to a new file; an existing file keeps its mode.
  if (!WriteFileAtomically(path_, bytes.value(), 0600).ok()) return failed;
  return Status::Ok();
}

Status IniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  return WriteString(section, key, std::to_string(value));
}

Status IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  return WriteString(section, key, value ? "1" : "0");
}

Status WriteFileAtomically(const std::string& path, std::string_view bytes, unsigned new_mode) {
  std::string target = path;
  struct stat st {};
  bool exists = false;
  char resolved[PATH_MAX];
  // realpath follows symlinks, so the rename replaces the link's target rather than the link; when
  // it fails, the path is used as given and treated as a new file.
  if (realpath(path.c_str(), resolved) != nullptr) {
    target = resolved;
    exists = stat(target.c_str(), &st) == 0;
  }
  // The temporary sits beside the target, so the later rename stays within one directory; mkstemp
  // replaces the X's with a unique name.
  std::string tmp = target + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return Status::Error(target + ": " + std::strerror(errno));
  auto fail = [&](int e) {
    close(fd);
    unlink(tmp.c_str());
    return Status::Error(target + ": " + std::strerror(e));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // An existing file keeps its permission bits, including the setuid, setgid and sticky bits that
  // 07777 covers.
  mode_t mode = exists ? (st.st_mode & 07777) : static_cast<mode_t>(new_mode);
  if (fchmod(fd, mode) != 0) return fail(errno);
  if (exists && (st.st_uid != geteuid() || st.st_gid != getegid())) {
    // Keeps the owner where the process may; a plain user cannot give a
    // file away, and then the file becomes the writer's.
    [[maybe_unused]] int ignored = fchown(fd, st.st_uid, st.st_gid);
  }
  // The data is synced before the rename, so the name never points at content not yet written.
  if (fsync(fd) != 0) return fail(errno);
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Status::Error(target + ": " + std::strerror(e));
  }
  // rename swaps the target in one step, so readers see either the old file or the new one, and
  // the temporary is removed if the swap fails.
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Status::Error(target + ": " + std::strerror(e));
  }
  return Status::Ok();
}

}  // namespace tarvel
