// A loopback listener that plays the first steps of a SQL Server login, so
// the SQL Server path can be tested without a server: it either answers
// nothing (a server that hangs), or answers the pre-login and records the
// login packet that the client sends (what reached FreeTDS, whole).
// Thread-safety: one test thread uses it; its own thread only serves the
// socket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarvel::testing {

class FakeTdsServer {
 public:
  enum class Mode { kSilent, kRecordLogin };
  // What a client's login packet held.
  struct Login {
    std::string user, password, database, server, app;
    bool integrated = false;
  };

  explicit FakeTdsServer(Mode mode);
  ~FakeTdsServer();
  FakeTdsServer(const FakeTdsServer&) = delete;
  FakeTdsServer& operator=(const FakeTdsServer&) = delete;

  // The loopback port it listens on; 0 when it could not listen.
  int port() const { return port_; }
  // The first login packet received (waits up to 20 s), or nullopt.
  std::optional<Login> WaitLogin();

 private:
  void Serve();
  void ServeClient(int fd);

  const Mode mode_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards login_
  std::condition_variable cv_;
  std::optional<Login> login_;
  std::thread thread_;
};

}  // namespace tarvel::testing
