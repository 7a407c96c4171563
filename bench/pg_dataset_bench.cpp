// Opening 1,000,000 rows of 6 mixed columns on PostgreSQL and saving them as
// a dataset packet, beside libpq's own fetch of the same rows reading every
// value; prints both times and their ratio.
//
// Usage: pg_dataset_bench [rows]
// The server comes from TARVEL_TEST_PG_HOST/PORT/USER/PASSWORD/DATABASE;
// the benchmark works in a table of its own and drops it at the end.
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/data/connection.h"
#include "platform/data/query.h"

namespace {

using Clock = std::chrono::steady_clock;

// An unset variable reads as an empty string.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Exits with status 1 at the first failed step, after printing the reason.
void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "pg_dataset_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

// OpenAndSave and main both build their connections from this, so they reach the same server and
// database that RawFetch reads from the same variables.
tarvel::ConnectionParams Params() {
  return {{"DriverID", "PG"},
          {"Server", Env("TARVEL_TEST_PG_HOST")},
          {"Port", Env("TARVEL_TEST_PG_PORT")},
          {"Database", Env("TARVEL_TEST_PG_DATABASE")},
          {"User_Name", Env("TARVEL_TEST_PG_USER")},
          {"Password", Env("TARVEL_TEST_PG_PASSWORD")}};
}

// Runs one statement on the caller's open connection and exits if it fails.
void Run(tarvel::Connection& c, const std::string& sql) {
  tarvel::Query q;
  q.SetConnection(&c);
  q.SQL().SetText(sql);
  tarvel::Status st = q.ExecSQL();
  Check(st.ok(), st.message());
}

// libpq's own fetch: every value of every row read.
double RawFetch(const std::string& select, uint64_t* checksum) {
  // Both arrays end in nullptr as PQconnectdbParams requires; the final 0 keeps dbname from being
  // read as a connection string. The client encoding is fixed to UTF8.
  const char* keys[] = {"host", "port", "dbname", "user", "password", "client_encoding", nullptr};
  std::string v[] = {Env("TARVEL_TEST_PG_HOST"),     Env("TARVEL_TEST_PG_PORT"),
                     Env("TARVEL_TEST_PG_DATABASE"), Env("TARVEL_TEST_PG_USER"),
                     Env("TARVEL_TEST_PG_PASSWORD"), "UTF8"};
  // `values` points into `v`, which stays alive through the PQconnectdbParams call.
  const char* values[] = {v[0].c_str(), v[1].c_str(), v[2].c_str(), v[3].c_str(),
                          v[4].c_str(), v[5].c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  Check(PQstatus(conn) == CONNECTION_OK, PQerrorMessage(conn));
  // The clock starts after connecting, so only the query and the reads are timed.
  auto t0 = Clock::now();
  // PQexec returns only after the whole result is on the client, so the loop below reads from
  // memory.
  PGresult* r = PQexec(conn, select.c_str());
  Check(PQresultStatus(r) == PGRES_TUPLES_OK, PQresultErrorMessage(r));
  uint64_t sum = 0;
  int rows = PQntuples(r), cols = PQnfields(r);
  for (int i = 0; i < rows; ++i) {
    for (int c = 0; c < cols; ++c) {
      // NULL notes are skipped. Other values add their first byte plus their text length, so 'name
      // 12' adds 110 for 'n' plus 7.
      if (PQgetisnull(r, i, c)) continue;
      sum += static_cast<unsigned char>(PQgetvalue(r, i, c)[0]) +
             static_cast<uint64_t>(PQgetlength(r, i, c));
    }
  }
  // Clearing the result is inside the timed span; closing the connection is not.
  PQclear(r);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  PQfinish(conn);
  *checksum = sum;
  return secs;
}

// Times from before Query::Open to after SaveToStream on a connection opened outside the span; the
// packet size and row count go back through the out-parameters.
double OpenAndSave(const std::string& select, size_t* packet_size, int64_t* rows) {
  tarvel::Connection c(Params());
  tarvel::Status st = c.Open();
  Check(st.ok(), st.message());
  auto t0 = Clock::now();
  tarvel::Query q;
  q.SetConnection(&c);
  q.SQL().SetText(select);
  st = q.Open();
  Check(st.ok(), st.message());
  std::vector<uint8_t> packet;
  Check(q.SaveToStream(packet).ok(), "save");
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  *packet_size = packet.size();
  *rows = q.Table().RowCountAll();
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  // Only the host variable is checked; the others may be empty.
  Check(!Env("TARVEL_TEST_PG_HOST").empty(), "TARVEL_TEST_PG_* are not set");
  // The process id in the name keeps parallel runs on one server apart.
  const std::string table = "tarvel_bench_" + std::to_string(getpid());
  const std::string select =
      "SELECT id, qty, price, name, note, data FROM " + table + " ORDER BY id";

  tarvel::Connection c(Params());
  tarvel::Status st = c.Open();
  Check(st.ok(), st.message());
  // Drops any table of the same name first so CREATE cannot fail on it.
  Run(c, "DROP TABLE IF EXISTS " + table);
  Run(c, "CREATE TABLE " + table +
             " (id integer PRIMARY KEY, qty integer, price double precision, name varchar(40),"
             " note text, data bytea)");
  // generate_series yields the rows. For i = 3: qty 3, price 0.75, a NULL note, and the 16 bytes
  // decoded from the 32 hex digits of md5('3').
  Run(c, "INSERT INTO " + table +
             " SELECT i, i % 1000, i * 0.25, 'name ' || i,"
             " CASE WHEN i % 3 = 0 THEN NULL ELSE 'a somewhat longer note for row ' || i END,"
             " decode(md5(i::text), 'hex') FROM generate_series(1, " +
             std::to_string(rows) + ") AS s(i)");
  // Refreshes the planner statistics for the new table before any timing.
  Run(c, "ANALYZE " + table);

  // Warm the server's cache, then alternate the two and keep the best of
  // three.
  uint64_t checksum = 0;
  // Untimed pass to warm the server's cache.
  RawFetch(select, &checksum);
  double raw = 1e9, ours = 1e9;
  size_t packet_size = 0;
  int64_t got = 0;
  for (int i = 0; i < 3; ++i) {
    raw = std::min(raw, RawFetch(select, &checksum));
    // The two minima are kept separately; got and packet_size come from the last round.
    ours = std::min(ours, OpenAndSave(select, &packet_size, &got));
  }
  // The table is dropped before the row-count check, so a mismatch still leaves no table behind.
  Run(c, "DROP TABLE " + table);
  Check(got == rows, "row count differs");
  std::printf("rows: %ld, columns: 6 (integer, integer, double, varchar, text with nulls, bytea)\n",
              rows);
  std::printf("libpq PQexec reading every value: %.3f s\n", raw);
  std::printf("Query.Open + SaveToStream:        %.3f s (packet %zu bytes)\n", ours, packet_size);
  std::printf("ratio: %.2f\n", ours / raw);
  return 0;
}
