/*
 * Runs a query's SQL text through its connection's driver, keeps the result rows in a MemTable,
 * and writes the table's change log back one row at a time. Run serves both Open and ExecSQL: it
 * clears the dataset, checks the connection and the text, executes, and for Open lets
 * MarkKeyFields mark fields from the driver's DescribeTable of the single origin table.
 * ApplyUpdates collects the changed rows and picks writable, key and locating columns from field
 * attributes and the catalogue. It then builds one bound statement per row and runs it in its own
 * transaction, or in a savepoint of the caller's. Only the rows that succeeded are accepted with
 * CommitRows.
 */
#include "platform/data/query.h"

#include <strings.h>

#include <set>

#include "platform/data/driver.h"
#include "platform/variant/text_codec.h"

namespace tarvel {
namespace {

// The length check rejects names of different lengths first; strcasecmp then compares the rest
// ignoring the case of letters.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// True for the empty string and for text holding only spaces, tabs, CR and LF; Run and
// ApplyUpdates use it to refuse command text or table names with nothing else in them.
bool IsBlank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// ApplyUpdates sets a savepoint of this name around each change when the caller already holds a
// transaction; the one name serves every row because each savepoint is released before the next
// row.
const char kSavepoint[] = "tarvel_apply";

}  // namespace

// For example SetText("a\r\nb") stores {"a", "b"}, so Text() then gives "a\nb".
void SqlLines::SetText(const std::string& text) { lines_ = SplitLines(text); }

// LF goes only between lines: {"SELECT 1", "FROM t"} gives "SELECT 1\nFROM t", and no lines give
// "".
std::string SqlLines::Text() const {
  std::string s;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) s += '\n';
    s += lines_[i];
  }
  return s;
}

void Query::Close() {
  table_.Clear();
  active_ = false;
}

// Close comes first so that any failure below leaves the query inactive with no rows, and
// rows_affected_ is reset so that a failure never reports an earlier count.
Status Query::Run(bool want_result) {
  Close();
  rows_affected_ = -1;
  if (!connection_) return Status::Error("The query has no connection");
  DriverConnection* d = connection_->driver();
  if (!d || !d->Connected()) return Status::Error("The connection is not open");
  std::string text = sql_.Text();
  if (IsBlank(text)) return Status::Error("Command text must not be empty");
  ExecInfo info;
  // ExecSQL passes no table, so the driver does not keep the rows of any result set.
  Status st = d->Execute(text, want_result ? &table_ : nullptr, &info);
  // Clearing drops whatever rows the driver had read before it failed.
  if (!st.ok()) {
    table_.Clear();
    return st;
  }
  rows_affected_ = info.rows_affected;
  if (!want_result) {
    table_.Clear();
    return Status::Ok();
  }
  // The statement has already run by now, so its effects stay even though Open fails.
  if (!info.has_result_set) {
    table_.Clear();
    return Status::Error("The statement returned no result set");
  }
  (void)MarkKeyFields(*d, table_);
  // The status of MarkKeyFields above is discarded, so a failed catalogue look-up still opens the
  // dataset, only without key marks; the cursor starts at the first row.
  table_.First();
  active_ = true;
  return Status::Ok();
}

Status Query::Open() { return Run(true); }
Status Query::ExecSQL() { return Run(false); }

// A packet is only written from an open dataset.
Status Query::SaveToStream(std::vector<uint8_t>& out) const {
  if (!active_) return Status::Error("The dataset is not open");
  table_.SaveToStream(out);
  return Status::Ok();
}

// active_ is only set once the table has accepted the packet.
Status Query::LoadFromStream(const std::vector<uint8_t>& in) {
  Status st = table_.LoadFromStream(in);
  if (!st.ok()) return st;
  active_ = true;
  return Status::Ok();
}

// The first pass marks fields without an origin as read-only and finds the common origin table. At
// the first field from another table it returns Ok, and the read-only marks already set stay. The
// second pass matches columns by name.
Status MarkKeyFields(DriverConnection& driver, MemTable& table) {
  std::string origin;
  for (int i = 0; i < table.FieldCount(); ++i) {
    FieldDef& f = table.MutableField(i);
    if (f.origin_table.empty()) {
      f.attributes |= kAttrReadOnly;
      continue;
    }
    if (origin.empty())
      origin = f.origin_table;
    else if (!SameName(origin, f.origin_table))
      return Status::Ok();  // several tables
  }
  // Every field is an expression: there is no table to describe.
  if (origin.empty()) return Status::Ok();
  table.SetTableName(origin);
  // The table name is already set even when the look-up fails and its status is returned.
  auto cols = driver.DescribeTable(origin);
  if (!cols.ok()) return cols.status();
  // Example: with a primary key (a, b) and only a in the result, key_cols is 2 and key_found is 1,
  // so kAttrKey is removed from every field while the required and auto-increment marks stay.
  int key_cols = 0, key_found = 0;
  for (const ColumnInfo& c : *cols) key_cols += c.key_position > 0;
  for (int i = 0; i < table.FieldCount(); ++i) {
    FieldDef& f = table.MutableField(i);
    if (f.origin_table.empty()) continue;
    for (const ColumnInfo& c : *cols) {
      if (!SameName(c.name, f.ColumnName())) continue;
      if (c.not_null) f.attributes |= kAttrRequired;
      if (c.auto_increment) f.attributes |= kAttrAutoInc;
      if (c.key_position > 0) {
        f.attributes |= kAttrKey;
        ++key_found;
      }
      break;
    }
  }
  // A key only counts when the result holds all of it.
  if (key_found < key_cols)
    for (int i = 0; i < table.FieldCount(); ++i)
      table.MutableField(i).attributes &= static_cast<uint8_t>(~kAttrKey);
  return Status::Ok();
}

// Returns the number of changes that got a row error; rows not reached after the limit stays
// pending with no error.
int Query::ApplyUpdates(int max_errors) {
  std::vector<int64_t> changes;
  for (int64_t i = 0; i < table_.RowCountAll(); ++i)
    if (table_.StateAt(i) != RowState::kUnmodified) changes.push_back(i);
  if (changes.empty()) return 0;

  int errors = 0;
  // Gives every change the same error, stopping once the count exceeds max_errors: with three
  // changes and max_errors 0, only the first is marked and 1 is returned.
  auto fail_all = [&](const std::string& msg) {
    for (int64_t i : changes) {
      table_.SetRowErrorAt(i, msg);
      ++errors;
      if (max_errors >= 0 && errors > max_errors) break;
    }
    return errors;
  };
  if (!connection_) return fail_all("The query has no connection");
  DriverConnection* d = connection_->driver();
  if (!d || !d->Connected()) return fail_all("The connection is not open");
  // UpdateOptions.UpdateTableName wins when it holds anything besides blanks; otherwise the name
  // comes from the table set by MarkKeyFields.
  std::string table_name = !IsBlank(update_options_.UpdateTableName)
                               ? update_options_.UpdateTableName
                               : table_.TableName();
  if (IsBlank(table_name))
    return fail_all("No table to apply the changes to: UpdateOptions.UpdateTableName is empty");

  // What the catalogue says about the table; an unknown table leaves the
  // statements to fail with the engine's own message.
  std::vector<ColumnInfo> cols;
  // A failed look-up leaves cols empty: then every field that is not read-only is writable, and no
  // key can come from the catalogue.
  if (auto r = d->DescribeTable(table_name); r.ok()) cols = std::move(*r);
  auto column_of = [&](const FieldDef& f) -> const ColumnInfo* {
    for (const ColumnInfo& c : cols)
      if (SameName(c.name, f.ColumnName())) return &c;
    return nullptr;
  };

  // writable holds the fields that are not read-only and, when the catalogue is known, name a
  // column of the table; keys holds those of them marked as key.
  std::vector<int> writable, keys;
  for (int i = 0; i < table_.FieldCount(); ++i) {
    const FieldDef& f = table_.Field(i);
    if (f.Has(kAttrReadOnly)) continue;
    if (!cols.empty() && !column_of(f)) continue;
    writable.push_back(i);
    if (f.Has(kAttrKey)) keys.push_back(i);
  }
  // Example: a primary key (id) with id in the dataset gives keys {id}; a key (a, b) with only a
  // held gives one match against two key columns, so keys is cleared.
  if (keys.empty() && !cols.empty()) {
    // The packet names no key: take the table's primary key when the
    // dataset holds all of it.
    int key_cols = 0;
    for (const ColumnInfo& c : cols) key_cols += c.key_position > 0;
    for (int i : writable)
      if (const ColumnInfo* c = column_of(table_.Field(i)); c && c->key_position > 0)
        keys.push_back(i);
    if (static_cast<int>(keys.size()) != key_cols) keys.clear();
  }
  // Without a key, a row is located by the original values of every writable field whose column is
  // comparable or unknown to the catalogue.
  std::vector<int> locate = keys;
  if (locate.empty())
    for (int i : writable)
      if (const ColumnInfo* c = column_of(table_.Field(i)); !c || c->comparable)
        locate.push_back(i);

  const std::string qtable = d->QuoteTableName(table_name);
  std::vector<int64_t> applied;

  for (int64_t row : changes) {
    RowState state = table_.StateAt(row);
    std::string sql;
    std::vector<BoundValue> values;
    // Appends the original or the new value and returns the driver's placeholder for its 1-based
    // position; SET values are bound before WHERE values, so the numbering runs on across both.
    auto bind = [&](int field, bool original) {
      values.push_back({table_.Field(field).type, table_.ValueAt(row, field, original)});
      return d->Placeholder(static_cast<int>(values.size()));
    };
    auto where = [&]() {
      std::string w;
      for (int f : locate) {
        w += w.empty() ? " WHERE " : " AND ";
        std::string col = d->QuoteIdentifier(table_.Field(f).ColumnName());
        // "= $n" never matches NULL, so an original NULL is written as IS NULL and nothing is
        // bound for it.
        if (table_.IsNullAt(row, f, true))
          w += col + " IS NULL";
        else
          w += col + " = " + bind(f, true);
      }
      return w;
    };
    if (state == RowState::kInserted) {
      std::string names, marks;
      for (int f : writable) {
        // NULL new values are left out so the column takes its default; a row with only NULLs
        // becomes DEFAULT VALUES.
        if (table_.IsNullAt(row, f, false)) continue;
        names += (names.empty() ? "" : ", ") + d->QuoteIdentifier(table_.Field(f).ColumnName());
        marks += (marks.empty() ? "" : ", ") + bind(f, false);
      }
      sql = names.empty() ? "INSERT INTO " + qtable + " DEFAULT VALUES"
                          : "INSERT INTO " + qtable + " (" + names + ") VALUES (" + marks + ")";
    } else if (state == RowState::kModified) {
      std::string sets;
      for (int f : writable) {
        // Only columns whose new value differs from the original go into SET.
        if (table_.ValueAt(row, f, false) == table_.ValueAt(row, f, true)) continue;
        sets += (sets.empty() ? "" : ", ") + d->QuoteIdentifier(table_.Field(f).ColumnName()) +
                " = " + bind(f, false);
      }
      if (sets.empty()) {  // edited back to its values: nothing to write
        applied.push_back(row);
        continue;
      }
      sql = "UPDATE " + qtable + " SET " + sets + where();
    } else {
      sql = "DELETE FROM " + qtable + where();
    }
    // Without locating columns, where() is empty and the UPDATE or DELETE would touch every row of
    // the table, so the row is refused before anything runs.
    if (locate.empty() && state != RowState::kInserted) {
      table_.SetRowErrorAt(row, "The row cannot be found: table '" + table_name +
                                    "' has no column the dataset holds");
      // The comma operator counts the error first, then checks the limit.
      if (++errors, max_errors >= 0 && errors > max_errors) break;
      continue;
    }

    // Each change is one unit: undone when it fails or touches other than
    // one row.
    bool own_tx = !d->InTransaction();
    // Inside the caller's transaction only a savepoint can undo this one change without undoing
    // the caller's work.
    Status st = own_tx ? d->StartTransaction() : d->Savepoint(kSavepoint);
    std::string error;
    if (st.ok()) {
      auto n = d->ExecuteBound(sql, values);
      if (!n.ok()) {
        error = n.message();
      } else if (*n != 1 && *n != -1) {
        error = "The change of row " + std::to_string(row + 1) + " touched " + std::to_string(*n) +
                " rows of table '" + table_name + "' instead of one" +
                (*n == 0 ? ": the row was not found" : "; it was undone");
      }
      if (own_tx) {
        if (error.empty()) {
          // A failed commit is also counted as the row's error.
          if (Status c = d->Commit(); !c.ok()) error = c.message();
        } else {
          (void)d->Rollback();
        }
      } else {
        // On failure only this change is rolled back; the savepoint is released either way so that
        // the next row can set it again.
        if (!error.empty()) (void)d->RollbackToSavepoint(kSavepoint);
        (void)d->ReleaseSavepoint(kSavepoint);
      }
    } else {
      error = st.message();
    }
    if (error.empty()) {
      applied.push_back(row);
    } else {
      table_.SetRowErrorAt(row, error);
      if (++errors, max_errors >= 0 && errors > max_errors) break;
    }
  }
  // Only the applied rows leave the change log; failed ones keep their changes and their error, so
  // they can be applied again.
  table_.CommitRows(applied);
  return errors;
}

}  // namespace tarvel
