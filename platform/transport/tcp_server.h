// The server side of the remote-method transport: one TCP listener (IPv4
// and IPv6), one thread per client connection, log-in, sessions with one
// instance per served class, and dispatch of calls through method tables.
// The wire format is written down in docs/protocol.md.
// Thread-safety: configure (setters, RegisterClass, event handlers) while
// the server is stopped; Start, Stop and Started may be called from any one
// controlling thread, never from a handler.  Event handlers and methods run
// on the connection threads, several at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/transport/method_table.h"
#include "platform/transport/protocol.h"
#include "platform/transport/socket_io.h"
#include "platform/variant/result.h"

namespace tarvel::transport {

// What the transport tells about a client connection.
struct Channel {
  int32_t Id = 0;          // unique among the open connections
  std::string IpAddress;   // "127.0.0.1", "::1", ... (IPv4-mapped addresses shown as IPv4)
  std::string ClientPort;  // the client's TCP port in decimal
};

// One client connection.  The pointer identifies the connection from its
// connect event to its disconnect event (or to the stop that closes it);
// it may be used as a map key.  Owned by the server.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Channel& channel() const { return channel_; }
  // True after a successful log-in on this connection.
  bool authenticated() const { return authenticated_.load(); }

 private:
  friend class TcpServer;
  explicit Connection(Channel channel) : channel_(std::move(channel)) {}

  const Channel channel_;
  std::atomic<bool> authenticated_{false};
};

// Facts about the call an authorize handler decides on.
struct AuthorizeEvent {
  const Connection* connection = nullptr;
  std::string user;
  std::vector<std::string> user_roles;
  std::string class_name;
  std::string method_name;
};

// Handlers.  Errors that a connect or disconnect handler throws are
// swallowed; an error thrown by any other handler goes back to the client
// as an error message and the connection goes on.
using ConnectHandler = std::function<void(Connection& connection, const Channel& channel)>;
using DisconnectHandler = std::function<void(Connection& connection)>;
// Sets `valid` and may add roles.  `valid` starts false.
using AuthenticateHandler = std::function<void(const std::string& user, const std::string& password,
                                               bool& valid, std::vector<std::string>& user_roles)>;
// Asked before each call; `valid` starts true.
using AuthorizeHandler = std::function<void(const AuthorizeEvent& event, bool& valid)>;

// A class offered to clients, with life cycle "Session": the first call of
// a session to the class asks OnCreateInstance for an instance, which
// serves every later call of that session; when the session ends (the
// connection closes, or a stop closes it) OnDestroyInstance gets it back.
struct ServerClass {
  std::string name;  // the class name clients call, e.g. "TServerModule1"
  // Sets `persistent_class` to the class's method table; asked at Start.
  std::function<void(const MethodTable*& persistent_class)> OnGetClass;
  // Sets `server_class_instance`; an error it throws reaches the client.
  std::function<void(void*& server_class_instance)> OnCreateInstance;
  // Takes the instance back; errors are swallowed.
  std::function<void(void* server_class_instance)> OnDestroyInstance;
};

struct ServerLimits {
  // Largest log-in message, as sent and as inflated.  Before a successful
  // log-in nothing larger is read.
  uint32_t max_login_message = 4096;
  // A connection that has not logged in this long after it opened is
  // closed, so that silent or trickling peers do not hold a thread forever.
  std::chrono::milliseconds login_timeout{30000};
  // Largest message after log-in, as sent and as inflated.
  uint32_t max_message = uint32_t{1} << 30;
};

class TcpServer {
 public:
  TcpServer();
  ~TcpServer();  // stops the server
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // The port taken at the next Start; the listener binds its low 16 bits.
  // Port 0 asks the system for a free port (see BoundPort).
  void SetPort(int64_t port) { port_ = port; }
  int64_t Port() const { return port_; }
  // The port the listener is bound to while started, else 0.
  uint16_t BoundPort() const { return bound_port_.load(); }

  void SetLimits(const ServerLimits& limits) { limits_ = limits; }
  const ServerLimits& Limits() const { return limits_; }

  void SetOnConnect(ConnectHandler h) { on_connect_ = std::move(h); }
  void SetOnDisconnect(DisconnectHandler h) { on_disconnect_ = std::move(h); }
  void SetOnUserAuthenticate(AuthenticateHandler h) { on_authenticate_ = std::move(h); }
  void SetOnUserAuthorize(AuthorizeHandler h) { on_authorize_ = std::move(h); }
  // Adds or replaces (by name) a class offered to clients.
  void RegisterClass(ServerClass server_class);

  // Starts listening on both IPv6 and IPv4 and accepting clients.  On
  // failure (the port is taken, no class table, ...) returns the error and
  // leaves the server stopped.  Starting a started server does nothing.
  Status Start();
  // Closes the listener and every connection, ends every session (giving
  // each instance back) and waits for every connection thread.  No
  // disconnect event is raised for these connections.  Does nothing when
  // the server is stopped.
  // REQUIRES: not called from a handler or a method.
  void Stop();
  bool Started() const { return started_.load(); }

  // The number of open connections (logged in or not).
  size_t ConnectionCount() const;

 private:
  struct Entry;
  struct ClassEntry {
    ServerClass server_class;
    const MethodTable* table = nullptr;  // from OnGetClass at Start
  };

  void AcceptLoop(std::stop_token stop);
  void AcceptOne();
  void ReapFinished();
  int32_t NextId();  // REQUIRES: mu_ held
  void Serve(Entry* entry);
  // Handles one message; returns false when the connection must close.
  bool Handle(Entry* entry, std::vector<uint8_t> body);
  bool HandleCall(Entry* entry, CallMessage& call);
  void EndSession(Entry* entry);
  void Finished(Entry* entry);
  void Wake();

  int64_t port_ = 211;
  ServerLimits limits_;
  ConnectHandler on_connect_;
  DisconnectHandler on_disconnect_;
  AuthenticateHandler on_authenticate_;
  AuthorizeHandler on_authorize_;
  std::map<std::string, ClassEntry> classes_;  // constant while started

  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint16_t> bound_port_{0};
  UniqueFd listen_fd_;  // set while started
  UniqueFd wake_fd_;    // eventfd; wakes the acceptor to reap or stop
  std::jthread acceptor_;

  // Guards entries_, finished_ and next_id_.
  mutable std::mutex mu_;
  std::list<std::unique_ptr<Entry>> entries_;     // open connections
  std::vector<std::unique_ptr<Entry>> finished_;  // threads done, to be joined
  int32_t next_id_ = 1;
};

}  // namespace tarvel::transport
