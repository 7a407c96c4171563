#include "server/backup/uFDACBackup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFileDialog>
#include <QMetaObject>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "server/pools/uFDConnPool.h"
#include "server/pools/uFDQueryPool.h"

extern char** environ;

namespace {

constexpr const char* kFolderPickerTitle = "请选择备份路径";
constexpr const char* kFileCreated = "已生成备份文件:";
constexpr const char* kStatusTimeFormat = "yy-MM-dd hh:mm";
// The Access copy moves the file in blocks of this size.
constexpr size_t kCopyBlockSize = 1048576;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// How each engine is backed up, and the name its file takes after the day.
enum class TBackupKind { kNone, kStatement, kFileCopy, kSqliteBackup, kPgDump };

struct TEngineBackup {
  const char* DriverID;
  TBackupKind Kind;
};

constexpr TEngineBackup kEngines[] = {
    {"MSSQL", TBackupKind::kStatement},      // DD + database + ".SQLbak"
    {"MSAcc", TBackupKind::kFileCopy},       // DD + "data.mdb"
    {"SQLite", TBackupKind::kSqliteBackup},  // DD + the file's own name
    {"PG", TBackupKind::kPgDump},            // DD + database + ".dump"
};

TBackupKind KindOf(const std::string& DriverID) {
  const std::string id = Lower(DriverID);
  for (const TEngineBackup& e : kEngines) {
    if (Lower(e.DriverID) == id) return e.Kind;
  }
  return TBackupKind::kNone;
}

std::string Doubled(const std::string& text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    out.push_back(c);
    if (c == quote) out.push_back(quote);
  }
  return out;
}

// A file descriptor closed on every path.
class TFd {
 public:
  explicit TFd(int fd = -1) : FFd(fd) {}
  ~TFd() { Close(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int get() const { return FFd; }
  // Returns false when closing reported an error (a write that failed late).
  bool Close() {
    if (FFd < 0) return true;
    int rc = ::close(FFd);
    FFd = -1;
    return rc == 0;
  }

 private:
  int FFd;
};

// A new file beside `target` under a temporary name (mode 0600), removed
// unless Commit renames it to the target.
class TTempFile {
 public:
  explicit TTempFile(const std::string& target) : FTarget(target) {
    std::string pattern = target + ".tmp-XXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
      throw std::runtime_error("Cannot create file \"" + target + "\": " + std::strerror(errno));
    }
    FPath = pattern;
    FFd = std::make_unique<TFd>(fd);
  }
  ~TTempFile() {
    FFd.reset();
    if (!FPath.empty()) ::unlink(FPath.c_str());
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;

  const std::string& Path() const { return FPath; }
  int Fd() const { return FFd->get(); }
  // Closes the descriptor (for writers that open the path themselves).
  void CloseFd() { FFd->Close(); }

  // Flushes the file to disk and puts it in place of the target.
  void Commit() {
    TFd fd(::open(FPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
      throw std::runtime_error("Cannot write file \"" + FTarget + "\": " + std::strerror(errno));
    }
    fd.Close();
    if (!FFd->Close()) {
      throw std::runtime_error("Cannot write file \"" + FTarget + "\": " + std::strerror(errno));
    }
    if (::rename(FPath.c_str(), FTarget.c_str()) != 0) {
      throw std::runtime_error("Cannot replace file \"" + FTarget + "\": " + std::strerror(errno));
    }
    FPath.clear();
  }

 private:
  std::string FTarget;
  std::string FPath;
  std::unique_ptr<TFd> FFd;
};

bool Stopped(const std::atomic<bool>* Stop) {
  return Stop != nullptr && Stop->load(std::memory_order_relaxed);
}

void WriteAll(int fd, const uint8_t* data, size_t size, const std::string& name) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw std::runtime_error("Cannot write file \"" + name +
                               "\": " + std::strerror(n < 0 ? errno : ENOSPC));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Reads exactly `size` bytes; throws when the file ends before.
void ReadAll(int fd, uint8_t* data, size_t size, const std::string& name) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw std::runtime_error("Cannot read file \"" + name + "\": " + std::strerror(errno));
    if (n == 0) throw std::runtime_error("File \"" + name + "\" ended before its size");
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// The numbers of a version folder name such as "15" or "9.6", for ordering.
std::vector<int> VersionOf(const std::string& name) {
  std::vector<int> parts;
  size_t i = 0;
  while (i < name.size()) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return {};
    int v = 0;
    while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) {
      v = v * 10 + (name[i] - '0');
      ++i;
    }
    parts.push_back(v);
    if (i < name.size() && name[i] == '.') ++i;
  }
  return parts;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Takes one backup on the worker thread: borrows, makes the folder, copies.
std::optional<std::string> RunBackupJob(const std::string& Folder, int Day,
                                        const std::atomic<bool>& Stop) {
  if (FDConnectionPool == nullptr || FDQueryPool == nullptr) return std::nullopt;
  TFDPooledConnection connection(FDConnectionPool);
  if (!connection) return std::nullopt;
  TFDPooledQuery query(FDQueryPool);
  if (!query) return std::nullopt;
  // For SQL Server the folder is a path on the database server, which may
  // exist there even when it cannot be made here: go on either way.
  std::error_code ec;
  std::filesystem::create_directories(Folder, ec);
  std::optional<std::string> file = BackupOnConnection(
      *connection, *query, Folder, Day, [&connection] { connection.Release(); }, &Stop);
  query->SQL().Clear();
  return file;
}

}  // namespace

// ---------------------------------------------------------------------------
// The copy, without controls.

bool BackupDue(int BackupType, const QDateTime& Now, int Week, int Day, int Hour, int Minute) {
  const QDate date = Now.date();
  const QTime time = Now.time();
  const int weekday = date.dayOfWeek() % 7;  // Qt counts Monday 1 .. Sunday 7
  const bool at_minute = time.minute() == Minute && time.second() == 0;
  switch (BackupType) {
    case 1:
      return at_minute;
    case 2:
      return time.hour() == Hour && at_minute;
    case 3:
      return weekday == Week && time.hour() == Hour && at_minute;
    case 4:
      return date.day() == Day && time.hour() == Hour && at_minute;
    default:
      return false;
  }
}

std::string BackupFileName(const std::string& DriverID, const std::string& Folder, int Day,
                           const std::string& Database) {
  if (Database.empty() || Day < 1 || Day > 31) return "";
  char dd[3] = {static_cast<char>('0' + Day / 10), static_cast<char>('0' + Day % 10), 0};
  const std::string prefix = Folder + "/" + dd;
  switch (KindOf(DriverID)) {
    case TBackupKind::kStatement:
      return prefix + Database + ".SQLbak";
    case TBackupKind::kFileCopy:
      return prefix + "data.mdb";
    case TBackupKind::kSqliteBackup: {
      std::string name = std::filesystem::path(Database).filename().string();
      return name.empty() ? "" : prefix + name;
    }
    case TBackupKind::kPgDump:
      return prefix + Database + ".dump";
    case TBackupKind::kNone:
      break;
  }
  return "";
}

std::string BackupStatement(const std::string& Database, const std::string& FileName) {
  return "BACKUP DATABASE \"" + Doubled(Database, '"') + "\" TO DISK = '" +
         Doubled(FileName, '\'') + "'";
}

void CopyDatabaseFile(const std::string& Source, const std::string& Target,
                      const std::atomic<bool>* Stop) {
  // Other readers and writers keep the source open meanwhile.
  TFd source(::open(Source.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) {
    throw std::runtime_error("Cannot open file \"" + Source + "\": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) {
    throw std::runtime_error("Cannot read file \"" + Source + "\": " + std::strerror(errno));
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  TTempFile target(Target);
  std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(size, kCopyBlockSize)));
  for (uint64_t left = size; left > 0;) {
    if (Stopped(Stop)) throw std::runtime_error("The copy was stopped");
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kCopyBlockSize));
    ReadAll(source.get(), block.data(), n, Source);
    WriteAll(target.Fd(), block.data(), n, Target);
    left -= n;
  }
  const uint32_t noted = static_cast<uint32_t>(size);
  const uint8_t trailer[4] = {static_cast<uint8_t>(noted), static_cast<uint8_t>(noted >> 8),
                              static_cast<uint8_t>(noted >> 16), static_cast<uint8_t>(noted >> 24)};
  WriteAll(target.Fd(), trailer, sizeof trailer, Target);
  source.Close();
  target.Commit();
}

bool SqliteBackupFile(const std::string& Source, const std::string& Target) {
  struct TDb {
    sqlite3* Db = nullptr;
    ~TDb() { sqlite3_close_v2(Db); }
  };
  // Without SQLITE_OPEN_CREATE: a missing source is an error, not a new
  // empty database.  Read-write so a database in WAL mode can be read
  // while its -shm file is missing; the backup never writes to it.
  TDb source;
  if (sqlite3_open_v2(Source.c_str(), &source.Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close_v2(source.Db);
    source.Db = nullptr;
    if (sqlite3_open_v2(Source.c_str(), &source.Db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      return false;
    }
  }
  // Waits for a writer that holds the database locked (rollback journal).
  sqlite3_busy_timeout(source.Db, 10000);
  try {
    TTempFile target(Target);
    target.CloseFd();
    {
      TDb copy;
      if (sqlite3_open_v2(target.Path().c_str(), &copy.Db,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        return false;
      }
      sqlite3_backup* backup = sqlite3_backup_init(copy.Db, "main", source.Db, "main");
      if (backup == nullptr) return false;
      // All pages in one step: one read transaction on the source, so the
      // copy is the database as it stood at one moment while writers go on.
      int rc = SQLITE_OK;
      for (int attempt = 0; attempt < 100; ++attempt) {
        rc = sqlite3_backup_step(backup, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        sqlite3_sleep(100);
      }
      const int finish = sqlite3_backup_finish(backup);
      if (rc != SQLITE_DONE || finish != SQLITE_OK) return false;
    }
    target.Commit();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string FindPgDump() {
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string dirs = path;
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string dir = dirs.substr(start, end - start);
      if (!dir.empty() && dir[0] == '/') {  // relative PATH entries depend on the cwd
        std::string candidate = dir + "/pg_dump";
        if (IsExecutableFile(candidate)) return candidate;
      }
      start = end + 1;
    }
  }
  std::string best;
  std::vector<int> best_version;
  const std::string root = "/usr/lib/postgresql";
  if (DIR* d = ::opendir(root.c_str()); d != nullptr) {
    while (dirent* e = ::readdir(d)) {
      std::vector<int> version = VersionOf(e->d_name);
      if (version.empty()) continue;
      std::string candidate = root + "/" + e->d_name + "/bin/pg_dump";
      if (IsExecutableFile(candidate) && (best.empty() || version > best_version)) {
        best = candidate;
        best_version = version;
      }
    }
    ::closedir(d);
  }
  return best;
}

bool PgDumpDatabase(const tarvel::ConnectionParams& Params, const std::string& Target,
                    const std::atomic<bool>* Stop) {
  const std::string program = FindPgDump();
  const std::string database = tarvel::FindConnectionParam(Params, "Database");
  if (program.empty() || database.empty()) return false;
  try {
    TTempFile target(Target);
    target.CloseFd();

    // The connection goes to pg_dump through its environment only: values
    // on a command line are visible to every user of the machine, and a
    // database name there would be taken as a whole connection string.
    struct TVar {
      const char* Key;
      const char* Env;
    };
    constexpr TVar kVars[] = {{"Server", "PGHOST"},
                              {"Port", "PGPORT"},
                              {"Database", "PGDATABASE"},
                              {"User_Name", "PGUSER"},
                              {"Password", "PGPASSWORD"}};
    std::vector<std::string> env_text;
    for (const TVar& v : kVars) {
      std::string value = tarvel::FindConnectionParam(Params, v.Key);
      if (!value.empty()) env_text.push_back(std::string(v.Env) + "=" + value);
    }
    auto overridden = [&env_text](const char* entry) {
      for (const std::string& e : env_text) {
        const size_t eq = e.find('=');
        if (std::strncmp(entry, e.c_str(), eq + 1) == 0) return true;
      }
      return false;
    };
    std::vector<char*> envp;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      if (!overridden(*e)) envp.push_back(*e);
    }
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string arg0 = program;
    std::string format = "--format=custom";
    std::string no_password = "--no-password";
    std::string file = "--file=" + target.Path();
    std::vector<char*> argv = {arg0.data(), format.data(), no_password.data(), file.data(),
                               nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The password copy in this process goes as soon as the child has its own.
    for (std::string& e : env_text) std::fill(e.begin(), e.end(), '\0');
    if (rc != 0) return false;

    int status = 0;
    for (;;) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) return false;
      if (Stopped(Stop)) {
        ::kill(pid, SIGTERM);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    target.Commit();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> BackupOnConnection(tarvel::Connection& Connection, tarvel::Query& Query,
                                              const std::string& Folder, int Day,
                                              const std::function<void()>& GiveConnectionBack,
                                              const std::atomic<bool>* Stop) {
  const std::string driver = Connection.DriverName();
  const std::string database = Connection.Param("Database");
  const std::string file = BackupFileName(driver, Folder, Day, database);
  if (file.empty()) return std::nullopt;
  switch (KindOf(driver)) {
    case TBackupKind::kStatement: {
      // The database server writes the file; a second backup of the day
      // appends a backup set to it.
      Query.SetConnection(&Connection);
      Query.SQL().Clear();
      Query.SQL().Add(BackupStatement(database, file));
      const bool ok = Query.ExecSQL().ok();
      Query.SetConnection(nullptr);
      if (!ok) return std::nullopt;
      return file;
    }
    case TBackupKind::kFileCopy:
      GiveConnectionBack();
      try {
        CopyDatabaseFile(database, file, Stop);
      } catch (const std::exception&) {
        return std::nullopt;
      }
      return file;
    case TBackupKind::kSqliteBackup:
      GiveConnectionBack();
      if (!SqliteBackupFile(database, file)) return std::nullopt;
      return file;
    case TBackupKind::kPgDump: {
      const tarvel::ConnectionParams params = Connection.Params();
      GiveConnectionBack();
      if (!PgDumpDatabase(params, file, Stop)) return std::nullopt;
      return file;
    }
    case TBackupKind::kNone:
      break;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The handlers of page "数据维护".

TFDACBackup::TFDACBackup(TBackupControls controls, QObject* parent, TOptions options)
    : QObject(parent), FControls(controls), FOptions(std::move(options)) {
  connect(FControls.Timer1, &QTimer::timeout, this, &TFDACBackup::Timer1Timer);
  connect(FControls.BackupType, &QButtonGroup::idClicked, this, &TFDACBackup::BackupTypeClick);
  connect(FControls.Button4, &QPushButton::clicked, this, [this] { Button4Click(); });
  connect(FControls.Button5, &QPushButton::clicked, this, [this] { Button5Click(); });
  // The settings may have chosen a schedule before the handlers were
  // connected: apply it as the click would have.
  const int type = FControls.BackupType->checkedId();
  if (type >= 1 && type <= 4) BackupTypeClick(type);
}

TFDACBackup::~TFDACBackup() {
  FStop.store(true);
  if (FWorker.joinable()) FWorker.join();
}

QDateTime TFDACBackup::Now() const {
  return FOptions.Now ? FOptions.Now() : QDateTime::currentDateTime();
}

void TFDACBackup::BackupDatabase() {
  if (FRunning) return;  // one backup at a time
  const std::string folder = FControls.edtPath->text().toStdString();
  if (folder.empty()) return;
  const int day = Now().date().day();
  if (FWorker.joinable()) FWorker.join();  // the last one has ended already
  FRunning = true;
  try {
    FWorker = std::jthread([this, folder, day] {
      std::optional<std::string> file;
      try {
        file = RunBackupJob(folder, day, FStop);
      } catch (...) {
        file.reset();  // a failed backup ends silently
      }
      QMetaObject::invokeMethod(
          this, [this, file] { Finish(file); }, Qt::QueuedConnection);
    });
  } catch (const std::system_error&) {
    FRunning = false;  // no thread: no backup
  }
}

void TFDACBackup::Finish(std::optional<std::string> FileName) {
  if (FWorker.joinable()) FWorker.join();
  FRunning = false;
  if (FileName) {
    FControls.StatusPanel0->setText(Now().toString(QString::fromLatin1(kStatusTimeFormat)));
    FControls.StatusPanel1->setText(QString::fromUtf8(kFileCreated) +
                                    QString::fromStdString(*FileName));
  }
  emit BackupFinished(FileName.has_value(),
                      FileName ? QString::fromStdString(*FileName) : QString());
}

void TFDACBackup::Timer1Timer() {
  const QDateTime now = Now();
  if (!BackupDue(FControls.BackupType->checkedId(), now, FControls.CmbWeek->checkedId(),
                 FControls.EdtDay->value(), FControls.EdtTime->value(),
                 FControls.EdtMinute->value())) {
    return;
  }
  // Two ticks may fall within the same second 0; the minute starts one.
  const QDateTime minute(now.date(), QTime(now.time().hour(), now.time().minute()));
  if (FLastScheduled == minute) return;
  FLastScheduled = minute;
  BackupDatabase();
}

void TFDACBackup::BackupTypeClick(int Index) {
  // Which fields the operator may edit, and whether the timer runs.
  struct TRow {
    bool Week, Day, Hour, Minute, Timer;
  };
  static constexpr TRow kRows[] = {
      {false, false, false, false, false},  // 0 "不备份"
      {false, false, false, true, true},    // 1 "每小时"
      {false, false, true, true, true},     // 2 "每天"
      {true, false, true, true, true},      // 3 "每周"
      {false, true, true, true, true},      // 4 "每月"
  };
  if (Index < 0 || Index > 4) return;
  const TRow& row = kRows[Index];
  for (QAbstractButton* b : FControls.CmbWeek->buttons()) b->setEnabled(row.Week);
  FControls.EdtDay->setEnabled(row.Day);
  FControls.EdtTime->setEnabled(row.Hour);
  FControls.EdtMinute->setEnabled(row.Minute);
  if (row.Timer) {
    if (!FControls.Timer1->isActive()) FControls.Timer1->start();
  } else {
    FControls.Timer1->stop();
  }
}

void TFDACBackup::Button4Click() { BackupDatabase(); }

void TFDACBackup::Button5Click() {
  QString folder;
  if (FOptions.PickFolder) {
    folder = FOptions.PickFolder();
  } else {
    QWidget* owner = FControls.edtPath->window();
    folder = QFileDialog::getExistingDirectory(owner, QString::fromUtf8(kFolderPickerTitle),
                                               QString(), QFileDialog::ShowDirsOnly);
  }
  if (!folder.isEmpty()) FControls.edtPath->setText(folder);
}
