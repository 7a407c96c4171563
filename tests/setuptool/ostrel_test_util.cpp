/*
 * Helpers shared by Ostrel's tests: TempFolder makes a unique folder with mkdtemp and removes it
 * recursively, and the remaining functions read, write, list and stat files and build the
 * connection file expected for a given folder and password.
 */
#include "tests/setuptool/ostrel_test_util.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostrel_testing {

TempFolder::TempFolder() {
  // mkdtemp replaces the XXXXXX in place, which is why it writes into tmpl's buffer; the trailing
  // "/" lets callers append names directly.
  std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl + "/";
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // Tests may leave folders without write permission behind.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  // The error_code overloads keep the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  // A missing file yields an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Throws if opening or writing failed.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload turns a missing folder into an empty list; sorting makes comparisons
  // independent of directory order.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

int FileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  // The mask also keeps the setuid, setgid and sticky bits; a folder chmod-ed to 0555 returns
  // 0555.
  return static_cast<int>(st.st_mode & 07777);
}

std::string ExpectedFile(const std::string& folder, const std::string& password) {
  // `folder` must end in "/": for "/tmp/x/" and "pw1" the last line is
  // "Database=/tmp/x/data/data.mdb".
  return "DriverID=MSAcc\r\nUser_Name=Admin\r\nPassword=" + password + "\r\nDatabase=" + folder +
         "data/data.mdb\r\n";
}

}  // namespace ostrel_testing
