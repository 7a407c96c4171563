// The SQLite engine: the shared engine cases, then what is SQLite's own
// (storage classes, WAL and the busy timeout, the file, procedures).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "engine_suite.h"
#include "platform/data/connection.h"
#include "platform/data/driver.h"
#include "platform/data/mem_table.h"
#include "platform/data/query.h"
#include "platform/data/stored_proc.h"

namespace tarvel::testing {
namespace {

namespace fs = std::filesystem;

// A private folder for one test's database files.
class TempDir {
 public:
  TempDir() {
    // mkdtemp creates the folder and rewrites the trailing XXXXXX of tmpl in place. It returns a
    // pointer into tmpl, so path_ takes its own copy before tmpl goes out of scope.
    std::string tmpl = (fs::temp_directory_path() / "tarvel-data-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload is used so that a folder that cannot be removed does not throw from
    // the destructor.
    fs::remove_all(path_, ec);
  }
  // Copying is deleted so that no two objects ever remove the same folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Holds the engine suite's folder between its make and cleanup calls.
std::unique_ptr<TempDir> g_dir;

EngineTarget SqliteTarget() {
  EngineTarget t;
  t.name = "SQLite";
  // Every call builds a new TempDir before the assignment, so the previous folder is removed only
  // after the new one exists. The string argument is ignored, and the optional is never empty.
  t.make = [](std::string*) -> std::optional<ConnectionParams> {
    g_dir = std::make_unique<TempDir>();
    return ConnectionParams{{"DriverID", "SQLite"}, {"Database", g_dir->File("test.db")}};
  };
  t.cleanup = [] { g_dir.reset(); };
  return t;
}

// The name generator returns the target's name, so the instances are labelled SQLite.
INSTANTIATE_TEST_SUITE_P(SQLite, EngineSuite, ::testing::Values(SqliteTarget()),
                         [](const auto& info) { return info.param.name; });

// Each test gets its own folder and an opened connection. dir_ is declared before conn_, so conn_
// is destroyed first and closes the database before its folder is deleted.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = std::make_unique<Connection>(Params());
    Status st = conn_->Open();
    ASSERT_TRUE(st.ok()) << st.message();
  }
  ConnectionParams Params() const {
    // The keys use different letter case from "DriverID" in SqliteTarget.
    // OpensInWalModeAndCreatesTheFile also reads the path back with Param("database"), so the
    // tests expect key lookup to ignore case.
    return {{"driverid", "SQLite"}, {"DATABASE", dir_.File("db.sqlite")}};
  }
  void Exec(const std::string& sql) {
    Query q;
    q.SetConnection(conn_.get());
    q.SQL().SetText(sql);
    Status st = q.ExecSQL();
    // The ASSERT returns only from this helper, so the calling test keeps running after a failed
    // statement.
    ASSERT_TRUE(st.ok()) << sql << ": " << st.message();
  }
  // The result is passed through SaveToStream and LoadFromStream, so the tests see values as a
  // packet carries them. EXPECT is used rather than ASSERT because ASSERT cannot be used in a
  // function that returns a value.
  MemTable Open(const std::string& sql) {
    Query q;
    q.SetConnection(conn_.get());
    q.SQL().SetText(sql);
    Status st = q.Open();
    EXPECT_TRUE(st.ok()) << st.message();
    std::vector<uint8_t> packet;
    EXPECT_TRUE(q.SaveToStream(packet).ok());
    MemTable t;
    st = t.LoadFromStream(packet);
    EXPECT_TRUE(st.ok()) << st.message();
    return t;
  }

  TempDir dir_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(SqliteTest, EveryStorageClassComesBackExactly) {
  // The declared types cover each storage class plus the date, time and boolean names. The untyped
  // column free decides how undeclared columns map.
  Exec(
      "CREATE TABLE s (id INTEGER PRIMARY KEY, i INTEGER, r REAL, t TEXT, b BLOB, "
      "n NUMERIC, d DATE, ts TIMESTAMP, tm TIME, flag BOOLEAN, free)");
  Exec(
      "INSERT INTO s VALUES (1, -9223372036854775808, 0.1, 'ab', x'00ff00', 12, "
      "'2024-02-29', '2024-02-29 23:59:59.123456', '12:34:56.5', 1, 42)");
  // Together the first two rows cover both int64 limits, a leap day, microsecond and half-second
  // times, an empty blob and non-ASCII text.
  Exec(
      "INSERT INTO s VALUES (2, 9223372036854775807, -1.5e300, '日本語 ✓', x'', "
      "-5, '0001-01-01', '9999-12-31 00:00:00', "
      "'00:00:00', 0, 'text')");
  Exec("INSERT INTO s VALUES (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  MemTable t = Open("SELECT * FROM s ORDER BY id");
  struct Expect {
    const char* field;
    FieldType type;
  } types[] = {
      {"id", FieldType::ftLargeint},  {"i", FieldType::ftLargeint},   {"r", FieldType::ftFloat},
      {"t", FieldType::ftWideMemo},   {"b", FieldType::ftBlob},       {"n", FieldType::ftFMTBcd},
      {"d", FieldType::ftDate},       {"ts", FieldType::ftTimeStamp}, {"tm", FieldType::ftTime},
      {"flag", FieldType::ftBoolean}, {"free", FieldType::ftVariant},
  };
  for (const Expect& e : types) EXPECT_EQ(t.Field(t.FindField(e.field)).type, e.type) << e.field;
  ASSERT_EQ(t.RecordCount(), 3);
  t.First();
  EXPECT_EQ(t.Value("i"), Variant::I8(INT64_MIN));
  EXPECT_EQ(t.Value("r"), Variant::R8(0.1));
  EXPECT_EQ(t.Value("t"), Variant::Bstr("ab"));
  EXPECT_EQ(t.Value("b"), Variant::Bytes({0, 255, 0}));
  EXPECT_EQ(t.Value("n"), Variant::FmtBcd("12"));
  EXPECT_EQ(t.DisplayText(t.FindField("d")), "2024-02-29");
  EXPECT_EQ(t.DisplayText(t.FindField("ts")), "2024-02-29 23:59:59.123456");
  EXPECT_EQ(t.DisplayText(t.FindField("tm")), "12:34:56.5");
  EXPECT_EQ(t.Value("flag"), Variant::Bool(true));
  // free has no declared type, so it stays ftVariant. Each row keeps its own class: 42 comes back
  // as I8 here and 'text' as Bstr in the next row.
  EXPECT_EQ(t.Value("free"), Variant::I8(42));
  t.Next();
  EXPECT_EQ(t.Value("i"), Variant::I8(INT64_MAX));
  EXPECT_EQ(t.Value("r"), Variant::R8(-1.5e300));
  EXPECT_EQ(t.Value("t"), Variant::Bstr("日本語 ✓"));
  EXPECT_EQ(t.Value("b"), Variant::Bytes({}));
  EXPECT_EQ(t.Value("n"), Variant::FmtBcd("-5"));
  EXPECT_EQ(t.Value("free"), Variant::Bstr("text"));
  t.Next();
  // The loop starts at 1 because field 0 is id, which is 3 in this row, not null.
  for (int i = 1; i < t.FieldCount(); ++i) EXPECT_TRUE(t.IsNull(i)) << t.Field(i).name;
}

// A single value that does not fit its declared type turns the whole column into variants. Every
// value then keeps SQLite's own class.
TEST_F(SqliteTest, ValuesThatDoNotFitTheDeclaredTypeTurnTheColumnIntoVariants) {
  Exec("CREATE TABLE m (k INTEGER PRIMARY KEY, i INTEGER, d DATE, f BOOLEAN)");
  Exec(
      "INSERT INTO m VALUES (1, 5, '2024-01-01', 1), (2, 'five', '01/02/2024', 7), "
      "(3, 2.5, x'01', 0)");
  MemTable t = Open("SELECT i, d, f FROM m ORDER BY k");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.Field(i).type, FieldType::ftVariant);
  std::vector<std::vector<Variant>> want = {
      {Variant::I8(5), Variant::Bstr("2024-01-01"), Variant::I8(1)},
      {Variant::Bstr("five"), Variant::Bstr("01/02/2024"), Variant::I8(7)},
      {Variant::R8(2.5), Variant::Bytes({1}), Variant::I8(0)},
  };
  t.First();
  for (const auto& row : want) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.Value(i), row[static_cast<size_t>(i)]) << i;
    t.Next();
  }
}

TEST_F(SqliteTest, ChangedRowsAreFoundByExactOriginalValues) {
  // No key: every original value must match as SQLite holds it.
  Exec("CREATE TABLE k (r REAL, d DATE, ts DATETIME, n NUMERIC, b BLOB, v)");
  Exec(
      "INSERT INTO k VALUES (0.30000000000000004, '2020-05-06', '2020-05-06 07:08:09.000001', "
      "'98765432109876543210.5', x'0001', 3.25)");
  MemTable t = Open("SELECT r, d, ts, n, b, v FROM k");
  ASSERT_TRUE(t.SetValue("b", Variant::Bytes({9})).ok());
  Query q;
  q.SetConnection(conn_.get());
  q.GetUpdateOptions().UpdateTableName = "k";
  ASSERT_TRUE(q.LoadFromStream(t.SaveToBytes()).ok());
  // ApplyUpdates is expected to return 0. If it does not, the first row's error text is printed.
  EXPECT_EQ(q.ApplyUpdates(-1), 0) << q.Table().RowErrorAt(0).value_or("");
  MemTable back = Open("SELECT hex(b), typeof(n) FROM k");
  // hex(b) returning "09" shows that the row was found and really rewritten.
  EXPECT_EQ(back.Value(0), Variant::Bstr("09"));
}

TEST_F(SqliteTest, InsertLeavesAutoIncrementToTheEngine) {
  Exec("CREATE TABLE a (id INTEGER PRIMARY KEY, name TEXT)");
  // An INTEGER PRIMARY KEY column is flagged as both key and auto-increment. The appended row
  // leaves id unset, and the engine gives the first row of the empty table the value 1.
  MemTable t = Open("SELECT id, name FROM a");
  EXPECT_TRUE(t.Field(0).Has(kAttrAutoInc));
  EXPECT_TRUE(t.Field(0).Has(kAttrKey));
  t.Append();
  ASSERT_TRUE(t.SetValue("name", Variant::Bstr("x")).ok());
  Query q;
  q.SetConnection(conn_.get());
  ASSERT_TRUE(q.LoadFromStream(t.SaveToBytes()).ok());
  EXPECT_EQ(q.ApplyUpdates(-1), 0);  // table name taken from the packet
  MemTable back = Open("SELECT id, name FROM a");
  EXPECT_EQ(back.Value(0), Variant::I8(1));
}

TEST_F(SqliteTest, ComputedFieldsAreReadOnlyAndNotWritten) {
  Exec("CREATE TABLE c (id INTEGER PRIMARY KEY, x INTEGER)");
  Exec("INSERT INTO c VALUES (1, 2)");
  // twice comes from an expression, so it is flagged read-only. SetValue on it still succeeds in
  // memory, but the update must leave it out, because c has no such column.
  MemTable t = Open("SELECT id, x, x * 2 AS twice FROM c");
  EXPECT_TRUE(t.Field(2).Has(kAttrReadOnly));
  ASSERT_TRUE(t.SetValue("x", Variant::I8(5)).ok());
  ASSERT_TRUE(t.SetValue("twice", Variant::I8(99)).ok());
  Query q;
  q.SetConnection(conn_.get());
  ASSERT_TRUE(q.LoadFromStream(t.SaveToBytes()).ok());
  EXPECT_EQ(q.ApplyUpdates(-1), 0);
  EXPECT_EQ(Open("SELECT x FROM c").Value(0), Variant::I8(5));
}

TEST_F(SqliteTest, OpensInWalModeAndCreatesTheFile) {
  // SetUp's Open has already created the file. journal_mode returns the current mode as a single
  // text column.
  EXPECT_TRUE(std::filesystem::exists(dir_.File("db.sqlite")));
  EXPECT_EQ(conn_->DriverName(), "SQLite");
  EXPECT_EQ(conn_->Param("database"), dir_.File("db.sqlite"));
  MemTable t = Open("PRAGMA journal_mode");
  EXPECT_EQ(t.Value(0).ToString(), "wal");
}

TEST_F(SqliteTest, ClearErrorsForBadParameters) {
  struct Case {
    ConnectionParams params;
    const char* message_part;
  } cases[] = {
      {{{"DriverID", "Oracle"}}, "Unknown DriverID 'Oracle'"},
      {{}, "no DriverID"},
      {{{"DriverID", "SQLite"}}, "Database"},
      {{{"DriverID", "SQLite"}, {"Database", dir_.File("no/such/dir/x.db")}},
       "unable to open database file"},
  };
  for (const Case& c : cases) {
    Connection conn(c.params);
    Status st = conn.Open();
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find(c.message_part), std::string::npos) << st.message();
    EXPECT_FALSE(conn.Connected());
  }
}

TEST_F(SqliteTest, AWriterWaitsForAnotherWritersTransaction) {
  Exec("CREATE TABLE w (v INTEGER)");
  // conn_ holds an open write transaction while a second connection tries to insert. The test
  // passes only if that insert waits past the 300 ms pause instead of failing at once as busy.
  ASSERT_TRUE(conn_->StartTransaction().ok());
  Exec("INSERT INTO w VALUES (1)");
  // launch::async runs the lambda on its own thread, and other.get() blocks until it returns its
  // Status.
  auto other = std::async(std::launch::async, [this] {
    Connection c(Params());
    Status st = c.Open();
    if (!st.ok()) return st;
    Query q;
    q.SetConnection(&c);
    q.SQL().SetText("INSERT INTO w VALUES (2)");
    return q.ExecSQL();
  });
  // The reader side goes on while the writer holds its lock.
  Connection reader(Params());
  ASSERT_TRUE(reader.Open().ok());
  Query r;
  r.SetConnection(&reader);
  r.SQL().SetText("SELECT count(*) FROM w");
  ASSERT_TRUE(r.Open().ok());
  // The reader sees only committed data, so the uncommitted row is not counted, and its read is
  // not blocked by the writer.
  EXPECT_EQ(r.Table().Value(0), Variant::I8(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Committing releases the lock. The waiting insert then completes, which brings the total to 2.
  ASSERT_TRUE(conn_->Commit().ok());
  Status st = other.get();
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Open("SELECT count(*) FROM w").Value(0), Variant::I8(2));
}

TEST_F(SqliteTest, StoredProceduresAreRefusedClearly) {
  StoredProc p;
  p.SetConnection(conn_.get());
  // The padded name comes back trimmed as 'do_it'. A parameter and a fetch mode are set as well,
  // and the call is still refused.
  p.StoredProcName = "  do_it ";
  p.CreateParam(FieldType::ftInteger, "x", ParamType::ptInput).SetValue(Variant::I4(1));
  p.GetFetchOptions().Mode = FetchMode::fmAll;
  Status st = p.ExecProc();
  EXPECT_NE(st.message().find("SQLite has no stored procedures"), std::string::npos);
  EXPECT_NE(st.message().find("'do_it'"), std::string::npos);
  EXPECT_FALSE(p.Open().ok());
  std::vector<uint8_t> out;
  EXPECT_FALSE(p.SaveToStream(out).ok());
  // A procedure with no connection reports that fact instead of the SQLite refusal.
  StoredProc unbound;
  unbound.StoredProcName = "x";
  EXPECT_EQ(unbound.ExecProc().message(), "The stored procedure has no connection");
}

TEST_F(SqliteTest, SeveralStatementsInOneCommand) {
  Exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);");
  Query q;
  q.SetConnection(conn_.get());
  // The count spans both statements. 1 and 2 become 2 and 3 (2 rows), then the delete removes the
  // 3 (1 row), so 3 rows are affected and 2 is left.
  q.SQL().SetText("UPDATE t SET v = v + 1; DELETE FROM t WHERE v = 3");
  ASSERT_TRUE(q.ExecSQL().ok());
  EXPECT_EQ(q.RowsAffected(), 3);
  EXPECT_EQ(Open("SELECT v FROM t").Value(0), Variant::I8(2));
}

}  // namespace
}  // namespace tarvel::testing
