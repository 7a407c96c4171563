// The SQLite engine behind the driver interface.  `Database` is the file
// path (created when missing; ":memory:" for a private in-memory database);
// `BusyTimeout` (milliseconds, default 10000) is how long a statement waits
// for another connection's lock.  Files are opened in WAL mode so that
// pooled connections read while one writes.
// Thread-safety: one driver connection is used by one thread at a time;
// distinct connections to one file may run on distinct threads.
#pragma once

#include <memory>

#include "platform/data/driver.h"

struct sqlite3;

namespace tarvel {

class SqliteDriver : public DriverConnection {
 public:
  SqliteDriver() = default;
  ~SqliteDriver() override;
  SqliteDriver(const SqliteDriver&) = delete;
  SqliteDriver& operator=(const SqliteDriver&) = delete;

  Status Open(const ConnectionParams& params) override;
  void Close() override;
  bool Connected() const override { return db_ != nullptr; }

  Status StartTransaction() override;
  Status Commit() override;
  Status Rollback() override;
  bool InTransaction() const override;
  Status Savepoint(const std::string& name) override;
  Status ReleaseSavepoint(const std::string& name) override;
  Status RollbackToSavepoint(const std::string& name) override;

  Status Execute(const std::string& sql, MemTable* table, ExecInfo* info) override;
  Result<int64_t> ExecuteBound(const std::string& sql,
                               const std::vector<BoundValue>& values) override;
  std::string Placeholder(int index) const override { return "?" + std::to_string(index); }
  std::string QuoteIdentifier(std::string_view name) const override;
  Result<std::vector<ColumnInfo>> DescribeTable(const std::string& table) override;
  Status RunProc(const std::string& name, TParams& params, MemTable* result) override;

  // The engine handle, for tools that need the engine itself (backup).
  sqlite3* handle() const { return db_; }

 private:
  Status Exec(const char* sql);
  Status Error() const;

  sqlite3* db_ = nullptr;
};

}  // namespace tarvel
