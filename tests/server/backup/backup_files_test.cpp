// The backup files themselves: names, the SQL Server statement, the Access
// copy with its size trailer, the SQLite online backup while another
// connection writes, and the PostgreSQL dump.
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "server/backup/uFDACBackup.h"
#include "tests/server/backup/backup_test_util.h"

namespace {

using backup_test::FileNames;
using backup_test::ReadBytes;
using backup_test::TempDir;
using backup_test::WriteBytes;

TEST(BackupFileNameTest, EachEngineNamesItsFileAfterTheDay) {
  struct Case {
    const char* driver;
    const char* folder;
    int day;
    const char* database;
    const char* expected;
  };
  const Case cases[] = {
      {"MSSQL", "/b", 7, "Sales", "/b/07Sales.SQLbak"},
      {"MSAcc", "/b", 31, "/srv/app/data/data.mdb", "/b/31data.mdb"},
      {"MSAcc", "/b", 1, "/srv/other.mdb", "/b/01data.mdb"},
      {"SQLite", "/b", 12, "/srv/app/shop.db", "/b/12shop.db"},
      {"sqlite", "/b", 12, "shop.db", "/b/12shop.db"},  // DriverID without regard to case
      {"PG", "/b", 28, "shop", "/b/28shop.dump"},
      // The folder as typed, a trailing separator included.
      {"PG", "/b/", 3, "shop", "/b//03shop.dump"},
      // No backup: an unknown engine, no database, no file name.
      {"Oracle", "/b", 3, "x", ""},
      {"PG", "/b", 3, "", ""},
      {"SQLite", "/b", 3, "/srv/app/", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackupFileName(c.driver, c.folder, c.day, c.database), c.expected)
        << c.driver << " " << c.database;
  }
}

TEST(BackupStatementTest, QuotesTheNameAndThePath) {
  EXPECT_EQ(BackupStatement("Sales", "D:\\bak/07Sales.SQLbak"),
            "BACKUP DATABASE \"Sales\" TO DISK = 'D:\\bak/07Sales.SQLbak'");
  // A double quotation mark in the name and a single one in the path are
  // written twice, so each literal ends where it should.
  const std::string name = "My \"Shop\"";
  const std::string file = BackupFileName("MSSQL", "/srv/O'Brien's backups", 9, name);
  EXPECT_EQ(file, "/srv/O'Brien's backups/09My \"Shop\".SQLbak");
  EXPECT_EQ(BackupStatement(name, file),
            "BACKUP DATABASE \"My \"\"Shop\"\"\" TO DISK = "
            "'/srv/O''Brien''s backups/09My \"Shop\".SQLbak'");
}

// The four trailing bytes, least significant first.
uint32_t Trailer(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - 4);
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

TEST(CopyDatabaseFileTest, CopiesEveryByteAndAppendsTheSize) {
  TempDir dir;
  // Around the block size of 1,048,576 bytes, and several blocks.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1048575}, size_t{1048576}, size_t{1048577},
                      size_t{3 * 1048576 + 5}}) {
    const std::string source = dir.path() + "data.mdb";
    const std::string target = dir.path() + "out/07data.mdb";
    std::filesystem::create_directories(dir.path() + "out");
    const std::string bytes = Pattern(size);
    WriteBytes(source, bytes);
    CopyDatabaseFile(source, target);
    const std::string copy = ReadBytes(target);
    ASSERT_EQ(copy.size(), size + 4) << size;
    EXPECT_TRUE(copy.compare(0, size, bytes) == 0) << size;
    EXPECT_EQ(Trailer(copy), static_cast<uint32_t>(size));
    EXPECT_EQ(FileNames(dir.path() + "out"), std::vector<std::string>{"07data.mdb"});
  }
}

TEST(CopyDatabaseFileTest, ReplacesAnOlderCopyAndKeepsItWhenTheCopyFails) {
  TempDir dir;
  const std::string target = dir.path() + "01data.mdb";
  WriteBytes(target, std::string(5000, 'o'));  // last month's, longer
  WriteBytes(dir.path() + "data.mdb", "new");
  CopyDatabaseFile(dir.path() + "data.mdb", target);
  EXPECT_EQ(ReadBytes(target), std::string("new\x03\x00\x00\x00", 7));

  // A source that cannot be opened: an error, and the older copy stays.
  EXPECT_THROW(CopyDatabaseFile(dir.path() + "missing.mdb", target), std::runtime_error);
  EXPECT_EQ(ReadBytes(target), std::string("new\x03\x00\x00\x00", 7));
  // A target that cannot be created.
  EXPECT_THROW(CopyDatabaseFile(dir.path() + "data.mdb", dir.path() + "no/such/dir/x.mdb"),
               std::runtime_error);
  // A stopped copy ends with an error and leaves nothing behind.
  std::atomic<bool> stop{true};
  WriteBytes(dir.path() + "big.mdb", Pattern(2 * 1048576));
  EXPECT_THROW(CopyDatabaseFile(dir.path() + "big.mdb", target, &stop), std::runtime_error);
  EXPECT_EQ(ReadBytes(target), std::string("new\x03\x00\x00\x00", 7));
  EXPECT_EQ(FileNames(dir.path()), (std::vector<std::string>{"01data.mdb", "big.mdb", "data.mdb"}));
}

// ---------------------------------------------------------------------------
// SQLite online backup.

struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
  }
  ~Db() { sqlite3_close(db); }
  int Exec(const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  int64_t Int(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return v;
  }
  std::string Text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string v;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return v;
  }
};

// The writer keeps one invariant in every transaction: the counter equals
// the number of rows.  A copy that mixed two moments would break it.
TEST(SqliteBackupFileTest, ConsistentCopyWhileAnotherConnectionWrites) {
  for (const char* journal : {"WAL", "DELETE"}) {
    TempDir dir;
    const std::string source = dir.path() + "shop.db";
    {
      Db setup(source);
      ASSERT_EQ(setup.Exec(std::string("PRAGMA journal_mode=") + journal), SQLITE_OK);
      ASSERT_EQ(setup.Exec("CREATE TABLE rows (id INTEGER PRIMARY KEY, pad BLOB);"
                           "CREATE TABLE counter (n INTEGER);"
                           "INSERT INTO counter VALUES (0);"),
                SQLITE_OK);
      // Enough pages that the copy takes a while.
      ASSERT_EQ(setup.Exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s "
                           "WHERE i < 4000) INSERT INTO rows (pad) SELECT randomblob(1000) FROM s;"
                           "UPDATE counter SET n = (SELECT count(*) FROM rows);"),
                SQLITE_OK);
    }
    std::atomic<bool> done{false};
    std::atomic<int> commits{0};
    std::thread writer([&] {
      Db w(source);
      while (!done) {
        if (w.Exec("BEGIN IMMEDIATE; INSERT INTO rows (pad) VALUES (randomblob(3000));"
                   "INSERT INTO rows (pad) VALUES (randomblob(3000));"
                   "UPDATE counter SET n = n + 2; COMMIT;") == SQLITE_OK) {
          ++commits;
        } else {
          w.Exec("ROLLBACK");
        }
      }
    });
    while (commits < 5) std::this_thread::yield();
    const std::string target = dir.path() + "bak/12shop.db";
    std::filesystem::create_directories(dir.path() + "bak");
    const bool ok = SqliteBackupFile(source, target);
    done = true;
    writer.join();
    ASSERT_TRUE(ok) << journal;
    EXPECT_EQ(FileNames(dir.path() + "bak"), std::vector<std::string>{"12shop.db"}) << journal;

    Db copy(target);
    EXPECT_EQ(copy.Text("PRAGMA integrity_check"), "ok") << journal;
    const int64_t n = copy.Int("SELECT n FROM counter");
    EXPECT_GE(n, 4000) << journal;
    EXPECT_EQ(copy.Int("SELECT count(*) FROM rows"), n) << journal;
  }
}

TEST(SqliteBackupFileTest, MissingSourceFailsAndKeepsTheOlderCopy) {
  TempDir dir;
  const std::string target = dir.path() + "05shop.db";
  WriteBytes(target, "older copy");
  EXPECT_FALSE(SqliteBackupFile(dir.path() + "shop.db", target));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "shop.db"));  // not made by the backup
  WriteBytes(dir.path() + "junk.db", std::string(8192, 'j'));
  EXPECT_FALSE(SqliteBackupFile(dir.path() + "junk.db", target));
  EXPECT_EQ(ReadBytes(target), "older copy");
  EXPECT_EQ(FileNames(dir.path()), (std::vector<std::string>{"05shop.db", "junk.db"}));
}

// ---------------------------------------------------------------------------
// Engines reached through a connection.

TEST(BackupOnConnectionTest, AccessCopiesTheFileAfterGivingTheConnectionBack) {
  TempDir dir;
  WriteBytes(dir.path() + "data.mdb", Pattern(5000));
  // The copy needs only the connection's parameters.
  tarvel::Connection connection({{"DriverID", "MSAcc"}, {"Database", dir.path() + "data.mdb"}});
  tarvel::Query query;
  int given_back = 0;
  auto file = BackupOnConnection(connection, query, dir.path() + "bak", 4, [&] { ++given_back; });
  ASSERT_FALSE(file.has_value());  // the folder is made by the caller, not here
  std::filesystem::create_directories(dir.path() + "bak");
  file = BackupOnConnection(connection, query, dir.path() + "bak", 4, [&] { ++given_back; });
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, dir.path() + "bak/04data.mdb");
  EXPECT_EQ(ReadBytes(*file).size(), 5004u);
  EXPECT_EQ(Trailer(ReadBytes(*file)), 5000u);
  EXPECT_EQ(given_back, 2);
}

TEST(BackupOnConnectionTest, RefusedStatementAndUnknownEngineFail) {
  TempDir dir;
  // Not connected: the statement is refused.
  tarvel::Connection mssql({{"DriverID", "MSSQL"}, {"Database", "Sales"}});
  tarvel::Query query;
  EXPECT_FALSE(BackupOnConnection(mssql, query, dir.path(), 4, [] {}).has_value());
  EXPECT_EQ(query.SQL().Text(),
            "BACKUP DATABASE \"Sales\" TO DISK = '" + dir.path() + "/04Sales.SQLbak'");
  EXPECT_EQ(query.GetConnection(), nullptr);
  tarvel::Connection other({{"DriverID", "Oracle"}, {"Database", "x"}});
  EXPECT_FALSE(BackupOnConnection(other, query, dir.path(), 4, [] {}).has_value());
}

// ---------------------------------------------------------------------------
// PostgreSQL dump.

TEST(PgDumpDatabaseTest, DumpThatPgRestoreAccepts) {
  backup_test::EnsureQtApp();
  backup_test::PgScratchDatabase db;
  BACKUP_SKIP_WITHOUT_PG(db);
  ASSERT_NE(FindPgDump(), "");
  ASSERT_TRUE(backup_test::ExecDirect(db.params(),
                                      "CREATE TABLE customer (id INTEGER PRIMARY KEY, name TEXT);"
                                      "INSERT INTO customer VALUES (1, 'Ann'), (2, 'Bo')")
                  .ok());
  TempDir dir;
  const std::string target = dir.path() + "09" + db.name() + ".dump";
  WriteBytes(target, "last month");
  ASSERT_TRUE(PgDumpDatabase(db.params(), target));
  EXPECT_EQ(ReadBytes(target).substr(0, 5), "PGDMP");  // the custom format
  std::string listing;
  EXPECT_EQ(backup_test::PgRestoreList(db.cluster(), target, &listing), 0) << listing;
  EXPECT_NE(listing.find("TABLE public customer"), std::string::npos) << listing;
  EXPECT_NE(listing.find("TABLE DATA public customer"), std::string::npos) << listing;
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a copy of the data is private
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"09" + db.name() + ".dump"});

  // A wrong password: no dump, and the older file stays.
  tarvel::ConnectionParams wrong = db.params();
  for (auto& [k, v] : wrong) {
    if (k == "Password") v += "-wrong";
  }
  const std::string older = dir.path() + "10" + db.name() + ".dump";
  WriteBytes(older, "last month");
  EXPECT_FALSE(PgDumpDatabase(wrong, older));
  EXPECT_EQ(ReadBytes(older), "last month");
  EXPECT_EQ(FileNames(dir.path()).size(), 2u);
}

}  // namespace
