// The server transport over loopback, with a small test class.
#include "platform/transport/tcp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/transport/socket_io.h"

namespace tarvel::transport {
namespace {

using namespace std::chrono_literals;

// A raw client: connects to the loopback address and exchanges messages.
class TestClient {
 public:
  // A failed connect only sets ok_ false; the socket and timeout are set up either way, so tests
  // check ok() or the first exchange.
  explicit TestClient(uint16_t port, bool ipv6 = false) {
    if (ipv6) {
      fd_.Reset(::socket(AF_INET6, SOCK_STREAM, 0));
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port);
      ok_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      fd_.Reset(::socket(AF_INET, SOCK_STREAM, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      ok_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    timeval tv{10, 0};  // a broken server fails the test instead of hanging it
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_.get(); }

  // Sends one message and takes the next frame as its reply.
  Result<Message> Exchange(const Message& m) {
    if (!WriteMessage(fd_.get(), m).ok()) return Result<Message>::Error("send failed");
    return Receive();
  }
  Result<Message> Receive() {
    // The high limit lets the client take any reply, including the 3 MiB echo.
    FrameRead fr = ReadFrame(fd_.get(), 1u << 30);
    // A timeout or closed connection becomes an error Result, not an ErrorMessage.
    if (fr.outcome != ReadOutcome::kOk) return Result<Message>::Error("closed: " + fr.error);
    return DecodeMessage(fr.body);
  }
  // The defaults are the only pair the fixture's authenticate handler accepts.
  bool Login(const std::string& user = "admin", const std::string& pw = "secret") {
    Result<Message> r = Exchange(LoginMessage{kProtocolVersion, user, pw});
    return r.ok() && std::holds_alternative<LoginOkMessage>(*r);
  }
  // cls defaults to the fixture's only registered class.
  Result<Message> Call(const std::string& method, std::vector<NamedValue> args,
                       const std::string& cls = "TEcho") {
    CallMessage c;
    // Ids count from 1 on each client.
    c.call_id = ++call_id_;
    c.class_name = cls;
    c.method_name = method;
    c.args = std::move(args);
    return Exchange(c);
  }
  // True when the server has closed the connection (not when the wait for
  // it timed out).
  bool Closed() {
    // Reads and drops one byte, so this belongs after every expected reply has been taken.
    uint8_t b;
    const ssize_t r = ::recv(fd_.get(), &b, 1, 0);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  UniqueFd fd_;
  bool ok_ = false;
  uint32_t call_id_ = 0;
};

// One object of the test class, handed out from the fixture's pool; serial tells tests which one
// served a call.
struct Instance {
  int serial;
  // Atomic because calls run on the server's threads.
  std::atomic<int> calls{0};
};

class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.class_name = "TEcho";
    // Echo's arguments arrive in declared order, so a[0] is Value and a[1] becomes the out
    // parameter Copy.
    table_.methods.push_back(
        MethodDef{"Echo",
                  {{"Value", ParamDirection::kIn}, {"Copy", ParamDirection::kOut}},
                  kVtVariant,
                  [](void* inst, std::vector<Variant>& a) {
                    ++static_cast<Instance*>(inst)->calls;
                    a[1] = a[0];
                    return a[0];
                  }});
    // Fail throws, and the exception text comes back to the client as the error message.
    table_.methods.push_back(MethodDef{"Fail", {}, kVtEmpty, [](void*, std::vector<Variant>&) {
                                         throw std::runtime_error("table missing");
                                         return Variant();
                                       }});
    // Serial shows which pooled instance a session holds.
    table_.methods.push_back(MethodDef{"Serial", {}, kVtI4, [](void* inst, std::vector<Variant>&) {
                                         return Variant::I4(static_cast<Instance*>(inst)->serial);
                                       }});
    // Slow keeps a call running long enough for Stop to arrive during it.
    table_.methods.push_back(MethodDef{"Slow", {}, kVtEmpty, [](void*, std::vector<Variant>&) {
                                         std::this_thread::sleep_for(200ms);
                                         return Variant();
                                       }});

    // Port 0 lets the system pick a free port, read back with BoundPort after Start.
    server_.SetPort(0);
    // Records each connection under mu_ on connect, before any log-in; the throw lets one test
    // check the server goes on when handlers throw.
    server_.SetOnConnect([this](Connection& c, const Channel& ch) {
      std::lock_guard lock(mu_);
      connected_.push_back(ch);
      open_.insert(&c);
      if (throw_in_handlers_) throw std::runtime_error("handler error");
    });
    server_.SetOnDisconnect([this](Connection& c) {
      std::lock_guard lock(mu_);
      ++disconnects_;
      open_.erase(&c);
      if (throw_in_handlers_) throw std::runtime_error("handler error");
    });
    server_.SetOnUserAuthenticate([](const std::string& user, const std::string& pw, bool& valid,
                                     std::vector<std::string>& roles) {
      // Both strings must match exactly, with case; the role "admins" comes back in
      // LoginOkMessage.
      valid = user == "admin" && pw == "secret";
      if (valid) roles.push_back("admins");
    });
    // OnGetClass gives the method table, while OnCreateInstance and OnDestroyInstance hand
    // instances out of and back to pool_.
    ServerClass cls;
    cls.name = "TEcho";
    cls.OnGetClass = [this](const MethodTable*& t) { t = &table_; };
    // Hands out the first pooled instance not in use, else makes one whose serial is the new pool
    // size: two sessions at once get 1 and 2, and a later session gets 1 again once both gave
    // theirs back.
    cls.OnCreateInstance = [this](void*& inst) {
      std::lock_guard lock(mu_);
      for (auto& i : pool_) {
        if (!busy_.count(i.get())) {
          busy_.insert(i.get());
          inst = i.get();
          return;
        }
      }
      pool_.push_back(std::make_unique<Instance>());
      pool_.back()->serial = static_cast<int>(pool_.size());
      busy_.insert(pool_.back().get());
      inst = pool_.back().get();
    };
    // Only marks the instance free; it stays in the pool for reuse.
    cls.OnDestroyInstance = [this](void* inst) {
      std::lock_guard lock(mu_);
      busy_.erase(static_cast<Instance*>(inst));
    };
    server_.RegisterClass(cls);
    // A failed bind stops the test here, before any client connects.
    ASSERT_TRUE(server_.Start().ok());
    port_ = server_.BoundPort();
  }

  // The handlers use the fixture's fields: stop before they go.
  void TearDown() override { server_.Stop(); }

  // Waits until `pred` holds (the server works on its own threads).
  template <typename Pred>
  bool Eventually(Pred pred) {
    // Up to 500 tries 10 ms apart, about five seconds; pred runs under mu_ so it can read the
    // fields the handlers change.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  MethodTable table_;
  TcpServer server_;
  uint16_t port_ = 0;
  // Guards connected_, open_, disconnects_, pool_ and busy_, which handlers change on server
  // threads.
  std::mutex mu_;
  std::vector<Channel> connected_;
  std::set<Connection*> open_;
  int disconnects_ = 0;
  // Read by handlers under mu_; a test sets it before its clients connect.
  bool throw_in_handlers_ = false;
  std::vector<std::unique_ptr<Instance>> pool_;
  std::set<Instance*> busy_;
};

// Expects an ErrorMessage reply and returns its code, or ErrorCode{0} so a wrong reply fails the
// checks without a crash.
ErrorCode CodeOf(const Result<Message>& r) {
  EXPECT_TRUE(r.ok()) << r.message();
  const auto* e = r.ok() ? std::get_if<ErrorMessage>(&*r) : nullptr;
  EXPECT_NE(e, nullptr);
  return e ? e->code : ErrorCode{0};
}

TEST_F(TcpServerTest, LogInRefusedThenAcceptedOnTheSameConnection) {
  TestClient c(port_);
  ASSERT_TRUE(c.ok());
  // Case differences in user or password, and empty strings, are all refused.
  for (auto [user, pw] : {std::pair{"Admin", "secret"}, {"admin", "Secret"}, {"", ""}}) {
    Result<Message> r = c.Exchange(LoginMessage{kProtocolVersion, user, pw});
    EXPECT_EQ(CodeOf(r), ErrorCode::kLoginRefused);
    // A refused log-in leaves the connection open for another try.
    EXPECT_FALSE(std::get<ErrorMessage>(*r).closes);
  }
  Result<Message> r = c.Exchange(LoginMessage{kProtocolVersion, "admin", "secret"});
  ASSERT_TRUE(r.ok());
  const auto& ok = std::get<LoginOkMessage>(*r);
  EXPECT_EQ(ok.roles, std::vector<std::string>{"admins"});
  EXPECT_TRUE(Eventually([&] { return connected_.size() == 1; }));
  // The id in the log-in reply is the Id of the Channel given to OnConnect.
  EXPECT_EQ(ok.connection_id, connected_[0].Id);
}

TEST_F(TcpServerTest, NoMethodRunsBeforeLogIn) {
  TestClient c(port_);
  // A call before log-in is refused, and a failed log-in does not change that.
  EXPECT_EQ(CodeOf(c.Call("Echo", {{"Value", Variant::I4(1)}})), ErrorCode::kNotLoggedIn);
  EXPECT_EQ(CodeOf(c.Exchange(LoginMessage{kProtocolVersion, "admin", "bad"})),
            ErrorCode::kLoginRefused);
  EXPECT_EQ(CodeOf(c.Call("Echo", {{"Value", Variant::I4(1)}})), ErrorCode::kNotLoggedIn);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(pool_.empty());  // no session instance was even made
}

TEST_F(TcpServerTest, CallsReturnResultsOutParametersAndErrors) {
  TestClient c(port_);
  ASSERT_TRUE(c.Login());
  // Small and large values, both ways: the large ones travel compressed.
  for (size_t n : {size_t{10}, size_t{1024}, size_t{3u << 20}}) {
    std::vector<uint8_t> bytes(n);
    // The uint8_t cast keeps the low byte of the sum.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    Variant v = Variant::Bytes(bytes, 1);
    Result<Message> r = c.Call("Echo", {{"value", v}});  // names match without case
    ASSERT_TRUE(r.ok()) << r.message();
    const auto& res = std::get<ResultMessage>(*r);
    EXPECT_EQ(res.result, v);
    ASSERT_EQ(res.outs.size(), 1u);
    // The out parameter comes back under its declared name Copy, with the same value as the
    // result.
    EXPECT_EQ(res.outs[0].name, "Copy");
    EXPECT_EQ(res.outs[0].value, v);
  }
  struct Case {
    std::string method, cls;
    std::vector<NamedValue> args;
    ErrorCode code;
  };
  // A missing Value, an unknown name, Copy given as input or Value given twice are argument
  // errors; unknown method and class names have codes of their own.
  const std::vector<Case> cases = {
      {"Fail", "TEcho", {}, ErrorCode::kMethodFailed},
      {"Echo", "TEcho", {}, ErrorCode::kBadArguments},
      {"Echo", "TEcho", {{"Value", Variant()}, {"Other", Variant()}}, ErrorCode::kBadArguments},
      {"Echo", "TEcho", {{"Value", Variant()}, {"Copy", Variant()}}, ErrorCode::kBadArguments},
      {"Echo", "TEcho", {{"Value", Variant()}, {"Value", Variant()}}, ErrorCode::kBadArguments},
      {"Nope", "TEcho", {}, ErrorCode::kUnknownMethod},
      {"Echo", "TOther", {}, ErrorCode::kUnknownClass},
  };
  for (const Case& k : cases) {
    Result<Message> r = c.Call(k.method, k.args, k.cls);
    EXPECT_EQ(CodeOf(r), k.code) << k.method;
  }
  Result<Message> r = c.Call("Fail", {});
  // The exception text is passed through as the message.
  EXPECT_EQ(std::get<ErrorMessage>(*r).message, "table missing");
  // The connection goes on after every one of these errors.
  r = c.Call("Echo", {{"Value", Variant::Bstr("still here")}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<ResultMessage>(*r).result, Variant::Bstr("still here"));
}

TEST_F(TcpServerTest, FiftyClientsCallAtOnce) {
  constexpr int kClients = 50;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // Values i*1000+k are unique across all clients, so a reply meant for another call would not
    // match.
    threads.emplace_back([&, i] {
      TestClient c(port_);
      if (!c.Login()) return;
      bool all = true;
      for (int k = 0; k < 20; ++k) {
        Variant v = Variant::I4(i * 1000 + k);
        Result<Message> r = c.Call("Echo", {{"Value", v}});
        all = all && r.ok() && std::holds_alternative<ResultMessage>(*r) &&
              std::get<ResultMessage>(*r).result == v;
      }
      if (all) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kClients);
  // All connections must close and every instance be given back.
  EXPECT_TRUE(Eventually([&] { return disconnects_ == kClients && busy_.empty(); }));
  std::set<int32_t> ids;
  for (const Channel& ch : connected_) {
    // IPv4 clients are reported by dotted address, with the client port filled in.
    EXPECT_EQ(ch.IpAddress, "127.0.0.1");
    EXPECT_FALSE(ch.ClientPort.empty());
  }
  EXPECT_EQ(connected_.size(), size_t{kClients});
}

TEST_F(TcpServerTest, SessionsReuseInstancesAndGiveThemBack) {
  {
    // a and b are logged in at once, so they need two instances.
    TestClient a(port_);
    ASSERT_TRUE(a.Login());
    EXPECT_EQ(std::get<ResultMessage>(*a.Call("Serial", {})).result, Variant::I4(1));
    TestClient b(port_);
    ASSERT_TRUE(b.Login());
    EXPECT_EQ(std::get<ResultMessage>(*b.Call("Serial", {})).result, Variant::I4(2));
    // One session keeps its instance for every call.
    EXPECT_EQ(std::get<ResultMessage>(*a.Call("Serial", {})).result, Variant::I4(1));
  }
  ASSERT_TRUE(Eventually([&] { return busy_.empty(); }));
  TestClient c(port_);
  ASSERT_TRUE(c.Login());
  // The next session reuses the first free instance, serial 1, and no third one is made.
  EXPECT_EQ(std::get<ResultMessage>(*c.Call("Serial", {})).result, Variant::I4(1));
  std::lock_guard lock(mu_);
  EXPECT_EQ(pool_.size(), 2u);
}

TEST_F(TcpServerTest, StopClosesEveryConnectionWithoutDisconnectEvents) {
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 3; ++i) {
    // The third client connects over IPv6.
    clients.push_back(std::make_unique<TestClient>(port_, i == 2));
    ASSERT_TRUE(clients.back()->Login());
    ASSERT_TRUE(clients.back()->Call("Serial", {}).ok());
  }
  TestClient idle(port_);  // connected, never logged in
  // The idle peer counts too: OnConnect fires on connect, before log-in.
  ASSERT_TRUE(Eventually([&] { return connected_.size() == 4; }));
  // A call in progress when the stop comes is finished first.
  std::thread slow([&] { (void)clients[0]->Call("Slow", {}); });
  std::this_thread::sleep_for(50ms);
  // Stop comes about 50 ms into the 200 ms Slow call.
  server_.Stop();
  slow.join();
  EXPECT_FALSE(server_.Started());
  EXPECT_EQ(server_.ConnectionCount(), 0u);
  for (auto& c : clients) EXPECT_TRUE(c->Closed());
  EXPECT_TRUE(idle.Closed());
  std::lock_guard lock(mu_);
  // Stop closes connections without calling OnDisconnect.
  EXPECT_EQ(disconnects_, 0);
  EXPECT_TRUE(busy_.empty());  // the sessions gave their instances back
  // One instance per logged-in session; the idle peer never got one.
  EXPECT_EQ(pool_.size(), 3u);
}

TEST_F(TcpServerTest, StartFailsOnATakenPortAndWorksAfterwards) {
  TcpServer other;
  other.SetPort(port_);
  Status s = other.Start();
  EXPECT_FALSE(s.ok());
  // The error message names the port.
  EXPECT_NE(s.message().find(std::to_string(port_)), std::string::npos) << s.message();
  EXPECT_FALSE(other.Started());
  server_.Stop();
  // Once server_ stops, the same port can be bound by another server.
  ASSERT_TRUE(other.Start().ok()) << "after the port is free";
  EXPECT_TRUE(other.Started());
  // The port's low 16 bits are used.
  TcpServer wrap;
  // The low 16 bits of 65536 + port_ are port_, which other now holds, so this start fails.
  wrap.SetPort(65536 + port_);
  EXPECT_FALSE(wrap.Start().ok());
}

TEST_F(TcpServerTest, BadMessagesCloseOnlyTheirOwnConnection) {
  TestClient good(port_);
  ASSERT_TRUE(good.Login());
  // The silent peer stays connected throughout while the others are served.
  TestClient silent(port_);  // connects and sends nothing
  struct Case {
    const char* what;
    bool log_in_first;
    std::vector<uint8_t> bytes;
    ErrorCode code;
  };
  std::vector<uint8_t> big_login(kFrameHeaderSize);
  const uint32_t n = 64 * 1024;
  // Only a header, whose length field, copied in the host's byte order, announces 64 KiB.
  std::memcpy(big_login.data(), &n, 4);
  // Bad flags and the oversized log-in are sent before log-in; the rest after it.
  const std::vector<Case> cases = {
      {"bad flags", false, {1, 0, 0, 0, 9, 1}, ErrorCode::kMalformed},
      {"log-in too large", false, big_login, ErrorCode::kTooLarge},
      {"unknown type", true, {1, 0, 0, 0, 0, 0x44}, ErrorCode::kUnknownMessage},
      {"server message from client", true, {3, 0, 0, 0, 0, 0x81, 1, 0}, ErrorCode::kMalformed},
      {"truncated call", true, {3, 0, 0, 0, 0, 0x02, 1, 0}, ErrorCode::kMalformed},
      {"bad zlib", true, {9, 0, 0, 0, 1, 4, 0, 0, 0, 1, 2, 3, 4, 5}, ErrorCode::kMalformed},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh connection per case, since each bad message closes its own.
    TestClient bad(port_);
    if (k.log_in_first) {
      ASSERT_TRUE(bad.Login());
    }
    ASSERT_TRUE(SendAll(bad.fd(), k.bytes).ok());
    Result<Message> r = bad.Receive();
    ASSERT_TRUE(r.ok()) << r.message();
    const auto* e = std::get_if<ErrorMessage>(&*r);
    ASSERT_NE(e, nullptr);
    // The error tells the client its connection is being closed, and then it is.
    EXPECT_TRUE(e->closes);
    EXPECT_FALSE(e->message.empty());
    EXPECT_EQ(e->code, k.code) << e->message;
    EXPECT_TRUE(bad.Closed());
    // Everyone else is still served.
    Result<Message> ok = good.Call("Echo", {{"Value", Variant::I4(5)}});
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(std::holds_alternative<ResultMessage>(*ok));
  }
}

TEST_F(TcpServerTest, HandlerErrorsAreSwallowedAndIdsAreUnique) {
  // Both OnConnect and OnDisconnect now throw after recording.
  throw_in_handlers_ = true;
  {
    TestClient a(port_);
    TestClient b(port_, /*ipv6=*/true);
    ASSERT_TRUE(a.Login());
    ASSERT_TRUE(b.Login());
    ASSERT_TRUE(Eventually([&] { return connected_.size() == 2; }));
    // Two connections get different Ids.
    EXPECT_NE(connected_[0].Id, connected_[1].Id);
    std::set<std::string> addresses{connected_[0].IpAddress, connected_[1].IpAddress};
    // The IPv6 client is reported as "::1".
    EXPECT_EQ(addresses, (std::set<std::string>{"127.0.0.1", "::1"}));
  }
  EXPECT_TRUE(Eventually([&] { return disconnects_ == 2; }));
  // Connections are still removed after their handlers threw.
  EXPECT_TRUE(Eventually([&] { return server_.ConnectionCount() == 0; }));
}

TEST_F(TcpServerTest, LimitAfterLogInApplies) {
  // Limits are set while stopped, and Start picks a port again, hence BoundPort below.
  server_.Stop();
  ServerLimits limits;
  // Bodies after log-in may not exceed 64 KiB once inflated.
  limits.max_message = 64 * 1024;
  server_.SetLimits(limits);
  ASSERT_TRUE(server_.Start().ok());
  TestClient c(server_.BoundPort());
  ASSERT_TRUE(c.Login());
  // Compresses to little, but inflates beyond the limit.
  Result<Message> r =
      c.Call("Echo", {{"Value", Variant::Bytes(std::vector<uint8_t>(100 * 1024, 0))}});
  // 100 KiB of zeros inflates past 64 KiB, so the server answers kTooLarge and closes.
  EXPECT_EQ(CodeOf(r), ErrorCode::kTooLarge);
  EXPECT_TRUE(c.Closed());
  TestClient d(server_.BoundPort());
  ASSERT_TRUE(d.Login());
  // A new connection sending 32 KiB, under the limit, is served.
  EXPECT_TRUE(d.Call("Echo", {{"Value", Variant::Bytes(std::vector<uint8_t>(32 * 1024, 0))}}).ok());
}

TEST_F(TcpServerTest, PeersThatDoNotLogInInTimeAreClosed) {
  server_.Stop();
  ServerLimits limits;
  // Peers have 300 ms from connecting to finish log-in.
  limits.login_timeout = 300ms;
  server_.SetLimits(limits);
  ASSERT_TRUE(server_.Start().ok());
  const uint16_t port = server_.BoundPort();
  TestClient silent(port);
  TestClient trickle(port);  // sends a log-in frame one byte at a time
  std::vector<uint8_t> frame = EncodeFrame(EncodeMessage(LoginMessage{kProtocolVersion, "a", "b"}));
  // Each byte comes well within the time limit; the whole never does.
  for (size_t i = 0; i + 1 < frame.size(); ++i) {
    // The last byte is held back so the frame never completes; the loop ends early once the server
    // has closed and a send fails.
    if (!SendAll(trickle.fd(), std::span(frame).subspan(i, 1)).ok()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(silent.Closed());
  EXPECT_TRUE(trickle.Closed());
  EXPECT_TRUE(Eventually([&] { return server_.ConnectionCount() == 0; }));
  // A log-in in time is served, and the limit ends with it.
  TestClient quick(port);
  ASSERT_TRUE(quick.Login());
  // 400 ms is longer than the 300 ms login_timeout.
  std::this_thread::sleep_for(400ms);
  Result<Message> r = quick.Call("Echo", {{"Value", Variant::I4(7)}});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(std::holds_alternative<ResultMessage>(*r));
}

}  // namespace
}  // namespace tarvel::transport
