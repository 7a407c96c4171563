// A temporary program folder for the file-method tests: prog/ (AppPath) with
// prog/Upload/, beside it outside/ with a secret file that no method may
// reach.  Removed again when the test ends.
// Thread-safety: one fixture per test; sets the global AppPath.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/dbconfig/uAppPath.h"

namespace tarvel_test {

namespace fs = std::filesystem;

class ProgramFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tarvel-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = fs::canonical(pattern);
    prog_ = base_ / "prog";
    outside_ = base_ / "outside";
    fs::create_directories(prog_ / "Upload");
    fs::create_directories(outside_);
    WriteFile(outside_ / "secret.txt", "secret");
    saved_app_path_ = AppPath;
    AppPath = prog_.string() + "/";
  }
  void TearDown() override {
    AppPath = saved_app_path_;
    std::error_code ec;
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }

  static void WriteFile(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
    ASSERT_TRUE(out.good()) << p;
  }
  static std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Names of the entries of a folder, sorted.
  static std::vector<std::string> Entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path base_, prog_, outside_;
  std::string saved_app_path_;
};

}  // namespace tarvel_test
