// Calls per second of SQL2OleVariant for a one-row lookup by key, from 1, 8
// and 64 threads in one process, beside the same lookup run directly on the
// engine's driver (one connection per thread, no pool, no packet, no
// compression), and the ratio of the two.
//
//   methods_sql2olevariant_bench [--seconds N] [--pg]
//
// SQLite runs on a file in a temporary folder; with --pg the lookup also
// runs on the PostgreSQL database named by TARVEL_TEST_PG_* (a table of its
// own, dropped afterwards).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/data/connection.h"
#include "platform/data/driver.h"
#include "platform/data/mem_table.h"
#include "platform/data/query.h"
#include "server/dbconfig/uAppPath.h"
#include "server/methods/uServerModule.h"
#include "server/pools/uFDPools.h"

namespace {

// Keys are drawn from 1..kRows and Fill inserts exactly these ids, so every lookup matches one
// row.
constexpr int kRows = 10000;

// Two seconds per measurement by default; PostgreSQL runs only when --pg is given.
struct Options {
  double seconds = 2.0;
  bool pg = false;
};

// Opens a fresh connection for each statement. On failure it prints the SQL text and the message
// to stderr and returns false, so callers can chain calls with && and stop at the first failure.
bool Exec(const tarvel::ConnectionParams& params, const std::string& sql) {
  tarvel::Connection c(params);
  tarvel::Status s = c.Open();
  if (s.ok()) {
    tarvel::Query q;
    q.SetConnection(&c);
    q.SQL().SetText(sql);
    s = q.ExecSQL();
  }
  if (!s.ok()) std::fprintf(stderr, "%s: %s\n", sql.c_str(), s.message().c_str());
  return s.ok();
}

// The key is written into the SQL text rather than bound, so each call sends a statement of its
// own.
std::string LookupSql(const std::string& table, int key) {
  return "SELECT id, name, amount FROM " + table + " WHERE id = " + std::to_string(key);
}

// Runs `body(thread_index, key)` on `threads` threads for `seconds`;
// returns calls per second.
template <typename Body>
double Measure(int threads, double seconds, Body body) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> calls{0};
  std::vector<std::thread> pool;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Each thread seeds its own generator from its index, so key sequences differ between
      // threads but repeat from run to run.
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      std::uniform_int_distribution<int> key(1, kRows);
      int64_t n = 0;
      // A relaxed load is enough because stop only has to become visible eventually; the counts
      // are combined after join.
      while (!stop.load(std::memory_order_relaxed)) {
        // A failing call aborts the whole process instead of being counted.
        if (!body(t, key(rng))) std::abort();
        ++n;
      }
      // Each thread adds its count once at the end, which keeps the shared atomic out of the hot
      // loop.
      calls.fetch_add(n);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& th : pool) th.join();
  // Elapsed time runs from before the threads start to after all have joined, so start-up and the
  // last calls are included. For example, 41,000 calls in 2.05 s give 20,000 calls/s.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(calls.load()) / elapsed;
}

void RunEngine(const char* engine, const tarvel::ConnectionParams& params, const std::string& table,
               const Options& opt) {
  // The temporary ofstream is flushed and closed at the end of this full expression, so the file
  // is complete before the pools below are created. It holds one key=value line per parameter,
  // each ending in CRLF.
  std::ofstream(AppPath + "DataBase.CFG", std::ios::binary | std::ios::trunc) << [&] {
    std::string text;
    for (const auto& [k, v] : params) text += k + "=" + v + "\r\n";
    return text;
  }();
  for (int threads : {1, 8, 64}) {
    double module_rate;
    {
      // This scope ends at the closing brace, before the direct connections below are opened.
      TFDPoolsLifetime pools;
      // Warm the pools first: a running server keeps its connections, so
      // connecting is no part of a lookup's cost.
      {
        std::vector<TFDPooledConnection> conns;
        std::vector<TFDPooledQuery> queries;
        // At most kFDPoolCapacity entries are held at once, and the vectors are destroyed at the
        // end of this block, before any measuring.
        for (int t = 0; t < std::min(threads, kFDPoolCapacity); ++t) {
          conns.emplace_back(FDConnectionPool);
          queries.emplace_back(FDQueryPool);
          // An empty handle from either pool aborts the run.
          if (!conns.back() || !queries.back()) std::abort();
        }
      }
      std::vector<std::unique_ptr<TServerModule1>> modules;
      // There is one module per thread, and thread t only touches modules[t], so no module is
      // shared between threads.
      for (int t = 0; t < threads; ++t) modules.push_back(std::make_unique<TServerModule1>());
      module_rate = Measure(threads, opt.seconds, [&](int t, int key) {
        std::string err;
        tarvel::Variant v =
            modules[static_cast<size_t>(t)]->SQL2OleVariant(LookupSql(table, key), err);
        if (!err.empty()) std::fprintf(stderr, "SQL2OleVariant: %s\n", err.c_str());
        // A call counts only when the error text is empty and the result is a byte array.
        return err.empty() && v.IsByteArray();
      });
    }
    double direct_rate;
    {
      // Every direct connection is opened before timing starts, and each thread uses only its own.
      std::vector<std::unique_ptr<tarvel::Connection>> conns;
      for (int t = 0; t < threads; ++t) {
        conns.push_back(std::make_unique<tarvel::Connection>(params));
        if (!conns.back()->Open().ok()) std::abort();
      }
      direct_rate = Measure(threads, opt.seconds, [&](int t, int key) {
        // Each call gets a fresh MemTable for its rows; success requires exactly one row.
        tarvel::MemTable rows;
        tarvel::ExecInfo info;
        tarvel::Status s =
            conns[static_cast<size_t>(t)]->driver()->Execute(LookupSql(table, key), &rows, &info);
        return s.ok() && rows.RowCountAll() == 1;
      });
    }
    std::printf(
        "%-7s threads=%-3d SQL2OleVariant %10.0f calls/s   direct %10.0f calls/s   "
        "ratio %.2f\n",
        engine, threads, module_rate, direct_rate, module_rate / direct_rate);
    // Flushes so each line shows as soon as its thread count finishes.
    std::fflush(stdout);
  }
}

// Builds a single multi-row INSERT for all kRows rows. Row i gets name 'name i' and amount 3*i
// plus .25, so i = 2 gives (2,'name 2',6.25).
std::string Fill(const std::string& table) {
  std::string sql = "INSERT INTO " + table + " (id, name, amount) VALUES ";
  for (int i = 1; i <= kRows; ++i) {
    if (i > 1) sql += ",";
    sql += "(" + std::to_string(i) + ",'name " + std::to_string(i) + "'," + std::to_string(i * 3) +
           ".25)";
  }
  return sql;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A --seconds with no following value falls to the usage branch; atof gives 0 for a
    // non-number.
    if (a == "--seconds" && i + 1 < argc) {
      opt.seconds = std::atof(argv[++i]);
    } else if (a == "--pg") {
      opt.pg = true;
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--pg]\n", argv[0]);
      return 2;
    }
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarvel-bench-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl then names the created folder. AppPath
  // gets a slash because file names are appended to it directly.
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  AppPath = tmpl + "/";
  const std::string create = " (id INTEGER PRIMARY KEY, name VARCHAR(40), amount DOUBLE PRECISION)";

  tarvel::ConnectionParams sqlite = {{"DriverID", "SQLite"}, {"Database", AppPath + "bench.db"}};
  // If creating or filling fails, the SQLite run is skipped and the program continues.
  if (Exec(sqlite, "CREATE TABLE lookup" + create) && Exec(sqlite, Fill("lookup"))) {
    RunEngine("SQLite", sqlite, "lookup", opt);
  }

  if (opt.pg) {
    // An unset variable becomes an empty string.
    auto env = [](const char* n) {
      const char* v = std::getenv(n);
      return std::string(v ? v : "");
    };
    tarvel::ConnectionParams pg = {{"DriverID", "PG"},
                                   {"Server", env("TARVEL_TEST_PG_HOST")},
                                   {"Port", env("TARVEL_TEST_PG_PORT")},
                                   {"Database", env("TARVEL_TEST_PG_DATABASE")},
                                   {"User_Name", env("TARVEL_TEST_PG_USER")},
                                   {"Password", env("TARVEL_TEST_PG_PASSWORD")}};
    // The process id in the table name keeps parallel runs on one server apart.
    std::string table = "bench_lookup_" + std::to_string(getpid());
    if (Exec(pg, "CREATE TABLE " + table + create) && Exec(pg, Fill(table))) {
      RunEngine("PG", pg, table, opt);
    }
    (void)Exec(pg, "DROP TABLE IF EXISTS " + table);
  }
  // Removes the whole temporary folder, including bench.db and DataBase.CFG.
  std::filesystem::remove_all(tmpl);
  return 0;
}
