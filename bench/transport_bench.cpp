// The cost of the wire: each figure is measured through the transport (a
// loopback connection per client thread, log-in, the real server module on
// SQLite) and beside it the same work done directly in the process (the
// server module called on the same thread, or the file read from disk),
// printed with the ratio wire / direct.
//
//   transport_bench [--seconds N] [--mb N]
//
// 1. Round trips per second of GetServerDateTime with 1, 8 and 64 clients.
// 2. Round trips per second of a one-row SQL2OleVariant with 1, 8, 64 clients.
// 3. MB/s of one SQL2OleVariant whose result holds about N MB (default 100).
// 4. MB/s of one DownLoadFile of an N MB file.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/packet.h"
#include "client/tarvel_client.h"
#include "tests/client/e2e_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarvel::client::TarvelClient;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `work(thread_index)` on `threads` threads for `seconds`; returns
// calls per second.  `work` returns false on a failure, which aborts.
template <typename Setup, typename Work>
double Rate(int threads, double seconds, Setup setup, Work work) {
  std::atomic<long> calls{0};
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto state = setup(t);
      ++ready;
      while (!go) std::this_thread::yield();
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!work(state)) {
          std::fprintf(stderr, "call failed\n");
          std::exit(1);
        }
        ++n;
      }
      calls += n;
    });
  }
  while (ready < threads) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  return calls / Seconds(Clock::now() - start);
}

std::unique_ptr<TarvelClient> Connect(uint16_t port) {
  auto c = std::make_unique<TarvelClient>();
  tarvel::Status s = c->Open("127.0.0.1", port, tarvel_test::kUser, tarvel_test::kPassword);
  if (!s.ok()) {
    std::fprintf(stderr, "cannot connect: %s\n", s.message().c_str());
    std::exit(1);
  }
  return c;
}

void Row(const char* what, int clients, double wire, double direct, const char* unit) {
  std::printf("%-34s %3d  wire %12.1f %-5s direct %12.1f %-5s ratio %.3f\n", what, clients, wire,
              unit, direct, unit, wire / direct);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  int mb = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--mb") == 0) mb = std::atoi(argv[i + 1]);
  }
  tarvel_test::E2eServer server;
  if (!server.started().ok()) {
    std::fprintf(stderr, "cannot start: %s\n", server.started().message().c_str());
    return 1;
  }
  const uint16_t port = server.port();
  {
    auto c = Connect(port);
    auto r = c->ExecSQL("CREATE TABLE one (id INTEGER PRIMARY KEY, name VARCHAR(40))");
    r = c->ExecSQL("INSERT INTO one VALUES (1, 'the only row')");
    if (!r.ok() || !r->empty()) {
      std::fprintf(stderr, "setup failed\n");
      return 1;
    }
  }
  std::printf("figure                            clients\n");
  for (int clients : {1, 8, 64}) {
    const double wire = Rate(
        clients, seconds, [&](int) { return Connect(port); },
        [](std::unique_ptr<TarvelClient>& c) { return c->GetServerDateTime().ok(); });
    const double direct = Rate(
        clients, seconds, [](int) { return std::make_unique<TServerModule1>(); },
        [](std::unique_ptr<TServerModule1>& m) {
          int32_t reg = 1;
          m->GetServerDateTime(reg);
          return reg == 0;
        });
    Row("GetServerDateTime calls/s", clients, wire, direct, "/s");
  }
  const std::string one_row = "SELECT id, name FROM one WHERE id = 1";
  for (int clients : {1, 8, 64}) {
    const double wire = Rate(
        clients, seconds, [&](int) { return Connect(port); },
        [&](std::unique_ptr<TarvelClient>& c) {
          auto r = c->SQL2OleVariant(one_row);
          return r.ok() && r->err_msg.empty();
        });
    const double direct = Rate(
        clients, seconds, [](int) { return std::make_unique<TServerModule1>(); },
        [&](std::unique_ptr<TServerModule1>& m) {
          std::string err;
          m->SQL2OleVariant(one_row, err);
          return err.empty();
        });
    Row("one-row SQL2OleVariant calls/s", clients, wire, direct, "/s");
  }

  // About `mb` MB of text in 1000-character rows.
  const int rows = mb * 1000;
  {
    auto c = Connect(port);
    auto r = c->ExecSQL("CREATE TABLE big (id INTEGER PRIMARY KEY, payload TEXT)");
    r = c->ExecSQL("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(rows) +
                   ") INSERT INTO big SELECT i, hex(randomblob(500)) FROM n");
    if (!r.ok() || !r->empty()) {
      std::fprintf(stderr, "big table: %s\n", r.ok() ? r->c_str() : r.message().c_str());
      return 1;
    }
  }
  const double size_mb = rows * 1000.0 / 1e6;
  {
    auto c = Connect(port);
    auto t0 = Clock::now();
    auto r = c->SQL2OleVariant("SELECT id, payload FROM big");
    const double wire_s = Seconds(Clock::now() - t0);
    if (!r.ok() || !r->err_msg.empty()) {
      std::printf("SQL2OleVariant MB/s: not measured, the call failed: %s\n",
                  r.ok() ? r->err_msg.c_str() : r.message().c_str());
    } else {
      const size_t packet = r->packet.AsByteArray().items.size();
      TServerModule1 m;
      std::string err;
      t0 = Clock::now();
      tarvel::Variant v = m.SQL2OleVariant("SELECT id, payload FROM big", err);
      const double direct_s = Seconds(Clock::now() - t0);
      std::printf("%.0f MB SQL2OleVariant result (packet %.1f MB compressed)\n", size_mb,
                  packet / 1e6);
      Row("SQL2OleVariant MB/s", 1, size_mb / wire_s, size_mb / direct_s, "MB/s");
    }
  }
  {
    std::vector<uint8_t> content(static_cast<size_t>(mb) * 1000 * 1000);
    std::mt19937_64 gen(7);
    // Half random, half repeated: a file that compresses somewhat.
    for (size_t i = 0; i < content.size(); i += 8) {
      const uint64_t x = (i / 4096) % 2 ? gen() : 0x2020202020202020ull;
      std::memcpy(&content[i], &x, std::min<size_t>(8, content.size() - i));
    }
    std::ofstream(server.dir() + "Upload/big.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    auto c = Connect(port);
    auto t0 = Clock::now();
    auto r = c->DownLoadFile("big.bin");
    const double wire_s = Seconds(Clock::now() - t0);  // the packet is here
    auto bytes = r.ok() ? tarvel::client::DecompressPacket(r->file)
                        : tarvel::Result<std::vector<uint8_t>>::Error(r.message());
    if (!bytes.ok() || *bytes != content) {
      std::fprintf(stderr, "download failed\n");
      return 1;
    }
    // Directly: the same file read from the file system.
    t0 = Clock::now();
    std::ifstream in(server.dir() + "Upload/big.bin", std::ios::binary);
    std::vector<uint8_t> direct(content.size());
    in.read(reinterpret_cast<char*>(direct.data()), static_cast<std::streamsize>(direct.size()));
    const double direct_s = Seconds(Clock::now() - t0);
    Row("DownLoadFile MB/s (vs file read)", 1, content.size() / 1e6 / wire_s,
        content.size() / 1e6 / direct_s, "MB/s");
    // And the method called in the process, to show what the wire adds.
    TServerModule1 m;
    int32_t size = 0;
    t0 = Clock::now();
    tarvel::Variant v = m.DownLoadFile("big.bin", size);
    const double module_s = Seconds(Clock::now() - t0);
    Row("DownLoadFile MB/s (vs module call)", 1, content.size() / 1e6 / wire_s,
        content.size() / 1e6 / module_s, "MB/s");
  }
  return 0;
}
