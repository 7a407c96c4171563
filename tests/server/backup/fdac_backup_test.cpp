// The backup page's handlers on the offscreen platform with an injected
// clock: the schedule table, the enabled fields, manual and scheduled
// backups through the pools on SQLite and PostgreSQL, one backup at a time,
// the status bar, silent failures with every pooled object back.
#include <sqlite3.h>

#include <QButtonGroup>
#include <QRadioButton>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "server/backup/uFDACBackup.h"
#include "server/dbconfig/uAppPath.h"
#include "server/host/uServerContainer.h"
#include "server/pools/uFDPools.h"
#include "tests/server/backup/backup_test_util.h"

namespace {

using backup_test::FileNames;
using backup_test::ReadBytes;
using backup_test::TempDir;
using backup_test::WaitUntil;
using backup_test::WriteBytes;

// The milliseconds default to 0, so a test can still place two ticks inside the same second.
QDateTime At(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms));
}

// BackupDue takes a type: 0 never, 1 hourly, 2 daily, 3 weekly, 4 monthly. Types 5 and -1 are
// never due. The hourly rows are due at 13:00 and 00:00 with an hour field of 7, so hourly ignores
// the hour and needs only the minute and second 0.
TEST(BackupDueTest, ScheduleTable) {
  struct Case {
    int type;
    QDateTime now;
    int week, day, hour, minute;
    bool due;
  };
  // 2024-06-02 is a Sunday, 2024-06-05 a Wednesday.
  const Case cases[] = {
      {0, At(2024, 6, 2, 0, 0, 0), 0, 2, 0, 0, false},   // never
      {1, At(2024, 6, 5, 13, 0, 0), -1, 1, 7, 0, true},  // hourly: any hour
      {1, At(2024, 6, 5, 0, 0, 0), -1, 1, 7, 0, true},
      {1, At(2024, 6, 5, 13, 0, 1), -1, 1, 7, 0, false},  // second 0 only
      {1, At(2024, 6, 5, 13, 1, 0), -1, 1, 7, 0, false},
      {2, At(2024, 6, 5, 7, 30, 0), -1, 1, 7, 30, true},
      {2, At(2024, 6, 5, 8, 30, 0), -1, 1, 7, 30, false},
      {3, At(2024, 6, 2, 7, 30, 0), 0, 1, 7, 30, true},  // index 0 is Sunday
      {3, At(2024, 6, 5, 7, 30, 0), 0, 1, 7, 30, false},
      {3, At(2024, 6, 5, 7, 30, 0), 3, 1, 7, 30, true},    // Wednesday
      {3, At(2024, 6, 1, 7, 30, 0), 6, 1, 7, 30, true},    // Saturday
      {3, At(2024, 6, 2, 7, 30, 0), -1, 1, 7, 30, false},  // no weekday chosen
      {4, At(2024, 7, 31, 23, 59, 0), -1, 31, 23, 59, true},
      {4, At(2024, 7, 30, 23, 59, 0), -1, 31, 23, 59, false},
      {5, At(2024, 6, 5, 13, 0, 0), -1, 1, 13, 0, false},
      {-1, At(2024, 6, 5, 13, 0, 0), -1, 1, 13, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackupDue(c.type, c.now, c.week, c.day, c.hour, c.minute), c.due)
        << c.type << " " << c.now.toString(Qt::ISODate).toStdString();
  }
}

// Walks all of 2024 at 03:15. A monthly day of 31 is due only in months that have a 31st, so it is
// due seven times and never falls back to the last day of a shorter month.
TEST(BackupDueTest, MonthlyOnDay31SkipsShorterMonths) {
  int due = 0;
  for (QDate d(2024, 1, 1); d.year() == 2024; d = d.addDays(1)) {
    due += BackupDue(4, QDateTime(d, QTime(3, 15, 0)), -1, 31, 3, 15) ? 1 : 0;
  }
  EXPECT_EQ(due, 7);  // January, March, May, July, August, October, December
  for (int day = 1; day <= 30; ++day) {
    EXPECT_FALSE(BackupDue(4, At(2024, 6, day, 3, 15, 0), -1, 31, 3, 15));
  }
}

// The page's controls alone, as the main window lays them out.
struct Page {
  // The window is the Qt parent of every control, so destroying the Page destroys them all.
  QWidget window;
  QLineEdit* edtPath = new QLineEdit(&window);
  QPushButton* Button5 = new QPushButton("...", &window);
  // BackupType holds the five schedule types. CmbWeek holds the seven weekdays, starting from
  // Sunday.
  QButtonGroup* BackupType = new QButtonGroup(&window);
  QButtonGroup* CmbWeek = new QButtonGroup(&window);
  QSpinBox* EdtDay = new QSpinBox(&window);
  QSpinBox* EdtTime = new QSpinBox(&window);
  QSpinBox* EdtMinute = new QSpinBox(&window);
  QPushButton* Button4 = new QPushButton(&window);
  QTimer* Timer1 = new QTimer(&window);
  QLabel* StatusPanel0 = new QLabel(&window);
  QLabel* StatusPanel1 = new QLabel(&window);

  Page() {
    // The ids are given explicitly, so button(i) matches the type and weekday numbers that
    // BackupDue uses.
    for (int i = 0; i < 5; ++i) BackupType->addButton(new QRadioButton(&window), i);
    for (int i = 0; i < 7; ++i) CmbWeek->addButton(new QRadioButton(&window), i);
    // Type 0 starts checked, so the timer is idle after Attach unless a test picks a schedule.
    BackupType->button(0)->setChecked(true);
    EdtDay->setRange(1, 31);
    EdtTime->setRange(0, 23);
    EdtMinute->setRange(0, 59);
    // The scheduled test calls Timer1Timer itself, but its last step relies on this real
    // one-second timer firing.
    Timer1->setInterval(1000);
  }
};

class BackupPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A Qt application has to exist before any widget is made.
    backup_test::EnsureQtApp();
    page_ = std::make_unique<Page>();
    // DataBase.CFG is written into this folder, and removing it leaves the pools nothing to lend,
    // so the pools read their connection from here.
    AppPath = dir_.path();
    UseDatabase({{"DriverID", "SQLite"}, {"Database", dir_.path() + "shop.db"}});
    ASSERT_TRUE(backup_test::ExecDirect(params_,
                                        "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT);"
                                        "INSERT INTO item VALUES (1, 'pen'), (2, 'ink')")
                    .ok());
    // The backup folder does not exist yet; the tests expect the backup to create it.
    page_->edtPath->setText(QString::fromStdString(dir_.path() + "backups/daily"));
    // "before" lets ExpectStatusUnchanged notice any write to the status bar.
    page_->StatusPanel0->setText("before");
    page_->StatusPanel1->setText("before");
  }
  // The backup holds the page's controls and borrows from the pools, so it is destroyed first,
  // then the page, then the pools. AppPath is cleared so no later test sees this folder.
  void TearDown() override {
    backup_.reset();
    page_.reset();
    pools_.reset();
    AppPath.clear();
  }

  void UseDatabase(tarvel::ConnectionParams params) {
    params_ = std::move(params);
    std::string cfg;
    // Writes one key=value line per parameter, each ending in CR LF.
    for (const auto& [k, v] : params_) cfg += k + "=" + v + "\r\n";
    WriteBytes(dir_.path() + "DataBase.CFG", cfg);
  }
  // The clock and the folder dialog are injected, so now_ and picked_ decide what the handlers
  // see. Each BackupFinished appends the file on success or "failed" otherwise.
  TFDACBackup& Attach() {
    TFDACBackup::TOptions options;
    options.Now = [this] { return now_; };
    options.PickFolder = [this] { return picked_; };
    backup_ = std::make_unique<TFDACBackup>(TBackupControls::From(*page_), nullptr, options);
    QObject::connect(backup_.get(), &TFDACBackup::BackupFinished,
                     [this](bool ok, const QString& file) {
                       finished_.push_back(ok ? file.toStdString() : "failed");
                     });
    return *backup_;
  }
  // Borrows and gives back one connection and one query, so the pools hold
  // an idle object of each as a running server's do.
  void WarmPools() {
    TFDPooledConnection c(FDConnectionPool);
    TFDPooledQuery q(FDQueryPool);
    // A failed ASSERT here returns only from this helper, not from the test.
    ASSERT_TRUE(c && q);
  }
  // Returns the idle and total counts of connections, then of queries. Equal vectors before and
  // after show that every borrowed object came back and none was added.
  std::vector<int> Idle() const {
    return {FDConnectionPool->IdleCount(), FDConnectionPool->Count(), FDQueryPool->IdleCount(),
            FDQueryPool->Count()};
  }
  void WaitForBackups(size_t n) {
    // Processes events while it waits, so signals and timer ticks are delivered. It needs both the
    // count and the end of Running.
    ASSERT_TRUE(WaitUntil([&] { return finished_.size() >= n && !backup_->Running(); }));
  }
  void ExpectStatusUnchanged() {
    EXPECT_EQ(page_->StatusPanel0->text(), "before");
    EXPECT_EQ(page_->StatusPanel1->text(), "before");
  }

  TempDir dir_;
  tarvel::ConnectionParams params_;
  // Each test gets its own pool set of the default size; OneBackupAtATime swaps in one of size 1.
  std::unique_ptr<TFDPoolsLifetime> pools_ = std::make_unique<TFDPoolsLifetime>();
  std::unique_ptr<Page> page_;
  // 2024-06-30 is a Sunday. Its day, 30, becomes the prefix of every file name.
  QDateTime now_ = At(2024, 6, 30, 12, 0, 0);
  QString picked_;
  std::vector<std::string> finished_;
  std::unique_ptr<TFDACBackup> backup_;
};

// Hourly enables only the minute field; daily adds the hour; weekly adds the weekdays; monthly
// uses the day instead of the weekdays. "Never" disables all of them and stops the timer. The last
// row shows that weekly enables everything again after never.
TEST_F(BackupPageTest, EnabledFieldsAndTimerForEachType) {
  Attach();
  struct Row {
    int type;
    bool week, day, hour, minute, timer;
  };
  const Row rows[] = {
      {1, false, false, false, true, true},   {2, false, false, true, true, true},
      {3, true, false, true, true, true},     {4, false, true, true, true, true},
      {0, false, false, false, false, false}, {3, true, false, true, true, true},
  };
  for (const Row& r : rows) {
    // click() emits the group's signal, so the handler runs as it would for a user.
    page_->BackupType->button(r.type)->click();
    for (QAbstractButton* b : page_->CmbWeek->buttons())
      EXPECT_EQ(b->isEnabled(), r.week) << r.type;
    EXPECT_EQ(page_->EdtDay->isEnabled(), r.day) << r.type;
    EXPECT_EQ(page_->EdtTime->isEnabled(), r.hour) << r.type;
    EXPECT_EQ(page_->EdtMinute->isEnabled(), r.minute) << r.type;
    EXPECT_EQ(page_->Timer1->isActive(), r.timer) << r.type;
  }
  // An index outside the table changes nothing.
  backup_->BackupTypeClick(-1);
  // The last row left weekly checked, and these two out-of-range indexes leave the timer and the
  // weekdays as they were.
  backup_->BackupTypeClick(5);
  EXPECT_TRUE(page_->Timer1->isActive());
  EXPECT_TRUE(page_->CmbWeek->button(0)->isEnabled());
}

TEST_F(BackupPageTest, AStoredScheduleStartsTheTimerWhenAttached) {
  // Setting the button without a click emits no click signal, so the constructor must apply the
  // stored type itself.
  page_->BackupType->button(4)->setChecked(true);  // as the settings reader leaves it
  Attach();
  EXPECT_TRUE(page_->Timer1->isActive());
  EXPECT_TRUE(page_->EdtDay->isEnabled());
  EXPECT_FALSE(page_->CmbWeek->button(0)->isEnabled());
}

TEST_F(BackupPageTest, ManualBackupOfSqliteSetsTheStatusBar) {
  WarmPools();
  const std::vector<int> idle = Idle();
  Attach();
  ASSERT_FALSE(page_->Timer1->isActive());  // "不备份": the manual backup runs all the same
  page_->Button4->click();
  // The click has already returned while the copy goes on.
  EXPECT_TRUE(backup_->Running());  // the click returned while the copy runs
  // The clock moves after the click, and the status bar shows 12:03, so the time is read when the
  // backup finishes.
  now_ = At(2024, 6, 30, 12, 3, 41);
  WaitForBackups(1);
  // The name is the day followed by the database file's name.
  const std::string file = dir_.path() + "backups/daily/30shop.db";
  EXPECT_EQ(finished_, std::vector<std::string>{file});
  EXPECT_EQ(page_->StatusPanel0->text(), "24-06-30 12:03");
  EXPECT_EQ(page_->StatusPanel1->text().toStdString(), "已生成备份文件:" + file);
  EXPECT_EQ(Idle(), idle);
  // The copy opens and takes an insert, so it is a working database that has the table.
  auto rows = backup_test::ExecDirect({{"DriverID", "SQLite"}, {"Database", file}},
                                      "INSERT INTO item VALUES (3, 'nib')");
  EXPECT_TRUE(rows.ok()) << rows.message();  // a database with the table in it

  // The same day again replaces the file; nothing else is left behind.
  page_->Button4->click();
  // The same day's file is replaced, and FileNames shows that no temporary file is left.
  WaitForBackups(2);
  EXPECT_EQ(finished_.back(), file);
  EXPECT_EQ(FileNames(dir_.path() + "backups/daily"), std::vector<std::string>{"30shop.db"});
  EXPECT_EQ(Idle(), idle);
}

TEST_F(BackupPageTest, ScheduledBackupOncePerTargetMinute) {
  WarmPools();
  Attach();
  page_->EdtMinute->setValue(0);
  page_->BackupType->button(1)->click();  // hourly at minute 0
  struct Tick {
    QDateTime now;
    size_t backups_after;
  };
  // 11:59:59 is not due. 12:00:00.010 runs one backup. The second tick at 12:00:00.990 is in the
  // same target minute and starts nothing. 12:00:01 and 12:30 are not due. 13:00 runs the second
  // backup and July 1 00:00 the third.
  const Tick ticks[] = {
      {At(2024, 6, 30, 11, 59, 59), 0},    {At(2024, 6, 30, 12, 0, 0, 10), 1},
      {At(2024, 6, 30, 12, 0, 0, 990), 1},  // a second tick within second 0
      {At(2024, 6, 30, 12, 0, 1), 1},      {At(2024, 6, 30, 12, 30, 0), 1},
      {At(2024, 6, 30, 13, 0, 0), 2},      {At(2024, 7, 1, 0, 0, 0), 3},
  };
  for (const Tick& t : ticks) {
    now_ = t.now;
    backup_->Timer1Timer();
    // The test waits only when a new backup is expected; otherwise it checks the count at once.
    if (t.backups_after > finished_.size()) WaitForBackups(t.backups_after);
    EXPECT_EQ(finished_.size(), t.backups_after) << t.now.toString().toStdString();
  }
  // The 13:00 backup replaced 30shop.db, and July 1 added 01shop.db.
  EXPECT_EQ(FileNames(dir_.path() + "backups/daily"),
            (std::vector<std::string>{"01shop.db", "30shop.db"}));
  // The real timer calls the same check.
  now_ = At(2024, 7, 1, 1, 0, 0);
  // No direct call here: the real timer fires while WaitUntil processes events, and 01:00:00 is
  // due.
  WaitForBackups(4);
}

TEST_F(BackupPageTest, FailuresAreSilentAndGiveEverythingBack) {
  WarmPools();
  const std::vector<int> idle = Idle();
  Attach();
  WriteBytes(dir_.path() + "plainfile", "x");
  struct Case {
    const char* name;
    std::string folder;
    bool starts;
  };
  const Case cases[] = {
      {"empty folder text", "", false},
      {"folder that cannot be made", dir_.path() + "plainfile/sub", true},
  };
  for (const Case& c : cases) {
    finished_.clear();
    page_->edtPath->setText(QString::fromStdString(c.folder));
    page_->Button4->click();
    // Running right after the click shows whether the backup started. An empty folder text starts
    // nothing; a folder under a plain file starts, then fails.
    EXPECT_EQ(backup_->Running(), c.starts) << c.name;
    if (c.starts) WaitForBackups(1);
    EXPECT_EQ(finished_, c.starts ? std::vector<std::string>{"failed"} : std::vector<std::string>{})
        << c.name;
    ExpectStatusUnchanged();
    EXPECT_EQ(Idle(), idle) << c.name;
  }
}

// Without the connection file nothing is lent and nothing is created, so every count stays 0.
TEST_F(BackupPageTest, NothingToLendEndsSilently) {
  // No connection file: the connection pool can lend nothing.
  std::filesystem::remove(dir_.path() + "DataBase.CFG");
  Attach();
  page_->Button4->click();
  WaitForBackups(1);
  EXPECT_EQ(finished_, std::vector<std::string>{"failed"});
  ExpectStatusUnchanged();
  EXPECT_EQ(Idle(), (std::vector<int>{0, 0, 0, 0}));
  // The folder is not made either, so it is created only after a connection has been lent.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "backups"));
}

TEST_F(BackupPageTest, OneBackupAtATime) {
  // The old set is destroyed before the one-connection set is made.
  pools_.reset();  // one pool set at a time
  pools_ = std::make_unique<TFDPoolsLifetime>(1);
  WarmPools();
  const std::vector<int> idle = Idle();
  Attach();
  page_->BackupType->button(1)->click();
  {
    // While the only connection is out, the backup waits for it; clicks
    // and due ticks meanwhile start nothing, and the window goes on.
    TFDPooledConnection held(FDConnectionPool);
    ASSERT_TRUE(held);
    page_->Button4->click();
    ASSERT_TRUE(backup_->Running());
    // Events run for 300 ms with the connection still held, and the backup keeps waiting.
    WaitUntil([] { return false; }, std::chrono::milliseconds(300));
    page_->Button4->click();
    // Hourly at minute 0 and 12:00:00 would be due, yet this tick starts nothing, and neither did
    // the second click.
    backup_->Timer1Timer();  // 12:00:00, due
    EXPECT_TRUE(backup_->Running());
    EXPECT_TRUE(finished_.empty());
  }
  // The held connection went back at the end of the block, so the waiting backup goes on.
  WaitForBackups(1);
  EXPECT_EQ(finished_, std::vector<std::string>{dir_.path() + "backups/daily/30shop.db"});
  // Another 200 ms shows that no queued click or tick ran a second backup.
  WaitUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(finished_.size(), 1u);
  EXPECT_EQ(Idle(), idle);
}

TEST_F(BackupPageTest, FolderChoice) {
  Attach();
  picked_ = "/srv/backups";
  page_->Button5->click();
  EXPECT_EQ(page_->edtPath->text(), "/srv/backups");
  // An empty pick is a cancel and leaves the path text as it was.
  picked_.clear();  // cancelled
  page_->Button5->click();
  EXPECT_EQ(page_->edtPath->text(), "/srv/backups");
}

TEST_F(BackupPageTest, ManualBackupOfPostgreSqlGivesARestorableDump) {
  backup_test::PgScratchDatabase db;
  BACKUP_SKIP_WITHOUT_PG(db);
  ASSERT_TRUE(
      backup_test::ExecDirect(db.params(), "CREATE TABLE stock (id INTEGER PRIMARY KEY)").ok());
  // The connection file now points at the scratch PostgreSQL database, before the pools lend
  // anything.
  UseDatabase(db.params());
  WarmPools();
  const std::vector<int> idle = Idle();
  Attach();
  page_->Button4->click();
  WaitForBackups(1);
  // For PostgreSQL the name is the day, then the database name, then ".dump".
  const std::string file = dir_.path() + "backups/daily/30" + db.name() + ".dump";
  ASSERT_EQ(finished_, std::vector<std::string>{file});
  EXPECT_EQ(page_->StatusPanel1->text().toStdString(), "已生成备份文件:" + file);
  std::string listing;
  EXPECT_EQ(backup_test::PgRestoreList(db.cluster(), file, &listing), 0) << listing;
  EXPECT_NE(listing.find("TABLE public stock"), std::string::npos) << listing;
  EXPECT_EQ(Idle(), idle);
}

// The real main window: its settings choose a weekly schedule before the
// backup attaches, and its page drives the backup.
TEST_F(BackupPageTest, RealMainWindow) {
  WriteBytes(dir_.path() + "DefaultPassword.txt", "installed-default\n");
  // The [Backup] values pick type 3 and weekday 0, and the Sunday 07:30 clock below is due under
  // them. bakpath sends the file to "win".
  WriteBytes(dir_.path() + "CONFIG.CFG",
             "[CONFIG]\r\nSVROPENPORT=0\r\n[Backup]\r\nBackupType=3\r\nEveryWeek=0\r\n"
             "EveryDay=7\r\nEveryTime=30\r\nbakpath=" +
                 dir_.path() + "win\r\n");
  // Settings the window writes land inside the temporary folder; the variable is unset at the end.
  setenv("XDG_CONFIG_HOME", (dir_.path() + "xdg").c_str(), 1);
  TFrmDataSnap::TOptions options;
  // With no window shown and message boxes as no-ops, no dialog can block the test.
  options.Headless = true;
  options.MessageBox = [](QMessageBox::Icon, const QString&, const QString&) {};
  options.ProgramPath = dir_.path() + "TarvelServer";
  auto form = std::make_unique<TFrmDataSnap>(std::move(options));
  TFDACBackup::TOptions backup_options;
  backup_options.Now = [this] { return now_; };
  TFDACBackup backup(TBackupControls::From(*form), form.get(), backup_options);
  EXPECT_TRUE(form->Timer1->isActive());
  EXPECT_TRUE(form->CmbWeek->button(0)->isEnabled());
  EXPECT_FALSE(form->EdtDay->isEnabled());

  // Nothing is clicked: the form's timer fires, the tick is due, and the backup runs on its own.
  now_ = At(2024, 6, 30, 7, 30, 0);  // a Sunday, 07:30
  bool done = false;
  QObject::connect(&backup, &TFDACBackup::BackupFinished,
                   [&](bool, const QString&) { done = true; });
  ASSERT_TRUE(WaitUntil([&] { return done && !backup.Running(); }));
  EXPECT_EQ(form->StatusPanel1->text().toStdString(),
            "已生成备份文件:" + dir_.path() + "win/30shop.db");
  EXPECT_EQ(form->StatusPanel0->text(), "24-06-30 07:30");
  // Choosing never stops the timer.
  form->BackupType->button(0)->click();
  EXPECT_FALSE(form->Timer1->isActive());
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
