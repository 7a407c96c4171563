// The server module over the ODBC engines: SQL2OleVariant on real Access
// files (accents and dates arrive intact through a packet) and the SQL
// Server failure path in ErrMsg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/data/mem_table.h"
#include "server/dbconfig/uAppPath.h"
#include "server/methods/uServerModule.h"
#include "tests/server/methods/server_module_db_test_env.h"

namespace {

namespace fs = std::filesystem;

// A program folder whose DataBase.CFG holds `lines`, with the pools.
class OdbcModuleTest : public ::testing::Test {
 protected:
  void Use(const std::string& lines) {
    std::string tmpl = (fs::temp_directory_path() / "tarvel-odbcmod-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl + "/";
    AppPath = dir_;
    std::ofstream(dir_ + "DataBase.CFG", std::ios::binary) << lines;
    pools_ = std::make_unique<TFDPoolsLifetime>();
  }
  void TearDown() override {
    pools_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  static std::string Fixture(const std::string& name) {
    const char* d = std::getenv("TARVEL_ACCESS_FIXTURES");
    return d ? std::string(d) + "/" + name : "";
  }

  std::string dir_;
  std::unique_ptr<TFDPoolsLifetime> pools_;
  TServerModule1 module_;
};

#define REQUIRE_ACCESS_FIXTURES()                                                     \
  if (std::getenv("TARVEL_ACCESS_FIXTURES") == nullptr)                               \
  GTEST_SKIP() << "TARVEL_ACCESS_FIXTURES is not set (scripts/test sets it when the " \
                  "Access sample files lie beside the project)"

TEST_F(OdbcModuleTest, CustomersOfNwindArriveWithTheirAccents) {
  REQUIRE_ACCESS_FIXTURES();
  Use("DriverID=MSAcc\r\nUser_Name=Admin\r\nDatabase=" + Fixture("nwind.mdb") + "\r\n");
  std::string err;
  tarvel::Variant v = module_.SQL2OleVariant("SELECT CustomerID, CompanyName FROM Customers", err);
  ASSERT_EQ(err, "");
  tarvel::MemTable t = tarvel_test::DecodePacket(v);
  EXPECT_EQ(t.RecordCount(), 91);
  std::string anton;
  for (t.First(); !t.Eof(); t.Next()) {
    if (t.DisplayText(0) == "ANTON") anton = t.Value(1).ToString();
  }
  EXPECT_EQ(anton, "Antonio Moreno Taquería");

  // A write: the driver's refusal in ErrMsg, no packet.
  v = module_.SQL2OleVariant("UPDATE Customers SET Country = 'x'", err);
  EXPECT_NE(err, "");
  EXPECT_TRUE(v.IsEmpty());
}

TEST_F(OdbcModuleTest, DatesOfDateTestArriveExact) {
  REQUIRE_ACCESS_FIXTURES();
  Use("DriverID=MSAcc\r\nDatabase=" + Fixture("DateTestDatabase.mdb") + "\r\n");
  std::string err;
  tarvel::Variant v = module_.SQL2OleVariant("SELECT * FROM DateTest", err);
  ASSERT_EQ(err, "");
  tarvel::MemTable t = tarvel_test::DecodePacket(v);
  ASSERT_EQ(t.RecordCount(), 6);
  // Row 1 as the file holds it, to the second; a date mdbtools cannot
  // convert (the year 9999 row) keeps the driver's text.
  t.First();
  EXPECT_EQ(t.Value("IDCol").ToInt64(), 1);
  EXPECT_EQ(t.Value("DateTimeCol").AsTimeStamp().ToText(), "2021-12-02 00:00:00");
  EXPECT_EQ(t.Value("ShortTextCol").ToString(), "Hello");
  t.Last();
  EXPECT_EQ(t.Value("LongTextCol").ToString(), "New line\r\nin field");
}

TEST_F(OdbcModuleTest, UnreachableSqlServerGivesFreeTdsMessage) {
  // Port 1 on loopback: nothing listens there.
  Use("DriverID=MSSQL\r\nUser_Name=sa\r\nPassword=x\r\nServer=127.0.0.1\r\nPort=1\r\n"
      "Database=Sales\r\nLoginTimeout=2\r\n");
  std::string err;
  tarvel::Variant v = module_.SQL2OleVariant("SELECT 1", err);
  EXPECT_TRUE(v.IsEmpty());
  EXPECT_NE(err, "");
}

}  // namespace
