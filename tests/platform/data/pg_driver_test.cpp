// The PostgreSQL engine: the shared engine cases, then what is its own
// (connection keys, each type's round trip, keys from the catalogue,
// procedures and functions, transactions).  Uses a database of its own in
// the cluster that TARVEL_TEST_PG_* describe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine_suite.h"
#include "platform/data/connection.h"
#include "platform/data/driver.h"
#include "platform/data/mem_table.h"
#include "platform/data/query.h"
#include "platform/data/stored_proc.h"

namespace tarvel::testing {
namespace {

// An unset variable reads as an empty string, which the callers treat as "not configured".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool PgRequired() { return Env("TARVEL_TEST_REQUIRE_PG") == "1"; }

// The process id and a random number under 10^9 keep the database and schema names from separate
// runs unlikely to clash. The result holds only digits and an underscore, so it can go into SQL
// unquoted.
std::string RandomSuffix() {
  std::random_device rd;
  return std::to_string(getpid()) + "_" + std::to_string(rd() % 1000000000u);
}

Status ExecOn(Connection& c, const std::string& sql) {
  Query q;
  q.SetConnection(&c);
  q.SQL().SetText(sql);
  return q.ExecSQL();
}

// One database for the whole test program, dropped at the end.
class PgDatabase : public ::testing::Environment {
 public:
  // The environment is created and registered with googletest on the first call; later calls
  // return the same object. Its TearDown drops the database once the tests have run.
  static PgDatabase* Get() {
    static PgDatabase* env = [] {
      auto* e = new PgDatabase;
      ::testing::AddGlobalTestEnvironment(e);
      return e;
    }();
    return env;
  }

  // Parameters of the cluster's own database (`db` empty) or of ours.
  ConnectionParams Params(const std::string& db) const {
    // With an empty db, the database named in TARVEL_TEST_PG_DATABASE is used. That connection is
    // the one that creates and drops the test database.
    return {{"DriverID", "PG"},
            {"Server", Env("TARVEL_TEST_PG_HOST")},
            {"Port", Env("TARVEL_TEST_PG_PORT")},
            {"Database", db.empty() ? Env("TARVEL_TEST_PG_DATABASE") : db},
            {"User_Name", Env("TARVEL_TEST_PG_USER")},
            {"Password", Env("TARVEL_TEST_PG_PASSWORD")}};
  }

  // Creates the database on first use.  Returns false with the reason in
  // *why when there is none; a fatal failure is recorded when the cluster
  // is required.
  bool Ready(std::string* why) {
    // The work is done only on the first call. Success is cached in name_ and failure in error_,
    // so later calls neither retry nor create a second database.
    if (name_.empty() && error_.empty()) {
      if (Env("TARVEL_TEST_PG_HOST").empty() || Env("TARVEL_TEST_PG_PORT").empty()) {
        error_ = "TARVEL_TEST_PG_* are not set: PostgreSQL tests skipped";
      } else {
        Connection c(Params(""));
        std::string name = "tarvel_pgdrv_" + RandomSuffix();
        Status st = c.Open();
        // The name is put into the SQL unquoted, so PostgreSQL folds it to lower case. It already
        // is lower case, and name_ matches what was created.
        if (st.ok()) st = ExecOn(c, "CREATE DATABASE " + name);
        if (st.ok())
          name_ = name;
        else
          error_ = "cannot create a test database: " + st.message();
      }
    }
    if (!name_.empty()) return true;
    *why = error_;
    // A fatal failure, so that the test body does not run after it.
    if (PgRequired()) [&] { FAIL() << error_ << " (TARVEL_TEST_REQUIRE_PG=1)"; }();
    return false;
  }
  const std::string& name() const { return name_; }

  void TearDown() override {
    if (name_.empty()) return;
    Connection c(Params(""));
    // WITH (FORCE) ends sessions still attached to the database, which would otherwise make the
    // drop fail. The status is ignored because this is last-chance cleanup.
    if (c.Open().ok()) (void)ExecOn(c, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }

 private:
  std::string name_;
  std::string error_;
};

// Each case of the shared suite gets a schema of its own, chosen through
// libpq's "options" key, which the driver passes on.
std::string g_schema;

// make runs for each case of the shared suite. It opens our database, creates a fresh schema,
// remembers it in g_schema and returns parameters that make it the search path.
EngineTarget PgTarget() {
  EngineTarget t;
  t.name = "PG";
  t.make = [](std::string* skip) -> std::optional<ConnectionParams> {
    PgDatabase* db = PgDatabase::Get();
    if (!db->Ready(skip)) return std::nullopt;
    ConnectionParams p = db->Params(db->name());
    Connection c(p);
    g_schema = "s_" + RandomSuffix();
    Status st = c.Open();
    if (st.ok()) st = ExecOn(c, "CREATE SCHEMA " + g_schema);
    if (!st.ok()) {
      // The failure is recorded in a lambda because FAIL() needs a void function; the skip text
      // and nullopt then tell the suite not to run the case.
      [&] { FAIL() << st.message(); }();
      *skip = st.message();
      return std::nullopt;
    }
    // The options value goes to libpq unchanged, so the server applies search_path to every
    // session opened with these parameters.
    p.push_back({"options", "-c search_path=" + g_schema});
    return p;
  };
  // Only one schema is remembered at a time, so each make must be followed by its cleanup before
  // the next make. Clearing g_schema makes a repeated cleanup do nothing.
  t.cleanup = [] {
    if (g_schema.empty()) return;
    PgDatabase* db = PgDatabase::Get();
    Connection c(db->Params(db->name()));
    if (c.Open().ok()) (void)ExecOn(c, "DROP SCHEMA IF EXISTS " + g_schema + " CASCADE");
    g_schema.clear();
  };
  return t;
}

// The instantiation is named by the target's name, so its tests appear under PG.
INSTANTIATE_TEST_SUITE_P(PG, EngineSuite, ::testing::Values(PgTarget()),
                         [](const auto& info) { return info.param.name; });

// --- PostgreSQL's own cases ------------------------------------------------

class PgTest : public ::testing::Test {
 protected:
  // When Ready has already recorded a fatal failure, SetUp returns without skipping so that the
  // failure stands; otherwise the reason becomes the skip message.
  void SetUp() override {
    std::string why;
    if (!PgDatabase::Get()->Ready(&why)) {
      if (HasFatalFailure()) return;
      GTEST_SKIP() << why;
    }
    schema_ = "t_" + RandomSuffix();
    ConnectionParams base = PgDatabase::Get()->Params(PgDatabase::Get()->name());
    {
      Connection c(base);
      ASSERT_TRUE(c.Open().ok());
      ASSERT_TRUE(ExecOn(c, "CREATE SCHEMA " + schema_).ok());
    }
    params_ = base;
    // A zone with a half-hour offset, so that offsets are seen to travel.
    params_.push_back({"OPTIONS", "-c search_path=" + schema_ + " -c TimeZone=Asia/Kolkata"});
    conn_ = std::make_unique<Connection>(params_);
    Status st = conn_->Open();
    ASSERT_TRUE(st.ok()) << st.message();
  }
  void TearDown() override {
    // The test's session is closed before the schema is dropped, so that it holds nothing the drop
    // would wait on.
    conn_.reset();
    // No schema was made when SetUp skipped or failed early, so there is nothing to drop.
    if (schema_.empty() || PgDatabase::Get()->name().empty()) return;
    Connection c(PgDatabase::Get()->Params(PgDatabase::Get()->name()));
    if (c.Open().ok()) (void)ExecOn(c, "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  }

  void Exec(const std::string& sql) {
    Status st = ExecOn(*conn_, sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.message();
  }
  // Opens a query and returns its dataset after a trip through a packet.
  MemTable Open(const std::string& sql) {
    Query q;
    q.SetConnection(conn_.get());
    q.SQL().SetText(sql);
    Status st = q.Open();
    // EXPECT is used rather than ASSERT because this function returns a value, and ASSERT may only
    // be used in void functions. A failed open still yields a table, loaded from whatever
    // SaveToStream wrote.
    EXPECT_TRUE(st.ok()) << sql << ": " << st.message();
    std::vector<uint8_t> packet;
    (void)q.SaveToStream(packet);
    MemTable t;
    st = t.LoadFromStream(packet);
    EXPECT_TRUE(st.ok()) << st.message();
    t.First();
    return t;
  }
  std::string Scalar(const std::string& sql) {
    MemTable t = Open(sql);
    // Scalar returns the sentinel "<no row>" for an empty result and "NULL" for a null, so both
    // differ from any displayed value.
    if (t.Eof() || t.FieldCount() == 0) return "<no row>";
    return t.IsNull(0) ? "NULL" : t.DisplayText(0);
  }
  // The table goes through bytes into a Query that writes its changes to `table`. Apply returns
  // what ApplyUpdates(-1) gives, which the tests compare with 0 when every row succeeds and 1 when
  // one row fails. Only the first row error is copied into *first_error, and only while it is
  // still empty.
  int Apply(MemTable& t, const std::string& table, std::string* first_error = nullptr) {
    Query q;
    q.SetConnection(conn_.get());
    q.GetUpdateOptions().UpdateTableName = table;
    EXPECT_TRUE(q.LoadFromStream(t.SaveToBytes()).ok());
    int n = q.ApplyUpdates(-1);
    q.SetFilterChanges(rtModified | rtInserted | rtDeleted | rtHasErrors);
    for (q.First(); !q.Eof(); q.Next())
      if (auto e = q.RowError(); e && first_error && first_error->empty()) *first_error = *e;
    return n;
  }

  std::string schema_;
  ConnectionParams params_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(PgTest, ConnectionKeysAnyCaseAndLibpqKeysPassThrough) {
  ConnectionParams p = PgDatabase::Get()->Params(PgDatabase::Get()->name());
  // Every key is upper-cased, so the open only works if keys match in any case. The two added keys
  // check that an unknown key is passed through or dropped without failing the open.
  for (auto& [k, v] : p)
    for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  p.push_back({"Application_Name", "tarvel-pg-test"});
  p.push_back({"NotALibpqKey", "ignored"});
  Connection c(p);
  Status st = c.Open();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(c.DriverName(), "PG");
  Query q;
  q.SetConnection(&c);
  q.SQL().SetText("SELECT current_setting('application_name'), current_database()");
  ASSERT_TRUE(q.Open().ok());
  EXPECT_EQ(q.Table().Value(0).ToString(), "tarvel-pg-test");
  EXPECT_EQ(q.Table().Value(1).ToString(), PgDatabase::Get()->name());
}

TEST_F(PgTest, ConnectionFailuresCarryTheEngineText) {
  struct Case {
    const char* key;
    std::string value;
    const char* text;  // part of the engine's message
  } cases[] = {
      {"Password", "wrong password", "password authentication failed"},
      {"Database", "no_such_db_" + RandomSuffix(), "does not exist"},
      // The name is a name, never read as a connection string.
      {"Database", "dbname=postgres", "\"dbname=postgres\" does not exist"},
      {"Port", "1", "127.0.0.1"},
  };
  // Each case copies the good parameters and replaces one key, so only that key is wrong. The port
  // case expects the host to appear in the message.
  for (const Case& c : cases) {
    ConnectionParams p = PgDatabase::Get()->Params(PgDatabase::Get()->name());
    for (auto& [k, v] : p)
      if (k == c.key) v = c.value;
    Connection conn(p);
    Status st = conn.Open();
    ASSERT_FALSE(st.ok()) << c.key;
    EXPECT_NE(st.message().find(c.text), std::string::npos) << st.message();
    EXPECT_FALSE(conn.Connected());
  }
}

// Each type comes back exactly: through a packet, then written back from
// the packet (as an insert, and as the located row of a keyless table).
TEST_F(PgTest, EachTypeRoundTripsThroughAPacketAndBack) {
  struct Case {
    const char* type;
    const char* literal;
    FieldType field;
    const char* text;  // DisplayText of the value read back
  } cases[] = {
      {"smallint", "-32768", FieldType::ftSmallint, "-32768"},
      {"integer", "2147483647", FieldType::ftInteger, "2147483647"},
      {"bigint", "-9223372036854775808", FieldType::ftLargeint, "-9223372036854775808"},
      {"numeric(38,10)", "'1234567890123456789012345678.0123456789'", FieldType::ftFMTBcd,
       "1234567890123456789012345678.0123456789"},
      {"numeric", "'-0.000000000000000000000000000000000001'", FieldType::ftFMTBcd,
       "-0.000000000000000000000000000000000001"},
      {"real", "'0.1'", FieldType::ftSingle, "0.1"},
      {"double precision", "'1e-310'", FieldType::ftFloat, "1e-310"},
      {"double precision", "'0.30000000000000004'", FieldType::ftFloat, "0.30000000000000004"},
      {"boolean", "true", FieldType::ftBoolean, "True"},
      {"char(5)", "'ab'", FieldType::ftFixedWideChar, "ab   "},
      {"varchar(30)", "'Grüße, мир, 世界 😀'", FieldType::ftWideString, "Grüße, мир, 世界 😀"},
      {"text", "'line1\nline2\ttab ''quoted'''", FieldType::ftWideMemo,
       "line1\nline2\ttab 'quoted'"},
      {"bytea", "'\\x00ff10000a'", FieldType::ftBlob, "00ff10000a"},
      {"date", "'2024-02-29'", FieldType::ftDate, "2024-02-29"},
      {"time", "'23:59:59.999999'", FieldType::ftTime, "23:59:59.999999"},
      {"timestamp", "'1999-12-31 23:59:59.000001'", FieldType::ftTimeStamp,
       "1999-12-31 23:59:59.000001"},
      {"timestamptz", "'2024-06-01 12:34:56.789012+00'", FieldType::ftTimeStampOffset,
       "2024-06-01 18:04:56.789012+05:30"},
      // Local mean time of the zone in 1800 has seconds in its offset: the
      // same instant comes in UTC.
      {"timestamptz", "'1800-01-01 00:00:00.5+00'", FieldType::ftTimeStampOffset,
       "1800-01-01 00:00:00.5+00:00"},
      {"interval", "'1 year 2 mons 3 days 04:05:06.789'", FieldType::ftOraInterval,
       "P1Y2M3DT4H5M6.789S"},
      {"interval", "'-1 days -00:00:01.5'", FieldType::ftOraInterval, "-P1DT1.5S"},
      {"uuid", "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", FieldType::ftGuid,
       "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {"json", "'{\"b\": [1, 2],  \"a\": null}'", FieldType::ftWideMemo,
       "{\"b\": [1, 2],  \"a\": null}"},
      {"jsonb", "'{\"b\": [1, 2], \"a\": \"ü\"}'", FieldType::ftWideMemo,
       "{\"a\": \"ü\", \"b\": [1, 2]}"},
      // Values without a place in their field type keep the engine's text.
      {"date", "'infinity'", FieldType::ftWideMemo, "infinity"},
      {"interval", "'1 day -1 hour'", FieldType::ftWideMemo, "P1DT-1H"},
      {"numeric", "'NaN'", FieldType::ftWideMemo, "NaN"},
      {"time", "'24:00:00'", FieldType::ftWideMemo, "24:00:00"},
  };
  // n numbers the tables rt0, loose0, rt1 and so on, so each case has fresh tables in the shared
  // schema.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.literal);
    std::string tk = "rt" + std::to_string(n), tl = "loose" + std::to_string(n);
    ++n;
    Exec("CREATE TABLE " + tk + " (id integer PRIMARY KEY, v " + c.type + ")");
    // The keyless table holds two rows with the same value that differ only by tag. The delete
    // below therefore has to find its row by all the values it read.
    Exec("CREATE TABLE " + tl + " (tag integer, v " + c.type + ")");
    Exec("INSERT INTO " + tk + " VALUES (1, " + c.literal + ")");
    Exec("INSERT INTO " + tl + " VALUES (1, " + c.literal + "), (2, " + c.literal + ")");

    MemTable t = Open("SELECT id, v FROM " + tk);
    ASSERT_EQ(t.RecordCount(), 1);
    EXPECT_EQ(FieldTypeName(t.Field(1).type), FieldTypeName(c.field));
    EXPECT_EQ(t.DisplayText(1), c.text);

    // Written back: a new row with the value as read.
    Variant v = t.Value(1);
    t.Append();
    ASSERT_TRUE(t.SetValue(0, Variant::I4(2)).ok());
    ASSERT_TRUE(t.SetValue(1, v).ok());
    std::string err;
    ASSERT_EQ(Apply(t, tk, &err), 0) << err;
    // The json type has no equality operator in PostgreSQL, so its values are compared as text.
    // jsonb and the other types compare directly.
    const char* cmp = std::string(c.type) == "json" ? "a.v::text = b.v::text" : "a.v = b.v";
    EXPECT_EQ(Scalar("SELECT " + std::string(cmp) + " FROM " + tk + " a, " + tk +
                     " b WHERE a.id = 1 AND b.id = 2"),
              "True");

    // Found by its value: the keyless row with tag 1 is deleted, the other
    // stays.
    MemTable l = Open("SELECT tag, v FROM " + tl + " ORDER BY tag");
    l.First();
    // Row tag 1 is deleted. The write-back must locate it by the values of tag and v, because the
    // table has no key.
    l.Delete();
    err.clear();
    ASSERT_EQ(Apply(l, tl, &err), 0) << err;
    // string_agg over the remaining rows gives "2" only when exactly the row with tag 1 was
    // removed.
    EXPECT_EQ(Scalar("SELECT string_agg(tag::text, ',') FROM " + tl), "2");
  }
}

TEST_F(PgTest, NullsOfEveryTypeStayNull) {
  Exec(
      "CREATE TABLE n (a integer, b numeric, c text, d bytea, e date, f timestamptz, "
      "g interval, h uuid, i jsonb, j boolean, k real)");
  // No column has a default, so DEFAULT VALUES leaves each of the eleven columns null.
  Exec("INSERT INTO n DEFAULT VALUES");
  MemTable t = Open("SELECT * FROM n");
  ASSERT_EQ(t.RecordCount(), 1);
  for (int i = 0; i < t.FieldCount(); ++i) EXPECT_TRUE(t.IsNull(i)) << t.Field(i).name;
}

TEST_F(PgTest, KeysAndAttributesComeFromTheCatalogue) {
  Exec("CREATE TABLE items (id serial PRIMARY KEY, name text NOT NULL, qty integer)");
  Exec(
      "CREATE TABLE \"Order Lines\" (\"Order\" integer, \"Line\" integer, note text, "
      "PRIMARY KEY (\"Line\", \"Order\"))");
  Exec("CREATE TABLE ident (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, v text)");
  Exec("CREATE SCHEMA other_" + schema_);
  Exec("CREATE TABLE other_" + schema_ + ".items (code varchar(5) PRIMARY KEY, v text)");
  Exec("CREATE VIEW items_view AS SELECT id, name FROM items");
  struct Case {
    std::string sql;
    std::string keys;      // names of the key fields
    std::string auto_inc;  // names of the auto-increment fields
  } cases[] = {
      {"SELECT id, name, qty FROM items", "id", "id"},
      {"SELECT name AS label, id AS number FROM items", "number", "number"},
      {"SELECT note, \"Order\", \"Line\" FROM \"Order Lines\"", "Order,Line", ""},
      {"SELECT note, \"Order\" FROM \"Order Lines\"", "", ""},
      {"SELECT id, v FROM ident", "id", "id"},
      {"SELECT code, v FROM other_" + schema_ + ".items", "code", ""},
      {"SELECT i.id, o.code FROM items i, other_" + schema_ + ".items o", "", ""},
      {"SELECT id, name FROM items_view", "", ""},
      {"SELECT id + 0 AS id, name FROM items", "", ""},
  };
  // Keys survive aliases, key order and other schemas. A key only partly selected, a join, a view
  // or a computed column gives no key, and the auto-increment attribute follows the same rules.
  for (const Case& c : cases) {
    MemTable t = Open(c.sql);
    std::string keys, autos;
    for (int i = 0; i < t.FieldCount(); ++i) {
      if (t.Field(i).Has(kAttrKey)) keys += (keys.empty() ? "" : ",") + t.Field(i).name;
      if (t.Field(i).Has(kAttrAutoInc)) autos += (autos.empty() ? "" : ",") + t.Field(i).name;
    }
    EXPECT_EQ(keys, c.keys) << c.sql;
    EXPECT_EQ(autos, c.auto_inc) << c.sql;
  }
  MemTable t = Open("SELECT id, name, qty FROM items");
  // name is NOT NULL and so required, while qty allows nulls.
  EXPECT_TRUE(t.Field(1).Has(kAttrRequired));
  EXPECT_FALSE(t.Field(2).Has(kAttrRequired));
}

TEST_F(PgTest, ChangesFindTheirTableThroughAliasesQuotesAndSchemas) {
  Exec("CREATE TABLE items (id serial PRIMARY KEY, name text NOT NULL, qty integer)");
  Exec("INSERT INTO items (name, qty) VALUES ('a', 1), ('b', 2)");
  Exec("CREATE TABLE \"Mixed Case\" (\"Key\" integer PRIMARY KEY, \"Value\" text)");
  Exec("INSERT INTO \"Mixed Case\" VALUES (1, 'x')");

  // Aliased columns, table taken from the result; the key is assigned by
  // the engine for the new row.
  MemTable t = Open("SELECT id AS number, name AS label, qty FROM items ORDER BY id");
  // Row 1 gets a new label; the appended row sets only its label, so its id comes from the serial
  // and becomes 3.
  ASSERT_TRUE(t.SetValue("label", Variant::Bstr("a2")).ok());
  t.Append();
  ASSERT_TRUE(t.SetValue("label", Variant::Bstr("c")).ok());
  std::string err;
  // An empty table name makes the table be taken from the query result, since the columns are
  // aliased.
  EXPECT_EQ(Apply(t, "", &err), 0) << err;
  EXPECT_EQ(Scalar("SELECT string_agg(id || ':' || name, ',' ORDER BY id) FROM items"),
            "1:a2,2:b,3:c");

  // A quoted name in UpdateTableName, and an unquoted one in another case
  // (folded like SQL text folds it).
  MemTable m = Open("SELECT \"Key\", \"Value\" FROM \"Mixed Case\"");
  ASSERT_TRUE(m.SetValue("Value", Variant::Bstr("y")).ok());
  err.clear();
  EXPECT_EQ(Apply(m, "\"Mixed Case\"", &err), 0) << err;
  EXPECT_EQ(Scalar("SELECT \"Value\" FROM \"Mixed Case\""), "y");
  MemTable i = Open("SELECT id, qty FROM items WHERE id = 2");
  ASSERT_TRUE(i.SetValue("qty", Variant::I4(20)).ok());
  // The unquoted ITEMS is folded to items like SQL text, and the schema prefix picks our schema
  // explicitly.
  EXPECT_EQ(Apply(i, schema_ + ".ITEMS"), 0);
  EXPECT_EQ(Scalar("SELECT qty FROM items WHERE id = 2"), "20");

  // A table name the engine refuses fails its rows only; an open
  // transaction goes on.
  ASSERT_TRUE(conn_->StartTransaction().ok());
  ASSERT_TRUE(i.SetValue("qty", Variant::I4(21)).ok());
  // Each of these names is refused. Apply reports one failed row and a message, and the open
  // transaction is not ended by it.
  for (const char* bad : {"a.b.c.d", "other_db.public.items", "items..x"}) {
    err.clear();
    EXPECT_EQ(Apply(i, bad, &err), 1) << bad;
    EXPECT_FALSE(err.empty());
  }
  // The same change then succeeds inside the transaction, and after the commit qty is 21.
  EXPECT_EQ(Apply(i, "items"), 0);
  ASSERT_TRUE(conn_->Commit().ok());
  EXPECT_EQ(Scalar("SELECT qty FROM items WHERE id = 2"), "21");
}

TEST_F(PgTest, CommitAfterAFailedStatementReportsTheRollback) {
  Exec("CREATE TABLE t (id integer PRIMARY KEY)");
  ASSERT_TRUE(conn_->StartTransaction().ok());
  Exec("INSERT INTO t VALUES (1)");
  // The duplicate key fails, and PostgreSQL aborts the transaction while it stays open on the
  // client side.
  EXPECT_FALSE(ExecOn(*conn_, "INSERT INTO t VALUES (1)").ok());
  EXPECT_TRUE(conn_->InTransaction());
  Status st = conn_->Commit();
  // Commit of an aborted transaction must fail with a message naming the rollback and leave no
  // transaction open. The count of 0 shows the first insert was undone too.
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("rolled back"), std::string::npos) << st.message();
  EXPECT_FALSE(conn_->InTransaction());
  EXPECT_EQ(Scalar("SELECT count(*) FROM t"), "0");
}

TEST_F(PgTest, StatementsAndTheirEdges) {
  Exec("CREATE TABLE t (id integer PRIMARY KEY, v text)");
  Query q;
  q.SetConnection(conn_.get());
  // Several statements: rows counted over all; the first result set kept.
  q.SQL().SetText(
      "INSERT INTO t VALUES (1, 'a'); INSERT INTO t VALUES (2, 'b'), (3, 'c');"
      "UPDATE t SET v = v || '!' WHERE id > 1");
  ASSERT_TRUE(q.ExecSQL().ok());
  // Five rows in all: 1 and then 2 inserted, plus 2 updated (ids 2 and 3 have id > 1).
  EXPECT_EQ(q.RowsAffected(), 5);
  q.SQL().SetText("SELECT id FROM t WHERE id = 1; SELECT v FROM t");
  ASSERT_TRUE(q.Open().ok());
  // Only the first result set, the one with field id, is kept.
  EXPECT_EQ(q.Table().FieldCount(), 1);
  EXPECT_EQ(q.Table().Field(0).name, "id");
  // A statement that sends data out does not hang the connection.
  q.SQL().SetText("COPY t TO STDOUT");
  EXPECT_TRUE(q.ExecSQL().ok());
  q.SQL().SetText("COPY t FROM STDIN");
  EXPECT_FALSE(q.ExecSQL().ok());
  // The engine's message, not ours.
  q.SQL().SetText("SELECT * FROM no_such_table");
  Status st = q.Open();
  EXPECT_NE(st.message().find("relation \"no_such_table\" does not exist"), std::string::npos)
      << st.message();
  // A NUL would cut the text short: refused.
  q.SQL().SetText(std::string("DELETE FROM t WHERE id = 1\0 OR true", 34));
  EXPECT_FALSE(q.ExecSQL().ok());
  // Settings the value readers need are restored after a user changes them.
  Exec("SET DateStyle TO 'German'");
  // The date still reads as ISO after the user's DateStyle change, and the connection stays
  // usable; the count of 3 shows the refused DELETE did nothing.
  EXPECT_EQ(Scalar("SELECT DATE '2024-05-06'"), "2024-05-06");
  EXPECT_EQ(Scalar("SELECT count(*) FROM t"), "3");
  EXPECT_TRUE(conn_->Connected());
}

TEST_F(PgTest, ALostSessionReportsTheEngineTextAndIsNotConnected) {
  std::string pid = Scalar("SELECT pg_backend_pid()");
  Connection other(params_);
  ASSERT_TRUE(other.Open().ok());
  // The test's session is ended from a second connection, so the next query on conn_ meets a dead
  // session.
  ASSERT_TRUE(ExecOn(other, "SELECT pg_terminate_backend(" + pid + ")").ok());
  Query q;
  q.SetConnection(conn_.get());
  q.SQL().SetText("SELECT 1");
  Status st = q.Open();
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(st.message().empty());
  EXPECT_FALSE(conn_->Connected());
  // After the loss, Open on the same Connection starts a new session that answers queries.
  ASSERT_TRUE(conn_->Open().ok());  // a new session
  EXPECT_EQ(Scalar("SELECT 2"), "2");
}

// --- Stored procedures and functions -----------------------------------------

class PgProcTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // The base SetUp may skip or fail, and its ASSERTs return only from itself, so the routines
    // are created only when it succeeded.
    if (IsSkipped() || HasFatalFailure()) return;
    Exec("CREATE TABLE log (id serial, v text)");
    Exec(
        "CREATE FUNCTION add_one(a integer, OUT b integer) AS $$ BEGIN b := a + 1; END $$ "
        "LANGUAGE plpgsql");
    Exec(
        "CREATE FUNCTION bump(INOUT n integer, OUT doubled integer) AS $$ "
        "BEGIN doubled := n * 2; n := n + 100; END $$ LANGUAGE plpgsql");
    Exec(
        "CREATE FUNCTION series(lo integer, hi integer) RETURNS TABLE(i integer, sq bigint) "
        "AS $$ SELECT g, g::bigint * g FROM generate_series(lo, hi) g $$ LANGUAGE sql");
    Exec(
        "CREATE FUNCTION greet(who text, greeting text DEFAULT 'hello') RETURNS text "
        "AS $$ SELECT greeting || ', ' || who $$ LANGUAGE sql");
    Exec("CREATE FUNCTION twice(x integer) RETURNS integer AS $$ SELECT x * 2 $$ LANGUAGE sql");
    Exec("CREATE FUNCTION twice(x text) RETURNS text AS $$ SELECT x || x $$ LANGUAGE sql");
    Exec(
        "CREATE FUNCTION note(v text) RETURNS void AS $$ INSERT INTO log (v) VALUES (v) $$ "
        "LANGUAGE sql");
    Exec(
        "CREATE PROCEDURE store(v text, INOUT total integer, OUT doubled integer) AS $$ "
        "BEGIN INSERT INTO log (v) VALUES (v); total := total + 1; doubled := total * 2; END "
        "$$ LANGUAGE plpgsql");
    Exec(
        "CREATE PROCEDURE fail_now() AS $$ BEGIN RAISE EXCEPTION 'it failed: %', 42; END $$ "
        "LANGUAGE plpgsql");
    // The schema name holds spaces and the function name mixed case, so both need quoting to be
    // found.
    Exec("CREATE SCHEMA \"Proc Schema " + schema_ + "\"");
    Exec("CREATE FUNCTION \"Proc Schema " + schema_ +
         "\".\"Shout\"(t text) RETURNS text AS $$ "
         "SELECT upper(t) $$ LANGUAGE sql");
  }

  struct P {
    const char* name;
    FieldType type;
    ParamType dir;
    Variant value;
  };
  // Runs a routine with parameters; returns the outputs as "name=value"
  // joined by ";" (or the error's message) and the rows of an Open.
  std::string Run(const std::string& name, const std::vector<P>& ps, bool open,
                  MemTable* rows = nullptr) {
    StoredProc sp;
    sp.SetConnection(conn_.get());
    sp.StoredProcName = name;
    for (const P& p : ps) {
      sp.CreateParam(p.type, p.name, p.dir);
      // An empty Variant leaves the parameter without a value, which is how output and result
      // parameters are written in the cases.
      if (!p.value.IsEmpty()) sp.ParamByName(p.name).SetValue(p.value);
    }
    Status st = open ? sp.Open() : sp.ExecProc();
    if (!st.ok()) return "error: " + st.message();
    if (rows) *rows = sp.Table();
    std::string out;
    // Input parameters are skipped. Every other one is written as name=value joined by ";". For
    // example, bump gives "n=105;doubled=10".
    for (const TParam& p : sp.Params()) {
      if (p.ParamType == ParamType::ptInput) continue;
      out += (out.empty() ? "" : ";") + p.Name + "=" + (p.IsNull() ? "NULL" : p.Value().ToString());
    }
    return out;
  }
};

TEST_F(PgProcTest, OutputValuesOfFunctionsAndProcedures) {
  using FT = FieldType;
  using PT = ParamType;
  std::string shout = "\"Proc Schema " + schema_ + "\".\"Shout\"";
  struct Case {
    std::string name;
    std::vector<P> params;
    std::string outputs;
  } cases[] = {
      {"add_one",
       {{"a", FT::ftInteger, PT::ptInput, Variant::I4(41)}, {"b", FT::ftInteger, PT::ptOutput, {}}},
       "b=42"},
      // Names in another case, and in another order, still match.
      {"ADD_ONE",
       {{"B", FT::ftInteger, PT::ptOutput, {}}, {"A", FT::ftInteger, PT::ptInput, Variant::I4(1)}},
       "B=2"},
      // Names that match nothing are bound in order.
      {"add_one",
       {{"x", FT::ftInteger, PT::ptInput, Variant::I4(9)}, {"y", FT::ftInteger, PT::ptOutput, {}}},
       "y=10"},
      {"bump",
       {{"n", FT::ftInteger, PT::ptInputOutput, Variant::I4(5)},
        {"doubled", FT::ftInteger, PT::ptOutput, {}}},
       "n=105;doubled=10"},
      {"greet",
       {{"who", FT::ftWideString, PT::ptInput, Variant::Bstr("Ann")},
        {"Result", FT::ftWideString, PT::ptResult, {}}},
       "Result=hello, Ann"},
      {"greet",
       {{"greeting", FT::ftWideString, PT::ptInput, Variant::Bstr("hi")},
        {"who", FT::ftWideString, PT::ptInput, Variant::Bstr("Bo")},
        {"r", FT::ftWideString, PT::ptOutput, {}}},
       "r=hi, Bo"},
      // Overloads: the parameter's type picks the function.
      {"twice",
       {{"x", FT::ftInteger, PT::ptInput, Variant::I4(21)}, {"r", FT::ftInteger, PT::ptResult, {}}},
       "r=42"},
      {"twice",
       {{"x", FT::ftWideString, PT::ptInput, Variant::Bstr("ab")},
        {"r", FT::ftWideString, PT::ptResult, {}}},
       "r=abab"},
      {"store",
       {{"v", FT::ftWideString, PT::ptInput, Variant::Bstr("from a procedure")},
        {"total", FT::ftInteger, PT::ptInputOutput, Variant::I4(1)},
        {"doubled", FT::ftInteger, PT::ptOutput, {}}},
       "total=2;doubled=4"},
      {"note", {{"v", FT::ftWideString, PT::ptInput, Variant::Bstr("from a function")}}, ""},
      {shout,
       {{"t", FT::ftWideString, PT::ptInput, Variant::Bstr("quiet")},
        {"r", FT::ftWideString, PT::ptOutput, {}}},
       "r=QUIET"},
      {"series",
       {{"lo", FT::ftInteger, PT::ptInput, Variant::I4(3)},
        {"hi", FT::ftInteger, PT::ptInput, Variant::I4(2)},
        {"i", FT::ftInteger, PT::ptOutput, {}}},
       "i=NULL"},
  };
  // The series case passes lo 3 and hi 2, so there is no row and its output is NULL. Only store
  // and note write to log, which gives the two entries checked next.
  for (const Case& c : cases) EXPECT_EQ(Run(c.name, c.params, false), c.outputs) << c.name;
  EXPECT_EQ(Scalar("SELECT string_agg(v, ',' ORDER BY id) FROM log"),
            "from a procedure,from a function");
}

TEST_F(PgProcTest, FunctionsGiveResultSetsOnOpen) {
  using FT = FieldType;
  using PT = ParamType;
  MemTable rows;
  EXPECT_EQ(Run("series",
                {{"lo", FT::ftInteger, PT::ptInput, Variant::I4(2)},
                 {"hi", FT::ftInteger, PT::ptInput, Variant::I4(4)}},
                true, &rows),
            "");
  ASSERT_EQ(rows.RecordCount(), 3);
  EXPECT_EQ(rows.Field(1).name, "sq");
  EXPECT_EQ(FieldTypeName(rows.Field(1).type), "ftLargeint");
  rows.Last();
  // The last row of 2 to 4 is i = 4, whose square is 16.
  EXPECT_EQ(rows.DisplayText(1), "16");
  // A function with output values gives them as a one-row result too.
  EXPECT_EQ(Run("add_one",
                {{"a", FT::ftInteger, PT::ptInput, Variant::I4(1)},
                 {"b", FT::ftInteger, PT::ptOutput, {}}},
                true, &rows),
            "b=2");
  EXPECT_EQ(rows.RecordCount(), 1);
  // Procedures and void functions have no result set: refused, not run.
  std::vector<P> note = {{"v", FT::ftWideString, PT::ptInput, Variant::Bstr("x")}};
  std::vector<P> store = note;
  store.push_back({"total", FT::ftInteger, PT::ptInputOutput, Variant::I4(1)});
  // note is a void function and store a procedure; both must be refused by Open before they run,
  // which the empty log confirms.
  for (const auto& [name, ps] : {std::pair{"note", note}, std::pair{"store", store}}) {
    std::string r = Run(name, ps, true);
    EXPECT_NE(r.find("returns no result set"), std::string::npos) << r;
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM log"), "0");
}

TEST_F(PgProcTest, FailuresCarryTheEngineTextAndNamesAreNeverPasted) {
  using FT = FieldType;
  using PT = ParamType;
  struct Case {
    std::string name;
    std::vector<P> params;
    std::string text;  // part of the message
  } cases[] = {
      {"no_such_routine", {}, "does not exist"},
      {"fail_now", {}, "it failed: 42"},
      {"series", {}, "does not exist"},  // arguments missing: the engine says so
      {"add_one",
       {{"a", FT::ftWideString, PT::ptInput, Variant::Bstr("not a number")}},
       "invalid input syntax for type integer"},
      {"add_one",
       {{"a", FT::ftInteger, PT::ptInput, Variant::I4(1)},
        {"extra", FT::ftInteger, PT::ptInput, Variant::I4(2)}},
       "matches no argument"},
      {"add_one(1); DROP TABLE log; --", {}, "does not exist"},
      {"log\"; DROP TABLE log; --", {}, "does not exist"},
      {"a.b.c.d", {}, "more than a schema"},
      {"", {}, "must not be empty"},
  };
  // Each case must fail with the "error: " prefix and contain its text. The names holding SQL text
  // are looked up as routine names and are not found.
  for (const Case& c : cases) {
    std::string r = Run(c.name, c.params, false);
    EXPECT_EQ(r.rfind("error: ", 0), 0u) << c.name << ": " << r;
    EXPECT_NE(r.find(c.text), std::string::npos) << c.name << ": " << r;
  }
  // The count still works, so log was never dropped by the names that contain DROP TABLE.
  EXPECT_EQ(Scalar("SELECT count(*) FROM log"), "0");  // the table is still there
  EXPECT_TRUE(conn_->Connected());
}

}  // namespace
}  // namespace tarvel::testing
