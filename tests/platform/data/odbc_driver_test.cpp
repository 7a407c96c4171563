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

// Reads an environment variable, giving "" when it is unset so callers can test empty() instead of
// null.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// ---------------------------------------------------------------------------
// PostgreSQL through psqlODBC.

bool PgRequired() { return Env("TARVEL_TEST_REQUIRE_PG") == "1"; }

// Parameters of database `db` on the private cluster, through ODBC.
ConnectionParams PgOdbcParams(const std::string& db) {
  // Parameters for the psqlODBC driver on the server named by the TARVEL_TEST_PG_* variables. An
  // unset variable gives an empty value.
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

// Uses a connection of its own that lives only for this call and runs one statement. It returns
// the first failure, whether from opening or from running.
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
    // Without a host, every PostgreSQL case is skipped with this reason.
    if (Env("TARVEL_TEST_PG_HOST").empty()) {
      *why = "TARVEL_TEST_PG_* are not set: PostgreSQL through ODBC is not tested";
      return "";
    }
    // The process id plus a random number keep names apart between runs. The name goes into SQL
    // unquoted, so it is built only from lowercase letters, digits and underscores.
    std::random_device rd;
    std::string name = "tarvel_odbc_" + std::to_string(getpid()) + "_" + std::to_string(rd());
    // The database is created over a connection to TARVEL_TEST_PG_DATABASE, since the new one does
    // not exist yet.
    Status s = RunOn(PgOdbcParams(Env("TARVEL_TEST_PG_DATABASE")), "CREATE DATABASE " + name);
    if (!s.ok()) {
      *why = "cannot create a database through ODBC: " + s.message();
      return "";
    }
    // name_ is set only after success, so Drop does nothing after a failed Create.
    name_ = name;
    return name;
  }
  // Drops the database with WITH (FORCE), so sessions still attached do not block it. The result
  // of the statement is discarded.
  void Drop() {
    if (name_.empty()) return;
    (void)RunOn(PgOdbcParams(Env("TARVEL_TEST_PG_DATABASE")),
                "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    // Clearing the name makes a second Drop, such as the destructor's, a no-op.
    name_.clear();
  }
  // The destructor covers a database still present when the global is destroyed at program exit.
  ~PgScratch() { Drop(); }

 private:
  std::string name_;
};

// Shared by the engine target and PgOdbcTest. Each Create is paired with a Drop in cleanup or
// TearDown, so one scratch database exists at a time.
PgScratch g_pg;

EngineTarget PgOdbcTarget() {
  EngineTarget t;
  t.name = "PostgreSQLviaODBC";
  t.make = [](std::string* skip) -> std::optional<ConnectionParams> {
    // On failure Create has already written the reason into `skip`.
    std::string db = g_pg.Create(skip);
    if (db.empty()) {
      // With TARVEL_TEST_REQUIRE_PG set to "1", a missing server is recorded as a failure as well,
      // though nullopt is still returned.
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
    // mkdtemp replaces the XXXXXX in the buffer in place and creates the directory, which is why
    // the writable tmpl.data() is passed.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Copying is deleted so that only one object removes the directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Replaced by each make call, so every test gets a new directory and a database file that does not
// exist yet. cleanup deletes it.
std::unique_ptr<TempDir> g_dir;

ConnectionParams SqliteOdbcParams(const std::string& file) {
  return {{"DriverID", "MSSQL"}, {"ODBCDriver", "SQLite3"}, {"Database", file}};
}

EngineTarget SqliteOdbcTarget() {
  EngineTarget t;
  t.name = "SQLiteviaODBC";
  // This target never skips; it always returns parameters for test.db in a fresh directory.
  t.make = [](std::string*) -> std::optional<ConnectionParams> {
    g_dir = std::make_unique<TempDir>();
    return SqliteOdbcParams(g_dir->File("test.db"));
  };
  t.cleanup = [] { g_dir.reset(); };
  return t;
}

// Each target's name becomes the test name suffix, which is why EngineTarget names hold letters
// and digits only. Both target functions run while this file's statics are initialized.
INSTANTIATE_TEST_SUITE_P(ODBC, EngineSuite, ::testing::Values(PgOdbcTarget(), SqliteOdbcTarget()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Connection strings.

TEST(OdbcConnectionString, EveryValueIsBracedOrRefused) {
  // `want` is either the whole expected string or, after a leading '!', the expected start of the
  // error message.
  struct Case {
    const char* label;
    const char* driver_id;
    ConnectionParams params;
    OdbcValueQuoting quoting;
    const char* want;  // the string, or the start of the error after "!"
  };
  // Under kBraced, the password p;w}d{'" is wrapped in braces with its closing brace doubled,
  // giving {p;w}}d{'"}. Under kBracedLiteral a value is braced unchanged, so one holding "};"
  // cannot be written and is refused. Under kPlain, values go unbraced, so ';' or a leading '{' is
  // refused. Empty values, DSN, Driver and keys holding ';' are left out.
  const Case cases[] = {
      {"sql server login",
       "MSSQL",
       {{"DriverID", "MSSQL"},
        {"Server", "db1\\inst"},
        {"Database", "Sales"},
        {"User_Name", "sa"},
        {"Password", "p;w}d{'\""}},
       OdbcValueQuoting::kBraced,
       "DRIVER={FreeTDS};SERVER={db1\\inst};DATABASE={Sales};UID={sa};PWD={p;w}}d{'\"};"},
      {"integrated login leaves name and password out",
       "MSSQL",
       {{"Server", "h"},
        {"Database", "d"},
        {"User_Name", "u"},
        {"Password", "p"},
        {"OSAuthent", "Yes"}},
       OdbcValueQuoting::kBraced,
       "DRIVER={FreeTDS};SERVER={h};DATABASE={d};Trusted_Connection=Yes;"},
      {"access file, empty values left out",
       "MSAcc",
       {{"Database", "/data/a b.mdb"}, {"User_Name", "Admin"}, {"Password", ""}},
       OdbcValueQuoting::kPlain,
       "DRIVER={FreeTDS};DBQ=/data/a b.mdb;UID=Admin;"},
      {"other keys pass, reserved and odd ones do not",
       "MSSQL",
       {{"Server", "h"},
        {"Port", "1433"},
        {"DSN", "other"},
        {"Driver", "x"},
        {"a;b", "c"},
        {"Pooled", "False"}},
       OdbcValueQuoting::kBraced,
       "DRIVER={FreeTDS};SERVER={h};Port={1433};Pooled={False};"},
      {"freetds reads braced values literally",
       "MSSQL",
       {{"User_Name", "sa{}"}, {"Password", "p;w}d{'\"=x}"}},
       OdbcValueQuoting::kBracedLiteral,
       "DRIVER={FreeTDS};UID={sa{}};PWD={p;w}d{'\"=x}};"},
      {"so it cannot take '};'",
       "MSSQL",
       {{"Password", "a};UID=x"}},
       OdbcValueQuoting::kBracedLiteral,
       "!The ODBC driver cannot read '};' in a value"},
      {"a plain driver cannot take ';'",
       "MSAcc",
       {{"Database", "/x;y.mdb"}},
       OdbcValueQuoting::kPlain,
       "!The ODBC driver reads no quoted values: the value of DBQ"},
      {"nor a leading brace",
       "MSSQL",
       {{"Password", "{x"}},
       OdbcValueQuoting::kPlain,
       "!The ODBC driver reads no quoted values: the value of PWD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // "FreeTDS" is the name written into DRIVER={...}. The driver_id argument picks key names,
    // such as DBQ for the Access file's Database and UID for User_Name.
    auto r = BuildOdbcConnectionString(c.driver_id, c.params, "FreeTDS", c.quoting);
    std::string want = c.want;
    if (want[0] == '!') {
      ASSERT_FALSE(r.ok());
      // rfind with position 0 tests that the message starts with the expected text.
      EXPECT_EQ(r.message().rfind(want.substr(1), 0), 0u) << r.message();
    } else {
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(*r, want);
    }
  }
}

TEST(OdbcDriverList, FindsRegisteredDriversAndHowTheyReadValues) {
  // The lookup is expected to ignore case: "freetds" finds the driver registered as "FreeTDS".
  auto tds = FindOdbcDriver("freetds");
  if (!tds) GTEST_SKIP() << "FreeTDS is not registered with unixODBC (scripts/setup-deps)";
  EXPECT_EQ(tds->name, "FreeTDS");
  // The quoting is derived from the driver's library. FreeTDS reads braced values literally, and
  // MDBTools, checked only if registered, reads no braces at all.
  EXPECT_EQ(QuotingForLibrary(tds->library), OdbcValueQuoting::kBracedLiteral);
  if (auto mdb = FindOdbcDriver("MDBTools")) {
    EXPECT_EQ(QuotingForLibrary(mdb->library), OdbcValueQuoting::kPlain);
  }
  EXPECT_FALSE(FindOdbcDriver("No Such Driver").has_value());
}

TEST(OdbcDriverList, UnknownDriverGivesTheDriverManagersMessage) {
  // "ODBCDriver" names a driver unixODBC does not know, so the failure comes from the driver
  // manager and the connection must stay closed.
  Connection c({{"DriverID", "MSSQL"}, {"ODBCDriver", "No Such Driver"}, {"Server", "h"}});
  Status s = c.Open();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("[unixODBC][Driver Manager]"), std::string::npos) << s.message();
  EXPECT_FALSE(c.Connected());
}

// ---------------------------------------------------------------------------
// PostgreSQL through ODBC: what the engine cases do not reach.

class PgOdbcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    db_ = g_pg.Create(&why);
    if (db_.empty()) {
      // FAIL() returns from SetUp, so the skip below runs only when PostgreSQL is not required.
      if (PgRequired()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    conn_ = std::make_unique<Connection>(PgOdbcParams(db_));
    Status s = conn_->Open();
    ASSERT_TRUE(s.ok()) << s.message();
  }
  void TearDown() override {
    // The connection is released before the database is dropped.
    conn_.reset();
    g_pg.Drop();
  }
  // An ASSERT failure returns only from this helper, not from the calling test.
  void Exec(const std::string& sql) {
    Query q;
    q.SetConnection(conn_.get());
    q.SQL().SetText(sql);
    Status s = q.ExecSQL();
    ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
  }
  std::string db_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(PgOdbcTest, MapsTypesWithoutLoss) {
  Query q;
  q.SetConnection(conn_.get());
  q.SQL().SetText(
      "SELECT 12345678901234567890.123456789::numeric(38,9) AS dec, 7::smallint AS si, "
      "2147483647::int AS i, 9007199254740993::bigint AS bi, true AS b, 1.5::float8 AS f, "
      "'Grüße 漢字'::text AS t, 'x'::varchar(5) AS v, DATE '1899-12-30' AS d, "
      "TIME '23:59:58.125' AS tm, TIMESTAMP '2024-02-29 13:14:15.123456' AS ts, "
      "'\\x00ff10'::bytea AS by, NULL::int AS n");
  Status s = q.Open();
  ASSERT_TRUE(s.ok()) << s.message();
  const MemTable& t = q.Table();
  struct Want {
    const char* field;
    FieldType type;
    const char* text;
  };
  // Cases to trace: 9007199254740993 is 2^53 + 1, which a double cannot hold, so the bigint must
  // not pass through floating point. numeric(38,9) must keep all 29 digits as ftFMTBcd. text maps
  // to ftWideMemo, while varchar(5) maps to ftWideString.
  const Want wants[] = {
      {"dec", FieldType::ftFMTBcd, "12345678901234567890.123456789"},
      {"si", FieldType::ftSmallint, "7"},
      {"i", FieldType::ftInteger, "2147483647"},
      {"bi", FieldType::ftLargeint, "9007199254740993"},
      {"b", FieldType::ftBoolean, "True"},
      {"f", FieldType::ftFloat, "1.5"},
      {"t", FieldType::ftWideMemo, "Grüße 漢字"},
      {"v", FieldType::ftWideString, "x"},
      {"d", FieldType::ftDate, "1899-12-30"},
      {"tm", FieldType::ftTime, "23:59:58.125"},
      {"ts", FieldType::ftDateTime, "2024-02-29 13:14:15.123456"},
      {"by", FieldType::ftBlob, "00ff10"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.field);
    int i = t.FindField(w.field);
    ASSERT_GE(i, 0);
    // Type names are compared as text so that a mismatch prints readable names.
    EXPECT_EQ(FieldTypeName(t.Field(i).type), FieldTypeName(w.type));
    EXPECT_EQ(t.DisplayText(i), w.text);
  }
  EXPECT_EQ(t.Field(t.FindField("dec")).precision, 38);
  EXPECT_EQ(t.Field(t.FindField("dec")).scale, 9);
  // Column n is left out of wants and checked for null only.
  EXPECT_TRUE(t.IsNull(t.FindField("n")));
}

TEST_F(PgOdbcTest, LongTextAndBinaryComeBackWhole) {
  Exec("CREATE TABLE big (id int PRIMARY KEY, t text, b bytea)");
  // 300000 characters of two to four bytes each, and 1 MB of bytes: far
  // beyond one read of the driver.
  std::string text;
  // These characters take 2, 3 and 4 bytes in UTF-8, so 100000 of each make 900000 bytes of text.
  const char* pieces[] = {"é", "漢", "😀"};
  for (int i = 0; i < 300000; ++i) text += pieces[i % 3];
  std::vector<uint8_t> bytes(1 << 20);
  // The byte at i is i*7+3 taken mod 256, so a shifted or repeated chunk shows up as a mismatch.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  // Values are bound through the driver directly, not written into the SQL text.
  auto n = conn_->driver()->ExecuteBound("INSERT INTO big (id, t, b) VALUES (?, ?, ?)",
                                         {{FieldType::ftInteger, Variant::I4(1)},
                                          {FieldType::ftWideMemo, Variant::Bstr(text)},
                                          {FieldType::ftBlob, Variant::Bytes(bytes)}});
  ASSERT_TRUE(n.ok()) << n.message();
  EXPECT_EQ(*n, 1);
  Query q;
  q.SetConnection(conn_.get());
  q.SQL().SetText("SELECT t, b FROM big");
  Status s = q.Open();
  ASSERT_TRUE(s.ok()) << s.message();
  // EXPECT_TRUE on == keeps a mismatch from printing the 900000-byte text.
  EXPECT_TRUE(q.Table().Value(0) == Variant::Bstr(text));
  EXPECT_EQ(q.Table().Value(1).AsByteArray().items, bytes);
}

TEST_F(PgOdbcTest, BoundParametersKeepEveryType) {
  Exec(
      "CREATE TABLE v (id int PRIMARY KEY, dec numeric(30,10), f float8, r real, b boolean, "
      "t varchar(50), d date, tm time(3), ts timestamp(6), by bytea, n int)");
  // The ftTime value uses the date 1899-12-30 with only the time set. The others are a whole date
  // and a timestamp with microseconds.
  SqlTimeStamp d{2023, 12, 31}, tm{1899, 12, 30, 8, 9, 10, 250000000},
      ts{2020, 2, 29, 1, 2, 3, 456789000};
  std::vector<BoundValue> values = {
      {FieldType::ftInteger, Variant::I4(1)},
      {FieldType::ftFMTBcd, Variant::FmtBcd("-12345678901234567890.0123456789")},
      {FieldType::ftFloat, Variant::R8(0.1)},
      {FieldType::ftSingle, Variant::R4(2.5f)},
      {FieldType::ftBoolean, Variant::Bool(true)},
      {FieldType::ftWideString, Variant::Bstr("a'b;c\"d{e}")},
      {FieldType::ftDate, Variant::TimeStamp(d)},
      {FieldType::ftTime, Variant::TimeStamp(tm)},
      {FieldType::ftDateTime, Variant::TimeStamp(ts)},
      {FieldType::ftBlob, Variant::Bytes({0, 1, 2, 255})},
      {FieldType::ftInteger, Variant::Null()},
  };
  // Eleven placeholders, one per column in table order. The last one binds a null for n.
  auto n = conn_->driver()->ExecuteBound("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                         values);
  ASSERT_TRUE(n.ok()) << n.message();
  Query q;
  q.SetConnection(conn_.get());
  q.SQL().SetText("SELECT * FROM v");
  ASSERT_TRUE(q.Open().ok());
  const MemTable& t = q.Table();
  EXPECT_EQ(t.DisplayText(1), "-12345678901234567890.0123456789");
  // Exact equality is used because 0.1 must come back bit for bit through float8, and 2.5 is exact
  // in real.
  EXPECT_EQ(t.Value(2).ToDouble(), 0.1);
  EXPECT_EQ(t.Value(3).ToDouble(), 2.5);
  EXPECT_TRUE(t.Value(4).ToBool());
  // The text with a quote, semicolon, double quote and braces comes back unchanged because it was
  // bound, not spliced into SQL.
  EXPECT_EQ(t.DisplayText(5), "a'b;c\"d{e}");
  EXPECT_EQ(t.DisplayText(6), "2023-12-31");
  // Trailing zeros of the fraction are not shown: 250000000 ns displays as .25.
  EXPECT_EQ(t.DisplayText(7), "08:09:10.25");
  EXPECT_EQ(t.DisplayText(8), "2020-02-29 01:02:03.456789");
  EXPECT_EQ(t.Value(9).AsByteArray().items, (std::vector<uint8_t>{0, 1, 2, 255}));
  EXPECT_TRUE(t.IsNull(10));
}

TEST_F(PgOdbcTest, ErrorsCarryTheDriversDiagnostics) {
  Query q;
  q.SetConnection(conn_.get());
  q.SQL().SetText("SELECT * FROM no_such_table");
  Status s = q.Open();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("no_such_table"), std::string::npos) << s.message();
  // The message carries PostgreSQL's own diagnostic text through the driver.
  EXPECT_NE(s.message().find("does not exist"), std::string::npos) << s.message();
  // The connection is still usable.
  q.SQL().SetText("SELECT 1 AS one");
  // After a failed statement, the same query object and connection must run the next one.
  EXPECT_TRUE(q.Open().ok());
}

TEST_F(PgOdbcTest, ProceduresTakeInputsAndGiveOutputsAndResults) {
  Exec("CREATE FUNCTION add_one(a int) RETURNS int AS 'SELECT a + 1' LANGUAGE sql");
  Exec(
      "CREATE FUNCTION pair(a int) RETURNS TABLE (x int, y text) AS "
      "$$ SELECT g, 'row ' || g FROM generate_series(1, a) g $$ LANGUAGE sql");
  StoredProc p;
  p.SetConnection(conn_.get());
  // A return value and an input.
  p.StoredProcName = " add_one ";
  // A ptResult parameter receives the function's return value: with input 41, add_one gives 42.
  p.CreateParam(FieldType::ftInteger, "Result", ParamType::ptResult);
  p.CreateParam(FieldType::ftInteger, "a", ParamType::ptInput).SetValue(Variant::I4(41));
  // The blanks around the name are expected to be trimmed, since this call must succeed.
  Status s = p.ExecProc();
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(p.ParamByName("Result").Value().ToInt64(), 42);

  // A result set, every row.
  StoredProc r;
  r.SetConnection(conn_.get());
  r.StoredProcName = "pair";
  // pair(3) yields three rows with g from 1 to 3, the last one with y = 'row 3'.
  r.CreateParam(FieldType::ftInteger, "a", ParamType::ptInput).SetValue(Variant::I4(3));
  s = r.Open();
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(r.Table().RecordCount(), 3);
  r.Table().Last();
  EXPECT_EQ(r.Table().DisplayText(1), "row 3");

  // An unknown procedure: the engine's message.
  StoredProc u;
  u.SetConnection(conn_.get());
  u.StoredProcName = "no_such_proc";
  s = u.ExecProc();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("no_such_proc"), std::string::npos) << s.message();
  // A name that tries to add SQL is one quoted name, not SQL.
  u.StoredProcName = "add_one(1); DROP TABLE x; --";
  s = u.ExecProc();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("does not exist"), std::string::npos) << s.message();
}

TEST_F(PgOdbcTest, InputOutputParametersOfAProcedure) {
  // psqlODBC runs the call escape as a function call, whose INOUT and OUT
  // values come back in the output parameters.
  Exec(
      "CREATE FUNCTION bump(INOUT v int, IN step int, OUT twice int) LANGUAGE plpgsql AS "
      "$$ BEGIN v := v + step; twice := v * 2; END $$");
  StoredProc p;
  p.SetConnection(conn_.get());
  p.StoredProcName = "bump";
  // Trace: v enters as 5 and step 3 makes it 8, so twice is 8 * 2 = 16. Both come back through
  // their parameters.
  p.CreateParam(FieldType::ftInteger, "v", ParamType::ptInputOutput).SetValue(Variant::I4(5));
  p.CreateParam(FieldType::ftInteger, "step", ParamType::ptInput).SetValue(Variant::I4(3));
  p.CreateParam(FieldType::ftInteger, "twice", ParamType::ptOutput);
  Status s = p.ExecProc();
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(p.ParamByName("v").Value().ToInt64(), 8);
  EXPECT_EQ(p.ParamByName("twice").Value().ToInt64(), 16);
}

TEST_F(PgOdbcTest, ValuesWithSemicolonsBracesAndQuotesReachTheEngineWhole) {
  // psqlODBC reads values literally: quotes and braces inside pass, ';'
  // is refused before anything is sent.
  const std::string role = "odbc_role_" + std::to_string(getpid());
  const std::string password = "p'w\"d}x{y";
  // In the SQL literal the single quote is doubled, so the stored password is exactly `password`.
  Exec("CREATE ROLE " + role + " LOGIN PASSWORD 'p''w\"d}x{y'");
  ConnectionParams p = PgOdbcParams(db_);
  for (auto& [k, v] : p) {
    if (k == "User_Name") v = role;
    if (k == "Password") v = password;
  }
  Connection c(p);
  Status s = c.Open();
  // A successful login shows that the password reached the server byte for byte.
  EXPECT_TRUE(s.ok()) << s.message();
  c.Close();
  for (auto& [k, v] : p)
    if (k == "Password") v = "a;UID=postgres";
  // SetParams lets the closed connection open again with the new values.
  c.SetParams(p);
  s = c.Open();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("cannot hold ';'"), std::string::npos) << s.message();
  Exec("DROP ROLE " + role);
}

// ---------------------------------------------------------------------------
// SQLite through ODBC: a file whose name needs care.

TEST(SqliteOdbcTest, LongValuesAndAFileNameWithQuotes) {
  TempDir dir;
  // The file name holds a single quote, double quotes and braces, which must reach SQLite
  // unchanged.
  Connection c(SqliteOdbcParams(dir.File("it's \"here\" {x}.db")));
  Status s = c.Open();
  ASSERT_TRUE(s.ok()) << s.message();
  std::string text(200000, 'a');
  text += "ü";
  // The 200001-character value, ending in a two-byte character, is bound into CREATE TABLE AS, so
  // it is stored without being written into SQL.
  auto n = c.driver()->ExecuteBound("CREATE TABLE t AS SELECT ? AS v",
                                    {{FieldType::ftWideMemo, Variant::Bstr(text)}});
  ASSERT_TRUE(n.ok()) << n.message();
  Query q;
  q.SetConnection(&c);
  q.SQL().SetText("SELECT v FROM t");
  ASSERT_TRUE(q.Open().ok());
  EXPECT_TRUE(q.Table().Value(0) == Variant::Bstr(text));
  // The file exists under exactly the given name, so the path was not altered on its way to the
  // driver.
  EXPECT_TRUE(fs::exists(dir.File("it's \"here\" {x}.db")));
}

// ---------------------------------------------------------------------------
// Access files through MDBTools.

std::string AccessFile(const std::string& name) {
  std::string dir = Env("TARVEL_ACCESS_FIXTURES");
  // Returns "" when the fixture directory is unset. The tests run REQUIRE_ACCESS_FIXTURES first,
  // so that path is not used.
  return dir.empty() ? "" : dir + "/" + name;
}

// Expands to a bare if statement whose GTEST_SKIP returns from the test body. It must come first
// in a test, before anything that needs the files.
#define REQUIRE_ACCESS_FIXTURES()                                                     \
  if (Env("TARVEL_ACCESS_FIXTURES").empty())                                          \
  GTEST_SKIP() << "TARVEL_ACCESS_FIXTURES is not set (scripts/test sets it when the " \
                  "Access sample files lie beside the project): Access files are not tested"

TEST(AccessOdbcTest, ReadsCustomersWithTheirAccents) {
  REQUIRE_ACCESS_FIXTURES();
  Connection c(
      {{"DriverID", "MSAcc"}, {"Database", AccessFile("nwind.mdb")}, {"User_Name", "Admin"}});
  Status s = c.Open();
  ASSERT_TRUE(s.ok()) << s.message();
  Query q;
  q.SetConnection(&c);
  q.SQL().SetText("SELECT CustomerID, CompanyName, Country FROM Customers");
  s = q.Open();
  ASSERT_TRUE(s.ok()) << s.message();
  // The sample Customers table is expected to hold 91 rows.
  EXPECT_EQ(q.Table().RecordCount(), 91);
  bool found = false;
  // Rows are walked with the query's own navigation. The flag ends true only if ANTON's company
  // name, with its accented í, reads back correctly.
  for (q.First(); !q.Eof(); q.Next()) {
    if (q.Table().DisplayText(0) == "ANTON")
      found = q.Table().DisplayText(1) == "Antonio Moreno Taquería";
  }
  EXPECT_TRUE(found);
}

TEST(AccessOdbcTest, WritesAndMissingFilesReportTheDriversMessage) {
  REQUIRE_ACCESS_FIXTURES();
  // mdbtools writes nothing: the statement fails like any database error.
  Connection c({{"DriverID", "MSAcc"}, {"Database", AccessFile("nwind.mdb")}});
  ASSERT_TRUE(c.Open().ok());
  Query q;
  q.SetConnection(&c);
  q.SQL().SetText("DELETE FROM Customers");
  Status s = q.ExecSQL();
  // Only a non-empty message is required, since its wording is the driver's.
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(s.message().empty());

  Connection missing({{"DriverID", "MSAcc"}, {"Database", "/no/such/folder/x.mdb"}});
  s = missing.Open();
  ASSERT_FALSE(s.ok());
  // The message must name the missing file.
  EXPECT_NE(s.message().find("/no/such/folder/x.mdb"), std::string::npos) << s.message();
}

// ---------------------------------------------------------------------------
// SQL Server through FreeTDS: no server runs here.

ConnectionParams MssqlParams(int port) {
  // Values full of ';', braces, quotes and '=' go to a local fake server. A LoginTimeout of 2
  // keeps the attempt short.
  return {{"DriverID", "MSSQL"},     {"Server", "127.0.0.1"}, {"Port", std::to_string(port)},
          {"Database", "Sales;x=1"}, {"User_Name", "sa{}"},   {"Password", "p;w}d{'\"=x"},
          {"LoginTimeout", "2"}};
}

TEST(MssqlOdbcTest, ValuesReachFreeTdsWhole) {
  if (!FindOdbcDriver("FreeTDS")) GTEST_SKIP() << "FreeTDS is not registered with unixODBC";
  // In this mode the fake server records the login packet and then ends the connection.
  FakeTdsServer server(FakeTdsServer::Mode::kRecordLogin);
  // Port 0 means the fake server got no port to listen on.
  ASSERT_NE(server.port(), 0);
  Connection c(MssqlParams(server.port()));
  Status s = c.Open();
  EXPECT_FALSE(s.ok());  // the fake server ends after the login packet
  // The recorded login must carry each value byte for byte, and it must be a SQL login, since
  // OSAuthent is not set.
  auto login = server.WaitLogin();
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->user, "sa{}");
  EXPECT_EQ(login->password, "p;w}d{'\"=x");
  EXPECT_EQ(login->database, "Sales;x=1");
  EXPECT_FALSE(login->integrated);
}

TEST(MssqlOdbcTest, UnreachableServerGivesFreeTdsMessageInBoundedTime) {
  if (!FindOdbcDriver("FreeTDS")) GTEST_SKIP() << "FreeTDS is not registered with unixODBC";
  // A port nobody listens on.  (A server that accepts and never answers
  // is not covered: FreeTDS waits for its pre-login reply without the
  // login timeout.)
  int closed_port;
  {
    // The server exists only to obtain a port and is destroyed at the end of the block, leaving
    // nothing listening there.
    FakeTdsServer gone(FakeTdsServer::Mode::kSilent);
    closed_port = gone.port();
  }
  for (int port : {closed_port}) {
    SCOPED_TRACE(port);
    Connection c(MssqlParams(port));
    auto start = std::chrono::steady_clock::now();
    Status s = c.Open();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(s.ok());
    // The failure message must carry FreeTDS's own prefix.
    EXPECT_NE(s.message().find("[FreeTDS]"), std::string::npos) << s.message();
    EXPECT_LT(took, std::chrono::seconds(60));  // a hang, not a speed check
  }
}

}  // namespace
}  // namespace tarvel::testing
