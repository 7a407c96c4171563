// The engine-independent cases (see engine_suite.h).
#include "engine_suite.h"

#include <thread>

#include "platform/data/mem_table.h"

namespace tarvel::testing {

// Each engine case builds its connection parameters; when it cannot, it writes a reason into
// `skip` and the whole test is skipped.
void EngineSuite::SetUp() {
  std::string skip;
  auto p = GetParam().make(&skip);
  if (!p) GTEST_SKIP() << skip;
  params_ = *p;
  // All helpers and tests share this one connection, so a transaction started in a test covers the
  // helpers' statements.
  conn_ = std::make_unique<Connection>(params_);
  Status st = conn_->Open();
  ASSERT_TRUE(st.ok()) << st.message();
}

void EngineSuite::TearDown() {
  // The connection is closed before cleanup runs, so cleanup can remove what the connection used.
  conn_.reset();
  if (GetParam().cleanup) GetParam().cleanup();
}

// Runs a statement that has no result set. An ASSERT in a helper ends only the helper, so a
// failure here is recorded but the test goes on.
void EngineSuite::Exec(const std::string& sql) {
  Query q;
  q.SetConnection(conn_.get());
  q.SQL().SetText(sql);
  Status st = q.ExecSQL();
  ASSERT_TRUE(st.ok()) << sql << ": " << st.message();
}

// Opens the query and returns its result as the packet bytes a client would receive.
std::vector<uint8_t> EngineSuite::Packet(const std::string& sql) {
  Query q;
  q.SetConnection(conn_.get());
  q.SQL().SetText(sql);
  Status st = q.Open();
  EXPECT_TRUE(st.ok()) << sql << ": " << st.message();
  std::vector<uint8_t> out;
  EXPECT_TRUE(q.SaveToStream(out).ok());
  return out;
}

// Loads a change packet and writes it to `table`, returning ApplyUpdates' error count. -1 lets
// every row be tried, while 0 stops after the first error (see MaxErrorsStopsAfterTheLimit).
int EngineSuite::Apply(const std::vector<uint8_t>& changes, const std::string& table,
                       std::vector<std::string>* errors) {
  Query q;
  q.SetConnection(conn_.get());
  q.GetUpdateOptions().UpdateTableName = table;
  Status st = q.LoadFromStream(changes);
  EXPECT_TRUE(st.ok()) << st.message();
  int n = q.ApplyUpdates(-1);
  // The filter shows changed and failed rows, so each row's error can be collected; afterwards it
  // is set back to the default view.
  q.SetFilterChanges(rtModified | rtInserted | rtDeleted | rtHasErrors);
  for (q.First(); !q.Eof(); q.Next())
    if (auto e = q.RowError()) errors->push_back(*e);
  q.SetFilterChanges(kDefaultFilterChanges);
  return n;
}

// Returns one string per row, with fields joined by "|" and nulls shown as NULL, for example
// "1|uno|11".
std::vector<std::string> EngineSuite::Rows(const std::string& sql) {
  Query q;
  q.SetConnection(conn_.get());
  q.SQL().SetText(sql);
  Status st = q.Open();
  EXPECT_TRUE(st.ok()) << sql << ": " << st.message();
  std::vector<std::string> rows;
  for (q.First(); !q.Eof(); q.Next()) {
    std::string r;
    for (int i = 0; i < q.Table().FieldCount(); ++i)
      r += (i ? "|" : "") + (q.Table().IsNull(i) ? std::string("NULL") : q.Table().DisplayText(i));
    rows.push_back(r);
  }
  return rows;
}

namespace {

const char kItems[] =
    "CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL, qty INTEGER)";

// Parses a packet into a client-side table that can be edited and saved back as changes.
MemTable Load(const std::vector<uint8_t>& packet) {
  MemTable t;
  Status st = t.LoadFromStream(packet);
  EXPECT_TRUE(st.ok()) << st.message();
  return t;
}

}  // namespace

// Both an empty and a whitespace-only text are refused with the same message. Open on a statement
// that yields no rows fails and leaves the query inactive.
TEST_P(EngineSuite, RefusesEmptyCommandsAndStatementsWithoutResult) {
  Exec(kItems);
  Query q;
  q.SetConnection(conn_.get());
  for (const char* blank : {"", "  \n\t"}) {
    q.SQL().SetText(blank);
    EXPECT_EQ(q.Open().message(), "Command text must not be empty");
    EXPECT_EQ(q.ExecSQL().message(), "Command text must not be empty");
  }
  q.SQL().SetText("UPDATE items SET qty = 1");
  EXPECT_EQ(q.Open().message(), "The statement returned no result set");
  EXPECT_FALSE(q.Active());
  q.SQL().SetText("SELEC nothing");
  Status st = q.Open();
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(st.message().empty());

  Query unbound;
  unbound.SQL().SetText("SELECT 1");
  EXPECT_EQ(unbound.Open().message(), "The query has no connection");
  EXPECT_EQ(unbound.ExecSQL().message(), "The query has no connection");
}

// The added lines form one statement. RowsAffected counts rows of the last ExecSQL only: 3
// inserted, then ids 2 and 3 updated.
TEST_P(EngineSuite, ExecSqlCountsRowsAndSqlTextIsItsLines) {
  Exec(kItems);
  Query q;
  q.SetConnection(conn_.get());
  q.SQL().Clear();
  q.SQL().Add("INSERT INTO items (id, name, qty)");
  q.SQL().Add("VALUES (1, 'a', 1),");
  q.SQL().Add("(2, 'b', 2), (3, 'c', 3)");
  ASSERT_TRUE(q.ExecSQL().ok());
  EXPECT_EQ(q.RowsAffected(), 3);
  q.SQL().SetText("UPDATE items SET qty = qty + 1 WHERE id >= 2");
  ASSERT_TRUE(q.ExecSQL().ok());
  EXPECT_EQ(q.RowsAffected(), 2);
  EXPECT_EQ(Rows("SELECT id, qty FROM items ORDER BY id"),
            (std::vector<std::string>{"1|1", "2|3", "3|4"}));
}

// A result with zero rows still carries its field list.
TEST_P(EngineSuite, EmptyResultKeepsItsFields) {
  Exec(kItems);
  MemTable t = Load(Packet("SELECT id, name FROM items"));
  EXPECT_EQ(t.FieldCount(), 2);
  EXPECT_EQ(t.RowCountAll(), 0);
  EXPECT_TRUE(t.Eof());
  EXPECT_EQ(t.Field(1).name, "name");
}

TEST_P(EngineSuite, MarksKeyOfSingleTableResults) {
  Exec(
      "CREATE TABLE pair (a INTEGER NOT NULL, b VARCHAR(10) NOT NULL, v INTEGER, "
      "PRIMARY KEY (a, b))");
  Exec(kItems);
  struct Case {
    const char* sql;
    const char* keys;  // names of the key fields, comma separated
  } cases[] = {
      {"SELECT id, name, qty FROM items", "id"},
      {"SELECT name, id FROM items", "id"},
      {"SELECT v, b, a FROM pair", "b,a"},
      {"SELECT v, a FROM pair", ""},  // part of the key only: no key
      {"SELECT i.id, p.v FROM items i, pair p", ""},
  };
  for (const Case& c : cases) {
    MemTable t = Load(Packet(c.sql));
    std::string keys;
    for (int i = 0; i < t.FieldCount(); ++i)
      if (t.Field(i).Has(kAttrKey)) keys += (keys.empty() ? "" : ",") + t.Field(i).name;
    EXPECT_EQ(keys, c.keys) << c.sql;
  }
  MemTable t = Load(Packet("SELECT id, name, qty FROM items"));
  // A NOT NULL column is marked required; the nullable qty is not.
  EXPECT_TRUE(t.Field(1).Has(kAttrRequired));
  EXPECT_FALSE(t.Field(2).Has(kAttrRequired));
}

// Three changes: row 1 edited, row 2 deleted, and id 4 inserted without qty, which arrives as
// NULL.
TEST_P(EngineSuite, AppliesInsertsEditsAndDeletes) {
  Exec(kItems);
  Exec("INSERT INTO items (id, name, qty) VALUES (1, 'one', 10), (2, 'two', 20), (3, 'three', 30)");
  MemTable t = Load(Packet("SELECT id, name, qty FROM items ORDER BY id"));
  ASSERT_EQ(t.RecordCount(), 3);
  t.First();
  ASSERT_TRUE(t.SetValue("qty", Variant::I4(11)).ok());
  ASSERT_TRUE(t.SetValue("name", Variant::Bstr("uno")).ok());
  t.Next();
  t.Delete();
  t.Append();
  ASSERT_TRUE(t.SetValue("id", Variant::I4(4)).ok());
  ASSERT_TRUE(t.SetValue("name", Variant::Bstr("four")).ok());
  EXPECT_EQ(t.ChangeCount(), 3);

  std::vector<std::string> errors;
  EXPECT_EQ(Apply(t.SaveToBytes(), "items", &errors), 0);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(Rows("SELECT id, name, qty FROM items ORDER BY id"),
            (std::vector<std::string>{"1|uno|11", "3|three|30", "4|four|NULL"}));
}

TEST_P(EngineSuite, ApplyingTwiceFindsNoRowTheSecondTime) {
  Exec(kItems);
  Exec("INSERT INTO items (id, name, qty) VALUES (1, 'one', 10)");
  MemTable t = Load(Packet("SELECT id, name, qty FROM items"));
  ASSERT_TRUE(t.SetValue("qty", Variant::I4(5)).ok());
  std::vector<uint8_t> change = t.SaveToBytes();
  std::vector<std::string> errors;
  ASSERT_EQ(Apply(change, "items", &errors), 0);
  // The row's key still matches, its other original values do not matter;
  // so change the key's row away and try again.
  Exec("DELETE FROM items");
  // The second time the key's row is gone, so the update reports one error that carries its row
  // count.
  EXPECT_EQ(Apply(change, "items", &errors), 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("touched 0 rows"), std::string::npos) << errors[0];
}

// Rows 1 and 3 apply. Row 2 has been deleted meanwhile, and the appended id 1 breaks the primary
// key, which gives two errors.
TEST_P(EngineSuite, TwoFailingRowsGiveTwoErrorsInRowOrder) {
  Exec(kItems);
  Exec("INSERT INTO items (id, name, qty) VALUES (1, 'one', 1), (2, 'two', 2), (3, 'three', 3)");
  MemTable t = Load(Packet("SELECT id, name, qty FROM items ORDER BY id"));
  t.First();  // row 1: fine
  ASSERT_TRUE(t.SetValue("qty", Variant::I4(100)).ok());
  t.Next();  // row 2: vanishes meanwhile
  ASSERT_TRUE(t.SetValue("qty", Variant::I4(200)).ok());
  t.Next();  // row 3: fine
  ASSERT_TRUE(t.SetValue("qty", Variant::I4(300)).ok());
  t.Append();  // duplicate key
  ASSERT_TRUE(t.SetValue("id", Variant::I4(1)).ok());
  ASSERT_TRUE(t.SetValue("name", Variant::Bstr("dup")).ok());
  Exec("DELETE FROM items WHERE id = 2");

  Query q;
  q.SetConnection(conn_.get());
  q.GetUpdateOptions().UpdateTableName = "items";
  ASSERT_TRUE(q.LoadFromStream(t.SaveToBytes()).ok());
  EXPECT_EQ(q.ApplyUpdates(-1), 2);
  q.SetFilterChanges(23);
  std::vector<int64_t> failed_rows;
  std::vector<std::string> errors;
  for (q.First(); !q.Eof(); q.Next())
    if (auto e = q.RowError()) {
      errors.push_back(*e);
      failed_rows.push_back(q.Table().RowIndex());
    }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("touched 0 rows"), std::string::npos) << errors[0];
  // The vanished row gets the count message; the duplicate key reports the engine's own message
  // instead.
  EXPECT_EQ(errors[1].find("touched"), std::string::npos) << "engine's own message expected";
  // Successful changes were written and leave the change log.
  EXPECT_EQ(Rows("SELECT id, qty FROM items ORDER BY id"),
            (std::vector<std::string>{"1|100", "3|300"}));
  // The two failed changes stay in the change log.
  EXPECT_EQ(q.Table().ChangeCount(), 2);
  // Errors come back in row order.
  EXPECT_LT(failed_rows[0], failed_rows[1]);
}

// All three inserts violate NOT NULL. Limit 0 stops after the first error, and -1 tries all three
// again.
TEST_P(EngineSuite, MaxErrorsStopsAfterTheLimit) {
  Exec(kItems);
  MemTable t = Load(Packet("SELECT id, name, qty FROM items"));
  for (int i = 0; i < 3; ++i) {
    t.Append();
    ASSERT_TRUE(t.SetValue("id", Variant::I4(i + 1)).ok());  // name missing: NOT NULL fails
  }
  Query q;
  q.SetConnection(conn_.get());
  q.GetUpdateOptions().UpdateTableName = "items";
  ASSERT_TRUE(q.LoadFromStream(t.SaveToBytes()).ok());
  EXPECT_EQ(q.ApplyUpdates(0), 1);
  EXPECT_EQ(q.ApplyUpdates(-1), 3);
}

// Without a key, a row is found by all of its original values, and a null original must match a
// null in the table.
TEST_P(EngineSuite, RowsWithoutKeyAreFoundByAllOriginalValuesNullsIncluded) {
  Exec("CREATE TABLE loose (a INTEGER, b VARCHAR(10), c INTEGER)");
  Exec("INSERT INTO loose (a, b, c) VALUES (1, 'x', NULL), (1, 'x', 2), (1, NULL, NULL)");
  MemTable t = Load(Packet("SELECT a, b, c FROM loose ORDER BY c, b"));
  for (int i = 0; i < t.FieldCount(); ++i) EXPECT_FALSE(t.Field(i).Has(kAttrKey));
  // Delete the row with the null text; change the others by their values.
  t.First();
  while (!t.Eof()) {
    if (t.Value("b").IsNull()) {
      t.Delete();  // moves on to the next row
      continue;
    }
    // The row with c null gets 5 and the row with c 2 gets 7; the row with b null was deleted
    // above.
    ASSERT_TRUE(t.SetValue("a", Variant::I4(t.Value("c").IsNull() ? 5 : 7)).ok());
    t.Next();
  }
  std::vector<std::string> errors;
  EXPECT_EQ(Apply(t.SaveToBytes(), "loose", &errors), 0) << (errors.empty() ? "" : errors[0]);
  EXPECT_EQ(Rows("SELECT a, b, c FROM loose ORDER BY a"),
            (std::vector<std::string>{"5|x|NULL", "7|x|2"}));
}

// The two rows are identical and have no key, so the change matches both. It is reported as
// touching 2 rows and undone, which leaves both at 1.
TEST_P(EngineSuite, ChangeTouchingTwoRowsIsUndone) {
  Exec("CREATE TABLE twins (a INTEGER, b VARCHAR(10))");
  Exec("INSERT INTO twins (a, b) VALUES (1, 'same'), (1, 'same')");
  MemTable t = Load(Packet("SELECT a, b FROM twins"));
  t.First();
  ASSERT_TRUE(t.SetValue("a", Variant::I4(2)).ok());
  std::vector<std::string> errors;
  EXPECT_EQ(Apply(t.SaveToBytes(), "twins", &errors), 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("touched 2 rows"), std::string::npos) << errors[0];
  EXPECT_EQ(Rows("SELECT a FROM twins"), (std::vector<std::string>{"1", "1"}));
}

// An apply inside the caller's transaction neither commits nor ends it, so the successful insert
// of id 1 is rolled back with everything else.
TEST_P(EngineSuite, ApplyInsideAnOpenTransactionKeepsItOpen) {
  Exec(kItems);
  MemTable t = Load(Packet("SELECT id, name FROM items"));
  t.Append();
  ASSERT_TRUE(t.SetValue("id", Variant::I4(1)).ok());
  ASSERT_TRUE(t.SetValue("name", Variant::Bstr("a")).ok());
  t.Append();
  ASSERT_TRUE(t.SetValue("id", Variant::I4(2)).ok());  // fails: name is NOT NULL
  ASSERT_TRUE(conn_->StartTransaction().ok());
  std::vector<std::string> errors;
  EXPECT_EQ(Apply(t.SaveToBytes(), "items", &errors), 1);
  EXPECT_TRUE(conn_->InTransaction());
  ASSERT_TRUE(conn_->Rollback().ok());
  EXPECT_TRUE(Rows("SELECT id FROM items").empty());
}

// Commit and Rollback fail when no transaction is open, and starting a second transaction while
// one is open fails.
TEST_P(EngineSuite, TransactionsCommitAndRollBack) {
  Exec(kItems);
  EXPECT_FALSE(conn_->InTransaction());
  EXPECT_FALSE(conn_->Commit().ok());
  EXPECT_FALSE(conn_->Rollback().ok());

  ASSERT_TRUE(conn_->StartTransaction().ok());
  EXPECT_FALSE(conn_->StartTransaction().ok());
  Exec("INSERT INTO items (id, name) VALUES (1, 'kept')");
  ASSERT_TRUE(conn_->Commit().ok());
  ASSERT_TRUE(conn_->StartTransaction().ok());
  Exec("INSERT INTO items (id, name) VALUES (2, 'dropped')");
  ASSERT_TRUE(conn_->Rollback().ok());
  EXPECT_FALSE(conn_->InTransaction());

  // A second connection sees only what was committed.
  Connection other(params_);
  // `other` uses the same parameters, so it opens the same database.
  ASSERT_TRUE(other.Open().ok());
  Query q;
  q.SetConnection(&other);
  q.SQL().SetText("SELECT name FROM items");
  ASSERT_TRUE(q.Open().ok());
  ASSERT_EQ(q.Table().RecordCount(), 1);
  EXPECT_EQ(q.Table().Value(0).ToString(), "kept");

  // Closing with a transaction open rolls it back.
  ASSERT_TRUE(conn_->StartTransaction().ok());
  Exec("INSERT INTO items (id, name) VALUES (3, 'lost')");
  // Closing discards id 3 with the open transaction, and the query reopened on `other` still sees
  // only "kept".
  conn_->Close();
  EXPECT_FALSE(conn_->Connected());
  ASSERT_TRUE(q.Open().ok());
  EXPECT_EQ(q.Table().RecordCount(), 1);
}

TEST_P(EngineSuite, AppliesChangesOfTextInAnyScript) {
  Exec(kItems);
  Exec("INSERT INTO items (id, name) VALUES (1, 'plain')");
  MemTable t = Load(Packet("SELECT id, name FROM items"));
  // Chinese, Cyrillic and Greek text plus an emoji outside the Basic Multilingual Plane must all
  // survive the round trip.
  const std::string text = "数据 данные δεδομένα 😀";
  ASSERT_TRUE(t.SetValue("name", Variant::Bstr(text)).ok());
  std::vector<std::string> errors;
  ASSERT_EQ(Apply(t.SaveToBytes(), "items", &errors), 0);
  MemTable back = Load(Packet("SELECT name FROM items"));
  EXPECT_EQ(back.Value(0).ToString(), text);
}

TEST_P(EngineSuite, UpdateTableNameIsQuotedNotPasted) {
  Exec(kItems);
  MemTable t = Load(Packet("SELECT id, name FROM items"));
  t.Append();
  ASSERT_TRUE(t.SetValue("id", Variant::I4(1)).ok());
  ASSERT_TRUE(t.SetValue("name", Variant::Bstr("x'); DROP TABLE items; --")).ok());
  std::vector<std::string> errors;
  // The whole text is used as one quoted identifier, which names no table, so the insert fails and
  // items survives. The name value is stored word for word.
  EXPECT_EQ(Apply(t.SaveToBytes(), "items; DROP TABLE items", &errors), 1);
  EXPECT_EQ(Apply(t.SaveToBytes(), "items", &errors), 0);
  EXPECT_EQ(Rows("SELECT name FROM items"),
            (std::vector<std::string>{"x'); DROP TABLE items; --"}));
}

}  // namespace tarvel::testing
