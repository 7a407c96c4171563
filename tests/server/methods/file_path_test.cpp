// The path rule: which client paths are admitted, where they lead, and
// that refusals never show a server path.
#include <gtest/gtest.h>

#include <string>

#include "server/methods/uFilePath.h"
#include "tests/server/methods/file_test_support.h"

namespace {

using tarvel_test::ProgramFolderTest;
namespace fs = std::filesystem;

class FilePathTest : public ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    fs::create_directories(prog_ / "data" / "sub");
    fs::create_symlink("../outside", prog_ / "link_out");
    fs::create_symlink("../outside/secret.txt", prog_ / "file_link");
    fs::create_symlink("data", prog_ / "link_in");
    fs::create_symlink("../outside/new.txt", prog_ / "dangling");
    fs::create_symlink("loop", prog_ / "loop");
  }
};

TEST_F(FilePathTest, Verdicts) {
  std::string deep;
  for (int i = 0; i < 250; ++i) deep += "abcdefghijklmnopqrs/";
  struct Row {
    std::string folder, file;
    // The file below prog/ where the path leads, or "" when it is refused.
    std::string leads_to;
    // For refusals: a part of the message.
    std::string why = "";
  } rows[] = {
      {"", "a.txt", "a.txt"},
      {"data", "a.txt", "data/a.txt"},
      {"data\\sub", "x.txt", "data/sub/x.txt"},
      {"data/./sub//", "x.txt", "data/sub/x.txt"},
      {"data", "sub\\..\\x.txt", "data/x.txt"},
      {"data", "sub/y/z.txt", "data/sub/y/z.txt"},
      {"data\\..", "x.txt", "x.txt"},
      {"", "..\\prog\\a.txt", "a.txt"},
      // A leading separator does not make a name absolute: it stays inside.
      {"", "/etc/passwd", "etc/passwd"},
      {"/etc", "passwd", "etc/passwd"},
      {"", "link_in\\x.txt", "data/x.txt"},
      {"", "..\\x", "", "leads outside"},
      {"", "a/../../x", "", "leads outside"},
      {"..", "x", "", "leads outside"},
      {"data", "..\\x", "", "leads outside"},
      {"data", "..\\data\\x", "data/x"},
      {"", "C:x", "", "\":\""},
      {"C:", "x", "", "\":\""},
      {"", "data\\x:stream", "", "\":\""},
      {"", std::string("a\0b", 3), "", "NUL"},
      {std::string("d\0", 2), "b", "", "NUL"},
      {"", std::string(10000, 'a'), "", "255 bytes"},
      {std::string(256, 'a'), "b", "", "255 bytes"},
      {"", deep + "f", "", "too long"},
      {"", "", "", "names no file"},
      {"data", ".", "", "names no file"},
      {"data", "sub\\..", "", "names no file"},
      {"", "link_out\\secret.txt", "", "symbolic link"},
      {"link_out", "secret.txt", "", "symbolic link"},
      {"", "file_link", "", "symbolic link"},
      {"", "dangling", "", "symbolic link"},
      {"", "loop\\x", "", "symbolic link"},
  };
  const std::string root = prog_.string();
  for (const Row& r : rows) {
    SCOPED_TRACE("folder \"" + r.folder + "\" file \"" + r.file.substr(0, 40) + "\"");
    TClientPath out;
    std::string error;
    bool ok = CheckClientPath(root, r.folder, r.file, out, error);
    if (!r.leads_to.empty()) {
      ASSERT_TRUE(ok) << error;
      EXPECT_EQ(out.File, root + "/" + r.leads_to);
      EXPECT_EQ(out.File.rfind(out.Folder + "/", 0), 0u) << out.Folder;
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(r.why), std::string::npos) << error;
    EXPECT_EQ(error.find(base_.string()), std::string::npos) << error;
    EXPECT_LT(error.size(), 400u);
  }
}

TEST_F(FilePathTest, RefusalsNameThePathAsTheClientWroteIt) {
  TClientPath out;
  std::string error;
  ASSERT_FALSE(CheckClientPath(prog_.string(), "data", "..\\..\\x", out, error));
  EXPECT_NE(error.find("\"data\\..\\..\\x\""), std::string::npos) << error;
  ASSERT_FALSE(CheckClientPath(prog_.string(), "", std::string("a\0b", 3), out, error));
  EXPECT_NE(error.find("\"a\\0b\""), std::string::npos) << error;
}

// The upload family passes the upload folder as the root: the file must lie
// strictly inside it, even where the program folder would admit it.
TEST_F(FilePathTest, UploadFolderIsTheRoot) {
  const std::string upload = prog_.string() + "/Upload";
  TClientPath out;
  std::string error;
  EXPECT_TRUE(CheckClientPath(upload, "", "a\\b.txt", out, error));
  EXPECT_EQ(out.File, upload + "/a/b.txt");
  EXPECT_FALSE(CheckClientPath(upload, "", "..\\CONFIG.CFG", out, error));
  EXPECT_FALSE(CheckClientPath(upload, "", "..", out, error));
  // A missing upload folder is still a root; nothing is created.
  fs::remove(prog_ / "Upload");
  EXPECT_TRUE(CheckClientPath(upload, "", "x", out, error));
  EXPECT_EQ(out.File, upload + "/x");
  EXPECT_FALSE(fs::exists(prog_ / "Upload"));
}

TEST(FilePathRootTest, RootMustBeAbsolute) {
  TClientPath out;
  std::string error;
  EXPECT_FALSE(CheckClientPath("", "", "a.txt", out, error));
  EXPECT_FALSE(CheckClientPath("relative", "", "a.txt", out, error));
}

}  // namespace
