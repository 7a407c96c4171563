// Helpers for the backup tests: the Qt application on the offscreen
// platform, temporary folders, files, the private PostgreSQL cluster and
// its client programs.
// Thread-safety: test main thread only.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QProcess>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "platform/data/connection.h"
#include "platform/data/query.h"

namespace backup_test {

inline void EnsureQtApp() {
  if (QApplication::instance() != nullptr) return;
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "backup_test";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

// A fresh folder with a trailing "/", removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvel-backup-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl + "/";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Files in `dir` (names only), for checking that no temporary file stays.
inline std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Processes events until `done` is true or the time is up; returns done().
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

inline tarvel::Status ExecDirect(const tarvel::ConnectionParams& params, const std::string& sql) {
  tarvel::Connection c(params);
  if (tarvel::Status s = c.Open(); !s.ok()) return s;
  tarvel::Query q;
  q.SetConnection(&c);
  q.SQL().SetText(sql);
  return q.ExecSQL();
}

// The private PostgreSQL cluster from TARVEL_TEST_PG_*.
struct PgCluster {
  std::string host, port, user, password, database, bindir;

  static PgCluster FromEnvironment() {
    auto get = [](const char* n) {
      const char* v = std::getenv(n);
      return std::string(v ? v : "");
    };
    return {get("TARVEL_TEST_PG_HOST"),     get("TARVEL_TEST_PG_PORT"),
            get("TARVEL_TEST_PG_USER"),     get("TARVEL_TEST_PG_PASSWORD"),
            get("TARVEL_TEST_PG_DATABASE"), get("TARVEL_TEST_PG_BINDIR")};
  }
  bool available() const { return !host.empty() && !port.empty() && !user.empty(); }
  static bool required() {
    const char* v = std::getenv("TARVEL_TEST_REQUIRE_PG");
    return v != nullptr && std::string(v) == "1";
  }
  tarvel::ConnectionParams Params(const std::string& db) const {
    return {{"DriverID", "PG"}, {"Server", host},    {"Port", port},
            {"Database", db},   {"User_Name", user}, {"Password", password}};
  }
  // A client program of the cluster's version, else the one in PATH.
  std::string Program(const std::string& name) const {
    if (!bindir.empty() && access((bindir + "/" + name).c_str(), X_OK) == 0) {
      return bindir + "/" + name;
    }
    return name;
  }
};

// A database of its own in the cluster with a random name, dropped at the
// end.  Empty name() when the cluster is not there (see error()).
class PgScratchDatabase {
 public:
  PgScratchDatabase() {
    if (!cluster_.available()) {
      error_ = "TARVEL_TEST_PG_* are not set";
      return;
    }
    std::random_device rd;
    std::string name = "tarvel_backup_" + std::to_string(getpid()) + "_" + std::to_string(rd());
    tarvel::Status s = ExecDirect(cluster_.Params(cluster_.database), "CREATE DATABASE " + name);
    if (s.ok()) {
      name_ = name;
    } else {
      error_ = "cannot create a database: " + s.message();
    }
  }
  ~PgScratchDatabase() {
    if (!name_.empty()) {
      (void)ExecDirect(cluster_.Params(cluster_.database),
                       "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    }
  }
  PgScratchDatabase(const PgScratchDatabase&) = delete;
  PgScratchDatabase& operator=(const PgScratchDatabase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }
  const PgCluster& cluster() const { return cluster_; }
  tarvel::ConnectionParams params() const { return cluster_.Params(name_); }

 private:
  PgCluster cluster_ = PgCluster::FromEnvironment();
  std::string name_;
  std::string error_;
};

// Skips the test, or fails it when the cluster is required.
#define BACKUP_SKIP_WITHOUT_PG(db)                                    \
  do {                                                                \
    if ((db).name().empty()) {                                        \
      if (backup_test::PgCluster::required()) FAIL() << (db).error(); \
      GTEST_SKIP() << (db).error();                                   \
    }                                                                 \
  } while (0)

// Runs pg_restore --list on `file`; returns its exit code and output.
inline int PgRestoreList(const PgCluster& cluster, const std::string& file, std::string* out) {
  QProcess p;
  p.setProgram(QString::fromStdString(cluster.Program("pg_restore")));
  p.setArguments({QStringLiteral("--list"), QString::fromStdString(file)});
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start();
  if (!p.waitForFinished(60000)) return -1;
  *out = p.readAll().toStdString();
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace backup_test
