// Tests of the connection definition file: reading every encoding and line
// end, the name look-up, in-place changes, and the safe rewrite.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "server/dbconfig/uFDConnectionDefParams.h"

namespace {

namespace fs = std::filesystem;
using tarvel::TextEncoding;

// Each test gets its own fresh directory from mkdtemp, removed with everything in it afterwards,
// so the file name that every test reuses never collides between tests or runs.
class ConnectionDefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a writable
    // std::string whose data() is passed in.
    std::string tmpl = (fs::temp_directory_path() / "tarvel-cfg-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // The trailing slash lets tests append file names directly to dir_.
    dir_ = tmpl + "/";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteBytes(const std::string& name, const std::string& bytes) {
    // Binary mode puts CR LF pairs and byte-order marks on disk exactly as given; the temporary
    // stream flushes and closes at the end of the statement.
    std::ofstream(dir_ + name, std::ios::binary) << bytes;
  }
  std::string ReadBytes(const std::string& name) {
    std::ifstream in(dir_ + name, std::ios::binary);
    // Returns the whole file byte for byte; a file that cannot be opened yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
};

// One input file and what loading it must give: the lines in order and the encoding that was
// detected.
struct LoadCase {
  const char* label;
  std::string bytes;
  std::vector<std::string> lines;
  TextEncoding encoding;
};

// Builds the bytes of a UTF-16 file: mark FE FF for big-endian or FF FE for little-endian, then
// each code unit split into its two bytes. Example: u'A' (0x0041) becomes 00 41 big-endian and 41
// 00 little-endian.
std::string Utf16(const std::u16string& s, bool big_endian) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t c : s) {
    char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
    out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

TEST_F(ConnectionDefTest, LoadsEveryEncodingAndLineEnd) {
  // CR LF, lone LF, lone CR and mixed ends all split the same way, and a missing end on the last
  // line still yields that line. Whatever the file's encoding, the lines come back as UTF-8, and
  // an empty file gives no lines and the locale encoding.
  const std::vector<LoadCase> cases = {
      {"no mark, CR LF",
       "DriverID=SQLite\r\nDatabase=/d/x.db\r\n",
       {"DriverID=SQLite", "Database=/d/x.db"},
       TextEncoding::kLocale},
      {"lone LF, last line without end",
       "DriverID=PG\nServer=h",
       {"DriverID=PG", "Server=h"},
       TextEncoding::kLocale},
      {"lone CR and mixed", "A=1\rB=2\r\nC=3\n", {"A=1", "B=2", "C=3"}, TextEncoding::kLocale},
      {"UTF-8 mark",
       "\xEF\xBB\xBFUser_Name=\xE5\xBC\xA0\r\n",
       {"User_Name=\xE5\xBC\xA0"},
       TextEncoding::kUtf8Bom},
      {"UTF-16 LE mark",
       Utf16(u"DriverID=MSSQL\r\nPassword=a=b\r\n", false),
       {"DriverID=MSSQL", "Password=a=b"},
       TextEncoding::kUtf16LeBom},
      {"UTF-16 BE mark",
       Utf16(u"Database=\u5F20.mdb\n", true),
       {"Database=\xE5\xBC\xA0.mdb"},
       TextEncoding::kUtf16BeBom},
      {"empty file", "", {}, TextEncoding::kLocale},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.label);
    WriteBytes("DataBase.CFG", c.bytes);
    TFDConnectionDefParams p;
    // The expected lines never contain Old=line, so a successful load must replace the list rather
    // than add to it.
    p.SetValue("Old", "line");
    ASSERT_TRUE(p.LoadFromFile(dir_ + "DataBase.CFG").ok());
    EXPECT_EQ(p.Lines(), c.lines);
    EXPECT_EQ(p.Encoding(), c.encoding);
  }
}

TEST_F(ConnectionDefTest, SaveKeepsTheEncodingItWasReadIn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "DriverID=MSAcc\r\nPassword=x\r\n"},
      {"\xEF\xBB\xBF", "DriverID=MSAcc\r\nPassword=x\r\n"},
  };
  for (const auto& [mark, body] : cases) {
    SCOPED_TRACE(mark.empty() ? "no mark" : "UTF-8 mark");
    // The input ends lines with lone LF but the expected output uses CR LF, so saving always
    // writes CR LF and writes back only the mark that was read.
    WriteBytes("DataBase.CFG", mark + "DriverID=MSAcc\nPassword=old\n");
    TFDConnectionDefParams p;
    ASSERT_TRUE(p.LoadFromFile(dir_ + "DataBase.CFG").ok());
    p.SetValue("Password", "x");
    ASSERT_TRUE(p.SaveToFile(dir_ + "DataBase.CFG").ok());
    EXPECT_EQ(ReadBytes("DataBase.CFG"), mark + body);
  }
  // UTF-16: the mark and the code units come back, CR LF after every line.
  WriteBytes("DataBase.CFG", Utf16(u"A=\u5F20", false));
  TFDConnectionDefParams p;
  ASSERT_TRUE(p.LoadFromFile(dir_ + "DataBase.CFG").ok());
  ASSERT_TRUE(p.SaveToFile(dir_ + "DataBase.CFG").ok());
  // The input had no line end at all; the saved file gains CR LF, encoded as UTF-16 code units
  // after the same mark.
  EXPECT_EQ(ReadBytes("DataBase.CFG"), Utf16(u"A=\u5F20\r\n", false));
}

TEST_F(ConnectionDefTest, GetFindsNamesWithoutCaseAndTrimsValues) {
  // Spaces around names and values, an empty value, and a line with no "=" at all.
  WriteBytes("DataBase.CFG", "driverid = PG \r\n Password=a=b=c\r\nServer=\r\nnoequals\r\n");
  TFDConnectionDefParams p;
  ASSERT_TRUE(p.LoadFromFile(dir_ + "DataBase.CFG").ok());
  EXPECT_EQ(p.Values("DriverID"), "PG");
  // The name " Password" still matches: names are trimmed before the case-blind comparison.
  EXPECT_EQ(p.Values("PASSWORD"), "a=b=c");  // only the first "=" separates
  EXPECT_EQ(p.Values("Server"), "");
  // A line without "=" cannot be found, even by its own full text.
  EXPECT_EQ(p.Values("noequals"), "");
  EXPECT_EQ(p.Values("Missing"), "");
  using Pair = std::pair<std::string, std::string>;
  // Pairs leaves out the line without "=" and keeps each name as spelled in the file, trimmed.
  EXPECT_EQ(p.Pairs(),
            (std::vector<Pair>{{"driverid", "PG"}, {"Password", "a=b=c"}, {"Server", ""}}));
}

TEST_F(ConnectionDefTest, SetReplacesInPlaceAppendsAndEmptyRemoves) {
  TFDConnectionDefParams p;
  p.SetValue("DriverID", "MSSQL");
  p.SetValue("User_Name", "sa");
  p.SetValue("Password", "p=1");
  // The replaced line keeps its position in the list.
  p.SetValue("user_name", "bob");  // in place, under the new spelling
  p.SetValue("Password", "");      // removes the line
  p.SetValue("Server", "");        // nothing to remove, nothing written
  p.SetValue("Database", "db");
  EXPECT_EQ(p.Lines(),
            (std::vector<std::string>{"DriverID=MSSQL", "user_name=bob", "Database=db"}));
  p.Clear();
  EXPECT_EQ(p.Count(), 0);
}

TEST_F(ConnectionDefTest, FailedLoadLeavesTheListAndFallsBackToLocale) {
  WriteBytes("DataBase.CFG",
             "\xEF\xBB\xBF"
             "A=1\r\n");
  TFDConnectionDefParams p;
  ASSERT_TRUE(p.LoadFromFile(dir_ + "DataBase.CFG").ok());
  ASSERT_EQ(p.Encoding(), TextEncoding::kUtf8Bom);
  // The earlier good load set the UTF-8 mark; a failed load keeps the lines but resets the
  // encoding to locale, so a later save would write no mark.
  tarvel::Status s = p.LoadFromFile(dir_ + "missing.CFG");
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("missing.CFG"), std::string::npos);
  EXPECT_EQ(p.Lines(), std::vector<std::string>{"A=1"});
  EXPECT_EQ(p.Encoding(), TextEncoding::kLocale);
  EXPECT_FALSE(p.LoadFromFile(dir_).ok());  // a folder is no file
  EXPECT_EQ(p.Lines(), std::vector<std::string>{"A=1"});
}

TEST_F(ConnectionDefTest, SaveWritesMode0600AndReplacesWhole) {
  WriteBytes("DataBase.CFG", "Old=1\r\nServer=gone\r\n");
  // The old file is 0644, so the 0600 check below shows that saving sets the mode rather than
  // keeping the old one.
  chmod((dir_ + "DataBase.CFG").c_str(), 0644);
  TFDConnectionDefParams p;
  p.SetValue("DriverID", "SQLite");
  ASSERT_TRUE(p.SaveToFile(dir_ + "DataBase.CFG").ok());
  // The object was never loaded, so none of the old lines survive: the save writes only what the
  // list holds.
  EXPECT_EQ(ReadBytes("DataBase.CFG"), "DriverID=SQLite\r\n");
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "DataBase.CFG").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ConnectionDefTest, FailedSaveLeavesNoFile) {
  TFDConnectionDefParams p;
  p.SetValue("DriverID", "SQLite");
  // The parent folder does not exist, so the save must fail, and its message names the file.
  tarvel::Status s = p.SaveToFile(dir_ + "no-such-folder/DataBase.CFG");
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("DataBase.CFG"), std::string::npos);
  // A failed save does not create the missing folder.
  EXPECT_FALSE(fs::exists(dir_ + "no-such-folder"));
}

TEST_F(ConnectionDefTest, FindsTheFileWithoutRegardToCase) {
  // With no matching file present, the path with the standard spelling is returned, ready for
  // creating the file.
  EXPECT_EQ(FindConnectionDefFile(dir_), dir_ + "DataBase.CFG");  // none: created so
  WriteBytes("database.cfg", "A=1\r\n");
  EXPECT_EQ(FindConnectionDefFile(dir_), dir_ + "database.cfg");
  WriteBytes("DataBase.CFG", "A=2\r\n");
  EXPECT_EQ(FindConnectionDefFile(dir_), dir_ + "DataBase.CFG");  // exact spelling first
  // A folder that does not exist still yields a path inside it rather than an error.
  EXPECT_EQ(FindConnectionDefFile(dir_ + "missing/"), dir_ + "missing/DataBase.CFG");
}

}  // namespace
