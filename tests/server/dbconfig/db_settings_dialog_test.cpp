// Tests of the database settings dialogs on real engines: the chooser's
// start from the connection file, the engine dialogs' fields, connection
// tests that fail (file untouched) and succeed (file rewritten in its old
// encoding, service stopped then started), failed saves and restarts.
// Modal windows are replaced by hooks that drive the dialogs directly.
#include <sys/stat.h>

#include <QApplication>
#include <QStyle>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/data/connection.h"
#include "server/dbconfig/uMSAcc.h"
#include "server/dbconfig/uMSSQL.h"
#include "server/dbconfig/uPG.h"
#include "server/dbconfig/uSQLite.h"
#include "server/dbconfig/uSetFDConnection.h"

namespace {

namespace fs = std::filesystem;

// The UTF-8 byte-order mark, put in front of test files to check that the mark is kept when a file
// is rewritten.
constexpr char kBom[] = "\xEF\xBB\xBF";

// Creates one QApplication for the whole process on the first call, because widgets need it. The
// offscreen platform is used unless the environment already names one, so the tests run with no
// display. argc and argv are static because QApplication keeps referring to them for as long as it
// exists.
void EnsureQtApp() {
  static QApplication* app = [] {
    if (getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "db_settings_dialog_test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  (void)app;
}

// Converts to a UTF-8 std::string so results can be compared with string literals.
std::string S(const QString& s) { return s.toStdString(); }

// The message that the engine gives for `lines`, opened directly.
std::string EngineMessage(const tarvel::ConnectionParams& params) {
  // Opens a connection outside the dialogs with the same parameters. The engine's own error text
  // is what the dialogs are expected to show word for word; if the open succeeds, the check below
  // fails the test.
  tarvel::Connection c(params);
  tarvel::Status st = c.Open();
  EXPECT_FALSE(st.ok());
  return st.message();
}

class DbSettingsDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureQtApp();
    std::string tmpl = (fs::temp_directory_path() / "tarvel-dlg-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl + "/";
    // The exact spelling in an empty folder, so the chooser finds this file.
    cfg_ = dir_ + "DataBase.CFG";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteCfg(const std::string& bytes) { std::ofstream(cfg_, std::ios::binary) << bytes; }
  std::string ReadCfg() const {
    std::ifstream in(cfg_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Actions that record what the dialogs asked of the window; engine
  // dialogs are handed to `on_dialog_` instead of running modally.
  TDbSettingsActions Actions() {
    // Each hook appends a line of text to events_, so tests can compare both what happened and in
    // what order. Start records itself before it throws, ShowModal never runs an event loop, and
    // an empty picked_ stands for a cancelled file choice.
    TDbSettingsActions a;
    a.Folder = dir_;
    a.Stop = [this] { events_.push_back("stop"); };
    a.Start = [this] {
      events_.push_back("start");
      if (!start_error_.empty()) throw std::runtime_error(start_error_);
    };
    // The icon is recorded as its number, in the form "box <icon> <caption>: <text>".
    a.MessageBox = [this](QMessageBox::Icon icon, const QString& caption, const QString& text) {
      events_.push_back("box " + std::to_string(static_cast<int>(icon)) + " " + S(caption) + ": " +
                        S(text));
    };
    a.ErrorBox = [this](const std::string& m) { events_.push_back("error: " + m); };
    a.ShowModal = [this](QDialog& d) {
      ++dialogs_shown_;
      if (on_dialog_) on_dialog_(d);
    };
    a.GetFileName = [this](QWidget*, const QString& filter, bool allow_new) {
      // " new" is added when the dialog allows a file name that does not exist yet.
      events_.push_back("pick " + S(filter) + (allow_new ? " new" : ""));
      return QString::fromStdString(picked_);
    };
    return a;
  }

  // Selects `engine` in a chooser made now and presses "连接"; `act` gets
  // the engine dialog.  Returns the memo.
  template <typename Dialog>
  std::string RunEngine(const char* engine, const std::function<void(Dialog&)>& act) {
    // The chooser is local, so the on_dialog_ hook that captures it by reference is only valid
    // during this call.
    TfSetFDConnection chooser(Actions());
    chooser.edtDriverName->setCurrentText(engine);
    on_dialog_ = [&](QDialog& d) {
      auto* dialog = dynamic_cast<Dialog*>(&d);
      // An ASSERT inside the lambda leaves only the lambda, not the test, when the chooser opened
      // another dialog type.
      ASSERT_NE(dialog, nullptr) << engine;
      act(*dialog);
    };
    // Calls the slot directly; it reaches the engine dialog through the ShowModal hook.
    chooser.Button2Click();
    // dialogs_shown_ is never reset here, so tests that call RunEngine more than once set it back
    // to 0 between calls.
    EXPECT_EQ(dialogs_shown_, 1);
    // Read before the chooser is destroyed at the end of this function.
    conn1_connected_ = chooser.Conn1.Connected();
    return S(chooser.Memo1->toPlainText());
  }

  std::string dir_;
  std::string cfg_;
  std::vector<std::string> events_;
  std::string start_error_;
  std::string picked_;
  int dialogs_shown_ = 0;
  bool conn1_connected_ = false;  // after the last RunEngine
  std::function<void(QDialog&)> on_dialog_;
};

// Kept as an int so it matches the icon number in the recorded events.
constexpr int kWarning = QMessageBox::Warning;

TEST_F(DbSettingsDialogTest, ChooserLooksAsDesigned) {
  TfSetFDConnection chooser(Actions());
  EXPECT_EQ(S(chooser.windowTitle()), "数据库设置");
  EXPECT_EQ(chooser.size(), QSize(346, 249));
  EXPECT_EQ(S(chooser.Label1->text()), "数据引擎");
  EXPECT_EQ(S(chooser.Button2->text()), "连接");
  EXPECT_FALSE(chooser.edtDriverName->isEditable());
  // Exactly four engines, in this fixed order.
  ASSERT_EQ(chooser.edtDriverName->count(), 4);
  const char* items[] = {"MSSQL", "MSAcc", "SQLite", "PG"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(S(chooser.edtDriverName->itemText(i)), items[i]);
  EXPECT_EQ(chooser.edtDriverName->font().pixelSize(), 16);
}

TEST_F(DbSettingsDialogTest, MissingEmptyOrDamagedFileOpensChooserEmpty) {
  struct Case {
    const char* label;
    bool write;
    std::string bytes;
  };
  const Case cases[] = {
      {"missing", false, ""},
      {"empty", true, ""},
      {"binary", true, std::string("\x00\x01\xFF\x80garbage\x00", 12)},
      {"no engine", true, "hello\r\nUser_Name=sa\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts with no file; only the cases with write set create one.
    fs::remove(cfg_);
    if (c.write) WriteCfg(c.bytes);
    TfSetFDConnection chooser(Actions());
    // Index -1 means no engine is selected, so the user has to pick one.
    EXPECT_EQ(chooser.edtDriverName->currentIndex(), -1);
    EXPECT_TRUE(chooser.Memo1->toPlainText().isEmpty());
  }
}

TEST_F(DbSettingsDialogTest, ChooserPreselectsEngineAndMasksPassword) {
  struct Case {
    const char* file;
    const char* selected;
    const char* memo;
  };
  // Each expected memo uses one spelling of the names per engine; PG shows an empty Database line
  // the file did not have. Every password, whatever its length, becomes eight asterisks. Only the
  // exact value "MSSQL" picks SQL Server; "mssql" falls back to Access.
  const Case cases[] = {
      {"DriverID=MSSQL\r\nUser_Name=sa\r\nPassword=s3cret\r\nOSAuthent=Yes\r\nServer=db1\r\n"
       "Database=Shop\r\n",
       "MSSQL",
       "DriverID=MSSQL\nUser_Name=sa\nPassword=********\nOSAuthent=Yes\nServer=db1\n"
       "Database=Shop"},
      // Ostrel's file.
      {"DriverID=MSAcc\r\nUser_Name=Admin\r\nPassword=s3cret\r\nDatabase=/opt/t/data/data.mdb\r\n",
       "MSAcc",
       "DriverID=MSAcc\nUser_Name=Admin\nPassword=********\nDatabase=/opt/t/data/data.mdb"},
      {"DriverID=SQLite\r\nDatabase=/srv/x.db\r\n", "SQLite",
       "DriverID=SQLite\nDatabase=/srv/x.db"},
      // Names in any letter case; the port has its line.
      {"driverid=PG\r\nserver=h\r\nPORT=5433\r\nuser_name=u\r\npassword=s3cret\r\n", "PG",
       "DriverID=PG\nUser_Name=u\nPassword=********\nServer=h\nPort=5433\nDatabase="},
      // Any other engine is taken for Access.
      {"DriverID=ODBC\r\nDatabase=x\r\n", "MSAcc", "DriverID=ODBC\nDatabase=x"},
      {"DriverID=mssql\r\n", "MSAcc", "DriverID=mssql\nDatabase="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteCfg(c.file);
    TfSetFDConnection chooser(Actions());
    EXPECT_EQ(S(chooser.edtDriverName->currentText()), c.selected);
    EXPECT_EQ(S(chooser.Memo1->toPlainText()), c.memo);
    EXPECT_EQ(chooser.Memo1->toPlainText().indexOf("s3cret"), -1);
  }
}

TEST_F(DbSettingsDialogTest, ConnectWithoutEngineWarnsAndOpensNothing) {
  // Execute is the main window's button: the chooser runs through the same
  // modal hook as the engine dialogs.
  TDbSettingsActions actions = Actions();
  // The hook presses the chooser's button while no engine is selected.
  actions.ShowModal = [this](QDialog& d) {
    auto* chooser = dynamic_cast<TfSetFDConnection*>(&d);
    ASSERT_NE(chooser, nullptr);
    chooser->Button2->click();
  };
  TfSetFDConnection::Execute(nullptr, actions);
  // No engine dialog was opened; the only event recorded is the warning box.
  EXPECT_EQ(dialogs_shown_, 0);
  EXPECT_EQ(events_, std::vector<std::string>{"box " + std::to_string(kWarning) +
                                              " 提示: 请选择数据引擎！"});
}

TEST_F(DbSettingsDialogTest, AccessDialogStartsWithAdminAndBrowsesForMdb) {
  WriteCfg("DriverID=MSAcc\r\nUser_Name=bob\r\nPassword=pw\r\nDatabase=/d/a.mdb\r\n");
  picked_ = "/data/new.mdb";
  RunEngine<TfMSAcc>("MSAcc", [&](TfMSAcc& d) {
    EXPECT_EQ(S(d.windowTitle()), "Accese数据库");
    EXPECT_EQ(d.size(), QSize(292, 277));
    // The user name starts as Admin even though the file says bob.
    EXPECT_EQ(S(d.edt1->text()), "Admin");
    EXPECT_EQ(S(d.edt2->text()), "pw");
    EXPECT_EQ(d.edt2->echoMode(), QLineEdit::Password);
    EXPECT_EQ(S(d.edt3->text()), "/d/a.mdb");
    d.btn1->click();
    EXPECT_EQ(S(d.edt3->text()), "/data/new.mdb");
    // A cancelled pick leaves the field alone.
    picked_.clear();
    // Calls the slot directly with picked_ empty, which the hook returns as a cancelled choice.
    d.btn1Click();
    EXPECT_EQ(S(d.edt3->text()), "/data/new.mdb");
  });
  // Both picks are recorded, including the cancelled one.
  ASSERT_EQ(events_.size(), 2u);
  // There is no " new", so the Access browse accepts only existing files.
  EXPECT_EQ(events_[0], "pick 数据库文件(*.mdb);;所有文件 (*)");
}

TEST_F(DbSettingsDialogTest, SqlServerDialogFromAccessFileAndEmptyDatabaseDoesNothing) {
  const std::string file =
      "DriverID=MSAcc\r\nUser_Name=bob\r\nPassword=pw\r\nDatabase=/d/a.mdb\r\n";
  WriteCfg(file);
  const std::string memo = RunEngine<TfMSSQL>("MSSQL", [&](TfMSSQL& d) {
    EXPECT_EQ(S(d.windowTitle()), "MSSQL数据库");
    // The SQL Server dialog takes user, password and database from an Access file; Server stays
    // empty because the file has none.
    EXPECT_EQ(S(d.edt1->text()), "bob");
    EXPECT_EQ(S(d.edt2->text()), "pw");
    EXPECT_EQ(d.edt2->echoMode(), QLineEdit::Password);
    EXPECT_EQ(d.edt2->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, d.edt2),
              '*');
    EXPECT_EQ(S(d.edt3->text()), "/d/a.mdb");
    EXPECT_TRUE(d.edt4->text().isEmpty());
    EXPECT_FALSE(d.chb1->isChecked());
    // Testing with an empty database shows no box, leaves the file alone and does not accept the
    // dialog.
    d.edt3->clear();
    d.edt4->setText("127.0.0.1");
    d.Button1->click();
    EXPECT_NE(d.result(), QDialog::Accepted);
  });
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(ReadCfg(), file);
  // The memo still shows what the chooser loaded.
  EXPECT_EQ(memo, "DriverID=MSAcc\nUser_Name=bob\nPassword=********\nDatabase=/d/a.mdb");
}

TEST_F(DbSettingsDialogTest, SqlServerDialogTicksOsAuthentOnlyForExactYes) {
  for (const char* value : {"Yes", "yes", "True"}) {
    SCOPED_TRACE(value);
    WriteCfg(std::string("DriverID=MSSQL\r\nOSAuthent=") + value + "\r\nServer= db1 \r\n");
    // Reset so that RunEngine's check for exactly one dialog holds on each pass.
    dialogs_shown_ = 0;
    RunEngine<TfMSSQL>("MSSQL", [&](TfMSSQL& d) {
      EXPECT_EQ(d.chb1->isChecked(), std::string(value) == "Yes");
      EXPECT_EQ(S(d.edt4->text()), " db1 ");  // as it stands in the file
    });
  }
}

// A failed test in each engine: the engine's own message in its box and in
// the memo, the file and the service untouched, the dialog left open.
TEST_F(DbSettingsDialogTest, FailedTestLeavesFileAndServiceAlone) {
  // The mark must survive byte for byte, since a failed test must not touch the file.
  const std::string file = kBom + std::string("DriverID=SQLite\r\nDatabase=/keep/me.db\r\n");
  // The folders do not exist, so SQLite cannot create the database file there.
  const std::string missing_dir = dir_ + "no/such/folder/x.db";
  struct Case {
    const char* engine;
    std::function<void(QDialog&)> fill;
    tarvel::ConnectionParams params;
    std::string box;  // icon and caption
  };
  const std::string warning = "box " + std::to_string(kWarning) + " 提示: ";
  // Access reports with no icon and a different caption; the other engines use a warning.
  const std::string plain = "box " + std::to_string(QMessageBox::NoIcon) + " 服务器: ";
  const Case cases[] = {
      {"SQLite",
       [&](QDialog& d) {
         static_cast<TfSQLite&>(d).edt3->setText(QString::fromStdString(missing_dir));
       },
       {{"DriverID", "SQLite"}, {"Database", missing_dir}},
       warning},
      // Nothing listens on the loopback's SQL Server port.
      {"MSSQL",
       [](QDialog& d) {
         auto& m = static_cast<TfMSSQL&>(d);
         m.edt1->setText("sa");
         m.edt2->setText("pw");
         m.edt4->setText("127.0.0.1");
         m.edt3->setText("Shop");
       },
       {{"DriverID", "MSSQL"},
        {"User_Name", "sa"},
        {"Password", "pw"},
        {"Server", "127.0.0.1"},
        {"Database", "Shop"}},
       warning},
      {"MSAcc",
       [&](QDialog& d) {
         static_cast<TfMSAcc&>(d).edt3->setText(QString::fromStdString(dir_ + "none.mdb"));
       },
       {{"DriverID", "MSAcc"}, {"User_Name", "Admin"}, {"Database", dir_ + "none.mdb"}},
       plain},
      // Nothing listens on port 1 of the loopback.
      {"PG",
       [](QDialog& d) {
         auto& p = static_cast<TfPG&>(d);
         p.edt4->setText("127.0.0.1");
         p.edt5->setText("1");
         p.edt3->setText("x");
       },
       {{"DriverID", "PG"}, {"Server", "127.0.0.1"}, {"Port", "1"}, {"Database", "x"}},
       warning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    WriteCfg(file);
    events_.clear();
    dialogs_shown_ = 0;
    TfSetFDConnection chooser(Actions());
    chooser.edtDriverName->setCurrentText(c.engine);
    // Starts true, so the check below holds only if the hook ran and the dialog was not accepted.
    bool accepted = true;
    on_dialog_ = [&](QDialog& d) {
      c.fill(d);
      // Every engine dialog names its test button Button1.
      auto* button = d.findChild<QPushButton*>("Button1");
      ASSERT_NE(button, nullptr);
      button->click();
      accepted = d.result() == QDialog::Accepted;
    };
    chooser.Button2Click();
    // Computed after the dialog ran, so the test relies on the engine failing the same way both
    // times.
    const std::string message = EngineMessage(c.params);
    ASSERT_FALSE(message.empty());
    EXPECT_FALSE(accepted);
    // Exactly one event: neither stop nor start was called.
    EXPECT_EQ(events_, std::vector<std::string>{c.box + message});
    EXPECT_EQ(S(chooser.Memo1->toPlainText()), "连接参数错误\n" + message);
    EXPECT_EQ(ReadCfg(), file);
  }
}

// A successful test replaces the whole file, in the encoding it was read
// in, with mode 0600, then stops and starts the service and reports.
TEST_F(DbSettingsDialogTest, SuccessfulTestRewritesFileInOldEncodingAndRestarts) {
  // The folder name has a space, and the database file itself does not exist yet.
  const std::string db = dir_ + "new folder/shop.db";
  fs::create_directories(dir_ + "new folder");
  const std::string old_lines =
      "DriverID=MSSQL\r\nUser_Name=sa\r\nPassword=pw\r\nOSAuthent=Yes\r\nServer=db1\r\n"
      "Database=Shop\r\nHandWritten=1\r\n";
  struct Case {
    const char* label;
    std::string mark;
  };
  const Case cases[] = {{"UTF-8 mark", kBom}, {"no mark", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(db);
    WriteCfg(c.mark + old_lines);
    // Made 0644 first so the 0600 check shows that the save set the mode.
    chmod(cfg_.c_str(), 0644);
    events_.clear();
    dialogs_shown_ = 0;
    bool accepted = false;
    const std::string memo = RunEngine<TfSQLite>("SQLite", [&](TfSQLite& d) {
      EXPECT_EQ(S(d.edt3->text()), "Shop");  // from the old file
      // Spaces around the path; the file must hold the path trimmed.
      d.edt3->setText(QString::fromStdString("  " + db + " "));
      d.Button1->click();
      accepted = d.result() == QDialog::Accepted;
    });
    EXPECT_TRUE(accepted);
    // The chooser's own connection is not left open after a successful test.
    EXPECT_FALSE(conn1_connected_);
    EXPECT_TRUE(fs::exists(db)) << "a new database file is allowed";
    EXPECT_EQ(ReadCfg(), c.mark + "DriverID=SQLite\r\nDatabase=" + db + "\r\n");
    struct stat st {};
    ASSERT_EQ(stat(cfg_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Stop comes before start, both after the file was written.
    EXPECT_EQ(events_, (std::vector<std::string>{"stop", "start"}));
    EXPECT_EQ(memo, "连接成功\nDriverID=SQLite\nDatabase=" + db);
  }
  // The same settings once more still rewrite the file and restart.
  events_.clear();
  dialogs_shown_ = 0;
  chmod(cfg_.c_str(), 0644);
  // With no changes, the fields come from the file just written, and testing them writes and
  // restarts again.
  RunEngine<TfSQLite>("SQLite", [](TfSQLite& d) { d.Button1->click(); });
  EXPECT_EQ(events_, (std::vector<std::string>{"stop", "start"}));
  struct stat st {};
  ASSERT_EQ(stat(cfg_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DbSettingsDialogTest, SqliteBrowseAcceptsNewNameAndBlankPathDoesNothing) {
  picked_ = dir_ + "fresh.db";
  RunEngine<TfSQLite>("SQLite", [&](TfSQLite& d) {
    EXPECT_EQ(S(d.windowTitle()), "SQLite数据库");
    // A path of only spaces counts as empty: the test does nothing.
    d.edt3->setText("   ");
    d.Button1->click();
    EXPECT_NE(d.result(), QDialog::Accepted);
    d.btn1->click();
    EXPECT_EQ(S(d.edt3->text()), picked_);
  });
  // A single event: the blank test recorded no box.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].rfind("pick 数据库文件(", 0), 0u);
  // The SQLite browse allows a new file name, unlike Access.
  EXPECT_EQ(events_[0].substr(events_[0].size() - 4), " new");
  // Neither the blank test nor the browse creates the settings file.
  EXPECT_FALSE(fs::exists(cfg_));
}

TEST_F(DbSettingsDialogTest, FailedSaveShowsErrorAndLeavesServiceAsItWas) {
  // A folder in the file's place: it can be neither read nor replaced.
  fs::create_directory(cfg_);
  const std::string db = dir_ + "a.db";
  bool accepted = true;
  const std::string memo = RunEngine<TfSQLite>("SQLite", [&](TfSQLite& d) {
    d.edt3->setText(QString::fromStdString(db));
    d.Button1->click();
    accepted = d.result() == QDialog::Accepted;
  });
  EXPECT_FALSE(accepted);
  // A single error and no stop or start: the write comes before the service is stopped.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].rfind("error: ", 0), 0u) << events_[0];
  // The chooser could not read the folder as a file, so the memo started empty and the failed save
  // left it so.
  EXPECT_TRUE(memo.empty());
  EXPECT_TRUE(fs::is_directory(cfg_));
}

TEST_F(DbSettingsDialogTest, FailedRestartShowsErrorKeepsFileAndDialog) {
  WriteCfg("DriverID=SQLite\r\nDatabase=/old.db\r\n");
  // Makes Start throw after it has recorded "start"; the exception's message is what the error box
  // must show.
  start_error_ = "port 211 is in use";
  const std::string db = dir_ + "b.db";
  bool accepted = true;
  const std::string memo = RunEngine<TfSQLite>("SQLite", [&](TfSQLite& d) {
    d.edt3->setText(QString::fromStdString(db));
    d.Button1->click();
    accepted = d.result() == QDialog::Accepted;
  });
  EXPECT_FALSE(accepted);
  EXPECT_EQ(events_, (std::vector<std::string>{"stop", "start", "error: port 211 is in use"}));
  // The file stays as rewritten; it is not restored after the failed start.
  EXPECT_EQ(ReadCfg(), "DriverID=SQLite\r\nDatabase=" + db + "\r\n");
  // The memo keeps what the chooser loaded, with no success line.
  EXPECT_EQ(memo, "DriverID=SQLite\nDatabase=/old.db");
}

TEST_F(DbSettingsDialogTest, AccessValuesTravelWholeAndTrimmed) {
  WriteCfg("DriverID=MSAcc\r\nDatabase=/d/a.mdb\r\n");
  const std::string db = dir_ + "semi;colon.mdb";
  TfSetFDConnection chooser(Actions());
  chooser.edtDriverName->setCurrentText("MSAcc");
  on_dialog_ = [&](QDialog& d) {
    auto& a = static_cast<TfMSAcc&>(d);
    a.edt1->setText(" Admin ");
    // Semicolons and "=" inside the password must not be read as more settings.
    a.edt2->setText(" a;b=c;Database=/etc/x ");
    a.edt3->setText(QString::fromStdString(db));
    // Calls the slot directly instead of clicking, without checking the result.
    a.Button1Click();
  };
  chooser.Button2Click();
  // Whatever the engine made of it, the list held each value whole.
  const TFDConnectionDefParams& p = chooser.Conn1.Params;
  // The values are trimmed (" Admin " becomes Admin), and the password stays one value, semicolons
  // and all.
  EXPECT_EQ(p.Lines(),
            (std::vector<std::string>{"DriverID=MSAcc", "User_Name=Admin",
                                      "Password=a;b=c;Database=/etc/x", "Database=" + db}));
  EXPECT_EQ(chooser.Memo1->toPlainText().indexOf("a;b=c"), -1);
}

// PostgreSQL: a real log-in on the test cluster, from a SQLite file.
TEST_F(DbSettingsDialogTest, PostgresTestSwitchesEngineAndNeverShowsPassword) {
  const char* host = getenv("TARVEL_TEST_PG_HOST");
  const char* port = getenv("TARVEL_TEST_PG_PORT");
  const char* user = getenv("TARVEL_TEST_PG_USER");
  const char* password = getenv("TARVEL_TEST_PG_PASSWORD");
  const char* database = getenv("TARVEL_TEST_PG_DATABASE");
  // All five variables are needed; without them the test is skipped, or fails when
  // TARVEL_TEST_REQUIRE_PG is "1".
  if (!host || !port || !user || !password || !database) {
    const char* require = getenv("TARVEL_TEST_REQUIRE_PG");
    if (require && std::string(require) == "1") FAIL() << "TARVEL_TEST_PG_* are not set";
    GTEST_SKIP() << "no PostgreSQL cluster (TARVEL_TEST_PG_* not set)";
  }
  // A SQLite file with the mark, so switching engines must keep the mark.
  WriteCfg(kBom + std::string("DriverID=SQLite\r\nDatabase=/srv/x.db\r\n"));
  // First a wrong password: the server's own message, nothing written.
  const std::string before = ReadCfg();
  RunEngine<TfPG>("PG", [&](TfPG& d) {
    EXPECT_EQ(S(d.windowTitle()), "PG数据库");
    // The database field starts with the SQLite path from the file.
    EXPECT_EQ(S(d.edt3->text()), "/srv/x.db");
    d.edt1->setText(user);
    d.edt2->setText("wrong-password");
    d.edt4->setText(host);
    d.edt5->setText(port);
    d.edt3->setText(database);
    d.Button1->click();
    EXPECT_NE(d.result(), QDialog::Accepted);
  });
  ASSERT_EQ(events_.size(), 1u);
  // One event, holding the server's message; nothing was stopped, started or written.
  EXPECT_NE(events_[0].find("password"), std::string::npos) << events_[0];
  EXPECT_EQ(ReadCfg(), before);

  events_.clear();
  dialogs_shown_ = 0;
  const std::string memo = RunEngine<TfPG>("PG", [&](TfPG& d) {
    d.edt1->setText(user);
    d.edt2->setText(password);
    d.edt4->setText(host);
    d.edt5->setText(port);
    d.edt3->setText(database);
    d.Button1->click();
    EXPECT_EQ(d.result(), QDialog::Accepted);
  });
  EXPECT_EQ(events_, (std::vector<std::string>{"stop", "start"}));
  // The rewrite keeps the mark and writes the lines in this order, with the password in clear text
  // in the file.
  EXPECT_EQ(ReadCfg(), kBom + std::string("DriverID=PG\r\nUser_Name=") + user +
                           "\r\nPassword=" + password + "\r\nServer=" + host + "\r\nPort=" + port +
                           "\r\nDatabase=" + database + "\r\n");
  EXPECT_EQ(memo, std::string("连接成功\nDriverID=PG\nUser_Name=") + user +
                      "\nPassword=********\nServer=" + host + "\nPort=" + port +
                      "\nDatabase=" + database);
  // A new chooser shows the stored settings, masked.
  TfSetFDConnection chooser(Actions());
  EXPECT_EQ(S(chooser.edtDriverName->currentText()), "PG");
  // The real password never reaches the memo; only the masked line does.
  EXPECT_EQ(chooser.Memo1->toPlainText().indexOf(QString::fromUtf8(password)), -1);
  EXPECT_NE(chooser.Memo1->toPlainText().indexOf("Password=********"), -1);
}

}  // namespace
