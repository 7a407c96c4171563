/*
 * Tests IniFile against a file in a fresh temporary folder: each test writes raw bytes, opens
 * IniFile on the path, then checks read results, write statuses and the exact bytes left on disk.
 * Reads cover section and key matching, integer parsing, value length and text encodings. Writes
 * cover in-place edits, new keys and sections, file mode, line ends, symlinks, and refusing files
 * or values that cannot be handled. ParseIniInteger is also checked on its own through a table of
 * inputs.
 */
#include "platform/ini/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarvel {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder, so the file at path_ starts absent and no test sees another's
// files.
class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ini_test.XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place and creates a folder with that unique name.
    dir_ = mkdtemp(tmpl);
    // Every test works on this one file name; the symlink test also puts a second file beside it.
    path_ = dir_ + "/CONFIG.CFG";
  }
  // remove_all also clears whatever a test left, such as the folder made in place of the file.
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the bytes are on disk before
  // IniFile opens the path; binary mode keeps CR and NUL bytes as given.
  void WriteRaw(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
  // Reads the whole file back as bytes, so tests can compare line ends, byte order marks and
  // untouched content exactly.
  std::string ReadRaw() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::string path_;
};

TEST_F(IniFileTest, ReadsByPrivateProfileRules) {
  WriteRaw(
      "top=ignored\r\n"
      "[Config]\r\n"
      "  SvrUserName  =   bob smith  \r\n"
      "Flag=0x1F\r\n"
      "Neg=-5\r\n"
      "Junk=12abc\r\n"
      "Big=99999999999\r\n"
      "HexFull=0xFFFFFFFF\r\n"
      "Empty=\r\n"
      "[other]\r\n"
      "SVRUSERNAME=not me\r\n"
      "[CONFIG]\r\n"
      "Later=second section is not read\r\n");
  IniFile ini(path_);
  // Section and key match without case, and blanks around key and value are dropped: "
  // SvrUserName  =   bob smith  " gives "bob smith".
  EXPECT_EQ(ini.ReadString("CONFIG", "svrusername", "d"), "bob smith");
  // A key above the first section header belongs to no section.
  EXPECT_EQ(ini.ReadString("config", "top", "d"), "d");
  // Only the first section named CONFIG is searched, so keys of the later [CONFIG] are not found.
  EXPECT_EQ(ini.ReadString("CONFIG", "Later", "d"), "d");
  // A present but empty value comes back empty, not as the default.
  EXPECT_EQ(ini.ReadString("CONFIG", "Empty", "d"), "");
  EXPECT_EQ(ini.ReadString("nosuch", "Flag", "d"), "d");
  // Hex with a 0x prefix is accepted: 0x1F gives 31.
  EXPECT_EQ(ini.ReadInteger("CONFIG", "Flag", 0), 31);
  EXPECT_EQ(ini.ReadInteger("CONFIG", "Neg", 0), -5);
  // Trailing non-digits make the whole value unreadable, so the default 7 comes back rather than
  // 12.
  EXPECT_EQ(ini.ReadInteger("CONFIG", "Junk", 7), 7);
  // 99999999999 does not fit in 32 bits, so the default applies.
  EXPECT_EQ(ini.ReadInteger("CONFIG", "Big", 7), 7);
  // Hex may use all 32 bits and is taken as signed, so 0xFFFFFFFF reads as -1, while the decimal
  // 2147483648 in the table below is refused.
  EXPECT_EQ(ini.ReadInteger("CONFIG", "HexFull", 7), -1);
  EXPECT_EQ(ini.ReadInteger("CONFIG", "Empty", 7), 7);
  // Flag reads as 31, and that reads as true.
  EXPECT_TRUE(ini.ReadBool("CONFIG", "Flag", false));
  // An unreadable integer gives the bool default, here false.
  EXPECT_FALSE(ini.ReadBool("CONFIG", "Junk", false));
}

// Each row gives the text and either the 32-bit value it must parse to or nullopt when it must be
// refused.
TEST(ParseIniIntegerTest, Table) {
  struct Case {
    const char* text;
    std::optional<int32_t> want;
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"-1", -1},
      {"+7", 7},
      {"0x10", 16},
      {"0X1f", 31},
      {"0x", std::nullopt},
      {"x10", std::nullopt},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"0x123456789", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& c : cases) {
    // The text is streamed with each failure so the failing row can be told.
    EXPECT_EQ(ParseIniInteger(c.text), c.want) << c.text;
  }
}

TEST_F(IniFileTest, ValueCutAt2047Characters) {
  std::string long_value;
  // Each character is three bytes in UTF-8, so the value is 9000 bytes.
  for (int i = 0; i < 3000; ++i) long_value += "中";
  WriteRaw("[s]\nk=" + long_value + "\n");
  std::string v = IniFile(path_).ReadString("s", "k", "");
  std::string want;
  for (int i = 0; i < 2047; ++i) want += "中";
  // The cut counts characters, not bytes: 2047 characters are 6141 bytes, and no character is
  // split.
  EXPECT_EQ(v, want);
}

TEST_F(IniFileTest, WritesInPlaceAndKeepsEverythingElse) {
  WriteRaw(
      "; comment line\r\n"
      "[CONFIG]\r\n"
      "Caption=My server\r\n"
      "svrusername=old\r\n"
      "Unknown=keep me\r\n"
      "\r\n"
      "[Backup]\r\n"
      "bakpath=/x\r\n");
  IniFile ini(path_);
  // The existing line keeps its place but takes the key spelling of the call, while the header
  // keeps its own spelling [CONFIG].
  ASSERT_TRUE(ini.WriteString("config", "SVRUSERNAME", "new").ok());
  // A new key goes after the last key of its section, before the blank line, with the file's CRLF
  // ends.
  ASSERT_TRUE(ini.WriteString("CONFIG", "SVROPENPORT", "8080").ok());
  ASSERT_TRUE(ini.WriteInteger("Backup", "BackupType", -1).ok());
  // A section not in the file is added at the end, and true is written as 1.
  ASSERT_TRUE(ini.WriteBool("Fresh", "SVRStart", true).ok());
  EXPECT_EQ(ReadRaw(),
            "; comment line\r\n"
            "[CONFIG]\r\n"
            "Caption=My server\r\n"
            "SVRUSERNAME=new\r\n"
            "Unknown=keep me\r\n"
            "SVROPENPORT=8080\r\n"
            "\r\n"
            "[Backup]\r\n"
            "bakpath=/x\r\n"
            "BackupType=-1\r\n"
            "[Fresh]\r\n"
            "SVRStart=1\r\n");
}

TEST_F(IniFileTest, MissingFileIsCreatedWithPrivateMode) {
  IniFile ini(path_);
  // Reading a missing file gives the default and does not create it.
  EXPECT_EQ(ini.ReadString("CONFIG", "k", "def"), "def");
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_TRUE(ini.WriteString("CONFIG", "k", "v").ok());
  // With no file to take line ends from, CRLF is used.
  EXPECT_EQ(ReadRaw(), "[CONFIG]\r\nk=v\r\n");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // Only permission bits are compared; a new file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IniFileTest, RewriteKeepsModeAndLineEnds) {
  WriteRaw("[a]\nx=1\n");
  // A mode other than the one for new files, so keeping it is visible.
  chmod(path_.c_str(), 0640);
  ASSERT_TRUE(IniFile(path_).WriteString("a", "x", "2").ok());
  EXPECT_EQ(ReadRaw(), "[a]\nx=2\n");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No temporary file is left behind.
  int entries = 0;
  // Only CONFIG.CFG may remain in the folder after the write.
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(IniFileTest, Utf16FileStaysUtf16) {
  std::u16string text = u"[CONFIG]\r\nCaption=数据服务器\r\nOther=保留\r\n";
  // FF FE marks UTF-16 little-endian, and each code unit below follows low byte first.
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  WriteRaw(bytes);
  IniFile ini(path_);
  EXPECT_EQ(ini.ReadString("CONFIG", "Caption", ""), "数据服务器");
  ASSERT_TRUE(ini.WriteString("CONFIG", "SVRUSERNAME", "管理员").ok());
  std::string raw = ReadRaw();
  ASSERT_GE(raw.size(), 2u);
  // The rewritten file keeps the mark and so stays UTF-16.
  EXPECT_EQ(raw.substr(0, 2), "\xFF\xFE");
  auto decoded = DecodeText(raw);
  EXPECT_EQ(decoded.encoding, TextEncoding::kUtf16LeBom);
  // The added key was appended in UTF-16 with the file's CRLF ends.
  EXPECT_EQ(decoded.utf8, "[CONFIG]\r\nCaption=数据服务器\r\nOther=保留\r\nSVRUSERNAME=管理员\r\n");
}

TEST_F(IniFileTest, DamagedFilesGiveDefaultsAndAreNeverReplaced) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // A header, a key, then kMaxFileBytes more bytes puts the file over the size limit.
  std::string huge = "[CONFIG]\nSVRUSERNAME=x\n" + std::string(IniFile::kMaxFileBytes, 'a');
  // The length 26 keeps the NUL and the two bytes after it, which a plain literal would cut off.
  const Case cases[] = {
      {"binary", std::string("[CONFIG]\nSVRUSERNAME=x\n\0\x01\x02", 26)},
      {"huge", huge},
  };
  for (const Case& c : cases) {
    WriteRaw(c.bytes);
    IniFile ini(path_);
    // Even the key before the bad bytes is not read: the whole file is treated as unusable.
    EXPECT_EQ(ini.ReadString("CONFIG", "SVRUSERNAME", "admin"), "admin") << c.name;
    Status s = ini.WriteString("CONFIG", "SVRUSERNAME", "y");
    EXPECT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.message(), "Unable to write to " + path_);
    // A failed write leaves the bytes exactly as they were.
    EXPECT_EQ(ReadRaw(), c.bytes) << c.name;
  }
}

TEST_F(IniFileTest, BytesThatAreNoTextAreReadButNotRewritten) {
  // Latin-1 bytes in a UTF-8 locale: the readable keys still read.
  const std::string bytes = "[CONFIG]\nSVRUSERNAME=bob\nNote=caf\xE9\n";
  WriteRaw(bytes);
  IniFile ini(path_);
  EXPECT_EQ(ini.ReadString("CONFIG", "SVRUSERNAME", "admin"), "bob");
  // Writing would need to re-encode bytes that are not valid text, so the write is refused and the
  // file kept.
  EXPECT_FALSE(ini.WriteString("CONFIG", "SVRUSERNAME", "x").ok());
  EXPECT_EQ(ReadRaw(), bytes);
}

TEST_F(IniFileTest, UnreadableFileGivesDefaults) {
  // A folder in the file's place cannot be read as a file, even by root.
  fs::create_directory(path_);
  IniFile ini(path_);
  EXPECT_EQ(ini.ReadString("CONFIG", "SVRUSERNAME", "admin"), "admin");
  // The write fails rather than replacing the folder with a file.
  EXPECT_FALSE(ini.WriteString("CONFIG", "SVRUSERNAME", "y").ok());
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(IniFileTest, ValuesThatWouldBreakTheFileAreRefused) {
  IniFile ini(path_);
  ASSERT_TRUE(ini.WriteString("CONFIG", "SVRUSERNAME", "admin").ok());
  const std::string before = ReadRaw();
  // Line ends in the value would add a second [CONFIG] section and a new key.
  EXPECT_FALSE(ini.WriteString("CONFIG", "SVRUSERNAME", "x\r\n[CONFIG]\r\nSVRPASSWORD=y").ok());
  // '=' in a key and ']' in a section name would change how the line is read back.
  EXPECT_FALSE(ini.WriteString("CONFIG", "A=B", "x").ok());
  EXPECT_FALSE(ini.WriteString("CON]FIG", "A", "x").ok());
  EXPECT_EQ(ReadRaw(), before);
}

TEST_F(IniFileTest, WriteThroughSymlinkReplacesTarget) {
  std::string real = dir_ + "/real.cfg";
  std::ofstream(real) << "[a]\nx=1\n";
  fs::create_symlink(real, path_);
  // The write goes through the link to its target.
  ASSERT_TRUE(IniFile(path_).WriteString("a", "x", "2").ok());
  // The link itself stays a link rather than becoming a regular file.
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(IniFile(real).ReadString("a", "x", ""), "2");
}

}  // namespace
}  // namespace tarvel
