// The interface every database engine implements (SQLite, PostgreSQL,
// ODBC), and the factories the connection picks them by.  Connections,
// queries and stored procedures talk to engines only through it.
// Thread-safety: one driver connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/connection.h"
#include "platform/data/field_types.h"
#include "platform/data/mem_table.h"
#include "platform/data/params.h"
#include "platform/variant/result.h"
#include "platform/variant/variant.h"

namespace tarvel {

// A value bound to a placeholder: the field type it comes from and the
// value (a null variant for SQL NULL), of the kind MemTable::Value gives
// for that type.
struct BoundValue {
  FieldType type = FieldType::ftUnknown;
  Variant value;
};

// What a statement did.
struct ExecInfo {
  bool has_result_set = false;
  int64_t rows_affected = -1;  // -1 when the engine does not say
};

// A column of a table as the engine's catalogue describes it.
struct ColumnInfo {
  std::string name;
  bool not_null = false;
  int key_position = 0;  // 1-based position in the primary key; 0 = not in it
  bool auto_increment = false;
  // False for types the engine cannot compare with "=" (such as json);
  // rows are then not looked up by this column.
  bool comparable = true;
};

class DriverConnection {
 public:
  virtual ~DriverConnection() = default;

  // Connects with the connection's parameters (the engine reads the keys
  // it knows).  The message of a failure is the engine's.
  virtual Status Open(const ConnectionParams& params) = 0;
  // Ends the session; never fails.
  virtual void Close() = 0;
  virtual bool Connected() const = 0;

  virtual Status StartTransaction() = 0;
  virtual Status Commit() = 0;
  virtual Status Rollback() = 0;
  virtual bool InTransaction() const = 0;
  // A savepoint inside the current transaction, its release and the undo
  // back to it.  REQUIRES: InTransaction().
  virtual Status Savepoint(const std::string& name) = 0;
  virtual Status ReleaseSavepoint(const std::string& name) = 0;
  virtual Status RollbackToSavepoint(const std::string& name) = 0;

  // Runs one SQL text without parameters.  When it yields a result set and
  // `table` is not null, `table` (empty on entry) gets its fields, with
  // origin_table/origin_column where the engine tells them, and every row.
  virtual Status Execute(const std::string& sql, MemTable* table, ExecInfo* info) = 0;
  // Runs a statement whose placeholders (made by Placeholder) take
  // `values` in order; returns the number of rows it changed.
  virtual Result<int64_t> ExecuteBound(const std::string& sql,
                                       const std::vector<BoundValue>& values) = 0;
  // The engine's placeholder for parameter `index` (1-based).
  virtual std::string Placeholder(int index) const = 0;
  // Quotes one identifier (a name without dots) for the engine.
  virtual std::string QuoteIdentifier(std::string_view name) const = 0;
  // Quotes a table name, which may be qualified ("schema.table"; a part
  // already in the engine's quotes is kept as it is).
  virtual std::string QuoteTableName(std::string_view name) const;

  // The columns of `table` from the catalogue, in table order; empty when
  // the table is unknown.
  virtual Result<std::vector<ColumnInfo>> DescribeTable(const std::string& table) = 0;

  // Runs stored procedure `name` with `params` (output values are written
  // back into them).  With `result` not null the procedure's result set is
  // read into it, and a procedure without one is an error.
  virtual Status RunProc(const std::string& name, TParams& params, MemTable* result) = 0;
};

// Returns the text form an engine takes for a value of field type `type`
// (for drivers that bind parameters as text): integers and decimals in
// decimal, floats in their shortest exact form, booleans "true"/"false",
// dates "YYYY-MM-DD", times "HH:MM:SS[.fraction]", time stamps
// "YYYY-MM-DD HH:MM:SS[.fraction]" with "+HH:MM" for offsets, intervals in
// ISO 8601 form, text as it is.  Fails for binary values and for values
// that do not convert to the type.
Result<std::string> ValueToSqlText(FieldType type, const Variant& value);

// Splits a possibly qualified name at dots outside double quotes and
// brackets; each part keeps its quotes.
std::vector<std::string> SplitQualifiedName(std::string_view name);

// Makes the driver for a DriverID (case ignored), or nullptr when that
// engine is not built in.
std::unique_ptr<DriverConnection> MakeDriver(std::string_view driver_id);

// Factories of the engines.  The PostgreSQL and ODBC ones exist when their
// source files are part of the build (TARVEL_HAVE_PG_DRIVER,
// TARVEL_HAVE_ODBC_DRIVER).
std::unique_ptr<DriverConnection> MakeSqliteDriver();
std::unique_ptr<DriverConnection> MakePgDriver();
// `driver_id` is "MSSQL" or "MSAcc".
std::unique_ptr<DriverConnection> MakeOdbcDriver(std::string_view driver_id);

}  // namespace tarvel
