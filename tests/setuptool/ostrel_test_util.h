// Helpers for Ostrel's tests: temporary program folders and whole-file
// reads and writes.
// Thread-safety: test main thread only.
#pragma once

#include <string>
#include <vector>

namespace ostrel_testing {

// A fresh folder under the temporary folder with a trailing "/", removed
// with everything in it on destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// The names in `folder`, sorted, without "." and "..".
std::vector<std::string> ListFolder(const std::string& folder);
// The permission bits of `path`, or -1.
int FileMode(const std::string& path);

// The four lines Ostrel writes into `folder` for `password`.
std::string ExpectedFile(const std::string& folder, const std::string& password);

}  // namespace ostrel_testing
