// A query bound to a connection: SQL text as lines, Open (all rows into
// an in-memory dataset), ExecSQL, packets, and applying a change packet to
// one table with bound parameters.
// Thread-safety: one query is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/connection.h"
#include "platform/data/mem_table.h"
#include "platform/variant/result.h"

namespace tarvel {

// The lines of an SQL command; the text is the lines joined by "\n".
class SqlLines {
 public:
  void SetText(const std::string& text);  // split at CR LF, CR and LF
  std::string Text() const;
  void Clear() { lines_.clear(); }
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  int Count() const { return static_cast<int>(lines_.size()); }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

struct UpdateOptions {
  // The table that ApplyUpdates writes to; "" takes the table the rows were
  // read from, when the dataset knows it.
  std::string UpdateTableName;
};

class Query {
 public:
  Query() = default;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // Binds the query to a connection (not owned); nullptr unbinds it, and
  // then Open and ExecSQL fail with a clear message.
  void SetConnection(Connection* connection) { connection_ = connection; }
  Connection* GetConnection() const { return connection_; }

  SqlLines& SQL() { return sql_; }
  const SqlLines& SQL() const { return sql_; }

  // Closes the dataset: rows and fields are dropped; the SQL text, the
  // connection and the update options stay.
  void Close();
  bool Active() const { return active_; }

  // Runs the SQL text and fetches every row of its result set.  Refuses an
  // empty command ("Command text must not be empty") and a statement that
  // returns no result set ("The statement returned no result set"; it has
  // run by then).  On a single-table result the table's key fields are
  // marked from the catalogue.
  Status Open();
  // Runs the SQL text; a result set it yields is dropped.
  Status ExecSQL();
  // Rows changed by the last ExecSQL (-1 when the engine did not say).
  int64_t RowsAffected() const { return rows_affected_; }

  // Writes the open dataset as a packet; fails when the query is not open.
  Status SaveToStream(std::vector<uint8_t>& out) const;
  // Replaces the dataset by a packet (with its change log) and opens it.
  Status LoadFromStream(const std::vector<uint8_t>& in);

  UpdateOptions& GetUpdateOptions() { return update_options_; }

  // Writes every change of the change log to the update table, in row
  // order, each with one INSERT, UPDATE or DELETE with bound parameters.
  // A change that fails, or touches no row or more than one row, gets a row
  // error and is undone; the others are accepted into the dataset.  Stops
  // after more than `max_errors` failures (-1: no limit).  Returns the
  // number of failed changes.
  int ApplyUpdates(int max_errors = -1);

  // Navigation of the dataset (see MemTable).
  uint8_t FilterChanges() const { return table_.FilterChanges(); }
  void SetFilterChanges(uint8_t set) { table_.SetFilterChanges(set); }
  void First() { table_.First(); }
  void Next() { table_.Next(); }
  bool Eof() const { return table_.Eof(); }
  std::optional<std::string> RowError() const {
    return table_.Eof() ? std::nullopt : table_.RowError();
  }

  MemTable& Table() { return table_; }
  const MemTable& Table() const { return table_; }

 private:
  Status Run(bool want_result);

  Connection* connection_ = nullptr;
  SqlLines sql_;
  UpdateOptions update_options_;
  MemTable table_;
  bool active_ = false;
  int64_t rows_affected_ = -1;
};

// Marks the key, required, auto-increment and read-only fields of a result
// whose fields all come from one table, from the engine's catalogue.
// Results of several tables or of expressions are left as they are.
Status MarkKeyFields(DriverConnection& driver, MemTable& table);

}  // namespace tarvel
