// The client library against the real server module behind the transport,
// on SQLite, over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "client/datasets.h"
#include "client/packet.h"
#include "client/tarvel_client.h"
#include "tests/client/e2e_server.h"

namespace tarvel::client {
namespace {

using namespace std::chrono_literals;
using tarvel_test::kPassword;
using tarvel_test::kUser;

// Gives the same bytes on every run for a given seed; each byte is the low byte of one 32-bit
// draw.
std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// Each test gets a fresh server, with its own temporary folder and SQLite file, and a client
// already logged in with the one account. SetUp asserts both, so a server that fails to start ends
// the test before any call.
class ClientE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started().ok()) << server_.started().message();
    ASSERT_TRUE(client_.Open("127.0.0.1", server_.port(), kUser, kPassword).ok());
  }
  // Returns the server's error text, which is empty on success; a transport failure records a test
  // failure and returns a text that no expectation of "" will match.
  std::string Exec(const std::string& sql) {
    Result<std::string> r = client_.ExecSQL(sql);
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? *r : "call failed";
  }
  // Reads the name column of table t in id order; on failure it returns an empty list after
  // recording the failure.
  std::vector<std::string> Names() {
    Result<MemTable> t = QueryDataset(client_, "SELECT name FROM t ORDER BY id");
    EXPECT_TRUE(t.ok()) << t.message();
    std::vector<std::string> out;
    if (!t.ok()) return out;
    for (t->First(); !t->Eof(); t->Next()) out.push_back(t->Value(0).ToString());
    return out;
  }

  tarvel_test::E2eServer server_;
  TarvelClient client_;
};

TEST_F(ClientE2eTest, LogInIsRequiredAndChecked) {
  TarvelClient c;
  Status s = c.Open("127.0.0.1", server_.port(), kUser, "wrong");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(c.rpc().last_error_code(), ErrorCode::kLoginRefused);
  EXPECT_TRUE(c.rpc().connected());  // a refusal leaves the connection open
  Result<ServerTime> t = c.GetServerDateTime();
  EXPECT_FALSE(t.ok());
  // A call made before any successful login gets its own error code, distinct from the refusal of
  // the login itself.
  EXPECT_EQ(c.rpc().last_error_code(), ErrorCode::kNotLoggedIn);
  ASSERT_TRUE(c.rpc().Login(kUser, kPassword).ok());
  EXPECT_EQ(c.rpc().roles(), std::vector<std::string>{"admins"});
  EXPECT_TRUE(c.GetServerDateTime().ok());

  // The same port also accepts a connection over IPv6 loopback.
  TarvelClient v6;
  ASSERT_TRUE(v6.Open("::1", server_.port(), kUser, kPassword).ok());
  EXPECT_TRUE(v6.GetServerDateTime().ok());
}

TEST_F(ClientE2eTest, QueryAndUpdateMethods) {
  Result<ServerTime> now = client_.GetServerDateTime();
  ASSERT_TRUE(now.ok()) << now.message();
  EXPECT_EQ(now->reg, 0);
  // time(nullptr)/86400 counts days since the Unix epoch, and adding 25569 shifts that count onto
  // the server's day numbering. The one-day tolerance covers any zone offset.
  const double local_days = 25569.0 + (std::time(nullptr) + 0.0) / 86400.0;
  EXPECT_NEAR(now->days, local_days, 1.0);  // local time: within the zone offset

  EXPECT_EQ(Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL)"), "");
  EXPECT_EQ(Exec("INSERT INTO t (id, name) VALUES (1, 'one')"), "");
  EXPECT_NE(Exec("INSERT INTO nowhere VALUES (1)"), "");  // the database's message

  // UpdateSQL: a compressed list of lines run as one command.
  const std::string lines = "INSERT INTO t (id, name)\r\nVALUES (2, 'two')";
  // The body is the compressed bytes of the text; its CR LF joins two lines into one INSERT, and
  // an empty reply means success.
  Result<std::string> u = client_.UpdateSQL(
      CompressPacket(std::span(reinterpret_cast<const uint8_t*>(lines.data()), lines.size())));
  ASSERT_TRUE(u.ok()) << u.message();
  EXPECT_EQ(*u, "");
  EXPECT_EQ(Names(), (std::vector<std::string>{"one", "two"}));

  // A change packet written from the client's dataset.
  Result<MemTable> t = QueryDataset(client_, "SELECT id, name FROM t ORDER BY id");
  ASSERT_TRUE(t.ok()) << t.message();
  t->First();
  ASSERT_TRUE(t->SetValue("name", Variant::Bstr("uno")).ok());
  t->Append();
  ASSERT_TRUE(t->SetValue("id", Variant::I4(3)).ok());
  ASSERT_TRUE(t->SetValue("name", Variant::Bstr("three")).ok());
  // The packet carries the edit of the first row and the appended row with id 3; both are applied
  // to table t.
  Result<std::string> applied = ApplyDatasetChanges(client_, "t", *t);
  ASSERT_TRUE(applied.ok()) << applied.message();
  EXPECT_EQ(*applied, "");
  EXPECT_EQ(Names(), (std::vector<std::string>{"uno", "two", "three"}));

  // A bad statement still completes as a call: the failure is in err_msg, and no data packet comes
  // back.
  Result<PacketReply> bad = client_.SQL2OleVariant("SELEC nothing");
  ASSERT_TRUE(bad.ok());
  EXPECT_NE(bad->err_msg, "");
  EXPECT_TRUE(bad->packet.IsEmptyOrNull());

  // A large result (compressed frame) and a large SQL text (compressed
  // request) both travel.
  std::string insert = "INSERT INTO t (id, name) VALUES ";
  // About 2990 value groups make the text well over 1024 bytes, which the assert below confirms;
  // the reply that Names reads is large as well.
  for (int i = 10; i < 3000; ++i) {
    insert +=
        (i > 10 ? ",(" : "(") + std::to_string(i) + ", 'name number " + std::to_string(i) + "')";
  }
  ASSERT_GT(insert.size(), 1024u);
  EXPECT_EQ(Exec(insert), "");
  // Ids 1 to 3 from earlier, plus ids 10 to 2999.
  EXPECT_EQ(Names().size(), 3u + 2990u);

  // StoredProc travels; SQLite has no procedures, so the call reports why.
  Result<StoredProcReply> sp = client_.StoredProc("no_such_proc", Variant::Null(), true);
  // Either form of failure is accepted: an error of the call, or a reply that carries a message.
  EXPECT_TRUE(sp.ok() ? !sp->err_msg.empty() : !sp.message().empty());
  EXPECT_TRUE(client_.GetServerDateTime().ok());  // the connection goes on
}

TEST_F(ClientE2eTest, FileMethods) {
  // 300 KB of seeded pseudo-random bytes, which hardly compress, so the request stays large.
  const std::vector<uint8_t> content = RandomBytes(300 * 1024, 1);
  Result<bool> up = client_.UploadFile(CompressPacket(content), "report.bin");
  ASSERT_TRUE(up.ok()) << up.message();
  EXPECT_TRUE(*up);

  Result<UploadListing> list = client_.CheckUpload();
  ASSERT_TRUE(list.ok()) << list.message();
  EXPECT_EQ(list->count, 1);
  EXPECT_NE(list->file_name.find("report.bin"), std::string::npos) << list->file_name;

  Result<DownloadReply> down = client_.DownLoadFile("report.bin");
  ASSERT_TRUE(down.ok()) << down.message();
  // size is the length of the original content; the file comes back compressed and must match byte
  // for byte once decompressed.
  EXPECT_EQ(down->size, static_cast<int32_t>(content.size()));
  Result<std::vector<uint8_t>> bytes = DecompressPacket(down->file);
  ASSERT_TRUE(bytes.ok()) << bytes.message();
  EXPECT_EQ(*bytes, content);

  // A NUL and 0xFF check that a plain packet carries raw bytes rather than text.
  const std::vector<uint8_t> small = {'h', 'i', 0, 0xFF};
  Result<std::string> posted = client_.PostData(PlainPacket(small), "Data/Sub", "note.dat");
  ASSERT_TRUE(posted.ok()) << posted.message();
  EXPECT_EQ(*posted, "");
  Result<PacketReply> read = client_.ReadData("Data/Sub", "note.dat");
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read->err_msg, "");
  ASSERT_TRUE(read->packet.IsByteArray());
  EXPECT_EQ(read->packet.AsByteArray().items, small);

  Result<std::string> deleted = client_.DeleteData("Data/Sub", "note.dat");
  ASSERT_TRUE(deleted.ok()) << deleted.message();
  EXPECT_EQ(*deleted, "");
  EXPECT_FALSE(std::filesystem::exists(server_.dir() + "Data/Sub/note.dat"));

  // Paths that leave the program folder are refused by the methods.
  Result<bool> escape = client_.UploadFile(CompressPacket(small), "../escape.bin");
  // A refusal may come either as a call error or as a false result. Relative to the Upload folder,
  // "../" would land in the program folder itself, so that is where the check looks.
  EXPECT_TRUE(!escape.ok() || !*escape);
  EXPECT_FALSE(std::filesystem::exists(server_.dir() + "escape.bin"));
}

// Each session locks one instance from the pool. Ending a session unlocks that instance for reuse
// instead of destroying it, so Count grows only while every instance is busy.
TEST_F(ClientE2eTest, SessionsReusePooledInstances) {
  ASSERT_TRUE(client_.GetServerDateTime().ok());
  EXPECT_EQ(server_.instances().Count(), 1);
  {
    TarvelClient second;
    ASSERT_TRUE(second.Open("127.0.0.1", server_.port(), kUser, kPassword).ok());
    ASSERT_TRUE(second.GetServerDateTime().ok());
    EXPECT_EQ(server_.instances().Count(), 2);
  }
  client_.rpc().Close();
  // The server releases the instance only after it notices the close, so this polls for up to 5 s
  // (500 × 10 ms).
  for (int i = 0; i < 500 && server_.instances().BusyCount() > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server_.instances().BusyCount(), 0);
  TarvelClient third;
  ASSERT_TRUE(third.Open("127.0.0.1", server_.port(), kUser, kPassword).ok());
  ASSERT_TRUE(third.GetServerDateTime().ok());
  EXPECT_EQ(server_.instances().Count(), 2);  // reused, none made
  EXPECT_EQ(server_.instances().BusyCount(), 1);

  // A stop and a new start keep the instances.
  server_.server().Stop();
  // Stopping ends every session and unlocks their instances at once.
  EXPECT_EQ(server_.instances().BusyCount(), 0);
  // Port 0 asks for a new free port; port() reads the bound port, so the next client follows it.
  server_.server().SetPort(0);
  ASSERT_TRUE(server_.server().Start().ok());
  TarvelClient fourth;
  ASSERT_TRUE(fourth.Open("127.0.0.1", server_.port(), kUser, kPassword).ok());
  ASSERT_TRUE(fourth.GetServerDateTime().ok());
  EXPECT_EQ(server_.instances().Count(), 2);
}

// Fifty threads each open their own client and make five rounds of a query plus a time call. A
// thread counts only if every one of its calls gave the right answer, so any lost or mixed-up
// reply shows as fewer than 50.
TEST_F(ClientE2eTest, FiftyClientsCallAtOnce) {
  EXPECT_EQ(Exec("CREATE TABLE n (v INTEGER)"), "");
  EXPECT_EQ(Exec("INSERT INTO n VALUES (42)"), "");
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&] {
      TarvelClient c;
      // A failed open returns without counting, which shows up as a shortfall in `good`.
      if (!c.Open("127.0.0.1", server_.port(), kUser, kPassword).ok()) return;
      bool all = true;
      for (int k = 0; k < 5; ++k) {
        Result<MemTable> t = QueryDataset(c, "SELECT v FROM n");
        all = all && t.ok() && t->RecordCount() == 1 && t->Value(0).ToInt32() == 42;
        all = all && c.GetServerDateTime().ok();
      }
      if (all) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 50);
}

}  // namespace
}  // namespace tarvel::client
