/*
 * Tests for the host's free helpers and small types: sealing the server password with a key kept
 * in the installation folder, the default password file, the constant-time compare, the account
 * check, port text parsing, log line and error box formatting, setting clamps and the desktop
 * autostart entry. Each test that touches files works in its own temporary Folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/host/uPasswordProtect.h"
#include "server/host/uServerConfig.h"

namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    char tmpl[] = "/tmp/host_core.XXXXXX";
    path = std::string(mkdtemp(tmpl)) + "/";
  }
  ~Folder() { fs::remove_all(path); }
  std::string path;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps only the permission bits, so the result compares directly with 0600.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(PasswordProtectTest, SealedValueOpensOnlyWithThisInstallationsKey) {
  Folder a, b;
  auto sealed = ProtectPassword("s3cret 密码", a.path);
  ASSERT_TRUE(sealed.ok()) << sealed.message();
  EXPECT_TRUE(IsProtectedPassword(sealed.value()));
  EXPECT_EQ(sealed->find("s3cret"), std::string::npos);
  // Sealing creates the key file with owner-only read and write.
  EXPECT_EQ(ModeOf(a.path + std::string(kKeyFileName)), 0600u);
  auto opened = UnprotectPassword(sealed.value(), a.path);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value(), "s3cret 密码");
  // Two seals of one password differ (fresh nonce), both open.
  auto again = ProtectPassword("s3cret 密码", a.path);
  EXPECT_NE(again.value(), sealed.value());
  EXPECT_EQ(UnprotectPassword(again.value(), a.path).value(), "s3cret 密码");
  // Another installation has no key, or another key.
  EXPECT_FALSE(UnprotectPassword(sealed.value(), b.path).ok());
  // This seal creates b's own key, which still cannot open a's value.
  ASSERT_TRUE(ProtectPassword("x", b.path).ok());
  EXPECT_FALSE(UnprotectPassword(sealed.value(), b.path).ok());
  // Damaged values are refused, not opened into garbage.
  std::string damaged = sealed.value();
  // Flipping one bit near the end must make opening fail rather than return altered text.
  damaged[damaged.size() - 3] ^= 1;
  EXPECT_FALSE(UnprotectPassword(damaged, a.path).ok());
  EXPECT_FALSE(UnprotectPassword(std::string(kProtectedPrefix) + "@@@", a.path).ok());
}

TEST(PasswordProtectTest, ClearValueIsThePassword) {
  Folder a;
  // A value without the protected prefix is taken as the password itself, and reading it creates
  // no key file.
  auto v = UnprotectPassword("plain", a.path);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), "plain");
  EXPECT_FALSE(fs::exists(a.path + std::string(kKeyFileName)));
}

TEST(PasswordProtectTest, DefaultPasswordComesFromItsFileOrIsMadeOnce) {
  Folder a;
  bool created = false;
  // The first call finds no file, makes a 20-character password, stores it owner-only and reports
  // created.
  auto first = InstallationDefaultPassword(a.path, &created);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(created);
  EXPECT_EQ(first->size(), 20u);
  EXPECT_EQ(ModeOf(a.path + std::string(kDefaultPasswordFileName)), 0600u);
  auto second = InstallationDefaultPassword(a.path, &created);
  EXPECT_FALSE(created);
  EXPECT_EQ(second.value(), first.value());
  // A file written by an installer is read back with its surrounding spaces and CR LF trimmed.
  std::ofstream(a.path + std::string(kDefaultPasswordFileName)) << "  given by installer \r\n";
  EXPECT_EQ(InstallationDefaultPassword(a.path).value(), "given by installer");
}

TEST(PasswordProtectTest, ConstantTimeEquals) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("admin", "admin"));
  EXPECT_FALSE(ConstantTimeEquals("admin", "Admin"));
  // Values of different lengths compare unequal, the empty one included.
  EXPECT_FALSE(ConstantTimeEquals("admin", "admin "));
  EXPECT_FALSE(ConstantTimeEquals("", "x"));
}

TEST(AccountCopyTest, ExactNameAndPassword) {
  TAccountCopy account;
  account.Set("admin", "");
  EXPECT_TRUE(account.Check("admin", ""));
  // The check is exact: no trimming and no case folding of either field.
  EXPECT_FALSE(account.Check("admin", " "));
  EXPECT_FALSE(account.Check("ADMIN", ""));
  account.Set("admin", "pw");
  EXPECT_FALSE(account.Check("admin", ""));
  EXPECT_TRUE(account.Check("admin", "pw"));
}

TEST(PortFromTextTest, Table) {
  // Only plain decimal text that fits in 32 bits is taken as is, even when negative or above
  // 65535; anything else, including spaces, hex and overflowing numbers, gives 211.
  const std::pair<const char*, int64_t> cases[] = {
      {"211", 211},
      {"8080", 8080},
      {"", 211},
      {"abc", 211},
      {" 80", 211},
      {"80 ", 211},
      {"70000", 70000},
      {"-1", -1},
      {"0x50", 211},
      {"99999999999", 211},
      {"2147483647", 2147483647},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(PortFromText(text), want) << text;
}

TEST(LogLineTest, LocalTimeThenArrowsThenText) {
  // With TZ set to UTC the local time equals UTC, so the expected texts hold on any machine; tzset
  // makes the C library reread TZ.
  setenv("TZ", "UTC", 1);
  tzset();
  auto when = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(FormatLogLine(when, "服务启动完成"), "2023-11-14 22:13:20>>>服务启动完成");
  auto early = std::chrono::system_clock::from_time_t(946688461);  // 2000-01-01 01:01:01
  EXPECT_EQ(FormatLogLine(early, "x"), "2000-01-01 01:01:01>>>x");
}

TEST(ErrorBoxTextTest, FullStopRule) {
  // The cases fit a full stop being added when the last byte sorts above '.', as '?' does and as
  // the last UTF-8 byte of a CJK character does, while empty text stays empty.
  EXPECT_EQ(ErrorBoxText("Address in use"), "Address in use.");
  EXPECT_EQ(ErrorBoxText("done."), "done.");
  EXPECT_EQ(ErrorBoxText("what?"), "what?.");  // '?' is above '.'
  EXPECT_EQ(ErrorBoxText("a!"), "a!");         // '!' is below '.'
  EXPECT_EQ(ErrorBoxText("端口被占用"), "端口被占用.");
  EXPECT_EQ(ErrorBoxText(""), "");
}

TEST(ClampSettingTest, Ranges) {
  using namespace settings_key;
  // Expected ranges: BackupType -1 to 4, EveryTime 0 to 59, EveryMonth at least 1, EveryWeek at
  // most 6.
  EXPECT_EQ(ClampSetting(BackupType, 9), 4);
  EXPECT_EQ(ClampSetting(BackupType, -5), -1);
  EXPECT_EQ(ClampSetting(EveryTime, 75), 59);
  EXPECT_EQ(ClampSetting(EveryMonth, 0), 1);
  EXPECT_EQ(ClampSetting(EveryWeek, 9), 6);
}

TEST(AutoStartEntryTest, WrittenAndRemoved) {
  Folder home;
  // The entry goes under $XDG_CONFIG_HOME/autostart and is named after the program file.
  setenv("XDG_CONFIG_HOME", (home.path + "cfg").c_str(), 1);
  TAutoStartEntry entry("/opt/my tarvel/TarvelServer");
  EXPECT_EQ(entry.ValueName(), "TarvelServer");
  EXPECT_EQ(entry.FilePath(), home.path + "cfg/autostart/TarvelServer.desktop");
  ASSERT_TRUE(entry.Apply(true).ok());
  std::string text = Slurp(entry.FilePath());
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"/opt/my tarvel/TarvelServer\"\n"), std::string::npos);
  ASSERT_TRUE(entry.Apply(false).ok());
  EXPECT_FALSE(fs::exists(entry.FilePath()));
  EXPECT_TRUE(entry.Apply(false).ok());  // nothing to remove is no error
  // A path with characters the Exec key must escape.
  TAutoStartEntry odd("/opt/a$b%c/Tarvel\"Server");
  ASSERT_TRUE(odd.Apply(true).ok());
  // In the file, '$' and '"' get two backslashes before them and '%' is doubled.
  EXPECT_NE(Slurp(odd.FilePath()).find("Exec=\"/opt/a\\\\$b%%c/Tarvel\\\\\"Server\"\n"),
            std::string::npos);
  // When the folder cannot be made, nothing happens and nothing is reported.
  std::ofstream(home.path + "file") << "x";
  setenv("XDG_CONFIG_HOME", (home.path + "file").c_str(), 1);
  EXPECT_TRUE(TAutoStartEntry("/x/TarvelServer").Apply(true).ok());
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
