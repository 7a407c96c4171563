// The six file methods of the server module on a real temporary program
// folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "server/methods/uCompressionStream.h"
#include "server/methods/uMemoryStream2OLEVariant.h"
#include "server/methods/uServerModule.h"
#include "tests/server/methods/file_test_support.h"

namespace {

using tarvel::Variant;
using tarvel_test::ProgramFolderTest;
namespace fs = std::filesystem;

// Raw bytes with no compression, the form PostData stores as sent.
Variant Plain(const std::string& data) {
  return Variant::Bytes(std::vector<uint8_t>(data.begin(), data.end()));
}

// The level-2 zlib stream wrapped as a byte-array variant, the form UploadFile expects and
// DownLoadFile returns.
Variant Packed(const std::string& data) {
  TMemoryStream s;
  s.Write(data.data(), static_cast<int64_t>(data.size()));
  CompressMemoryStream(s, 2);
  Variant v;
  MemoryStreamToOleVariant(s, v);
  return v;
}

// Returns "<no stream>" when the variant cannot be turned into a stream. Otherwise it decompresses
// and returns the text.
std::string Unpacked(const Variant& v) {
  auto s = OleVariantToMemoryStream(v);
  if (!s) return "<no stream>";
  DecompressMemoryStream(*s);
  return std::string(reinterpret_cast<const char*>(s->Memory()), static_cast<size_t>(s->Size()));
}

std::string PlainText(const Variant& v) {
  const auto& items = v.AsByteArray().items;
  return std::string(items.begin(), items.end());
}

// Splits on '|'. "a|b" gives {"a","b"}, "a|" gives {"a",""}, and an empty string gives no items,
// matching CheckUpload's empty result.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t bar = s.find('|', start);
    out.push_back(s.substr(start, bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

class FileMethodsTest : public ProgramFolderTest {
 protected:
  fs::path Upload() const { return prog_ / "Upload"; }
  // A sparse file of 2 GiB: too large for a byte array, yet no disk space.
  void MakeHugeFile(const fs::path& p) {
    // ftruncate to 1<<31 bytes (2,147,483,648) makes a sparse file one byte past the largest
    // int32, so its size cannot fit a byte array or DownLoadFile's int32 size.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 31), 0);
    ::close(fd);
  }
  // Refusals and failures must not show where the server keeps its files.
  void ExpectNoServerPath(const std::string& msg) {
    // base_ comes from the fixture, and no part of it may appear in the message text.
    EXPECT_EQ(msg.find(base_.string()), std::string::npos) << msg;
  }

  TServerModule1 module_;
};

TEST_F(FileMethodsTest, UploadStoresAndReplaces) {
  // A second upload to the same name replaces the contents, and the backslash in "sub\\empty.bin"
  // is taken as a folder separator.
  EXPECT_TRUE(module_.UploadFile(Packed("first version"), "a.txt"));
  EXPECT_EQ(ReadFile(Upload() / "a.txt"), "first version");
  EXPECT_TRUE(module_.UploadFile(Packed("second"), "a.txt"));
  EXPECT_EQ(ReadFile(Upload() / "a.txt"), "second");
  fs::create_directory(Upload() / "sub");
  EXPECT_TRUE(module_.UploadFile(Packed(""), "sub\\empty.bin"));
  EXPECT_TRUE(fs::exists(Upload() / "sub" / "empty.bin"));
  EXPECT_EQ(fs::file_size(Upload() / "sub" / "empty.bin"), 0u);
  // Only the uploaded names exist, so no helper or temporary files were left in Upload.
  EXPECT_EQ(Entries(Upload()), (std::vector<std::string>{"a.txt", "sub"}));
}

TEST_F(FileMethodsTest, UploadRefusalsTouchNothing) {
  WriteFile(Upload() / "keep.txt", "old contents");
  struct Row {
    const char* name;
    Variant payload;
    std::string file;
  } rows[] = {
      {"no zlib stream", Plain("plain bytes"), "keep.txt"},
      {"zlib stream damaged", Plain("\x78\x9C\xFF\xFF\xFF"), "keep.txt"},
      {"no byte array", Variant::Bstr("text"), "keep.txt"},
      {"null payload", Variant::Null(), "keep.txt"},
      {"empty payload", Variant(), "keep.txt"},
      {"beside the upload folder", Packed("x"), "..\\keep.txt"},
      {"above the program folder", Packed("x"), "..\\..\\outside\\secret.txt"},
      {"colon", Packed("x"), "C:keep.txt"},
      {"NUL", Packed("x"), std::string("keep.txt\0x", 10)},
      {"no name", Packed("x"), ""},
      {"the upload folder itself", Packed("x"), "."},
  };
  // Every refusal returns false instead of throwing, and keep.txt keeps its contents after each
  // row.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(module_.UploadFile(r.payload, r.file));
    EXPECT_EQ(ReadFile(Upload() / "keep.txt"), "old contents");
  }
  EXPECT_EQ(Entries(Upload()), std::vector<std::string>{"keep.txt"});
  // The program folder holds nothing new, and the file outside it is untouched.
  EXPECT_EQ(Entries(prog_), std::vector<std::string>{"Upload"});
  EXPECT_EQ(ReadFile(outside_ / "secret.txt"), "secret");
}

// A payload that decodes to more than the limit is refused like a damaged
// one, before the file is touched.
TEST_F(FileMethodsTest, UploadDecodesOnlyUpToTheLimit) {
  // The destructor puts the global limit back even when an ASSERT leaves the test early, so later
  // tests see the usual value.
  struct TLimit {
    int64_t saved = TServerModule1::MaxReceivedSize();
    ~TLimit() { TServerModule1::SetMaxReceivedSize(saved); }
  } restore;
  // 1<<20 is 1,048,576. Zeros compress to a tiny payload, so the check applies to the decoded
  // size, not the received one.
  const size_t limit = 1 << 20;
  TServerModule1::SetMaxReceivedSize(limit);
  WriteFile(Upload() / "keep.txt", "old contents");
  EXPECT_FALSE(module_.UploadFile(Packed(std::string(limit + 1, '\0')), "keep.txt"));
  EXPECT_EQ(ReadFile(Upload() / "keep.txt"), "old contents");
  EXPECT_EQ(Entries(Upload()), std::vector<std::string>{"keep.txt"});
  // A payload of exactly the limit is accepted, so the limit is inclusive.
  EXPECT_TRUE(module_.UploadFile(Packed(std::string(limit, '\0')), "keep.txt"));
  EXPECT_EQ(ReadFile(Upload() / "keep.txt").size(), limit);
}

TEST_F(FileMethodsTest, UploadEscapeThroughSymbolicLinkIsRefused) {
  // One link leads to a folder outside and one to a file outside. Both a write through a link and
  // a write onto a link must be refused.
  fs::create_symlink(outside_, Upload() / "out");
  fs::create_symlink(outside_ / "secret.txt", Upload() / "secret_link");
  EXPECT_FALSE(module_.UploadFile(Packed("x"), "out\\secret.txt"));
  EXPECT_FALSE(module_.UploadFile(Packed("x"), "out\\new.txt"));
  EXPECT_FALSE(module_.UploadFile(Packed("x"), "secret_link"));
  EXPECT_EQ(ReadFile(outside_ / "secret.txt"), "secret");
  EXPECT_EQ(Entries(outside_), std::vector<std::string>{"secret.txt"});
}

TEST_F(FileMethodsTest, UploadIntoMissingFolderEndsTheCall) {
  try {
    module_.UploadFile(Packed("x"), "nosuch\\a.txt");
    ADD_FAILURE() << "no error";
  } catch (const EFCreateError& e) {
    EXPECT_NE(std::string(e.what()).find("\"nosuch\\a.txt\""), std::string::npos) << e.what();
    ExpectNoServerPath(e.what());
  }
  // Even a plain name throws once Upload is gone, and the empty program folder shows the folder is
  // not recreated.
  fs::remove(Upload());
  EXPECT_THROW(module_.UploadFile(Packed("x"), "a.txt"), EFCreateError);
  EXPECT_EQ(Entries(prog_), std::vector<std::string>{});
}

TEST_F(FileMethodsTest, WriteFailingPartWayKeepsTheOldFile) {
  // A file-size limit makes the write fail after it began.
  struct sigaction ignore {
  }, old_action{};
  // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which would kill the test process. Ignoring it turns
  // the overrun into a failed write.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  WriteFile(Upload() / "u.txt", "old upload");
  WriteFile(prog_ / "p.txt", "old post");
  const std::string big(100000, 'z');
  // Only the soft limit is lowered to 1000 bytes, well under the 100,000-byte payload, and the
  // hard limit is kept so the old value can be restored.
  struct rlimit small = old_limit;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool uploaded = module_.UploadFile(Packed(big), "u.txt");
  std::string err;
  // PostData writes the same oversized data raw, so both write paths hit the limit.
  module_.PostData(Plain(big), "", "p.txt", err);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  // The checks run only after the limit and the handler are restored, so their own output is not
  // cut short.
  EXPECT_FALSE(uploaded);
  EXPECT_NE(err.find("Cannot write file \"p.txt\""), std::string::npos) << err;
  ExpectNoServerPath(err);
  EXPECT_EQ(ReadFile(Upload() / "u.txt"), "old upload");
  EXPECT_EQ(ReadFile(prog_ / "p.txt"), "old post");
  // Both writes failed part way, yet each old file is whole and no temporary file remains beside
  // it.
  EXPECT_EQ(Entries(Upload()), std::vector<std::string>{"u.txt"});  // no temporary file left
  EXPECT_EQ(Entries(prog_), (std::vector<std::string>{"Upload", "p.txt"}));
}

TEST_F(FileMethodsTest, DownLoadFile) {
  WriteFile(Upload() / "ten.bin", std::string("0123456789"));
  int32_t size = -1;
  // size gets the file's uncompressed length, and the variant is a zero-based byte array beginning
  // with the level-2 zlib header.
  Variant v = module_.DownLoadFile("ten.bin", size);
  EXPECT_EQ(size, 10);
  ASSERT_TRUE(v.IsByteArray());
  EXPECT_EQ(v.LowBound(), 0);
  EXPECT_EQ(v.AsByteArray().items.at(0), 0x78);
  EXPECT_EQ(v.AsByteArray().items.at(1), 0x9C);
  EXPECT_EQ(Unpacked(v), "0123456789");

  fs::create_directory(Upload() / "folder");
  fs::create_symlink(outside_ / "secret.txt", Upload() / "secret_link");
  WriteFile(prog_ / "CONFIG.CFG", "[CONFIG]");
  const std::string misses[] = {
      "missing.txt", "folder", "..\\CONFIG.CFG", "..\\..\\outside\\secret.txt", "secret_link",
      "C:ten.bin",   ""};
  // Missing files, folders, escapes, links, colons and an empty name all give a null variant and
  // leave size untouched.
  for (const std::string& name : misses) {
    SCOPED_TRACE(name);
    int32_t untouched = -7;
    EXPECT_TRUE(module_.DownLoadFile(name, untouched).IsNull());
    EXPECT_EQ(untouched, -7);
  }
}

TEST_F(FileMethodsTest, DownLoadOfTwoGibibytesFailsClearly) {
  MakeHugeFile(Upload() / "huge.bin");
  int32_t size = -7;
  try {
    // A file too large for int32 throws EFOpenError naming the client's file, instead of returning
    // null.
    module_.DownLoadFile("huge.bin", size);
    ADD_FAILURE() << "no error";
  } catch (const EFOpenError& e) {
    EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("\"huge.bin\""), std::string::npos) << e.what();
  }
  EXPECT_EQ(size, -7);
}

TEST_F(FileMethodsTest, CheckUploadListsFilesOnly) {
  WriteFile(Upload() / "a.txt", "abc");
  WriteFile(Upload() / "b.bin", std::string(100, 'b'));
  fs::create_directory(Upload() / "sub");
  WriteFile(Upload() / "sub" / "inner.txt", "not listed");
  fs::create_symlink(outside_ / "secret.txt", Upload() / "secret_link");
  // A file named like a write in progress must be left out of the listing, along with the
  // subfolder, its contents and the link.
  WriteFile(Upload() / ".~tarvel-0123456789abcdef.tmp", "a write in progress");
  // 2021-03-04 05:06:59 local time: seconds are dropped, not rounded.
  struct tm t {};
  // tm_year counts from 1900 and tm_mon from zero. The 59 seconds would move the minute if
  // rounded, so the expected string shows seconds are cut off.
  t.tm_year = 121, t.tm_mon = 2, t.tm_mday = 4, t.tm_hour = 5, t.tm_min = 6, t.tm_sec = 59;
  // -1 lets mktime decide whether daylight saving applies to the local time.
  t.tm_isdst = -1;
  struct timespec times[2] = {{std::mktime(&t), 0}, {std::mktime(&t), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (Upload() / "a.txt").c_str(), times, 0), 0);

  std::string names = "x", file_times = "x", sizes = "x";
  ASSERT_EQ(module_.CheckUpload(names, file_times, sizes), 2);
  std::vector<std::string> n = Split(names), ft = Split(file_times), sz = Split(sizes);
  ASSERT_EQ(n.size(), 2u);
  ASSERT_EQ(ft.size(), 2u);
  ASSERT_EQ(sz.size(), 2u);
  // The listing order is not fixed, so names are matched to their sizes and times through a map.
  std::map<std::string, std::pair<std::string, std::string>> listed;
  for (size_t i = 0; i < 2; ++i) {
    // Each time is 12 digits: year, month, day, hour and minute.
    EXPECT_EQ(ft[i].size(), 12u);
    EXPECT_EQ(ft[i].find_first_not_of("0123456789"), std::string::npos) << ft[i];
    listed[n[i]] = {sz[i], ft[i]};
  }
  ASSERT_EQ(listed.count("a.txt"), 1u);
  ASSERT_EQ(listed.count("b.bin"), 1u);
  EXPECT_EQ(listed["a.txt"], std::make_pair(std::string("3"), std::string("202103040506")));
  EXPECT_EQ(listed["b.bin"].first, "100");
}

TEST_F(FileMethodsTest, CheckUploadOneFileEmptyAndMissingFolder) {
  std::string names = "x", file_times = "x", sizes = "x";
  EXPECT_EQ(module_.CheckUpload(names, file_times, sizes), 0);
  // With nothing to list, all three outputs are set to empty, not left as "x".
  EXPECT_EQ(names + file_times + sizes, "");

  WriteFile(Upload() / "only.txt", "12345");
  EXPECT_EQ(module_.CheckUpload(names, file_times, sizes), 1);
  EXPECT_EQ(names, "only.txt");
  EXPECT_EQ(sizes, "5");
  EXPECT_EQ(file_times.size(), 12u);

  fs::remove_all(Upload());
  names = file_times = sizes = "x";
  // A missing Upload folder counts as empty instead of raising an error.
  EXPECT_EQ(module_.CheckUpload(names, file_times, sizes), 0);
  EXPECT_EQ(names + file_times + sizes, "");
}

TEST_F(FileMethodsTest, ReadDataResults) {
  WriteFile(prog_ / "root.txt", "in the program folder");
  fs::create_directories(prog_ / "data");
  WriteFile(prog_ / "data" / "d.txt", "in data");
  MakeHugeFile(prog_ / "data" / "huge.bin");
  fs::create_symlink(outside_ / "secret.txt", prog_ / "data" / "secret_link");

  // err starts as "x" so the check proves a success clears it.
  std::string err = "x";
  Variant v = module_.ReadData("", "root.txt", err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(PlainText(v), "in the program folder");  // plain bytes, not compressed
  // Leading and trailing slashes in the folder name are accepted.
  v = module_.ReadData("/data/", "d.txt", err);
  EXPECT_EQ(PlainText(v), "in data");

  struct Row {
    const char* name;
    std::string folder, file;
    // Missing things give null with an empty message, while refusals give an empty variant and a
    // reason.
    bool null;  // null with no message, else empty with a message
    std::string why;
  } rows[] = {
      {"missing file", "data", "nosuch.txt", true, ""},
      {"missing folder", "nosuch", "d.txt", true, ""},
      {"a folder", "", "data", true, ""},
      {"too large", "data", "huge.bin", false, "too large"},
      {"above the program folder", "..", "outside\\secret.txt", false, "leads outside"},
      {"file above its folder", "data", "..\\root.txt", false, "leads outside"},
      {"link out", "data", "secret_link", false, "symbolic link"},
      {"colon", "data", "C:d.txt", false, "\":\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // err is reset before each call, so every row shows its own outcome.
    err = "x";
    v = module_.ReadData(r.folder, r.file, err);
    if (r.null) {
      EXPECT_TRUE(v.IsNull());
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(v.IsEmpty());
      EXPECT_NE(err.find(r.why), std::string::npos) << err;
      ExpectNoServerPath(err);
    }
  }
}

TEST_F(FileMethodsTest, PostDataCreatesNestedFoldersAndReplaces) {
  std::string err = "x";
  // Backslashes and slashes may be mixed, and every missing folder level is created.
  module_.PostData(Plain("deep"), "one\\two/three", "f.txt", err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(ReadFile(prog_ / "one" / "two" / "three" / "f.txt"), "deep");
  module_.PostData(Plain("replaced"), "one\\two/three", "f.txt", err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(ReadFile(prog_ / "one" / "two" / "three" / "f.txt"), "replaced");
  module_.PostData(Plain(""), "", "empty.txt", err);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(fs::exists(prog_ / "empty.txt"));
  // The bytes are stored as sent, not decompressed.
  module_.PostData(Packed("abc"), "", "packed.bin", err);
  // The stored bytes equal the compressed payload itself.
  EXPECT_EQ(ReadFile(prog_ / "packed.bin"), PlainText(Packed("abc")));
  EXPECT_EQ(Entries(prog_ / "one" / "two" / "three"), std::vector<std::string>{"f.txt"});
}

TEST_F(FileMethodsTest, PostDataFailures) {
  fs::create_directories(prog_ / "data");
  WriteFile(prog_ / "data" / "keep.txt", "kept");
  fs::create_symlink(outside_, prog_ / "out");
  struct Row {
    const char* name;
    Variant payload;
    std::string folder, file;
    std::string why;
  } rows[] = {
      {"no byte array", Variant::Bstr("text"), "data", "keep.txt", "not a byte array"},
      {"null payload", Variant::Null(), "data", "keep.txt", "not a byte array"},
      {"no byte array, new folder", Variant::I4(1), "new\\folder", "x.txt", "not a byte array"},
      {"above the program folder", Plain("x"), "..\\outside", "secret.txt", "leads outside"},
      {"file above its folder", Plain("x"), "data", "..\\..\\x.txt", "leads outside"},
      {"through a link", Plain("x"), "out", "secret.txt", "symbolic link"},
      {"NUL", Plain("x"), "data", std::string("keep.txt\0", 9), "NUL"},
      {"missing subfolder in the name", Plain("x"), "data", "nosuch\\x.txt",
       "Cannot create file \"data\\nosuch\\x.txt\""},
      {"a folder's name", Plain("x"), "", "data", "Cannot create file \"data\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string err;
    module_.PostData(r.payload, r.folder, r.file, err);
    EXPECT_NE(err.find(r.why), std::string::npos) << err;
    ExpectNoServerPath(err);
    EXPECT_EQ(ReadFile(prog_ / "data" / "keep.txt"), "kept");
  }
  // No row added anything to the program folder or to data, and the folder outside is untouched.
  EXPECT_EQ(Entries(prog_), (std::vector<std::string>{"Upload", "data", "out"}));
  EXPECT_EQ(Entries(prog_ / "data"), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(Entries(outside_), std::vector<std::string>{"secret.txt"});
}

TEST_F(FileMethodsTest, DeleteData) {
  fs::create_directories(prog_ / "data" / "folder");
  WriteFile(prog_ / "data" / "gone.txt", "x");
  fs::create_symlink(outside_ / "secret.txt", prog_ / "data" / "secret_link");
  std::string err = "x";
  module_.DeleteData("data", "gone.txt", err);
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fs::exists(prog_ / "data" / "gone.txt"));
  err = "x";
  // Deleting a file that is already gone reports nothing.
  module_.DeleteData("data", "gone.txt", err);  // missing: nothing reported
  EXPECT_EQ(err, "");
  // A folder named as the file is left in place without a message.
  module_.DeleteData("", "data\\folder", err);  // a folder is no file
  EXPECT_EQ(err, "");
  EXPECT_TRUE(fs::is_directory(prog_ / "data" / "folder"));

  // Escapes and links do get a message, and the file outside survives both calls.
  module_.DeleteData("data", "..\\..\\outside\\secret.txt", err);
  EXPECT_NE(err.find("leads outside"), std::string::npos) << err;
  module_.DeleteData("data", "secret_link", err);
  EXPECT_NE(err.find("symbolic link"), std::string::npos) << err;
  EXPECT_EQ(ReadFile(outside_ / "secret.txt"), "secret");
}

// A reader that opened a file before it was replaced reads the old contents
// to their end; a reader opening it afterwards reads the new ones.
TEST_F(FileMethodsTest, ReaderOfAReplacedFileSeesOneWholeVersion) {
  WriteFile(prog_ / "f.txt", "old contents");
  // The descriptor is opened before PostData replaces the file.
  int fd = ::open((prog_ / "f.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string err;
  module_.PostData(Plain("new contents, longer"), "", "f.txt", err);
  ASSERT_EQ(err, "");
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  // The old descriptor still reads the old contents in full. That holds only if the new contents
  // go into a separate file that takes the name, not into the open one.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "old contents");
  EXPECT_EQ(PlainText(module_.ReadData("", "f.txt", err)), "new contents, longer");
}

}  // namespace
