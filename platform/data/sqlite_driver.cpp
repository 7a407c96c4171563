#include "platform/data/sqlite_driver.h"

#include <sqlite3.h>
#include <strings.h>

#include <charconv>
#include <cstring>
#include <string>

#include "platform/data/cell_codec.h"
#include "platform/variant/text_codec.h"

namespace tarvel {
namespace {

// Milliseconds a locked database is waited for, unless the BusyTimeout parameter gives another
// value.
constexpr int kDefaultBusyTimeoutMs = 10000;

// How the values of one result column are read.  The declared type of the
// column proposes a field type; a value that does not fit it exactly turns
// the column into a variant column, so that every value comes back as the
// engine holds it.
enum class Plan {
  // No field type is known yet; the first non-null value decides it.
  kPending,
  kInt,
  kBool,
  kReal,
  kText,
  kBlob,
  kDate,
  kTime,
  kStamp,
  kDecimal,
  // Each value is stored in the form SQLite returned it.
  kVariant
};

// A substring test on upper-cased text: "POINT" contains "INT", so it gets the integer plan, as
// under SQLite's affinity rule.
bool Has(const std::string& upper, const char* part) {
  return upper.find(part) != std::string::npos;
}

// Reads "(n" after the type name: the declared size.
int32_t DeclSize(const std::string& decl) {
  // "VARCHAR(40)" gives 40; no parenthesis gives 0, and so does text that does not start with
  // digits, through strtol.
  size_t p = decl.find('(');
  if (p == std::string::npos) return 0;
  return static_cast<int32_t>(std::strtol(decl.c_str() + p + 1, nullptr, 10));
}

void PlanFor(const char* decltype_c, Plan* plan, FieldDef* f) {
  // A column without a declared type, such as an expression, waits for its first value.
  if (!decltype_c || !*decltype_c) {
    *plan = Plan::kPending;
    f->type = FieldType::ftVariant;
    return;
  }
  std::string u(decltype_c);
  // Upper-casing makes every match ignore case. The order of the tests matters: DATETIME and
  // TIMESTAMP are tested before DATE and TIME, which they contain.
  for (char& c : u) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // SQLite's own affinity rules first (INT, then CHAR/CLOB/TEXT, BLOB,
  // REAL/FLOA/DOUB), refined by the names of booleans, dates and decimals.
  if (Has(u, "INT")) {
    *plan = Plan::kInt, f->type = FieldType::ftLargeint;
  } else if (Has(u, "CHAR") || Has(u, "CLOB") || Has(u, "TEXT")) {
    // "VARCHAR(40)" gives size 40 and ftWideString; "TEXT" gives size 0 and ftWideMemo.
    f->size = DeclSize(u);
    *plan = Plan::kText;
    f->type = f->size > 0 ? FieldType::ftWideString : FieldType::ftWideMemo;
  } else if (Has(u, "BLOB")) {
    *plan = Plan::kBlob, f->type = FieldType::ftBlob;
  } else if (Has(u, "REAL") || Has(u, "FLOA") || Has(u, "DOUB")) {
    *plan = Plan::kReal, f->type = FieldType::ftFloat;
  } else if (Has(u, "BOOL")) {
    *plan = Plan::kBool, f->type = FieldType::ftBoolean;
  } else if (Has(u, "DATETIME") || Has(u, "TIMESTAMP")) {
    *plan = Plan::kStamp, f->type = FieldType::ftTimeStamp;
  } else if (Has(u, "DATE")) {
    *plan = Plan::kDate, f->type = FieldType::ftDate;
  } else if (Has(u, "TIME")) {
    *plan = Plan::kTime, f->type = FieldType::ftTime;
  } else if (Has(u, "DEC") || Has(u, "NUMERIC")) {
    *plan = Plan::kDecimal, f->type = FieldType::ftFMTBcd;
    // "DECIMAL(10,2)" gives precision 10 and scale 2; "NUMERIC(5)" sets precision 5 and leaves
    // scale untouched.
    size_t p = u.find('(');
    if (p != std::string::npos) {
      char* end = nullptr;
      f->precision = static_cast<int16_t>(std::strtol(u.c_str() + p + 1, &end, 10));
      if (end && *end == ',') f->scale = static_cast<int16_t>(std::strtol(end + 1, nullptr, 10));
    }
  } else {
    *plan = Plan::kPending, f->type = FieldType::ftVariant;
  }
}

// The text is fetched before its length so that the length counts the UTF-8 form; a null pointer
// becomes an empty view.
std::string_view TextOf(sqlite3_stmt* st, int c) {
  const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
  return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, c)));
}

// Puts the value of column `c` by plan; false when it does not fit.
bool PutCell(MemTable* t, sqlite3_stmt* st, int c, Plan* plan, FieldDef* f) {
  // NULL fits every plan.
  int type = sqlite3_column_type(st, c);
  if (type == SQLITE_NULL) {
    t->PutNull();
    return true;
  }
  // The storage class of the first non-null value fixes the type: in an untyped column, a first
  // value of 3 gives ftLargeint, and a later 'x' then fails kInt and makes the column variant.
  if (*plan == Plan::kPending) {
    switch (type) {
      case SQLITE_INTEGER:
        *plan = Plan::kInt, f->type = FieldType::ftLargeint;
        break;
      case SQLITE_FLOAT:
        *plan = Plan::kReal, f->type = FieldType::ftFloat;
        break;
      case SQLITE_TEXT:
        *plan = Plan::kText, f->type = FieldType::ftWideMemo;
        break;
      default:
        *plan = Plan::kBlob, f->type = FieldType::ftBlob;
        break;
    }
  }
  switch (*plan) {
    case Plan::kInt:
      // Only integer storage fits: a real 1.5 or text in an INT column returns false.
      if (type != SQLITE_INTEGER) return false;
      t->PutInt(sqlite3_column_int64(st, c));
      return true;
    case Plan::kBool: {
      if (type != SQLITE_INTEGER) return false;
      int64_t v = sqlite3_column_int64(st, c);
      // A value such as 2 in a boolean column does not fit, and the column becomes variant.
      if (v != 0 && v != 1) return false;
      t->PutInt(v);
      return true;
    }
    case Plan::kReal:
      if (type != SQLITE_FLOAT) return false;
      t->PutDouble(sqlite3_column_double(st, c));
      return true;
    case Plan::kText: {
      if (type != SQLITE_TEXT) return false;
      std::string_view s = TextOf(st, c);
      // Text that is not valid UTF-8 does not fit a text column.
      if (!IsValidUtf8(s)) return false;
      t->PutText(s);
      return true;
    }
    case Plan::kBlob: {
      if (type != SQLITE_BLOB) return false;
      auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, c));
      t->PutBytes(p, static_cast<size_t>(sqlite3_column_bytes(st, c)));
      return true;
    }
    case Plan::kDate:
    case Plan::kTime:
    case Plan::kStamp: {
      if (type != SQLITE_TEXT) return false;
      std::string s(TextOf(st, c));
      SqlTimeStamp ts;
      if (*plan == Plan::kTime) {
        // Times are parsed on the base date 1899-12-30 and must print back to exactly the same
        // text, so any text that would be changed by the round trip makes the column variant.
        if (!SqlTimeStamp::FromText("1899-12-30 " + s, &ts) || TimeText(ts) != s) return false;
      } else if (!SqlTimeStamp::FromText(s, &ts) ||
                 (*plan == Plan::kDate ? DateText(ts) : ts.ToText()) != s) {
        return false;
      }
      // The stamp's own check decides whether the value fits.
      return t->PutValue(Variant::TimeStamp(ts)).ok();
    }
    case Plan::kDecimal:
      // An integer in a decimal column is kept as its decimal text; text fits only if
      // IsDecimalText accepts it, and a REAL never fits, so the column becomes variant and keeps
      // the double.
      if (type == SQLITE_INTEGER) {
        t->PutText(std::to_string(sqlite3_column_int64(st, c)));
        return true;
      }
      if (type == SQLITE_TEXT && IsDecimalText(TextOf(st, c))) {
        t->PutText(TextOf(st, c));
        return true;
      }
      return false;
    case Plan::kVariant:
      // Integers, doubles and valid UTF-8 text keep their form; text that is not UTF-8 falls
      // through and is kept as bytes, like a blob.
      switch (type) {
        case SQLITE_INTEGER:
          t->PutInt(sqlite3_column_int64(st, c));
          return true;
        case SQLITE_FLOAT:
          t->PutDouble(sqlite3_column_double(st, c));
          return true;
        case SQLITE_TEXT:
          if (IsValidUtf8(TextOf(st, c))) {
            t->PutText(TextOf(st, c));
            return true;
          }
          [[fallthrough]];
        default: {
          auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, c));
          t->PutBytes(p, static_cast<size_t>(sqlite3_column_bytes(st, c)));
          return true;
        }
      }
    // Not reached with a pending plan, since the block above replaced it; the function then
    // returns false.
    case Plan::kPending:
      break;
  }
  return false;
}

// Turns a column into a variant column, each earlier value keeping the
// form SQLite holds it in.
Status ToVariantColumn(MemTable* t, int c, Plan plan) {
  // ConvertField applies this to each value already read. Booleans go back to 0 or 1, dates, times
  // and stamps back to their text, which matches what SQLite held since only exact round trips
  // were accepted. Decimals go back to integers when the text is all digits: "42" becomes 42 and
  // "1.50" stays text.
  return t->ConvertField(c, FieldType::ftVariant, [plan](const Variant& v) -> Variant {
    switch (plan) {
      case Plan::kBool:
        return Variant::I8(v.AsInt64Raw() ? 1 : 0);
      case Plan::kDate:
        return Variant::Bstr(DateText(v.AsTimeStamp()));
      case Plan::kTime:
        return Variant::Bstr(TimeText(v.AsTimeStamp()));
      case Plan::kStamp:
        return Variant::Bstr(v.AsTimeStamp().ToText());
      case Plan::kDecimal: {
        int64_t i;
        const std::string& s = v.Text();
        auto r = std::from_chars(s.data(), s.data() + s.size(), i);
        if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return Variant::I8(i);
        return Variant::Bstr(s);
      }
      default:
        return v;
    }
  });
}

// Owns one prepared statement and finalizes it when it goes out of scope; sqlite3_finalize does
// nothing on null.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(st); }
};

}  // namespace

std::unique_ptr<DriverConnection> MakeSqliteDriver() { return std::make_unique<SqliteDriver>(); }

SqliteDriver::~SqliteDriver() { Close(); }

// Gives the message of the last failure on the open handle, or a fixed text when none is open.
Status SqliteDriver::Error() const {
  return Status::Error(db_ ? sqlite3_errmsg(db_) : "SQLite: no database is open");
}

// sqlite3_exec runs every statement of the text; its message is copied before sqlite3_free, and
// sqlite3_errmsg is used when it gave none.
Status SqliteDriver::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return Status::Ok();
  std::string m = msg ? msg : sqlite3_errmsg(db_);
  sqlite3_free(msg);
  return Status::Error(m);
}

// Close first, so reopening drops the earlier handle. A BusyTimeout that is not a number gives 0
// through strtol, which turns the busy handler off.
Status SqliteDriver::Open(const ConnectionParams& params) {
  Close();
  std::string path = FindConnectionParam(params, "Database");
  if (path.empty()) return Status::Error("SQLite: the Database parameter names no file");
  int timeout = kDefaultBusyTimeoutMs;
  if (std::string t = FindConnectionParam(params, "BusyTimeout"); !t.empty())
    timeout = static_cast<int>(std::strtol(t.c_str(), nullptr, 10));
  sqlite3* db = nullptr;
  // CREATE makes a missing file; NOMUTEX leaves the locking of this handle to its callers.
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The open can return a handle even when it fails, so that handle gives the message and is
    // closed; the path is appended to the message.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Status::Error(msg + ": " + path);
  }
  db_ = db;
  // Extended codes make the messages of later failures more precise.
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, timeout);
  // WAL lets readers go on while one connection writes; it needs a file.
  Status st = Exec("PRAGMA journal_mode=WAL");
  if (st.ok()) st = Exec("PRAGMA synchronous=NORMAL");
  if (!st.ok()) {
    Close();
    return st;
  }
  return Status::Ok();
}

void SqliteDriver::Close() {
  // sqlite3_close_v2 defers freeing the handle until its statements are finalized.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// IMMEDIATE takes the write lock at once, so two writers queue on the busy
// timeout instead of failing on a lock upgrade later.
Status SqliteDriver::StartTransaction() { return Exec("BEGIN IMMEDIATE"); }
Status SqliteDriver::Commit() { return Exec("COMMIT"); }
Status SqliteDriver::Rollback() { return Exec("ROLLBACK"); }
// Autocommit off means a transaction is open, including one begun by SQL text rather than
// StartTransaction.
bool SqliteDriver::InTransaction() const { return db_ && !sqlite3_get_autocommit(db_); }

// The name is quoted, so any text can be a savepoint name.
Status SqliteDriver::Savepoint(const std::string& name) {
  return Exec(("SAVEPOINT " + QuoteIdentifier(name)).c_str());
}
Status SqliteDriver::ReleaseSavepoint(const std::string& name) {
  return Exec(("RELEASE SAVEPOINT " + QuoteIdentifier(name)).c_str());
}
Status SqliteDriver::RollbackToSavepoint(const std::string& name) {
  return Exec(("ROLLBACK TO SAVEPOINT " + QuoteIdentifier(name)).c_str());
}

// Embedded double quotes are doubled: a"b becomes "a""b".
std::string SqliteDriver::QuoteIdentifier(std::string_view name) const {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

// Statements before a failing one have already run; with no transaction open, their changes stay.
Status SqliteDriver::Execute(const std::string& sql, MemTable* table, ExecInfo* info) {
  if (!db_) return Error();
  *info = ExecInfo();
  // The count starts at 0 and adds the changes of each writing statement that has no result
  // columns.
  info->rows_affected = 0;
  const char* p = sql.c_str();
  const char* end = p + sql.size();
  bool captured = false;
  while (p < end) {
    Stmt s;
    const char* tail = nullptr;
    // Each call compiles one statement, and tail points just after it, so the loop walks through
    // the text statement by statement.
    if (sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &s.st, &tail) != SQLITE_OK)
      return Error();
    p = tail;
    // A stretch of blanks or a comment gives no statement.
    if (!s.st) continue;  // blanks or a comment
    int ncols = sqlite3_column_count(s.st);
    // Only the first statement with columns is captured; later ones run, but their rows are
    // skipped.
    bool capture = ncols > 0 && table && !captured;
    std::vector<Plan> plans;
    if (capture) {
      captured = true;
      info->has_result_set = true;
      table->Clear();
      plans.resize(static_cast<size_t>(ncols));
      for (int c = 0; c < ncols; ++c) {
        FieldDef f;
        const char* name = sqlite3_column_name(s.st, c);
        f.name = name ? name : "";
        // Expressions have no origin, so origin_table stays empty, and MarkKeyFields makes such
        // fields read-only.
        if (const char* t = sqlite3_column_table_name(s.st, c)) f.origin_table = t;
        if (const char* o = sqlite3_column_origin_name(s.st, c)) f.origin_column = o;
        // An origin column equal to the field name is cleared.
        if (f.origin_column == f.name) f.origin_column.clear();
        PlanFor(sqlite3_column_decltype(s.st, c), &plans[static_cast<size_t>(c)], &f);
        if (Status st = table->AddField(std::move(f)); !st.ok()) return st;
      }
    } else if (ncols > 0 && table && captured) {
      // A second result set: its statement runs, its rows are not kept.
    }
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
      if (!capture) continue;
      table->BeginRow();
      for (int c = 0; c < ncols; ++c) {
        auto& plan = plans[static_cast<size_t>(c)];
        // A value that does not fit abandons the row, the column becomes variant, and c = -1
        // becomes 0 at the loop's step so the row is read again from its first column. A variant
        // column always fits, so each row is restarted at most once per column.
        if (PutCell(table, s.st, c, &plan, &table->MutableField(c))) continue;
        table->AbandonRow();
        if (Status st = ToVariantColumn(table, c, plan); !st.ok()) return st;
        plan = Plan::kVariant;
        table->BeginRow();
        c = -1;  // read the row again
      }
      table->EndRow();
    }
    // A failure while stepping drops the rows captured so far.
    if (rc != SQLITE_DONE) {
      Status st = Error();
      if (capture) table->Clear();
      return st;
    }
    // A column whose every value was NULL still has a pending plan and becomes variant.
    if (capture) {
      for (int c = 0; c < ncols; ++c)
        if (plans[static_cast<size_t>(c)] == Plan::kPending)
          table->MutableField(c).type = FieldType::ftVariant;
    }
    // Read-only statements and statements with columns add nothing to the count.
    if (ncols == 0 && !sqlite3_stmt_readonly(s.st)) info->rows_affected += sqlite3_changes64(db_);
  }
  return Status::Ok();
}

Result<int64_t> SqliteDriver::ExecuteBound(const std::string& sql,
                                           const std::vector<BoundValue>& values) {
  if (!db_) return Error();
  Stmt s;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &s.st, &tail) != SQLITE_OK)
    return Error();
  // Text holding only blanks or a comment compiles to no statement.
  if (!s.st) return Result<int64_t>::Error("Command text must not be empty");
  for (size_t i = 0; i < values.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    const BoundValue& b = values[i];
    // Empty and null values are bound as NULL.
    if (b.value.IsEmptyOrNull()) {
      sqlite3_bind_null(s.st, idx);
      continue;
    }
    // A variant field takes the field type of its value. Encoding and then decoding with the cell
    // codec gives the value in the form the field type stores; an encoding failure returns its
    // status.
    FieldType type = StorageOf(b.type) == Storage::kVariant ? VariantFieldType(b.value) : b.type;
    std::vector<uint8_t> enc;
    if (Status st = EncodeValue(type, b.value, enc); !st.ok()) return st;
    Variant v = DecodeValue(type, enc.data());
    int rc = SQLITE_OK;
    switch (StorageOf(type)) {
      case Storage::kBool:
      case Storage::kI8:
      case Storage::kU8:
      case Storage::kI16:
      case Storage::kU16:
      case Storage::kI32:
      case Storage::kU32:
      case Storage::kI64:
        // Booleans are bound as 0 or 1.
        rc = sqlite3_bind_int64(s.st, idx,
                                v.type() == kVtBool ? (v.AsInt64Raw() ? 1 : 0) : v.ToInt64());
        break;
      case Storage::kF32:
      case Storage::kF64:
        rc = sqlite3_bind_double(s.st, idx, v.AsDoubleRaw());
        break;
      case Storage::kBytes: {
        const auto& a = v.AsByteArray().items;
        rc = sqlite3_bind_blob64(s.st, idx, a.data(), a.size(), SQLITE_TRANSIENT);
        break;
      }
      case Storage::kDecimal: {
        int64_t i64;
        const std::string& t = v.Text();
        // Decimal text that is a whole integer is bound as an integer, so "42" becomes 42; "1.50"
        // falls through and is bound as text.
        auto r = std::from_chars(t.data(), t.data() + t.size(), i64);
        if (r.ec == std::errc() && r.ptr == t.data() + t.size()) {
          rc = sqlite3_bind_int64(s.st, idx, i64);
          break;
        }
        [[fallthrough]];
      }
      default: {
        // Every other type is bound as the SQL text ValueToSqlText gives; SQLITE_TRANSIENT makes
        // SQLite copy the local string.
        auto text = ValueToSqlText(type, v);
        if (!text.ok()) return text.status();
        rc = sqlite3_bind_text64(s.st, idx, text->data(), text->size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
      }
    }
    if (rc != SQLITE_OK) return Error();
  }
  int rc;
  // Steps to the end; any rows the statement yields are discarded.
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Error();
  // ApplyUpdates treats any count other than 1 as a failure of the change.
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

Result<std::vector<ColumnInfo>> SqliteDriver::DescribeTable(const std::string& table) {
  if (!db_) return Error();
  std::vector<std::string> parts = SplitQualifiedName(table);
  // Trims spaces, strips "...", [...] or `...` quotes and undoes doubled closing characters:
  // "a""b" becomes a"b.
  auto unquote = [](std::string p) {
    size_t b = p.find_first_not_of(' '), e = p.find_last_not_of(' ');
    p = b == std::string::npos ? "" : p.substr(b, e - b + 1);
    if (p.size() >= 2 && (p.front() == '"' || p.front() == '[' || p.front() == '`')) {
      char close = p.front() == '[' ? ']' : p.front();
      std::string inner = p.substr(1, p.size() - 2), out;
      for (size_t i = 0; i < inner.size(); ++i) {
        out += inner[i];
        if (inner[i] == close && i + 1 < inner.size() && inner[i + 1] == close) ++i;
      }
      return out;
    }
    return p;
  };
  // A name of more than two parts gives an empty column list, not an error.
  if (parts.size() > 2) return std::vector<ColumnInfo>{};
  std::string name = unquote(parts.back());
  // Unqualified names are looked up in the main schema.
  std::string schema = parts.size() == 2 ? unquote(parts[0]) : "main";
  Stmt s;
  // pk is the column's 1-based position in the primary key, or 0; notnull is quoted because it is
  // a keyword.
  const char* q = "SELECT name, \"notnull\", pk, type FROM pragma_table_info(?1, ?2)";
  if (sqlite3_prepare_v2(db_, q, -1, &s.st, nullptr) != SQLITE_OK) return Error();
  sqlite3_bind_text(s.st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s.st, 2, schema.c_str(), -1, SQLITE_TRANSIENT);
  std::vector<ColumnInfo> cols;
  std::vector<std::string> types;
  int rc;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
    ColumnInfo c;
    c.name = reinterpret_cast<const char*>(sqlite3_column_text(s.st, 0));
    c.not_null = sqlite3_column_int(s.st, 1) != 0;
    c.key_position = sqlite3_column_int(s.st, 2);
    const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s.st, 3));
    types.push_back(t ? t : "");
    cols.push_back(std::move(c));
  }
  if (rc != SQLITE_DONE) return Error();
  // A single-column key declared exactly INTEGER is the row id: SQLite
  // assigns it on insert.
  int key_cols = 0;
  for (const ColumnInfo& c : cols) key_cols += c.key_position > 0;
  // Example: id INTEGER PRIMARY KEY is marked auto-increment, while INT PRIMARY KEY or a composite
  // key is not, since the test needs exactly one key column typed exactly INTEGER, ignoring case.
  if (key_cols == 1)
    for (size_t i = 0; i < cols.size(); ++i)
      if (cols[i].key_position > 0 && strcasecmp(types[i].c_str(), "INTEGER") == 0)
        cols[i].auto_increment = true;
  return cols;
}

// Fails every time, naming the procedure.
Status SqliteDriver::RunProc(const std::string& name, TParams&, MemTable*) {
  return Status::Error("SQLite has no stored procedures: cannot run '" + name + "'");
}

}  // namespace tarvel
