// Tests of what Ostrel writes: the four Access lines over any earlier file,
// the file TarvelServer's reader finds, failed writes, the password setting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "setuptool/uDefaultConnectionDef.h"
#include "tests/setuptool/ostrel_test_util.h"

namespace {

using ostrel_testing::ExpectedFile;
using ostrel_testing::FileMode;
using ostrel_testing::ListFolder;
using ostrel_testing::ReadFile;
using ostrel_testing::TempFolder;
using ostrel_testing::WriteFile;

// A file as the SQL Server dialog writes it, with a line added by hand.
void WriteSqlServerFile(const std::string& path, tarvel::TextEncoding encoding) {
  TFDConnectionDefParams p;
  p.SetEncoding(encoding);
  p.SetValue("DriverID", "MSSQL");
  p.SetValue("User_Name", "sa");
  // The password holds '=', a space and non-ASCII text, so its bytes differ between the locale,
  // UTF-8 and UTF-16 encodings of the earlier file.
  p.SetValue("Password", "p=w 服务");
  p.SetValue("OSAuthent", "Yes");
  p.SetValue("Server", "db1\\SQLEXPRESS");
  p.SetValue("Database", "Sales");
  p.SetValue("LoginTimeout", "5");
  ASSERT_TRUE(p.SaveToFile(path).ok());
}

struct EarlierFile {
  const char* name;  // nullptr: no earlier file
  tarvel::TextEncoding encoding;
};

// Each case first writes the SQL Server file under the given spelling and encoding, then expects
// the writer to keep that spelling, leave that single file, write ExpectedFile's bytes and set
// mode 0600 (owner read and write only).
TEST(DefaultConnectionDefTest, ReplacesAnyEarlierFileWithTheFourAccessLines) {
  const EarlierFile cases[] = {
      {nullptr, tarvel::TextEncoding::kLocale},
      {"DataBase.CFG", tarvel::TextEncoding::kLocale},
      {"DataBase.cfg", tarvel::TextEncoding::kLocale},
      {"database.cfg", tarvel::TextEncoding::kUtf8Bom},
      {"DATABASE.CFG", tarvel::TextEncoding::kUtf16LeBom},
  };
  for (const EarlierFile& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(none)");
    TempFolder dir;
    // With no earlier file the name is DataBase.CFG; otherwise the existing spelling stays, e.g.
    // an earlier "DATABASE.CFG" is rewritten as "DATABASE.CFG".
    const std::string name = c.name ? c.name : "DataBase.CFG";
    if (c.name) WriteSqlServerFile(dir.path() + c.name, c.encoding);

    std::string path;
    tarvel::Status s = WriteDefaultConnectionDef(dir.path(), "pw", &path);
    ASSERT_TRUE(s.ok()) << s.message();

    EXPECT_EQ(path, dir.path() + name);
    // Replaced, not doubled, and no temporary file left behind.
    EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{name});
    EXPECT_EQ(ReadFile(path), ExpectedFile(dir.path(), "pw"));
    EXPECT_EQ(FileMode(path), 0600);
  }
}

// The second run replaces the first file in place, so the bytes match and the folder still holds
// only DataBase.CFG.
TEST(DefaultConnectionDefTest, RunningTwiceGivesIdenticalBytes) {
  TempFolder dir;
  std::string path;
  ASSERT_TRUE(WriteDefaultConnectionDef(dir.path(), "secret", &path).ok());
  const std::string first = ReadFile(path);
  ASSERT_TRUE(WriteDefaultConnectionDef(dir.path(), "secret", &path).ok());
  EXPECT_EQ(ReadFile(path), first);
  EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{"DataBase.CFG"});
}

TEST(DefaultConnectionDefTest, ServerReaderSeesTheFileAsWritten) {
  TempFolder dir;
  std::string path;
  // A password of "a=b=c" shows that the reader splits each line at the first '=' only.
  ASSERT_TRUE(WriteDefaultConnectionDef(dir.path(), "a=b=c", &path).ok());

  TFDConnectionDefParams read;
  ASSERT_TRUE(read.LoadFromFile(FindConnectionDefFile(dir.path())).ok());
  EXPECT_EQ(read.Encoding(), tarvel::TextEncoding::kLocale);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The pairs come back in the written order, with the database under data/data.mdb inside the
  // given folder.
  EXPECT_EQ(read.Pairs(), (Pairs{{"DriverID", "MSAcc"},
                                 {"User_Name", "Admin"},
                                 {"Password", "a=b=c"},
                                 {"Database", dir.path() + "data/data.mdb"}}));
  // Key lookups ignore case, as "driverid" and "PASSWORD" show.
  EXPECT_EQ(read.Values("driverid"), "MSAcc");
  EXPECT_EQ(read.Values("PASSWORD"), "a=b=c");
}

// An empty password drops the Password line, leaving three lines.
TEST(DefaultConnectionDefTest, EmptyPasswordLeavesNoPasswordLine) {
  TempFolder dir;
  std::string path;
  ASSERT_TRUE(WriteDefaultConnectionDef(dir.path(), "", &path).ok());
  EXPECT_EQ(ReadFile(path),
            "DriverID=MSAcc\r\nUser_Name=Admin\r\nDatabase=" + dir.path() + "data/data.mdb\r\n");
}

// Two failures are tried: a regular file used as the folder gives ENOTDIR, and a folder named
// DataBase.CFG gives EISDIR.
TEST(DefaultConnectionDefTest, FailedWriteNamesTheFileAndTheReasonAndWritesNothing) {
  struct Case {
    const char* what;
    bool folder_is_file;  // else: the connection file's name is taken by a folder
    int reason;
  };
  const Case cases[] = {{"folder is a regular file", true, ENOTDIR},
                        {"DataBase.CFG is a folder", false, EISDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    std::string folder;
    if (c.folder_is_file) {
      WriteFile(dir.path() + "app", "x");
      folder = dir.path() + "app/";
    } else {
      // The file written inside makes this a non-empty folder in the connection file's place.
      std::filesystem::create_directory(dir.path() + "DataBase.CFG");
      WriteFile(dir.path() + "DataBase.CFG/keep", "x");
      folder = dir.path();
    }
    const std::vector<std::string> before = ListFolder(dir.path());

    std::string path;
    tarvel::Status s = WriteDefaultConnectionDef(folder, "pw", &path);
    ASSERT_FALSE(s.ok());
    // The path is still reported on failure, and the message quotes it and carries the system's
    // text for the errno.
    EXPECT_EQ(path, folder + "DataBase.CFG");
    EXPECT_NE(s.message().find("\"" + path + "\""), std::string::npos) << s.message();
    EXPECT_NE(s.message().find(std::strerror(c.reason)), std::string::npos) << s.message();
    // The listing before and after matches: no file, temporary or final, was added or removed.
    EXPECT_EQ(ListFolder(dir.path()), before);
  }
}

// Each case reads Password from the [Access] section of Ostrel.ini; on failure the message must
// name the reason, the quoted file path and "[Access]".
TEST(DefaultConnectionDefTest, ReadsThePasswordSetting) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    bool has_file;
    std::string ini;
    bool ok;
    const char* value_or_error;
  };
  // The s suffix on the binary case keeps its embedded NUL byte, which a plain C string literal
  // would end at.
  const Case cases[] = {
      {"no file", false, "", false, "No such file or directory"},
      {"no key", true, "[Other]\r\nPassword=x\r\n", false, "is missing"},
      {"binary file", true, "[Access]\r\nPassword=x\0\r\n"s, false, "binary"},
      {"trimmed, '=' kept", true, "[Access]\r\nPassword=  s3=cr t \r\n", true, "s3=cr t"},
      {"names in any case, LF", true, "[access]\npassword=x\n", true, "x"},
      {"UTF-8 mark", true, "\xEF\xBB\xBF[Access]\r\nPassword=服务\r\n", true, "服务"},
      {"empty value: no password", true, "[Access]\r\nPassword=\r\n", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    if (c.has_file) WriteFile(dir.path() + "Ostrel.ini", c.ini);
    tarvel::Result<std::string> r = ReadAccessPassword(dir.path());
    // The stream shows the value on an unexpected success and the message on an unexpected
    // failure.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.message());
    if (c.ok) {
      EXPECT_EQ(*r, c.value_or_error);
    } else {
      EXPECT_NE(r.message().find(c.value_or_error), std::string::npos) << r.message();
      EXPECT_NE(r.message().find("\"" + dir.path() + "Ostrel.ini\""), std::string::npos)
          << r.message();
      EXPECT_NE(r.message().find("[Access]"), std::string::npos) << r.message();
    }
  }
}

// Copying the shipped settings file into the folder must give a non-empty password.
TEST(DefaultConnectionDefTest, ShippedSettingsFileHoldsAPassword) {
  TempFolder dir;
  WriteFile(dir.path() + "Ostrel.ini", ReadFile(OSTREL_DEFAULT_INI));
  tarvel::Result<std::string> r = ReadAccessPassword(dir.path());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(r->empty());
}

}  // namespace
