// Tests of the query, update and stored-procedure methods of the server
// module on SQLite and on PostgreSQL: results, the failure tables, the
// ErrMsg convention, and every borrowed object back in its pool on every
// path.
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "server/methods/uServerModule.h"
#include "tests/server/methods/server_module_db_test_env.h"

namespace {

using tarvel::Variant;
using tarvel_test::CompressedBytes;
using tarvel_test::DecodePacket;

// Texts each engine puts in its messages, to tell which failure happened.
struct EngineTexts {
  // Each text is looked up with find, so it only needs to be a part of the engine's message.
  const char* unique_violation;
  const char* not_null_violation;
};

// Any engine name other than "PG" gets the SQLite texts.
EngineTexts TextsFor(const std::string& engine) {
  if (engine == "PG") return {"duplicate key", "null value in column"};
  return {"UNIQUE constraint failed", "NOT NULL constraint failed"};
}

// The search resumes one character past each match, so overlapping matches count: "aa" in "aaa"
// gives 2.
int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// Parameterised by the engine name. Each test gets a ready folder, its own pool lifetime object,
// and a fresh table t with ids 1 to 3. TearDown drops the pools.
class ServerModuleDbTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string skip;
    // When the folder cannot be prepared, the test is skipped with the reason Init gave. When
    // PostgreSQL is marked as required, an unavailable cluster fails the test instead.
    if (!folder_.Init(GetParam(), &skip)) {
      if (GetParam() == "PG" && tarvel_test::PgCluster::required()) FAIL() << skip;
      GTEST_SKIP() << skip;
    }
    pools_ = std::make_unique<TFDPoolsLifetime>();
    Exec("DROP TABLE IF EXISTS t");
    Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL)");
    Exec("INSERT INTO t (id, name) VALUES (1, 'one'), (2, 'two'), (3, 'three')");
  }
  void TearDown() override { pools_.reset(); }

  void Exec(const std::string& sql) {
    // Runs on a direct connection outside the module's pools, so setup never touches the pool
    // counts.
    tarvel::Status s = tarvel_test::ExecDirect(folder_.params(), sql);
    ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
  }
  // The rows of `sql` as "id:name" texts, read on a connection of its own.
  std::vector<std::string> Rows(const std::string& sql = "SELECT id, name FROM t ORDER BY id") {
    // A separate connection sees only committed changes, so these rows show what the module
    // actually committed. On failure the test records the error and gets an empty list.
    auto t = tarvel_test::SelectDirect(folder_.params(), sql);
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.message());
    std::vector<std::string> rows;
    if (!t.ok()) return rows;
    for (t->First(); !t->Eof(); t->Next()) {
      rows.push_back(t->Value(0).ToString() + ":" + t->Value(1).ToString());
    }
    return rows;
  }
  // Every pooled object is idle again.
  void ExpectAllIdle() {
    // Each pool must hold as many idle objects as it has created. A pool that created none passes
    // too.
    EXPECT_EQ(FDConnectionPool->IdleCount(), FDConnectionPool->Count());
    EXPECT_EQ(FDQueryPool->IdleCount(), FDQueryPool->Count());
    EXPECT_EQ(FDStoredProcPool->IdleCount(), FDStoredProcPool->Count());
    EXPECT_LE(FDConnectionPool->Count(), 1);  // one call never takes two
    EXPECT_LE(FDQueryPool->Count(), 1);
  }

  tarvel_test::DbFolder folder_;
  std::unique_ptr<TFDPoolsLifetime> pools_;
  TServerModule1 module_;
};

TEST_P(ServerModuleDbTest, SQL2OleVariantReturnsEveryRowAsACompressedPacket) {
  // err is preset so the check below shows that a successful call clears it.
  std::string err = "stale";
  Variant v = module_.SQL2OleVariant("SELECT id, name FROM t ORDER BY id", err);
  EXPECT_EQ(err, "");
  ASSERT_TRUE(v.IsByteArray());
  ASSERT_GE(v.AsByteArray().items.size(), 2u);
  EXPECT_EQ(v.AsByteArray().items[0], 0x78);
  EXPECT_EQ(v.AsByteArray().items[1], 0x9C);
  tarvel::MemTable t = DecodePacket(v);
  ASSERT_EQ(t.FieldCount(), 2);
  EXPECT_EQ(t.RecordCount(), 3);
  t.Last();
  EXPECT_EQ(t.Value("name").ToString(), "three");

  // No rows: the metadata alone.
  v = module_.SQL2OleVariant("SELECT id, name FROM t WHERE id < 0", err);
  EXPECT_EQ(err, "");
  t = DecodePacket(v);
  EXPECT_EQ(t.FieldCount(), 2);
  EXPECT_EQ(t.RecordCount(), 0);
  ExpectAllIdle();
}

TEST_P(ServerModuleDbTest, SQL2OleVariantReportsRefusalsInErrMsg) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"syntax error", "SELEC id FROM t"},
      {"missing table", "SELECT * FROM no_such_table"},
      {"no result set", "UPDATE t SET name = 'x' WHERE id = 1"},
      {"empty command", ""},
  };
  // Each refusal must leave err set, return an empty variant, and give every pooled object back.
  for (const auto& [label, sql] : cases) {
    SCOPED_TRACE(label);
    std::string err;
    Variant v = module_.SQL2OleVariant(sql, err);
    EXPECT_NE(err, "");
    EXPECT_TRUE(v.IsEmpty());
    ExpectAllIdle();
  }
  EXPECT_EQ(Rows()[0], "1:x");  // the UPDATE ran before it was refused
}

TEST_P(ServerModuleDbTest, UpdateSQLRunsTheLinesAsOneCommandInTheirEncoding) {
  const std::string body =
      "UPDATE t\r\nSET name = '\xE5\xBC\xA0\xE4\xB8\x89'\nWHERE id = 2";  // three lines
  struct Case {
    const char* label;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"no mark (the locale's UTF-8)", body},
      {"UTF-8 mark", "\xEF\xBB\xBF" + body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Row 2 is reset before each case, so the second case cannot pass on the first case's result.
    Exec("UPDATE t SET name = 'two' WHERE id = 2");
    std::string err = "stale";
    module_.UpdateSQL(CompressedBytes(c.bytes), err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(Rows()[1], "2:\xE5\xBC\xA0\xE4\xB8\x89");
    ExpectAllIdle();
  }
  // UTF-16 with its mark.
  std::u16string text = u"UPDATE t SET name = '\u00E9t\u00E9' WHERE id = 3";
  // Builds UTF-16 little-endian text: the mark FF FE, then each code unit low byte first. The "é"
  // code unit U+00E9 becomes the bytes E9 00 and is read back from the database as UTF-8 C3 A9.
  std::string bytes = "\xFF\xFE";
  for (char16_t ch : text) bytes += {static_cast<char>(ch & 0xFF), static_cast<char>(ch >> 8)};
  std::string err;
  module_.UpdateSQL(CompressedBytes(bytes), err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(Rows()[2], "3:\xC3\xA9t\xC3\xA9");
}

TEST_P(ServerModuleDbTest, UpdateSQLFailures) {
  std::string err;
  module_.UpdateSQL(CompressedBytes("INSERT INTO t (id, name) VALUES (1, 'dup')"), err);
  EXPECT_NE(Occurrences(err, TextsFor(GetParam()).unique_violation), 0) << err;
  // err still holds the previous message here, so only the engine's refusal of the empty command
  // is checked.
  module_.UpdateSQL(CompressedBytes(""), err);  // an empty command is refused
  EXPECT_NE(err, "");
  ExpectAllIdle();

  // Bad packets end the call before anything runs; ErrMsg stays empty.
  const std::vector<std::pair<const char*, Variant>> bad = {
      {"text", Variant::Bstr("DELETE FROM t")},
      {"null", Variant::Null()},
      {"empty", Variant()},
      {"variant array", Variant::Array({Variant::I4(1)})},
      {"no zlib stream", Variant::Bytes({'D', 'E', 'L', 'E', 'T', 'E'})},
  };
  for (const auto& [label, packet] : bad) {
    SCOPED_TRACE(label);
    // Reset on each round: a bad packet must throw after clearing err, not leave the earlier
    // value.
    err = "stale";
    EXPECT_ANY_THROW(module_.UpdateSQL(packet, err));
    EXPECT_EQ(err, "");
    ExpectAllIdle();
  }
  // The "text" packet, whose text was a DELETE, must not have run.
  EXPECT_EQ(Rows().size(), 3u);
}

// A few bytes of zlib that decode to more than the limit are refused before
// anything runs; a list at the limit still runs.
TEST_P(ServerModuleDbTest, ReceivedPacketsDecodeOnlyUpToTheLimit) {
  struct TLimit {
    // Restores the process-wide limit on every way out of the test, including early returns from
    // failed assertions.
    int64_t saved = TServerModule1::MaxReceivedSize();
    ~TLimit() { TServerModule1::SetMaxReceivedSize(saved); }
  } restore;
  const std::string command = "DELETE FROM t WHERE id = 1";
  const int64_t limit = 1 << 20;
  TServerModule1::SetMaxReceivedSize(limit);
  std::string err = "stale";
  // The 26-byte command plus 1048576 spaces is 26 bytes over the limit, so decoding is refused and
  // the DELETE never runs.
  EXPECT_ANY_THROW(module_.UpdateSQL(
      CompressedBytes(command + std::string(static_cast<size_t>(limit), ' ')), err));
  EXPECT_EQ(err, "");
  EXPECT_ANY_THROW(
      module_.UpdateOleVariant("t", CompressedBytes(std::string(limit + 1, 'x')), err));
  EXPECT_EQ(err, "");
  ExpectAllIdle();
  EXPECT_EQ(Rows().size(), 3u);

  // Padded to exactly 1048576 bytes, the command is accepted and deletes row 1, leaving two rows.
  module_.UpdateSQL(
      CompressedBytes(command + std::string(static_cast<size_t>(limit) - command.size(), ' ')),
      err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(Rows().size(), 2u);
  ExpectAllIdle();
}

// Reads t through the module, changes it with `edit`, and returns the
// compressed change packet.
template <typename Edit>
Variant ChangePacket(TServerModule1& module, Edit edit) {
  std::string err;
  // Reads through the module, so the packet built from the edited table carries the module's own
  // metadata. The edits are recorded as changes before saving and compressing.
  Variant v = module.SQL2OleVariant("SELECT id, name FROM t ORDER BY id", err);
  EXPECT_EQ(err, "");
  tarvel::MemTable t = DecodePacket(v);
  edit(t);
  std::string bytes;
  std::vector<uint8_t> packet = t.SaveToBytes();
  return CompressedBytes(std::string(packet.begin(), packet.end()));
}

TEST_P(ServerModuleDbTest, UpdateOleVariantAppliesInsertsChangesAndDeletes) {
  Variant packet = ChangePacket(module_, [](tarvel::MemTable& t) {
    t.First();                                                   // 1
    ASSERT_TRUE(t.SetValue("name", Variant::Bstr("uno")).ok());  // modify 1
    t.Next();
    t.Delete();  // delete 2
    t.Append();
    ASSERT_TRUE(t.SetValue("id", Variant::I4(10)).ok());
    ASSERT_TRUE(t.SetValue("name", Variant::Bstr("ten")).ok());
  });
  std::string err = "stale";
  module_.UpdateOleVariant("t", packet, err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1:uno", "3:three", "10:ten"}));
  ExpectAllIdle();

  // A packet without changes does nothing.
  module_.UpdateOleVariant("t", ChangePacket(module_, [](tarvel::MemTable&) {}), err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(Rows().size(), 3u);
}

TEST_P(ServerModuleDbTest, UpdateOleVariantRunsFailedRowMessagesTogetherInRowOrder) {
  // Two failing rows surround one that succeeds. The failures must not stop the rest, and their
  // messages must appear in err in row order.
  Variant packet = ChangePacket(module_, [](tarvel::MemTable& t) {
    t.First();
    t.Next();                                               // row of id 2
    ASSERT_TRUE(t.SetValue("name", Variant::Null()).ok());  // fails: NOT NULL
    t.Append();
    ASSERT_TRUE(t.SetValue("id", Variant::I4(20)).ok());  // succeeds
    ASSERT_TRUE(t.SetValue("name", Variant::Bstr("twenty")).ok());
    t.Append();
    ASSERT_TRUE(t.SetValue("id", Variant::I4(1)).ok());  // fails: duplicate key
    ASSERT_TRUE(t.SetValue("name", Variant::Bstr("dup")).ok());
  });
  std::string err;
  module_.UpdateOleVariant("t", packet, err);
  EngineTexts texts = TextsFor(GetParam());
  size_t null_at = err.find(texts.not_null_violation);
  size_t dup_at = err.find(texts.unique_violation);
  ASSERT_NE(null_at, std::string::npos) << err;
  ASSERT_NE(dup_at, std::string::npos) << err;
  EXPECT_LT(null_at, dup_at);
  // The change that succeeded stays.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1:one", "2:two", "3:three", "20:twenty"}));
  ExpectAllIdle();
}

TEST_P(ServerModuleDbTest, UpdateOleVariantRefusesBadPacketsBeforeApplying) {
  const std::vector<std::pair<const char*, Variant>> bad = {
      {"text", Variant::Bstr("x")},
      {"null", Variant::Null()},
      {"no zlib stream", Variant::Bytes({1, 2, 3, 4})},
      {"no dataset", CompressedBytes("this is not a dataset")},
  };
  for (const auto& [label, packet] : bad) {
    SCOPED_TRACE(label);
    std::string err = "stale";
    // Each packet is refused by an exception with err left empty, before any row is touched.
    EXPECT_ANY_THROW(module_.UpdateOleVariant("t", packet, err));
    EXPECT_EQ(err, "");
    ExpectAllIdle();
  }
  EXPECT_EQ(Rows().size(), 3u);
}

TEST_P(ServerModuleDbTest, ExecSQLCommitsOrRollsBack) {
  std::string err = "stale";
  module_.ExecSQL("INSERT INTO t (id, name) VALUES (4, 'four')", err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(Rows().size(), 4u);  // committed: seen on another connection

  // The first statement succeeds, the second fails: the rollback undoes
  // both, and the message is the engine's alone.
  module_.ExecSQL(
      "INSERT INTO t (id, name) VALUES (5, 'five');\n"
      "INSERT INTO t (id, name) VALUES (1, 'dup')",
      err);
  EXPECT_NE(err.find(TextsFor(GetParam()).unique_violation), std::string::npos) << err;
  EXPECT_EQ(Rows().size(), 4u);
  // err still holds the previous message, so this only shows that an empty command sets it.
  module_.ExecSQL("", err);
  EXPECT_NE(err, "");
  ExpectAllIdle();

  // The pooled connection carries no open transaction into the next call.
  tarvel::Connection* c = FDConnectionPool->Lock();
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->InTransaction());
  FDConnectionPool->Unlock(c);
}

TEST_P(ServerModuleDbTest, WithoutAConnectionTheCallFailsAndGivesBackWhatItTook) {
  // Without a configuration, no connection can be made; the pool count of 0 below shows none was
  // ever created. SQL2OleVariant, UpdateSQL and StoredProc report the failure in err.
  // UpdateOleVariant and ExecSQL throw with err left empty. The out parameter is emptied even
  // though it held 7.
  folder_.RemoveConfig();
  std::string err;
  Variant v = module_.SQL2OleVariant("SELECT 1", err);  // refused, reported in ErrMsg
  EXPECT_NE(err, "");
  EXPECT_TRUE(v.IsEmpty());
  module_.UpdateSQL(CompressedBytes("DELETE FROM t"), err);
  EXPECT_NE(err, "");
  err = "stale";
  EXPECT_ANY_THROW(module_.UpdateOleVariant("t", CompressedBytes("x"), err));
  EXPECT_EQ(err, "");
  EXPECT_ANY_THROW(module_.ExecSQL("DELETE FROM t", err));
  EXPECT_EQ(err, "");
  Variant out = Variant::I4(7);
  module_.StoredProc("p", Variant::Null(), out, err, false);
  EXPECT_NE(err, "");
  EXPECT_TRUE(out.IsEmpty());
  EXPECT_EQ(FDConnectionPool->Count(), 0);
  ExpectAllIdle();
  EXPECT_EQ(Rows().size(), 3u);
}

TEST_P(ServerModuleDbTest, WithoutAQueryTheCallEndsWithAnError) {
  // The pools are rebuilt, and the test holds the query it locks. The module's call then throws an
  // exception naming the missing query, leaves err empty, and gives its connection back.
  pools_.reset();
  pools_ = std::make_unique<TFDPoolsLifetime>(1);
  tarvel::Query* only = FDQueryPool->Lock();
  ASSERT_NE(only, nullptr);
  std::string err = "stale";
  try {
    module_.SQL2OleVariant("SELECT 1", err);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("No query object is available"), std::string::npos);
  }
  EXPECT_EQ(err, "");
  EXPECT_EQ(FDConnectionPool->IdleCount(), FDConnectionPool->Count());
  // Returned here so TearDown finds the pool fully idle.
  FDQueryPool->UnLock(only);
}

TEST_P(ServerModuleDbTest, StoredProcRefusesAMalformedPackAndGivesBoth) {
  const std::vector<std::pair<const char*, Variant>> bad = {
      {"entry with only a name", Variant::Array({Variant::Array({Variant::Bstr("a")})})},
      {"entry that is no array",
       Variant::Array({Variant::Array({Variant::Bstr("a"), Variant::I4(1)}), Variant::I4(2)})},
  };
  // Each malformed pack throws, leaves err empty, and empties out even though out held a value.
  for (const auto& [label, pack] : bad) {
    SCOPED_TRACE(label);
    Variant out = Variant::I4(1);
    std::string err = "stale";
    EXPECT_ANY_THROW(module_.StoredProc("p", pack, out, err, true));
    EXPECT_EQ(err, "");
    EXPECT_TRUE(out.IsEmpty());
    ExpectAllIdle();
  }
}

TEST_P(ServerModuleDbTest, StoredProcReportsAnUnknownProcedureAndStaysUsable) {
  // Two rounds, first asking for a result set and then not. The second round shows that the failed
  // first call left the pooled objects usable.
  for (int round = 0; round < 2; ++round) {
    Variant out;
    std::string err;
    Variant r = module_.StoredProc("no_such_procedure", Variant::Null(), out, err, round == 0);
    EXPECT_NE(err, "");
    EXPECT_TRUE(r.IsEmpty());
    EXPECT_TRUE(out.IsEmpty());
    ExpectAllIdle();
  }
}

// Stored procedures with parameters and result sets: PostgreSQL only
// (SQLite has none).
class ServerModuleProcTest : public ServerModuleDbTest {
 protected:
  void SetUp() override {
    ServerModuleDbTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so this check keeps the
    // setup below from running against an unprepared folder.
    if (IsSkipped() || HasFatalFailure()) return;
    if (GetParam() != "PG") GTEST_SKIP() << "SQLite has no stored procedures";
    Exec(
        "CREATE OR REPLACE FUNCTION add_one(a integer, OUT b integer) "
        "AS $$ BEGIN b := a + 1; END $$ LANGUAGE plpgsql");
    Exec(
        "CREATE OR REPLACE FUNCTION bump(INOUT n integer, OUT doubled integer) "
        "AS $$ BEGIN doubled := n * 2; n := n + 100; END $$ LANGUAGE plpgsql");
    Exec(
        "CREATE OR REPLACE FUNCTION names_from(min_id integer) "
        "RETURNS TABLE(id integer, name varchar) "
        "AS $$ SELECT t.id, t.name FROM t WHERE t.id >= min_id ORDER BY t.id $$ LANGUAGE sql");
    Exec(
        "CREATE OR REPLACE PROCEDURE set_name(p_id integer, p_name varchar) "
        "AS $$ UPDATE t SET name = p_name WHERE id = p_id $$ LANGUAGE sql");
  }

  // One entry of a parameter pack: name, value, data type, parameter type.
  static Variant Entry(const char* name, Variant value, tarvel::FieldType type,
                       tarvel::ParamType dir) {
    // The data type and parameter type travel as one-byte integers, matching the entry layout the
    // pack decoder expects.
    return Variant::Array({Variant::Bstr(name), std::move(value),
                           Variant::I1(static_cast<int8_t>(type)),
                           Variant::I1(static_cast<int8_t>(dir))});
  }
};

TEST_P(ServerModuleProcTest, OutputParametersComeBackInAPack) {
  using tarvel::FieldType;
  using tarvel::ParamType;
  Variant in =
      Variant::Array({Entry("a", Variant::I4(41), FieldType::ftInteger, ParamType::ptInput),
                      Entry("b", Variant::Null(), FieldType::ftInteger, ParamType::ptOutput)});
  Variant out;
  std::string err = "stale";
  // The name has spaces around it and still reaches add_one. Only the output parameter b comes
  // back: one entry of seven elements, whose value is 41 + 1.
  Variant r = module_.StoredProc(" add_one ", in, out, err, false);
  ASSERT_EQ(err, "");
  EXPECT_TRUE(r.IsEmpty());
  ASSERT_TRUE(out.IsVariantArray());
  ASSERT_EQ(out.LowBound(), 0);
  ASSERT_EQ(out.HighBound(), 0);
  const Variant& e = out.ElementRef(0);
  ASSERT_EQ(e.HighBound(), 6);
  EXPECT_EQ(e.Element(0).ToString(), "b");
  EXPECT_EQ(e.Element(1).ToInt64(), 42);
  // The tail after the value: data type 3 (ftInteger), parameter type 2 (ptOutput), then size,
  // precision and scale, all 0.
  const std::vector<int64_t> tail = {3, 2, 0, 0, 0};
  for (int i = 2; i <= 6; ++i) EXPECT_EQ(e.Element(i).ToInt64(), tail[i - 2]) << i;

  // An in-out parameter passes its value in but does not come back.
  in = Variant::Array(
      {Entry("n", Variant::I4(5), FieldType::ftInteger, ParamType::ptInputOutput),
       Entry("doubled", Variant::Null(), FieldType::ftInteger, ParamType::ptOutput)});
  module_.StoredProc("bump", in, out, err, false);
  ASSERT_EQ(err, "");
  ASSERT_TRUE(out.IsVariantArray());
  EXPECT_EQ(out.HighBound(), 0);
  EXPECT_EQ(out.ElementRef(0).Element(0).ToString(), "doubled");
  // 10 is 5 * 2, computed from the value n passed in.
  EXPECT_EQ(out.ElementRef(0).Element(1).ToInt64(), 10);
  ExpectAllIdle();
}

TEST_P(ServerModuleProcTest, ResultSetComesBackAndThePooledObjectKeepsNoStaleParameters) {
  using tarvel::FieldType;
  using tarvel::ParamType;
  Variant out;
  std::string err;
  module_.StoredProc(
      "add_one",
      Variant::Array({Entry("a", Variant::I4(1), FieldType::ftInteger, ParamType::ptInput),
                      Entry("b", Variant::Null(), FieldType::ftInteger, ParamType::ptOutput)}),
      out, err, false);
  ASSERT_EQ(err, "");
  // The same pooled object runs the next call with its one parameter only.
  Variant r = module_.StoredProc(
      "names_from",
      Variant::Array({Entry("min_id", Variant::I4(2), FieldType::ftInteger, ParamType::ptInput)}),
      out, err, true);
  ASSERT_EQ(err, "");
  EXPECT_TRUE(out.IsEmpty());
  // Both calls used the same single pooled object, so the earlier call's parameters must have been
  // dropped for names_from to take only min_id.
  EXPECT_EQ(FDStoredProcPool->Count(), 1);
  tarvel::MemTable t = DecodePacket(r);
  // min_id 2 selects ids 2 and 3.
  ASSERT_EQ(t.RecordCount(), 2);
  t.First();
  EXPECT_EQ(t.Value("name").ToString(), "two");

  // A procedure without a result set: run, it commits by itself; asked for
  // a result set, it is refused and nothing comes back.
  Variant args = Variant::Array(
      {Entry("p_id", Variant::I4(3), FieldType::ftInteger, ParamType::ptInput),
       Entry("p_name", Variant::Bstr("drei"), FieldType::ftWideString, ParamType::ptInput)});
  r = module_.StoredProc("set_name", args, out, err, false);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(r.IsEmpty());
  EXPECT_EQ(Rows()[2], "3:drei");
  // out is preset so the check below shows that the refused call empties it.
  out = Variant::I4(9);
  r = module_.StoredProc("set_name", args, out, err, true);
  EXPECT_NE(err.find("returns no result set"), std::string::npos) << err;
  EXPECT_TRUE(r.IsEmpty());
  EXPECT_TRUE(out.IsEmpty());
  // Without parameters (null pack): the procedure runs with none.
  module_.StoredProc("names_from", Variant::Null(), out, err, true);
  EXPECT_NE(err, "");  // it needs one: the engine's refusal
  ExpectAllIdle();
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerModuleProcTest, ::testing::Values("PG"),
                         [](const auto& info) { return info.param; });

TEST(ServerModuleClockTest, GetServerDateTimeIsLocalTimeWithMilliseconds) {
  TServerModule1 module;
  // Preset to 5 to show that the call sets it to 0.
  int32_t reg = 5;
  double a = module.GetServerDateTime(reg);
  EXPECT_EQ(reg, 0);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  double expected = tarvel::EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                           local.tm_hour, local.tm_min, local.tm_sec, 0);
  // Values are in days, so 2.0 / 86400 allows two seconds between the module's clock and this
  // local-time reading.
  EXPECT_NEAR(a, expected, 2.0 / 86400);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  double b = module.GetServerDateTime(reg);
  EXPECT_GT(b, a);
  // Multiplying by 86400000 turns days into milliseconds. After a 30 ms sleep the gap must be
  // positive but under a second, so the clock has sub-second resolution.
  EXPECT_LT((b - a) * 86400000, 1000);  // milliseconds, not whole seconds
}

// The name generator appends the engine, giving names such as Engines/ServerModuleDbTest.X/PG.
INSTANTIATE_TEST_SUITE_P(Engines, ServerModuleDbTest, ::testing::Values("SQLite", "PG"),
                         [](const auto& info) { return info.param; });

}  // namespace
