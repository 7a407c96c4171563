/*
 * Reads, edits and writes the name=value connection file, and finds that file in a folder.
 * LoadFromFile reads the raw bytes, decodes them with tarvel::DecodeText and keeps the lines as
 * text. Values, SetValue and Pairs treat a line as name=value split at its first "=", with the
 * name trimmed and compared without regard to letter case. SaveToFile joins the lines with CR LF
 * and encodes them in the remembered encoding. It writes to a temporary file beside the target and
 * renames that file over the target.
 */
#include "server/dbconfig/uFDConnectionDefParams.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// Blanks are every control character and the space, as in the settings
// dialogs that write the file.
std::string_view Trim(std::string_view s) {
  // The byte is compared as unsigned, so UTF-8 bytes above 0x7F never count as blanks.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view a, std::string_view b) {
  // The lengths are checked first, so strncasecmp compares the whole names: "user_name" matches
  // "User_Name", and "User" does not match "User_Name".
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// This reads errno, so callers must build the text right after the call that failed.
std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " \"" + path + "\": " + std::strerror(errno);
}

// This closes the descriptor on every return from LoadFromFile, whether the load succeeded or
// failed.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::string FindConnectionDefFile(const std::string& folder) {
  const std::string exact = folder + kConnectionDefFileName;
  // An empty folder is scanned as ".", but the returned name stays relative.
  std::string dir = folder.empty() ? std::string(".") : folder;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  // If the folder cannot be listed, the exact spelling is returned.
  if (!d) return exact;
  std::vector<std::string> matches;
  while (dirent* e = readdir(d.get())) {
    if (strcasecmp(e->d_name, kConnectionDefFileName) == 0) matches.emplace_back(e->d_name);
  }
  if (matches.empty()) return exact;
  // The exact spelling wins when it is present, for example when both "DataBase.CFG" and
  // "database.cfg" exist.
  if (std::find(matches.begin(), matches.end(), kConnectionDefFileName) != matches.end()) {
    return exact;
  }
  // Otherwise the matches are sorted by byte order, so the choice does not depend on the readdir
  // order. For example, "DATABASE.CFG" comes before "database.cfg".
  std::sort(matches.begin(), matches.end());
  return folder + matches.front();
}

tarvel::Status TFDConnectionDefParams::LoadFromFile(const std::string& path) {
  // A failed load leaves nothing to keep the encoding of: the next save
  // writes in the locale's character set.
  FEncoding = tarvel::TextEncoding::kLocale;
  FdCloser f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return tarvel::Status::Error(ErrnoText("Cannot open file", path));
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = read(f.fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than treated as a failure.
      if (errno == EINTR) continue;
      return tarvel::Status::Error(ErrnoText("Cannot read file", path));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  // FLines and FEncoding change only here, after the whole file has been read.
  tarvel::DecodedText text = tarvel::DecodeText(bytes);
  FLines = tarvel::SplitLines(text.utf8);
  FEncoding = text.encoding;
  return tarvel::Status::Ok();
}

tarvel::Status TFDConnectionDefParams::SaveToFile(const std::string& path) const {
  std::string text;
  for (const std::string& line : FLines) {
    text += line;
    text += "\r\n";
  }
  tarvel::Result<std::string> bytes = tarvel::EncodeText(text, FEncoding);
  if (!bytes.ok()) {
    return tarvel::Status::Error("Cannot write file \"" + path + "\": " + bytes.message());
  }

  // Write beside the target and rename over it, so that readers (every new
  // pooled connection) see the old file or the new one, never half of one.
  std::string tmp = path + ".XXXXXX";
  // mkstemp fills in the XXXXXX part of tmp in place. The file lands in the target's folder, so
  // the later rename stays within one file system.
  int fd = mkstemp(tmp.data());
  if (fd < 0) return tarvel::Status::Error(ErrnoText("Cannot create file", path));
  auto fail = [&](const char* what) {
    // The status is built before close and unlink, so errno still belongs to the call that failed.
    tarvel::Status s = tarvel::Status::Error(ErrnoText(what, path));
    close(fd);
    unlink(tmp.c_str());
    return s;
  };
  // The permissions are narrowed before any byte of the password is written.
  if (fchmod(fd, 0600) != 0) return fail("Cannot set the permissions of file");
  const std::string& data = bytes.value();
  size_t done = 0;
  while (done < data.size()) {
    // write may store only part of the data, so the loop continues from `done` until everything is
    // written.
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Cannot write file");
    }
    done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the name never points at unflushed content.
  if (fsync(fd) != 0) return fail("Cannot write file");
  // close can report a delayed write error. The descriptor is gone afterwards, so only the
  // temporary file is removed.
  if (close(fd) != 0) {
    tarvel::Status s = tarvel::Status::Error(ErrnoText("Cannot write file", path));
    unlink(tmp.c_str());
    return s;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    tarvel::Status s = tarvel::Status::Error(ErrnoText("Cannot write file", path));
    unlink(tmp.c_str());
    return s;
  }
  return tarvel::Status::Ok();
}

int TFDConnectionDefParams::IndexOfName(std::string_view name) const {
  // The wanted name is trimmed like the stored names, so " Server " finds "Server=x".
  std::string_view wanted = Trim(name);
  for (size_t i = 0; i < FLines.size(); ++i) {
    std::string_view line = FLines[i];
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (SameName(Trim(line.substr(0, eq)), wanted)) return static_cast<int>(i);
  }
  return -1;
}

std::string TFDConnectionDefParams::Values(std::string_view name) const {
  int i = IndexOfName(name);
  if (i < 0) return std::string();
  std::string_view line = FLines[static_cast<size_t>(i)];
  // IndexOfName found an "=" on this line. The value is everything after the first "=", so
  // "Password=a=b" gives "a=b".
  return std::string(Trim(line.substr(line.find('=') + 1)));
}

void TFDConnectionDefParams::SetValue(std::string_view name, std::string_view value) {
  int i = IndexOfName(name);
  // An empty value removes only the first matching line; any later duplicates stay.
  if (value.empty()) {
    if (i >= 0) FLines.erase(FLines.begin() + i);
    return;
  }
  // The replacement line uses `name` exactly as passed, so a hand-written line such as " server =
  // x" is rewritten in that form.
  std::string line = std::string(name) + "=" + std::string(value);
  if (i >= 0) {
    FLines[static_cast<size_t>(i)] = std::move(line);
  } else {
    FLines.push_back(std::move(line));
  }
}

// Duplicate names are kept in file order, so the driver receives them all.
std::vector<std::pair<std::string, std::string>> TFDConnectionDefParams::Pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& l : FLines) {
    std::string_view line = l;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = Trim(line.substr(0, eq));
    if (name.empty()) continue;
    out.emplace_back(std::string(name), std::string(Trim(line.substr(eq + 1))));
  }
  return out;
}
