// The ODBC engine: the shared engine cases through the ODBC drivers of
// PostgreSQL and SQLite, then what is ODBC's own (connection strings, the
// driver list, type mapping, long data, bound parameters, procedures),
// Access files through MDBTools and SQL Server's failure paths.
#include "platform/data/odbc_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "engine_suite.h"
#include "odbc_fake_tds.h"
#include "platform/data/connection.h"
#include "platform/data/driver.h"
#include "platform/data/mem_table.h"
#include "platform/data/query.h"
#include "platform/data/stored_proc.h"

namespace tarvel::testing {
namespace {

namespace fs = std::filesystem;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// ---------------------------------------------------------------------------
// PostgreSQL through psqlODBC.

bool PgRequired() { return Env("TARVEL_TEST_REQUIRE_PG") == "1"; }

// Parameters of database `db` on the private cluster, through ODBC.
ConnectionParams PgOdbcParams(const std::string& db) {
  return {{"DriverID", "MSSQL"},
          {"ODBCDriver", "PostgreSQL Unicode"},
          {"Server", Env("TARVEL_TEST_PG_HOST")},
          {"Port", Env("TARVEL_TEST_PG_PORT")},
          {"Database", db},
          {"User_Name", Env("TARVEL_TEST_PG_USER")},
          {"Password", Env("TARVEL_TEST_PG_PASSWORD")},
          // psqlODBC's own keys, passed through: booleans as booleans.
          {"BoolsAsChar", "0"}};
}

Status RunOn(const ConnectionParams& params, const std::string& sql) {
  Connection c(params);
  if (Status s = c.Open(); !s.ok()) return s;
  Query q;
  q.SetConnection(&c);
  q.SQL().SetText(sql);
  return q.ExecSQL();
}

// A fresh database on the cluster, dropped by Drop().
class PgScratch {
 public:
  // Returns the new database's name, or "" with the reason in *why.
  std::string Create(std::string* why) {
    if (Env("TARVEL_TEST_PG_HOST").empty()) {
      *why = "TARVEL_TEST_PG_* are not set: PostgreSQL through ODBC is not tested";
      return "";
    }
    std::random_device rd;
    std::string name = "tarvel_odbc_" + std::to_string(getpid()) + "_" + std::to_string(rd());
    Status s = RunOn(PgOdbcParams(Env("TARVEL_TEST_PG_DATABASE")), "CREATE DATABASE " + name);
    if (!s.ok()) {
      *why = "cannot create a database through ODBC: " + s.message();
      return "";
    }
    name_ = name;
    return name;
  }
  void Drop() {
    if (name_.empty()) return;
    (void)RunOn(PgOdbcParams(Env("TARVEL_TEST_PG_DATABASE")),
                "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    name_.clear();
  }
  ~PgScratch() { Drop(); }

 private:
  std::string name_;
};

PgScratch g_pg;

EngineTarget PgOdbcTarget() {
  EngineTarget t;
  t.name = "PostgreSQLviaODBC";
  t.make = [](std::string* skip) -> std::optional<ConnectionParams> {
    std::string db = g_pg.Create(skip);
    if (db.empty()) {
      if (PgRequired()) ADD_FAILURE() << *skip;
      return std::nullopt;
    }
    return PgOdbcParams(db);
  };
  t.cleanup = [] { g_pg.Drop(); };
  return t;
}

// ---------------------------------------------------------------------------
// SQLite through its ODBC driver.

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarvel-odbc-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::unique_ptr<TempDir> g_dir;

ConnectionParams SqliteOdbcParams(const std::string& file) {
  return {{"DriverID", "MSSQL"}, {"ODBCDriver", "SQLite3"}, {"Database", file}};
}

EngineTarget SqliteOdbcTarget() {
  EngineTarget t;
  t.name = "SQLiteviaODBC";
  t.make = [](std::string*) -> std::optional<ConnectionParams> {
    g_dir = std::make_unique<TempDir>();
    return SqliteOdbcParams(g_dir->File("test.db"));
  };
  t.cleanup = [] { g_dir.reset(); };
  return t;
}

INSTANTIATE_TEST_SUITE_P(ODBC, EngineSuite, ::testing::Values(PgOdbcTarget(), SqliteOdbcTarget()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarvel::testing
