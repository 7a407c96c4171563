// Opening 1,000,000 rows of 6 mixed columns on SQLite and saving them as a
// dataset packet, beside a plain sqlite3_step loop that reads every value;
// prints both times and their ratio.
//
// Usage: dataset_bench [rows] [database-file]
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/data/connection.h"
#include "platform/data/query.h"

namespace {

using Clock = std::chrono::steady_clock;
// The same statement feeds both RawFetch and OpenAndSave, so both paths read the same rows in the
// same id order.
const char kSelect[] = "SELECT id, qty, price, name, note, data FROM bench ORDER BY id";

// A failed step ends the process with status 1 and prints the message, so no timing ever runs
// against a half-built table.
void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "dataset_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

// Rebuilds the table in one call: drop, create, then a recursive CTE that inserts `rows` rows. For
// i = 3 the row is qty 3, price 0.75, name 'name 3', note NULL (because 3 % 3 = 0) and 16 random
// bytes, so every third note is NULL.
void Fill(const std::string& path, long rows) {
  tarvel::Connection c({{"DriverID", "SQLite"}, {"Database", path}});
  Check(c.Open().ok(), "cannot open " + path);
  tarvel::Query q;
  q.SetConnection(&c);
  q.SQL().SetText(
      "DROP TABLE IF EXISTS bench;"
      "CREATE TABLE bench (id INTEGER PRIMARY KEY, qty INTEGER, price REAL, name VARCHAR(40),"
      " note TEXT, data BLOB);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) +
      ") INSERT INTO bench SELECT i, i % 1000, i * 0.25, 'name ' || i,"
      " CASE WHEN i % 3 = 0 THEN NULL ELSE 'a somewhat longer note for row ' || i END,"
      " randomblob(16) FROM n;");
  // ExecSQL takes the whole multi-statement text at once; its status message is what Check prints
  // on failure.
  tarvel::Status st = q.ExecSQL();
  Check(st.ok(), st.message());
}

// The engine's own fetch: every value read by its storage class.
double RawFetch(const std::string& path, uint64_t* checksum) {
  sqlite3* db;
  Check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite3_open");
  // The clock starts after the database is opened, so only prepare, step and the column reads are
  // counted.
  auto t0 = Clock::now();
  sqlite3_stmt* st;
  Check(sqlite3_prepare_v2(db, kSelect, -1, &st, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
  // The checksum folds in every value so the reads cannot be skipped: integers as they are,
  // doubles truncated, and text or blob as first byte plus length; NULLs fall to the default case
  // and add nothing.
  uint64_t sum = 0;
  int n = sqlite3_column_count(st);
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER:
          sum += static_cast<uint64_t>(sqlite3_column_int64(st, c));
          break;
        case SQLITE_FLOAT:
          sum += static_cast<uint64_t>(sqlite3_column_double(st, c));
          break;
        case SQLITE_TEXT:
          sum += sqlite3_column_text(st, c)[0] + static_cast<uint64_t>(sqlite3_column_bytes(st, c));
          break;
        case SQLITE_BLOB:
          sum += static_cast<const uint8_t*>(sqlite3_column_blob(st, c))[0] +
                 static_cast<uint64_t>(sqlite3_column_bytes(st, c));
          break;
        default:
          break;
      }
    }
  }
  // The statement is finalized inside the timed span; closing the database happens after the clock
  // stops.
  sqlite3_finalize(st);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sqlite3_close(db);
  *checksum = sum;
  return secs;
}

// Returns the seconds from before Query::Open to after SaveToStream on an already open connection;
// the out-parameters carry the SaveToStream share alone, the packet size and the table's row
// count.
double OpenAndSave(const std::string& path, size_t* packet_size, int64_t* rows, double* save_secs) {
  tarvel::Connection c({{"DriverID", "SQLite"}, {"Database", path}});
  Check(c.Open().ok(), "cannot open " + path);
  auto t0 = Clock::now();
  tarvel::Query q;
  q.SetConnection(&c);
  q.SQL().SetText(kSelect);
  tarvel::Status st = q.Open();
  Check(st.ok(), st.message());
  // t1 splits the total: t0..t1 is opening and fetching, t1..t2 is serializing the rows into the
  // packet.
  auto t1 = Clock::now();
  std::vector<uint8_t> packet;
  Check(q.SaveToStream(packet).ok(), "save");
  auto t2 = Clock::now();
  double secs = std::chrono::duration<double>(t2 - t0).count();
  *save_secs = std::chrono::duration<double>(t2 - t1).count();
  *packet_size = packet.size();
  *rows = q.Table().RowCountAll();
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to a million rows; atol gives 0 for a non-numeric argument.
  long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::string path = argc > 2 ? argv[2]
                              : (std::filesystem::temp_directory_path() /
                                 ("tarvel-dataset-bench-" + std::to_string(getpid()) + ".db"))
                                    .string();
  // Only a file this program named itself is deleted at the end; a path given on the command line
  // is kept.
  bool own_file = argc <= 2;
  Fill(path, rows);

  // Warm the page cache, then alternate the two and keep the best of three.
  uint64_t checksum = 0;
  // This untimed pass reads the whole table once so the timed runs find its pages already cached.
  RawFetch(path, &checksum);
  // 1e9 seconds is the starting minimum. Each round keeps the faster run, and `save` is taken from
  // the same run as the best total so the two figures belong together.
  double raw = 1e9, ours = 1e9, save = 0;
  size_t packet_size = 0;
  int64_t got = 0;
  for (int i = 0; i < 3; ++i) {
    raw = std::min(raw, RawFetch(path, &checksum));
    double save_secs;
    double t = OpenAndSave(path, &packet_size, &got, &save_secs);
    if (t < ours) ours = t, save = save_secs;
  }
  // `got` holds the row count of the last OpenAndSave run.
  Check(got == rows, "row count differs");
  std::printf("rows: %ld, columns: 6 (integer, integer, real, varchar, text with nulls, blob)\n",
              rows);
  std::printf("sqlite3_step loop reading every value: %.3f s\n", raw);
  std::printf(
      "Query.Open + SaveToStream:             %.3f s (SaveToStream %.3f s; packet %zu bytes)\n",
      ours, save, packet_size);
  // A ratio above 1 means the dataset path is slower. For example, 1.5 s against 0.5 s prints
  // 3.00.
  std::printf("ratio: %.2f\n", ours / raw);
  // SQLite may leave -wal and -shm files beside the database. The error_code overload of remove
  // never throws, so missing files are ignored.
  if (own_file) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ec);
  }
  return 0;
}
