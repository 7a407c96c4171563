// The PostgreSQL engine behind the driver interface (libpq).  Connection
// keys: `Server`, `Port`, `Database`, `User_Name`, `Password`; any other key
// that libpq knows (sslmode, connect_timeout, application_name, ...) is
// passed on as it is.  Text travels as UTF-8.  Values are bound as
// parameters, never pasted into SQL text.  Stored procedures run with CALL,
// functions with SELECT * FROM f(...); which one a name is comes from the
// catalogue.
//
// Field types of the engine's types: smallint ftSmallint, integer
// ftInteger, bigint ftLargeint, oid ftLongWord, numeric ftFMTBcd (every
// digit kept), real ftSingle, double precision ftFloat, boolean ftBoolean,
// char(n) ftFixedWideChar, varchar(n) ftWideString, text and unbounded
// varchar ftWideMemo, uuid ftGuid, bytea ftBlob, date ftDate, time ftTime,
// timestamp ftTimeStamp, timestamptz ftTimeStampOffset (in the session's
// zone; in UTC when that zone's offset has seconds), interval ftOraInterval;
// json, jsonb and every other type ftWideMemo with the engine's text.  A
// column holding a value its field type cannot (infinity, a date before
// year 1, numeric NaN, time 24:00, an interval whose parts differ in sign)
// becomes ftWideMemo with the engine's text of each value.
//
// Thread-safety: one driver connection is used by one thread at a time;
// distinct connections may run on distinct threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/driver.h"

struct pg_conn;
struct pg_result;

namespace tarvel {

class PgDriver : public DriverConnection {
 public:
  PgDriver() = default;
  ~PgDriver() override;
  PgDriver(const PgDriver&) = delete;
  PgDriver& operator=(const PgDriver&) = delete;

  Status Open(const ConnectionParams& params) override;
  void Close() override;
  bool Connected() const override;

  Status StartTransaction() override;
  // Fails (and ends the transaction) when an earlier statement of the
  // transaction failed: the engine then rolls back instead.
  Status Commit() override;
  Status Rollback() override;
  bool InTransaction() const override;
  Status Savepoint(const std::string& name) override;
  Status ReleaseSavepoint(const std::string& name) override;
  Status RollbackToSavepoint(const std::string& name) override;

  Status Execute(const std::string& sql, MemTable* table, ExecInfo* info) override;
  Result<int64_t> ExecuteBound(const std::string& sql,
                               const std::vector<BoundValue>& values) override;
  std::string Placeholder(int index) const override { return "$" + std::to_string(index); }
  std::string QuoteIdentifier(std::string_view name) const override;
  // Unquoted parts follow the engine's rule for names typed in SQL: they
  // are folded to lower case.  Quoted parts are kept exactly.
  std::string QuoteTableName(std::string_view name) const override;
  Result<std::vector<ColumnInfo>> DescribeTable(const std::string& table) override;
  // `name` may be schema-qualified.  Parameters are matched to the
  // routine's arguments by name (case ignored), the rest by position.
  // ptOutput, ptInputOutput and ptResult parameters get their values from
  // the routine's output row.
  Status RunProc(const std::string& name, TParams& params, MemTable* result) override;

  // The engine handle, for tools that need libpq itself.
  pg_conn* handle() const { return conn_; }

 private:
  Status Command(const char* sql);
  Status ConnError() const;
  Status EnsureSession();
  Status RunProcOnce(const std::string& name, TParams& params, MemTable* result);
  // Reads a result with rows into `table`, marking where columns come from.
  Status ReadRows(const pg_result* res, MemTable* table);

  pg_conn* conn_ = nullptr;
  // The columns of the one table that the last result came from, read in
  // the same catalogue look-up as the result's origins, so that describing
  // that table right afterwards costs no second round trip.  Cleared by
  // every statement; only the next DescribeTable of that name uses it.
  struct DescribedTable {
    std::string name;  // as FieldDef::origin_table spells it
    std::vector<ColumnInfo> columns;
  };
  std::optional<DescribedTable> described_;
};

}  // namespace tarvel
