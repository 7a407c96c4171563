// Manual and scheduled backups of the configured database into the backup
// folder: the handlers of the main window's page "数据维护" (folder picker,
// schedule type, manual backup, the one-second schedule check) and the copy
// itself for each engine (SQL Server statement, Access file copy, SQLite
// online backup, PostgreSQL dump).
// Thread-safety: TFDACBackup and the controls belong to the UI thread.  The
// copy runs on one worker thread at a time, which touches no control; its
// end is handed back to the UI thread.  The free functions may run on any
// thread.
#pragma once

#include <QButtonGroup>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPushButton>
#include <QSpinBox>
#include <QString>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/data/connection.h"
#include "platform/data/query.h"

// The controls of page "数据维护" that the backup reads and drives.  Not
// owned.
struct TBackupControls {
  QLineEdit* edtPath = nullptr;
  QPushButton* Button5 = nullptr;
  QButtonGroup* BackupType = nullptr;  // ids 0..4, checkedId -1: none
  QButtonGroup* CmbWeek = nullptr;     // ids 0 (Sunday)..6
  QSpinBox* EdtDay = nullptr;
  QSpinBox* EdtTime = nullptr;
  QSpinBox* EdtMinute = nullptr;
  QPushButton* Button4 = nullptr;
  QTimer* Timer1 = nullptr;
  QLabel* StatusPanel0 = nullptr;
  QLabel* StatusPanel1 = nullptr;

  // Takes the controls of a main window by their names.
  template <typename TForm>
  static TBackupControls From(TForm& form) {
    return {form.edtPath, form.Button5,      form.BackupType,  form.CmbWeek,
            form.EdtDay,  form.EdtTime,      form.EdtMinute,   form.Button4,
            form.Timer1,  form.StatusPanel0, form.StatusPanel1};
  }
};

class TFDACBackup : public QObject {
  Q_OBJECT

 public:
  struct TOptions {
    // The local clock; empty: QDateTime::currentDateTime.
    std::function<QDateTime()> Now;
    // Asks the operator for a folder; returns "" on cancel.  Empty: the
    // folder picker "请选择备份路径".
    std::function<QString()> PickFolder;
  };

  // Connects the controls' events to the handlers below and applies the
  // schedule type already chosen, so a stored schedule of 1 to 4 starts the
  // timer.  The object is usually a child of the main window.
  // REQUIRES: every control in `controls` is set and outlives this object.
  explicit TFDACBackup(TBackupControls controls, QObject* parent = nullptr, TOptions options = {});
  // Waits for a running backup to end (a dump is stopped).
  ~TFDACBackup() override;
  TFDACBackup(const TFDACBackup&) = delete;
  TFDACBackup& operator=(const TFDACBackup&) = delete;

  // Starts one backup now on a worker thread and returns.  Does nothing
  // while another backup runs or when the folder text is empty.  A backup
  // that succeeds sets the status bar from the UI thread; one that fails
  // leaves it as it was.
  void BackupDatabase();
  // The schedule check, once a second while Timer1 runs.
  void Timer1Timer();
  // Enables the detail fields of schedule type `Index` (0..4) and switches
  // the timer on or off.  Other indexes change nothing.
  void BackupTypeClick(int Index);
  // Manual backup, whatever the schedule.
  void Button4Click();
  // Folder choice into edtPath.
  void Button5Click();

  // True from the start of a backup until its end reached the UI thread.
  bool Running() const { return FRunning; }

 signals:
  // A backup ended (on the UI thread, after the status bar was set).
  // `FileName` is "" when it failed.
  void BackupFinished(bool Ok, const QString& FileName);

 private:
  QDateTime Now() const;
  void Finish(std::optional<std::string> FileName);

  const TBackupControls FControls;
  const TOptions FOptions;
  // UI thread only.
  bool FRunning = false;
  // The minute of the last scheduled start, so one target minute starts at
  // most one backup.  UI thread only.
  QDateTime FLastScheduled;
  // Asks the worker to stop early (program exit).
  std::atomic<bool> FStop{false};
  std::jthread FWorker;
};

// ---------------------------------------------------------------------------
// The copy, without controls.

// Whether a schedule of type `BackupType` is due at local time `Now`, with
// the week index (0 Sunday, -1 none), day of month, hour and minute chosen.
bool BackupDue(int BackupType, const QDateTime& Now, int Week, int Day, int Hour, int Minute);

// The backup file of database `Database` of engine `DriverID` in `Folder`
// on day `Day` of the month: Folder + "/" + DD + name.  Returns "" for an
// engine without a backup.
std::string BackupFileName(const std::string& DriverID, const std::string& Folder, int Day,
                           const std::string& Database);

// The SQL Server statement that backs up database `Database` to the file
// `FileName` on the database server.
std::string BackupStatement(const std::string& Database, const std::string& FileName);

// Copies `Source` to `Target` and appends the source's size (modulo 2^32,
// least significant byte first).  The target is written under a temporary
// name beside it and renamed at the end, so a failed copy leaves an older
// target as it was.  Throws std::runtime_error when a file cannot be
// opened, created, read or written, or when `Stop` becomes true.
void CopyDatabaseFile(const std::string& Source, const std::string& Target,
                      const std::atomic<bool>* Stop = nullptr);

// Copies SQLite database `Source` to `Target` through the engine's online
// backup, a consistent copy while other connections write.  Replaces the
// target by rename.  Returns false on failure.
bool SqliteBackupFile(const std::string& Source, const std::string& Target);

// Dumps the PostgreSQL database of `Params` (Server, Port, Database,
// User_Name, Password) with pg_dump in its custom format into `Target`,
// replaced by rename.  The connection values go to pg_dump only through its
// environment, never its command line.  Returns false on failure or when
// `Stop` becomes true.
bool PgDumpDatabase(const tarvel::ConnectionParams& Params, const std::string& Target,
                    const std::atomic<bool>* Stop = nullptr);
// The pg_dump program: from PATH, else the newest under
// /usr/lib/postgresql/*/bin; "" when there is none.
std::string FindPgDump();

// Backs up the database behind `Connection` into `Folder` (already made
// where possible) for day `Day`, with `Query` for SQL Server.  Calls
// `GiveConnectionBack` as soon as the connection is no longer needed (for
// file copies, before the copy).  Returns the backup file name, or nothing
// when the engine has none or the backup failed.
std::optional<std::string> BackupOnConnection(tarvel::Connection& Connection, tarvel::Query& Query,
                                              const std::string& Folder, int Day,
                                              const std::function<void()>& GiveConnectionBack,
                                              const std::atomic<bool>* Stop = nullptr);
