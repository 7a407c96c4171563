#include "server/methods/uFilePath.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kMaxName = 255;   // bytes in one name
constexpr size_t kMaxPath = 4095;  // bytes in a whole path
constexpr size_t kMaxShown = 200;  // characters of a client path in a message

using TNames = std::vector<std::string>;

std::string Join(const TNames& Names, size_t Count) {
  if (Count == 0) return "/";
  std::string out;
  for (size_t i = 0; i < Count; ++i) out += "/" + Names[i];
  return out;
}

// Returns true when Inner equals Outer (if AllowEqual) or lies below it.
bool Below(const TNames& Outer, const TNames& Inner, bool AllowEqual) {
  if (Inner.size() < Outer.size() || (!AllowEqual && Inner.size() == Outer.size())) return false;
  for (size_t i = 0; i < Outer.size(); ++i)
    if (Outer[i] != Inner[i]) return false;
  return true;
}

// Splits Text at either separator and applies it to Names: empty names and
// "." are skipped, ".." drops the last name.  Returns an error text, or ""
// when every name is acceptable.
std::string Apply(std::string_view Text, TNames& Names) {
  size_t start = 0;
  while (start <= Text.size()) {
    size_t end = Text.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = Text.size();
    std::string_view name = Text.substr(start, end - start);
    start = end + 1;
    if (name.find('\0') != std::string_view::npos) return "a name may not contain a NUL character";
    if (name.find(':') != std::string_view::npos) return "a name may not contain \":\"";
    if (name.size() > kMaxName) return "a name may be at most 255 bytes long";
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!Names.empty()) Names.pop_back();
      continue;
    }
    Names.emplace_back(name);
  }
  return "";
}

// Splits a path that the server itself made (only "/" separates).
TNames SplitServerPath(const std::string& Path) {
  TNames names;
  size_t start = 0;
  while (start <= Path.size()) {
    size_t end = Path.find('/', start);
    if (end == std::string::npos) end = Path.size();
    std::string name = Path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(std::move(name));
  }
  return names;
}

// Follows the symbolic links of the longest part of Names that exists and
// appends the rest.  Returns false when that part cannot be resolved (a
// dangling link, a loop).
bool Resolve(const TNames& Names, TNames& Out) {
  size_t existing = 0;
  struct stat st {};
  while (existing < Names.size() && ::lstat(Join(Names, existing + 1).c_str(), &st) == 0)
    ++existing;
  std::unique_ptr<char, decltype(&::free)> real(::realpath(Join(Names, existing).c_str(), nullptr),
                                                &::free);
  if (!real) return false;
  Out = SplitServerPath(real.get());
  Out.insert(Out.end(), Names.begin() + static_cast<long>(existing), Names.end());
  return true;
}

}  // namespace

std::string ClientPathText(const std::string& FolderPart, const std::string& FileName) {
  std::string raw = FolderPart.empty() ? FileName : FolderPart + "\\" + FileName;
  std::string out;
  for (size_t i = 0; i < raw.size() && out.size() < kMaxShown; ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.size() >= kMaxShown && raw.size() > kMaxShown) {
    // Do not end in the middle of a UTF-8 sequence.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80) != 0) out.pop_back();
    out += "...";
  }
  return out;
}

bool CheckClientPath(const std::string& Root, const std::string& FolderPart,
                     const std::string& FileName, TClientPath& Out, std::string& Error) {
  const std::string shown = "\"" + ClientPathText(FolderPart, FileName) + "\"";
  auto refuse = [&](const std::string& Why) {
    Error = Why;
    return false;
  };
  if (Root.empty() || Root[0] != '/') return refuse("The program folder is not set");

  const TNames root = SplitServerPath(Root);
  TNames folder = root;
  std::string bad = Apply(FolderPart, folder);
  TNames file = folder;
  if (bad.empty()) bad = Apply(FileName, file);
  if (!bad.empty()) return refuse("Invalid file name " + shown + ": " + bad);

  if (!Below(root, folder, true) || !Below(folder, file, false)) {
    if (Below(folder, file, true) && Below(root, folder, true))
      return refuse("Invalid file name " + shown + ": it names no file");
    return refuse("Access to " + shown + " is denied: the path leads outside the permitted folder");
  }
  if (Join(file, file.size()).size() > kMaxPath)
    return refuse("Invalid file name " + shown + ": the path is too long");

  TNames real_root, real_folder, real_file;
  if (!Resolve(root, real_root) || !Resolve(folder, real_folder) || !Resolve(file, real_file))
    return refuse("Access to " + shown +
                  " is denied: a symbolic link in the path cannot be followed");
  if (!Below(real_root, real_folder, true) || !Below(real_folder, real_file, false))
    return refuse("Access to " + shown +
                  " is denied: a symbolic link leads outside the permitted folder");
  if (Join(real_file, real_file.size()).size() > kMaxPath)
    return refuse("Invalid file name " + shown + ": the path is too long");

  Out.Folder = Join(real_folder, real_folder.size());
  Out.File = Join(real_file, real_file.size());
  return true;
}
