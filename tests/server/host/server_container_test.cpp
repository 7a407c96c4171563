// The main window on the offscreen platform: settings in and out of
// CONFIG.CFG, the service states and log lines, and the session records
// filled by real clients over loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QRegularExpression>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "client/rpc_client.h"
#include "host_test_util.h"
#include "platform/ini/ini_file.h"
#include "platform/variant/text_codec.h"
#include "server/dbconfig/uAppPath.h"
#include "server/host/uPasswordProtect.h"
#include "server/host/uServerContainer.h"
#include "server/host/uSingleInstance.h"
#include "server/pools/uFDPools.h"

namespace {

using tarvel::testing::EnsureQtApp;
using tarvel::testing::FreePort;
using tarvel::testing::ReadFile;
using tarvel::testing::TempFolder;
using tarvel::testing::WaitUntil;
using tarvel::testing::WriteFile;
namespace fs = std::filesystem;

// One message box call, captured through the form's MessageBox option instead of a dialog.
struct Shown {
  QMessageBox::Icon icon;
  std::string caption;
  std::string text;
};

// Each test gets a fresh program folder as AppPath, its own autostart location, a default password
// file and a port that was free at set-up; MakeForm routes the form's message boxes into shown_.
class HostWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureQtApp();
    // AppPath is the global program folder where the form finds CONFIG.CFG and under which the
    // default backup path BackupData lies.
    AppPath = dir_.path();
    setenv("XDG_CONFIG_HOME", (dir_.path() + "xdg").c_str(), 1);
    // The tests expect the form's default password to be this file's text without its line break.
    WriteFile(dir_.path() + "DefaultPassword.txt", "installed-default\n");
    port_ = FreePort();
  }
  void TearDown() override {
    // The form goes first, while AppPath and the environment it was made with are still in place.
    form_.reset();
    AppPath.clear();
    unsetenv("XDG_CONFIG_HOME");
  }

  std::string ConfigPath() const { return dir_.path() + "CONFIG.CFG"; }
  void WriteConfig(const std::string& bytes) { WriteFile(ConfigPath(), bytes); }

  TFrmDataSnap& MakeForm() {
    // Destroying the previous form before building the next lets a test build forms one after
    // another on the same folder and port.
    form_.reset();
    TFrmDataSnap::TOptions options;
    options.MessageBox = [this](QMessageBox::Icon icon, const QString& caption,
                                const QString& text) {
      shown_.push_back({icon, caption.toStdString(), text.toStdString()});
    };
    // The autostart entry is named after this program file, here TarvelServer.desktop.
    options.ProgramPath = dir_.path() + "TarvelServer";
    form_ = std::make_unique<TFrmDataSnap>(std::move(options));
    return *form_;
  }
  // A form on a free port.
  TFrmDataSnap& MakeRunningForm() {
    // A config holding only the port makes the form start its service on port_ during
    // construction.
    WriteConfig("[CONFIG]\r\nSVROPENPORT=" + std::to_string(port_) + "\r\n");
    TFrmDataSnap& f = MakeForm();
    EXPECT_TRUE(f.ServiceStarted());
    return f;
  }

  // The texts of the log lines, after checking each line's time stamp.
  std::vector<std::string> LogTexts() {
    form_->ApplyPending();
    std::vector<std::string> out;
    static const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d>>>"));
    for (const QString& line : form_->M_Log->toPlainText().split('\n', Qt::SkipEmptyParts)) {
      EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
      // The stamp "YYYY-MM-DD HH:MM:SS" is 19 characters plus three arrows, so mid(22) leaves only
      // the message text.
      out.push_back(line.mid(22).toStdString());
    }
    return out;
  }
  int CountLines(const std::string& text) {
    int n = 0;
    for (const std::string& t : LogTexts()) n += t == text ? 1 : 0;
    return n;
  }

  tarvel::client::RpcClient* Connect() {
    clients_.push_back(std::make_unique<tarvel::client::RpcClient>());
    // Clients use the port the form actually listens on, which can differ from the configured text
    // (70000 listens on 4464).
    EXPECT_TRUE(clients_.back()->Connect("127.0.0.1", form_->ListeningPort()).ok());
    return clients_.back().get();
  }

  TFDPoolsLifetime pools_;
  TempFolder dir_;
  uint16_t port_ = 0;
  std::vector<Shown> shown_;
  std::vector<std::unique_ptr<tarvel::client::RpcClient>> clients_;
  std::unique_ptr<TFrmDataSnap> form_;
};

// Builds a UTF-16 little-endian file: the byte-order mark FF FE, then each code unit low byte
// first; 测 (U+6D4B) gives 4B 6D.
std::string Utf16Le(const std::u16string& text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// ---------------------------------------------------------------------------
// Settings.

TEST_F(HostWindowTest, SettingsTable) {
  // Expected control contents; the defaults are what a form shows when there is no CONFIG.CFG.
  struct Want {
    std::string caption = "数据服务器3.0";
    std::string user = "admin";
    std::string password = "installed-default";
    std::string port = "211";
    bool start = true;
    int type = 0;
    int week = 0;
    int day = 1, hour = 0, minute = 0;
    std::optional<std::string> path;  // nullopt: AppPath + "BackupData"
  };
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    Want want;
  };
  Want daily;
  // EveryDay fills the hour box EdtTime and EveryTime the minute box EdtMinute, while EveryMonth
  // fills the day box EdtDay.
  daily.type = 2, daily.hour = 7, daily.minute = 30;
  Want monthly;
  monthly.type = 4;
  Want none_chosen;
  // BackupType -5 and EveryWeek -3 are clamped up to -1, meaning no button is checked.
  none_chosen.type = -1, none_chosen.week = -1;
  Want unchecked;
  unchecked.start = false;
  Want clamped;
  // Out-of-range values are clamped to minute 59, hour 23, weekday 6 and day 31.
  clamped.minute = 59, clamped.hour = 23, clamped.week = 6, clamped.day = 31;
  Want utf16;
  utf16.caption = "测试服务器", utf16.user = "用户", utf16.path = "/备份";
  Want clear_password;
  clear_password.password = "clear pw", clear_password.port = "abc";
  Want damaged;  // the controls' initial contents
  damaged.week = -1, damaged.path = "";

  // In the "binary" case the length 24 ends the string right after its first NUL byte, so that
  // file is text ending in one NUL; "type 9" shows section and key names match in any case, and
  // "SVRStart hex" expects 0x0 to read as 0 while "yes" keeps the default.
  const Case cases[] = {
      {"no file", std::nullopt, Want{}},
      {"daily at 7:30", "[Backup]\r\nBackupType=2\r\nEveryDay=7\r\nEveryTime=30\r\n", daily},
      {"type 9", "[backup]\r\nbackuptype=9\r\n", monthly},
      {"type -5", "[Backup]\r\nBackupType=-5\r\nEveryWeek=-3\r\n", none_chosen},
      {"SVRStart=0", "[CONFIG]\r\nSVRStart=0\r\n", unchecked},
      {"SVRStart not a number", "[CONFIG]\r\nSVRStart=yes\r\n", Want{}},
      {"SVRStart hex", "[CONFIG]\r\nSVRStart=0x0\r\n", unchecked},
      {"out of range",
       "[Backup]\r\nEveryTime=75\r\nEveryDay=99\r\nEveryWeek=9\r\nEveryMonth=40\r\n", clamped},
      {"UTF-16",
       Utf16Le(u"[CONFIG]\r\nCaption=测试服务器\r\nSVRUSERNAME=用户\r\n[Backup]\r\n"
               u"bakpath=/备份\r\n"),
       utf16},
      {"clear password", "[CONFIG]\r\nSVRPASSWORD = clear pw \r\nSVROPENPORT=abc\r\n",
       clear_password},
      {"binary", std::string("[CONFIG]\r\nSVRUSERNAME=x\0\0\xFF", 24), damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no CONFIG.CFG, so no earlier case's file carries over.
    fs::remove(ConfigPath());
    if (c.file) WriteConfig(*c.file);
    TFrmDataSnap& f = MakeForm();
    const Want& w = c.want;
    EXPECT_EQ(f.windowTitle().toStdString(), w.caption);
    EXPECT_EQ(f.TrayIcon1->toolTip().toStdString(), w.caption);
    EXPECT_EQ(f.E_SVRUSERNAME->text().toStdString(), w.user);
    EXPECT_EQ(f.E_SVRPASSWORD->text().toStdString(), w.password);
    EXPECT_EQ(f.E_SVROPENPORT->text().toStdString(), w.port);
    EXPECT_EQ(f.Start->isChecked(), w.start);
    EXPECT_EQ(f.BackupType->checkedId(), w.type);
    EXPECT_EQ(f.CmbWeek->checkedId(), w.week);
    EXPECT_EQ(f.EdtDay->value(), w.day);
    EXPECT_EQ(f.EdtTime->value(), w.hour);
    EXPECT_EQ(f.EdtMinute->value(), w.minute);
    EXPECT_EQ(f.edtPath->text().toStdString(), w.path.value_or(AppPath + "BackupData"));
    if (!c.file) {
      EXPECT_FALSE(fs::exists(ConfigPath())) << "loading created the file";
    }
    form_.reset();
  }
}

TEST_F(HostWindowTest, LoadedScheduleTypeActsLikeAClick) {
  // The schedule's handler listens to idClicked; loading a type other than
  // 0 (or none) must reach it as a click would.
  WriteConfig("[Backup]\r\nBackupType=9\r\n");
  TFrmDataSnap& f = MakeForm();
  std::vector<int> clicks;
  // The slot is connected after construction, so only the LoadSettings calls below are counted.
  QObject::connect(f.BackupType, &QButtonGroup::idClicked, [&](int id) { clicks.push_back(id); });
  f.LoadSettings();
  // Type 9 is clamped to 4 and delivered as one click on button 4.
  EXPECT_EQ(clicks, std::vector<int>{4});
  WriteConfig("[Backup]\r\nBackupType=-5\r\n");
  f.LoadSettings();
  // -5 leaves no button checked and emits no click, and type 0 below is checked without a click
  // either.
  EXPECT_EQ(clicks, std::vector<int>{4});
  EXPECT_EQ(f.BackupType->checkedId(), -1);
  WriteConfig("[Backup]\r\nBackupType=0\r\n");
  f.LoadSettings();
  EXPECT_EQ(clicks, std::vector<int>{4});
}

TEST_F(HostWindowTest, SaveStoresThePasswordProtectedAndKeepsUnknownKeys) {
  WriteConfig("[CONFIG]\r\nSVRPASSWORD=clear pw\r\nMyOwnKey=keep me\r\n[Extra]\r\nA=1\r\n");
  TFrmDataSnap& f = MakeForm();
  f.E_SVRUSERNAME->setText("operator");
  f.E_SVROPENPORT->setText("no number");
  // Button2 saves: the password is written sealed, the port as typed even when not a number, and
  // keys and sections the form does not know survive.
  f.Button2->click();
  ASSERT_FALSE(shown_.empty());
  EXPECT_EQ(shown_.back().caption, "注意！");
  EXPECT_EQ(shown_.back().text, "安全配置被修改！");
  EXPECT_EQ(shown_.back().icon, QMessageBox::Information);

  tarvel::IniFile ini(ConfigPath());
  std::string stored = ini.ReadString("CONFIG", "SVRPASSWORD", "");
  EXPECT_TRUE(IsProtectedPassword(stored)) << stored;
  EXPECT_EQ(ReadFile(ConfigPath()).find("clear pw"), std::string::npos);
  EXPECT_EQ(ini.ReadString("CONFIG", "SVRUSERNAME", ""), "operator");
  EXPECT_EQ(ini.ReadString("CONFIG", "SVROPENPORT", ""), "no number");
  EXPECT_EQ(ini.ReadString("CONFIG", "MyOwnKey", ""), "keep me");
  EXPECT_EQ(ini.ReadString("Extra", "A", ""), "1");

  // The next start reads the protected value back.
  TFrmDataSnap& again = MakeForm();
  EXPECT_EQ(again.E_SVRPASSWORD->text().toStdString(), "clear pw");
  EXPECT_EQ(again.E_SVRUSERNAME->text().toStdString(), "operator");
}

TEST_F(HostWindowTest, PasswordSealedElsewhereKeepsTheDefaultAndLoadsTheRest) {
  TempFolder other;
  // Sealed with another folder's key, so this installation cannot open it; the form falls back to
  // the default password but still loads the other keys.
  auto sealed = ProtectPassword("theirs", other.path());
  ASSERT_TRUE(sealed.ok());
  WriteConfig("[CONFIG]\r\nSVRUSERNAME=op\r\nSVRPASSWORD=" + sealed.value() +
              "\r\nSVROPENPORT=" + std::to_string(port_) + "\r\n");
  TFrmDataSnap& f = MakeForm();
  EXPECT_EQ(f.E_SVRPASSWORD->text().toStdString(), "installed-default");
  EXPECT_EQ(f.E_SVRUSERNAME->text().toStdString(), "op");
  EXPECT_EQ(f.E_SVROPENPORT->text().toStdString(), std::to_string(port_));
}

TEST_F(HostWindowTest, SaveKeepsAUtf16File) {
  WriteConfig(Utf16Le(u"[CONFIG]\r\nCaption=测试\r\n"));
  TFrmDataSnap& f = MakeForm();
  f.Button2->click();
  // The save writes the same encoding back, with SVRUSERNAME added right after the existing
  // Caption line.
  auto decoded = tarvel::DecodeText(ReadFile(ConfigPath()));
  EXPECT_EQ(decoded.encoding, tarvel::TextEncoding::kUtf16LeBom);
  EXPECT_NE(decoded.utf8.find("Caption=测试\r\nSVRUSERNAME=admin\r\n"), std::string::npos);
}

TEST_F(HostWindowTest, SaveFailureShowsTheErrorBoxAndNoNotice) {
  // A directory at CONFIG.CFG's path makes writing the file fail.
  fs::create_directory(ConfigPath());  // no file can be written there
  TFrmDataSnap& f = MakeForm();
  // Drops any boxes from construction so only the save's own box is counted.
  shown_.clear();
  f.Button2->click();
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].caption, "服务器");
  EXPECT_EQ(shown_[0].icon, QMessageBox::Critical);
  // The error text gets its full stop from the ErrorBoxText rule, and no notice box follows it.
  EXPECT_EQ(shown_[0].text, "Unable to write to " + ConfigPath() + ".");
}

TEST_F(HostWindowTest, StartCheckBoxWritesAtOnceTheEntryOnlyOnClose) {
  // The schedule has no type and no weekday checked, which the close writes back as -1.
  WriteConfig("[CONFIG]\r\nSVROPENPORT=" + std::to_string(port_) +
              "\r\n[Backup]\r\nBackupType=-5\r\nEveryWeek=-2\r\n");
  TFrmDataSnap& f = MakeForm();
  const std::string entry = dir_.path() + "xdg/autostart/TarvelServer.desktop";
  // Each click writes SVRStart to the file at once, yet the autostart entry is left alone.
  f.Start->click();  // now unchecked
  EXPECT_EQ(tarvel::IniFile(ConfigPath()).ReadString("CONFIG", "SVRStart", ""), "0");
  EXPECT_FALSE(fs::exists(entry));
  f.Start->click();
  EXPECT_EQ(tarvel::IniFile(ConfigPath()).ReadString("CONFIG", "SVRStart", ""), "1");
  EXPECT_FALSE(fs::exists(entry));
  // Leaving through the tray menu saves nothing of the schedule.
  f.EdtMinute->setValue(15);
  // N1 leaves through the tray menu; the minute change above must not reach the file.
  f.N1->trigger();
  EXPECT_EQ(tarvel::IniFile(ConfigPath()).ReadString("Backup", "EveryTime", "none"), "none");

  f.show();
  // Closing only hides the window; it saves the schedule and, with Start checked, writes the
  // autostart entry.
  f.close();
  EXPECT_FALSE(f.isVisible());
  EXPECT_TRUE(f.ServiceStarted()) << "closing the window keeps the service";
  EXPECT_TRUE(fs::exists(entry));
  tarvel::IniFile ini(ConfigPath());
  EXPECT_EQ(ini.ReadString("Backup", "BackupType", ""), "-1");
  EXPECT_EQ(ini.ReadString("Backup", "EveryTime", ""), "15");
  // EveryDay holds the hour box, still 0, and EveryMonth holds the day box, 1 by default.
  EXPECT_EQ(ini.ReadString("Backup", "EveryDay", ""), "0");
  EXPECT_EQ(ini.ReadString("Backup", "EveryWeek", ""), "-1");
  EXPECT_EQ(ini.ReadString("Backup", "EveryMonth", ""), "1");
  EXPECT_EQ(ini.ReadString("Backup", "bakpath", ""), AppPath + "BackupData");

  // Unchecking Start and then closing removes the entry again.
  f.Start->click();
  f.show();
  f.close();
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(HostWindowTest, TrayItemsShowTheRightPage) {
  TFrmDataSnap& f = MakeRunningForm();
  EXPECT_FALSE(f.isVisible());
  // A successful start keeps the window hidden at start-up.
  EXPECT_FALSE(f.ShowAtStartUp());
  f.PageControl1->setCurrentIndex(2);
  // N5 shows the window on page 3 and N2 switches to page 0, whatever page was current.
  f.N5->trigger();
  EXPECT_TRUE(f.isVisible());
  EXPECT_EQ(f.PageControl1->currentIndex(), 3);
  f.N2->trigger();
  EXPECT_EQ(f.PageControl1->currentIndex(), 0);
  f.PageControl1->setCurrentIndex(1);
  // A double click toggles visibility and keeps the page that was current.
  f.TrayIcon1DblClick();
  EXPECT_FALSE(f.isVisible());
  f.TrayIcon1DblClick();
  EXPECT_TRUE(f.isVisible());
  EXPECT_EQ(f.PageControl1->currentIndex(), 1);
}

// ---------------------------------------------------------------------------
// The service.

TEST_F(HostWindowTest, StartAndStopStatesAndLogLines) {
  TFrmDataSnap& f = MakeRunningForm();
  // A start logs two lines: the completion message and the port.
  EXPECT_EQ(LogTexts(),
            (std::vector<std::string>{"服务启动完成", "端口：" + std::to_string(port_)}));
  EXPECT_FALSE(f.B_Start->isEnabled());
  EXPECT_TRUE(f.B_Stop->isEnabled());
  EXPECT_EQ(f.N4->text().toStdString(), "断开服务");
  EXPECT_EQ(f.ListeningPort(), port_);

  f.N4->trigger();  // stops
  EXPECT_FALSE(f.ServiceStarted());
  EXPECT_TRUE(f.B_Start->isEnabled());
  EXPECT_FALSE(f.B_Stop->isEnabled());
  EXPECT_EQ(f.N4->text().toStdString(), "启动服务");
  EXPECT_EQ(LogTexts().back(), "服务关闭完成");

  f.B_Start->trigger();
  EXPECT_TRUE(f.ServiceStarted());
  EXPECT_EQ(f.N4->text().toStdString(), "断开服务");
  f.B_Stop->trigger();
  f.N4->trigger();  // starts
  EXPECT_TRUE(f.ServiceStarted());
  // Three starts of two lines each plus two stops of one line each make 8.
  EXPECT_EQ(LogTexts().size(), 8u);
}

TEST_F(HostWindowTest, PortAbove65535ListensOnItsLow16Bits) {
  {
    // Probes 4464 on the IPv6 wildcard address first, so a busy port skips the test instead of
    // failing it.
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(4464);
    bool is_free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (!is_free) GTEST_SKIP() << "port 4464 is taken on this machine";
  }
  WriteConfig("[CONFIG]\r\nSVROPENPORT=70000\r\n");
  TFrmDataSnap& f = MakeForm();
  ASSERT_TRUE(f.ServiceStarted());
  // 70000 - 65536 = 4464: the log shows the configured text while the socket uses the low 16 bits.
  EXPECT_EQ(LogTexts().back(), "端口：70000");
  EXPECT_EQ(f.ListeningPort(), 4464);
}

TEST_F(HostWindowTest, FailedStartShowsTheErrorAndASecondStartSucceeds) {
  int blocker = socket(AF_INET6, SOCK_STREAM, 0);
  int one = 1;
  // SO_REUSEADDR lets this bind succeed even if port_ still has sockets in TIME_WAIT; the listener
  // then holds the port.
  setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port_);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(blocker, 1), 0);

  WriteConfig("[CONFIG]\r\nSVROPENPORT=" + std::to_string(port_) + "\r\n");
  TFrmDataSnap& f = MakeForm();
  EXPECT_FALSE(f.ServiceStarted());
  // A failed start asks for the window at start-up, shows one Critical box and logs nothing.
  EXPECT_TRUE(f.ShowAtStartUp());
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].caption, "服务器");
  EXPECT_EQ(shown_[0].icon, QMessageBox::Critical);
  EXPECT_FALSE(shown_[0].text.empty());
  EXPECT_TRUE(LogTexts().empty());
  EXPECT_TRUE(f.B_Start->isEnabled());
  EXPECT_FALSE(f.B_Stop->isEnabled());
  EXPECT_EQ(f.N4->text().toStdString(), "启动服务");

  f.B_Start->trigger();  // still taken
  // Each failed attempt adds one more box.
  EXPECT_EQ(shown_.size(), 2u);
  EXPECT_TRUE(LogTexts().empty());

  // Once the blocker closes, the next start succeeds without a new box.
  close(blocker);
  f.B_Start->trigger();
  EXPECT_TRUE(f.ServiceStarted());
  EXPECT_EQ(LogTexts().front(), "服务启动完成");
  EXPECT_EQ(shown_.size(), 2u);
}

// ---------------------------------------------------------------------------
// Sessions.

TEST_F(HostWindowTest, ConnectRefusedLogInAndDisconnect) {
  TFrmDataSnap& f = MakeRunningForm();
  tarvel::client::RpcClient* c = Connect();
  // A row appears on connect, before any log-in.
  ASSERT_TRUE(WaitUntil([&] { return f.tbClient->rowCount() == 1; }));
  EXPECT_EQ(f.E_UserCount->text(), "1");
  // Column 1 holds the peer as address:port, and the log line starts with that same text.
  const std::string ip = f.tbClient->item(0, 1)->text().toStdString();
  ASSERT_EQ(ip.rfind("127.0.0.1:", 0), 0u) << ip;
  EXPECT_FALSE(f.tbClient->item(0, 0)->text().isEmpty());
  EXPECT_FALSE(f.tbClient->item(0, 2)->text().isEmpty());
  EXPECT_EQ(LogTexts().back(), ip + "登录服务器");

  // A wrong password and a wrong-case name are both refused; each logs one stranger warning and
  // the row stays.
  EXPECT_FALSE(c->Login("admin", "wrong").ok());
  EXPECT_FALSE(c->Login("ADMIN", "installed-default").ok());
  ASSERT_TRUE(WaitUntil([&] { return CountLines("有陌生用户登录，请管理员注意！") == 2; }));
  EXPECT_EQ(f.tbClient->rowCount(), 1);
  // No log line may contain a password that was tried or the real one.
  for (const std::string& line : LogTexts()) {
    EXPECT_EQ(line.find("wrong"), std::string::npos);
    EXPECT_EQ(line.find("installed-default"), std::string::npos);
  }

  // An unsaved change of the page applies to the next log-in at once.
  f.E_SVRPASSWORD->setText("typed now");
  // The check uses the password box at log-in time, not the saved file.
  ASSERT_TRUE(c->Login("admin", "typed now").ok());
  EXPECT_EQ(c->roles(), std::vector<std::string>{"admins"});
  EXPECT_EQ(CountLines("有陌生用户登录，请管理员注意！"), 2);

  c->Close();
  // Closing the client removes its row, brings the count to 0 and then logs the leave line.
  ASSERT_TRUE(WaitUntil([&] { return f.tbClient->rowCount() == 0; }));
  ASSERT_TRUE(WaitUntil([&] { return f.E_UserCount->text() == "0"; }));
  EXPECT_EQ(LogTexts().back(), ip + "离开服务器");
}

TEST_F(HostWindowTest, EmptyAccountPasswordAcceptsOnlyAnEmptyPassword) {
  TFrmDataSnap& f = MakeRunningForm();
  f.E_SVRPASSWORD->setText("");
  tarvel::client::RpcClient* c = Connect();
  EXPECT_FALSE(c->Login("admin", "x").ok());
  EXPECT_TRUE(c->Login("admin", "").ok());
}

TEST_F(HostWindowTest, ConnectionsThatNeverLogInDoNotBlockOthers) {
  TFrmDataSnap& f = MakeRunningForm();
  // Forty connections that stay silent each still get a row.
  for (int i = 0; i < 40; ++i) Connect();  // connect, then say nothing
  tarvel::client::RpcClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", f.ListeningPort()).ok());
  EXPECT_TRUE(c.Login("admin", "installed-default").ok());
  // 41 rows: the 40 silent connections plus the one that logged in.
  ASSERT_TRUE(WaitUntil([&] { return f.tbClient->rowCount() == 41; }));
  EXPECT_EQ(f.E_UserCount->text(), "41");
}

TEST_F(HostWindowTest, StopWithThreeClientsOnline) {
  TFrmDataSnap& f = MakeRunningForm();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Connect()->Login("admin", "installed-default").ok());
  ASSERT_TRUE(WaitUntil([&] { return f.tbClient->rowCount() == 3; }));
  EXPECT_EQ(f.E_UserCount->text(), "3");
  // Each session has its own id in column 0 and its own address in column 1.
  std::set<QString> ids, addresses;
  for (int r = 0; r < 3; ++r) {
    ids.insert(f.tbClient->item(r, 0)->text());
    addresses.insert(f.tbClient->item(r, 1)->text());
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(addresses.size(), 3u);

  f.B_Stop->trigger();
  // Stop clears the table at once, with no wait for events.
  EXPECT_EQ(f.tbClient->rowCount(), 0);
  EXPECT_EQ(f.E_UserCount->text(), "0");
  // Nothing the stop closed comes back later.
  WaitUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(f.tbClient->rowCount(), 0);
  EXPECT_EQ(CountLines("服务关闭完成"), 1);
  for (const std::string& line : LogTexts()) {
    // Sessions closed by the stop log no leave line.
    EXPECT_EQ(line.find("离开服务器"), std::string::npos) << line;
  }
  EXPECT_EQ(CountLines("服务关闭完成"), 1);
}

TEST_F(HostWindowTest, TenClientsOneAfterAnotherLeaveNothingBehind) {
  TFrmDataSnap& f = MakeRunningForm();
  for (int i = 0; i < 10; ++i) {
    tarvel::client::RpcClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", f.ListeningPort()).ok());
    // Each client's row must be gone before the next connects, so the table never holds two.
    ASSERT_TRUE(WaitUntil([&] { return f.tbClient->rowCount() == 1; }));
    c.Close();
    ASSERT_TRUE(WaitUntil([&] { return f.tbClient->rowCount() == 0; }));
  }
  // 22 lines: 2 from the start, then one join line and one leave line for each of the 10 clients.
  ASSERT_TRUE(WaitUntil([&] { return LogTexts().size() == 22u; }));
  EXPECT_EQ(f.E_UserCount->text(), "0");
}

TEST_F(HostWindowTest, LogFromManyThreadsKeepsEachThreadsOrder) {
  TFrmDataSnap& f = MakeRunningForm();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&f, t] {
      // Each thread logs "t<thread> <index>", so the second character of a line gives its thread
      // number.
      for (int i = 0; i < 50; ++i) f.AddLog("t" + std::to_string(t) + " " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = LogTexts();
  // The two start lines come first, then 200 lines from four threads of 50.
  ASSERT_EQ(lines.size(), 2u + 200u);
  std::vector<int> next(4, 0);
  for (size_t i = 2; i < lines.size(); ++i) {
    // Lines of different threads may interleave, but each thread's indexes must run 0, 1, 2 and on
    // in order.
    int t = lines[i][1] - '0';
    EXPECT_EQ(lines[i], "t" + std::to_string(t) + " " + std::to_string(next[t]));
    ++next[t];
  }
}

}  // namespace

namespace {

TEST(SingleInstanceTest, SecondClaimAsksTheFirstToShowItself) {
  EnsureQtApp();
  // The process id keeps the name unique to this test run.
  const QString name = QStringLiteral("tarvel-host-test-%1").arg(getpid());
  TSingleInstance first(name);
  ASSERT_TRUE(first.Claim());
  // The first instance claims the name and listens for later ones.
  ASSERT_TRUE(first.Listen());
  int shown = 0;
  QObject::connect(&first, &TSingleInstance::ShowRequested, [&] { ++shown; });
  {
    TSingleInstance second(name);
    // A second Claim on the same name fails and sends the first a request to show itself.
    EXPECT_FALSE(second.Claim());
  }
  // The request arrives through the event loop, so WaitUntil processes events until the signal
  // fires.
  EXPECT_TRUE(WaitUntil([&] { return shown == 1; }));
}

}  // namespace

namespace {

// Saves a picture of each page to $TARVEL_SCREENSHOT_DIR (run under
// xvfb-run to see the window as a desktop draws it); skipped otherwise.
TEST_F(HostWindowTest, ScreenshotsOfEveryPage) {
  const char* out = getenv("TARVEL_SCREENSHOT_DIR");
  if (out == nullptr) GTEST_SKIP() << "TARVEL_SCREENSHOT_DIR not set";
  TFrmDataSnap& f = MakeRunningForm();
  tarvel::client::RpcClient* c = Connect();
  // A refused log-in puts a stranger warning into the log before the pictures are taken.
  ASSERT_TRUE(c->Login("admin", "wrong").ok() == false);
  ASSERT_TRUE(WaitUntil([&] { return f.tbClient->rowCount() == 1; }));
  f.show();
  for (int page = 0; page < 4; ++page) {
    f.PageControl1->setCurrentIndex(page);
    // Waits 300 ms with events running so each page is laid out and drawn before grab.
    WaitUntil([] { return false; }, std::chrono::milliseconds(300));
    ASSERT_TRUE(f.grab().save(QString("%1/page%2.png").arg(out).arg(page)));
  }
}

}  // namespace
