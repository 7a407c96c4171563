// Test environment for the database methods of the server module: a
// program folder with a DataBase.CFG for SQLite or for a private PostgreSQL
// database, the pools, and helpers to build and read packets.
// Thread-safety: used by one test thread (the stress test's threads only
// call the module).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/data/connection.h"
#include "platform/data/mem_table.h"
#include "platform/data/query.h"
#include "server/dbconfig/uAppPath.h"
#include "server/methods/uCompressionStream.h"
#include "server/methods/uMemoryStream2OLEVariant.h"
#include "server/pools/uFDPools.h"

namespace tarvel_test {

// Where the private PostgreSQL cluster is, from the TARVEL_TEST_PG_*
// variables; empty host when they are not set.
struct PgCluster {
  std::string host, port, user, password, database;

  static PgCluster FromEnvironment() {
    auto get = [](const char* n) {
      const char* v = std::getenv(n);
      return std::string(v ? v : "");
    };
    return {get("TARVEL_TEST_PG_HOST"), get("TARVEL_TEST_PG_PORT"), get("TARVEL_TEST_PG_USER"),
            get("TARVEL_TEST_PG_PASSWORD"), get("TARVEL_TEST_PG_DATABASE")};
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
};

// Runs one command on a connection of its own (not a pooled one).
inline tarvel::Status ExecDirect(const tarvel::ConnectionParams& params, const std::string& sql) {
  tarvel::Connection c(params);
  if (tarvel::Status s = c.Open(); !s.ok()) return s;
  tarvel::Query q;
  q.SetConnection(&c);
  q.SQL().SetText(sql);
  return q.ExecSQL();
}

inline tarvel::Result<tarvel::MemTable> SelectDirect(const tarvel::ConnectionParams& params,
                                                     const std::string& sql) {
  tarvel::Connection c(params);
  if (tarvel::Status s = c.Open(); !s.ok()) return s;
  tarvel::Query q;
  q.SetConnection(&c);
  q.SQL().SetText(sql);
  if (tarvel::Status s = q.Open(); !s.ok()) return s;
  return q.Table();
}

// One PostgreSQL database for the whole test program, with a random name,
// dropped at the end.
class PgDatabase : public ::testing::Environment {
 public:
  static PgDatabase* Instance() {
    static PgDatabase* env = [] {
      auto* e = new PgDatabase;
      ::testing::AddGlobalTestEnvironment(e);
      return e;
    }();
    return env;
  }
  // Creates the database on first use; returns its name, or "" when the
  // cluster is not configured.
  const std::string& Name() {
    if (name_.empty() && cluster_.available()) {
      std::random_device rd;
      std::string name = "tarvel_pools_" + std::to_string(getpid()) + "_" + std::to_string(rd());
      tarvel::Status s = ExecDirect(cluster_.Params(cluster_.database), "CREATE DATABASE " + name);
      if (s.ok()) {
        name_ = name;
      } else {
        error_ = s.message();
      }
    }
    return name_;
  }
  const std::string& error() const { return error_; }
  const PgCluster& cluster() const { return cluster_; }
  void TearDown() override {
    if (!name_.empty()) {
      (void)ExecDirect(cluster_.Params(cluster_.database),
                       "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    }
  }

 private:
  PgCluster cluster_ = PgCluster::FromEnvironment();
  std::string name_;
  std::string error_;
};

// A program folder with DataBase.CFG for `engine` ("SQLite" or "PG") and
// the three pools.
class DbFolder {
 public:
  // Returns false with a reason in *skip when the engine is not at hand.
  bool Init(const std::string& engine, std::string* skip) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvel-module-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      *skip = "cannot create a temporary folder";
      return false;
    }
    dir_ = tmpl + "/";
    AppPath = dir_;
    if (engine == "PG") {
      PgDatabase* pg = PgDatabase::Instance();
      if (pg->Name().empty()) {
        *skip = pg->cluster().available() ? "cannot create a database: " + pg->error()
                                          : "TARVEL_TEST_PG_* are not set";
        return false;
      }
      params_ = pg->cluster().Params(pg->Name());
    } else {
      params_ = {{"DriverID", "SQLite"}, {"Database", dir_ + "module.db"}};
    }
    WriteConfig();
    return true;
  }
  ~DbFolder() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void WriteConfig() {
    std::ofstream out(dir_ + "DataBase.CFG", std::ios::binary);
    for (const auto& [k, v] : params_) out << k << "=" << v << "\r\n";
  }
  void RemoveConfig() { std::filesystem::remove(dir_ + "DataBase.CFG"); }

  const tarvel::ConnectionParams& params() const { return params_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  tarvel::ConnectionParams params_;
};

// The bytes of `text` as a compressed byte array, as a client sends them.
inline tarvel::Variant CompressedBytes(const std::string& bytes) {
  TMemoryStream s;
  s.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  CompressMemoryStream(s, 2);
  tarvel::Variant v;
  MemoryStreamToOleVariant(s, v);
  return v;
}

// Reads a compressed data packet as a client does.
inline tarvel::MemTable DecodePacket(const tarvel::Variant& v) {
  std::unique_ptr<TMemoryStream> s = OleVariantToMemoryStream(v);
  EXPECT_TRUE(s != nullptr);
  tarvel::MemTable t;
  if (!s) return t;
  DecompressMemoryStream(*s);
  EXPECT_TRUE(t.LoadFromStream(s->Memory(), static_cast<size_t>(s->Size())).ok());
  return t;
}

}  // namespace tarvel_test
