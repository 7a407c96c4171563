/*
 * Runs a TCP listener that gives each accepted client its own thread, which reads frames, handles
 * log-in and sends call messages to the method tables of the registered classes, with one instance
 * per class per session. Start asks every class for its table, binds a dual-stack socket (or IPv4
 * only when no IPv6 socket can be made) and starts the accept thread, which polls the listener and
 * an eventfd. A connection thread that ends moves its entry from entries_ to finished_ and signals
 * the eventfd, so the acceptor destroys it, which joins its thread. Stop shuts every socket down,
 * then splices and joins entries until none is left open; mu_ guards the shared lists and id
 * counter.
 */
#include "platform/transport/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/transport/socket_io.h"

namespace tarvel::transport {

// Members are destroyed in reverse order, so the jthread is joined before the socket closes and
// before the Connection is freed.
struct TcpServer::Entry {
  std::unique_ptr<Connection> connection;
  UniqueFd fd;
  std::jthread thread;
  // Touched only by the connection's own thread.
  std::string user;
  std::vector<std::string> roles;
  // Filled at a class's first call in HandleCall and emptied by EndSession when the session ends.
  std::map<std::string, void*> instances;  // class name -> the session's instance
};

namespace {

// Reads errno when called, so it must run before any other call can change errno.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

Channel ChannelOf(int fd, int32_t id) {
  Channel ch;
  ch.Id = id;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return ch;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    ch.ClientPort = std::to_string(ntohs(a->sin_port));
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    }
    ch.ClientPort = std::to_string(ntohs(a->sin6_port));
  }
  ch.IpAddress = text;
  return ch;
}

// A zero timeout waits without end.
void SetSendTimeout(int fd, std::chrono::milliseconds timeout) {
  // Splits milliseconds into seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The length check comes first, so "Name" matches "NAME" but a prefix such as "Nam" does not match
// "Name".
bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Sends an error; returns false when the connection must close after it.
bool SendError(int fd, uint32_t call_id, ErrorCode code, std::string message) {
  ErrorMessage e;
  e.call_id = call_id;
  e.code = code;
  // The client learns from the message itself whether the server will drop the link after it.
  e.closes = ErrorCloses(code);
  e.message = std::move(message);
  const Status s = WriteMessage(fd, e);
  // A failed write also returns false, so a broken socket closes the connection too.
  return s.ok() && !e.closes;
}

}  // namespace

TcpServer::TcpServer() = default;

TcpServer::~TcpServer() { Stop(); }

// The name is copied before server_class is moved into the map. A later registration under the
// same name replaces the entry, and its table stays null until Start.
void TcpServer::RegisterClass(ServerClass server_class) {
  std::string name = server_class.name;
  classes_[name] = ClassEntry{std::move(server_class), nullptr};
}

size_t TcpServer::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Status TcpServer::Start() {
  // A started server keeps its socket and threads; nothing is rebound.
  if (started_.load()) return Status::Ok();
  // A class that has no OnGetClass, or whose OnGetClass leaves the table null or throws, fails the
  // start before any socket is made.
  for (auto& [name, entry] : classes_) {
    entry.table = nullptr;
    if (entry.server_class.OnGetClass) {
      try {
        entry.server_class.OnGetClass(entry.table);
      } catch (const std::exception& e) {
        return Status::Error("Class " + name + ": " + e.what());
      }
    }
    if (entry.table == nullptr) return Status::Error("Class " + name + " offers no methods");
  }

  // Only the low 16 bits count: 65616 binds port 80, and -1 binds 65535.
  const uint16_t port = static_cast<uint16_t>(static_cast<uint64_t>(port_) & 0xFFFF);
  // The IPv4 path below is taken only when the IPv6 socket cannot be created; a failed IPv6 bind
  // returns an error instead.
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  int zero = 0;
  if (fd.valid()) {
    // One dual-stack socket takes IPv4 clients as mapped addresses.
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return Status::Error("Cannot listen on port " + std::to_string(port) + ": " +
                           std::strerror(errno));
    }
  } else {
    // No IPv6 on this host: IPv4 only.
    fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return Status::Error(Errno("Cannot create a socket"));
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return Status::Error("Cannot listen on port " + std::to_string(port) + ": " +
                           std::strerror(errno));
    }
  }
  // The same error text is used for bind and listen failures, so the caller sees one kind of port
  // error.
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return Status::Error("Cannot listen on port " + std::to_string(port) + ": " +
                         std::strerror(errno));
  }
  // Reads back the port actually bound, which differs from port when port is 0 and the system
  // picks one.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  const uint16_t bound = ss.ss_family == AF_INET6
                             ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);

  // Non-blocking so that draining it in AcceptLoop never blocks; several wakes add up in its
  // counter and are read at once.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Status::Error(Errno("Cannot create an event descriptor"));

  // Every field the acceptor reads is set before its thread is created.
  stopping_ = false;
  listen_fd_ = std::move(fd);
  wake_fd_ = std::move(wake);
  bound_port_ = bound;
  started_ = true;
  acceptor_ = std::jthread([this](std::stop_token st) { AcceptLoop(st); });
  return Status::Ok();
}

void TcpServer::Stop() {
  if (!started_.load()) return;
  // Set first, so connection threads that end from now on skip the disconnect handler.
  stopping_ = true;
  // request_stop alone does not interrupt the blocking poll; Wake makes the eventfd readable so
  // the loop sees the stop.
  acceptor_.request_stop();
  Wake();
  if (acceptor_.joinable()) acceptor_.join();
  // Closed only after the acceptor is joined, so no AcceptOne can run on a closed descriptor.
  listen_fd_.Reset();

  // Unblock every connection thread; each ends its session and finishes.
  std::list<std::unique_ptr<Entry>> open;
  std::vector<std::unique_ptr<Entry>> done;
  {
    std::lock_guard lock(mu_);
    // shutdown makes each thread's blocked read return, so Serve leaves its loop and ends the
    // session.
    for (auto& e : entries_) ::shutdown(e->fd.get(), SHUT_RDWR);
  }
  // Join outside the lock: the threads take it as they finish.
  while (true) {
    {
      std::lock_guard lock(mu_);
      // A thread that ran Finished before this splice has its entry in finished_; one that runs it
      // later finds no entry and is joined here.
      open.splice(open.end(), entries_);
      for (auto& e : finished_) done.push_back(std::move(e));
      finished_.clear();
    }
    if (open.empty()) break;
    for (auto& e : open) {
      // Joined outside mu_, because each thread takes mu_ in Finished.
      if (e->thread.joinable()) e->thread.join();
    }
    // The joined threads may have moved nothing; they are done either way.
    for (auto& e : open) done.push_back(std::move(e));
    open.clear();
  }
  // Entries collected from finished_ are destroyed here, and destroying each one joins its thread.
  done.clear();  // joins what is left (all finished)
  {
    std::lock_guard lock(mu_);
    finished_.clear();
  }
  // The eventfd is reset only after every thread is joined, because Finished calls Wake.
  wake_fd_.Reset();
  bound_port_ = 0;
  started_ = false;
}

// The write result is ignored; several wakes before a read turn into one poll wake-up.
void TcpServer::Wake() {
  if (!wake_fd_.valid()) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
}

void TcpServer::AcceptLoop(std::stop_token stop) {
  // Linux thread names hold at most 15 characters; this one has 13.
  pthread_setname_np(pthread_self(), "tarvel-accept");
  while (!stop.stop_requested()) {
    // The infinite timeout means only a client or a wake on the eventfd ends the wait.
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      // Interrupted polls are retried; any other poll error ends the loop, and no more clients are
      // accepted.
      if (errno == EINTR) continue;
      break;
    }
    // Drains the counter so that poll does not report the same wake again.
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_.get(), &count, sizeof count);
      ReapFinished();
    }
    // Checked again after a wake, so a stop is never followed by one more accept.
    if (stop.stop_requested()) break;
    if (fds[0].revents & POLLIN) AcceptOne();
  }
}

// The list is swapped under mu_ and destroyed after the lock is released, so no join happens while
// mu_ is held.
void TcpServer::ReapFinished() {
  std::vector<std::unique_ptr<Entry>> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  // Destroying an entry joins its thread, which has already left Serve.
}

void TcpServer::AcceptOne() {
  // accept4 sets close-on-exec in the same call that creates the descriptor.
  const int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // A client gone before we took it, or out of descriptors: wait a
    // moment rather than spin on the same error.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      ::poll(nullptr, 0, 50);
    }
    // Other errors, such as a client that left first, simply go back to polling.
    return;
  }
  TuneConnectedSocket(fd);
  auto entry = std::make_unique<Entry>();
  entry->fd.Reset(fd);
  // The list node keeps the Entry at the same address after the move, so the thread can use raw.
  Entry* raw = entry.get();
  {
    std::lock_guard lock(mu_);
    // NextId needs mu_, so the Connection and its id are made under the lock.
    entry->connection.reset(new Connection(ChannelOf(fd, NextId())));
    entries_.push_back(std::move(entry));
    // Started under the lock so that Stop never sees an entry without
    // its thread.
    raw->thread = std::jthread([this, raw] { Serve(raw); });
  }
}

// Ids run from 1 to INT32_MAX and then wrap to 1, so 0 and negative ids are never handed out. For
// example, when next_id_ is INT32_MAX it returns INT32_MAX and sets next_id_ to 1.
int32_t TcpServer::NextId() {
  // Unique among the open connections: skip ids still in use.
  while (true) {
    const int32_t id = next_id_;
    next_id_ = next_id_ == INT32_MAX ? 1 : next_id_ + 1;
    bool used = false;
    for (const auto& e : entries_) {
      if (e->connection->channel().Id == id) {
        used = true;
        break;
      }
    }
    if (!used) return id;
  }
}

// If Stop has already spliced the entry out of entries_, nothing is moved and Stop joins this
// thread itself.
void TcpServer::Finished(Entry* entry) {
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->get() == entry) {
        finished_.push_back(std::move(*it));
        entries_.erase(it);
        break;
      }
    }
  }
  // Called after mu_ is released; it lets the acceptor reap the entry.
  Wake();
}

void TcpServer::Serve(Entry* entry) {
  Connection& conn = *entry->connection;
  // Ids with more than seven digits are cut: id 12345678 gives "tarvel-c1234567".
  const std::string thread_name = "tarvel-c" + std::to_string(conn.channel().Id);
  pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
  try {
    if (on_connect_) {
      try {
        on_connect_(conn, conn.channel());
      } catch (...) {
        // Errors of the connect handling do not concern the connection.
      }
    }
    // Until the log-in, reads and writes are bounded in time as well.
    const auto login_deadline = std::chrono::steady_clock::now() + limits_.login_timeout;
    SetSendTimeout(entry->fd.get(), limits_.login_timeout);
    while (true) {
      // Read again for every frame, so after log-in the next read already uses the larger limit
      // and has no deadline.
      const bool in = conn.authenticated();
      const uint32_t limit = in ? limits_.max_message : limits_.max_login_message;
      FrameRead fr = in ? ReadFrame(entry->fd.get(), limit)
                        : ReadFrameBefore(entry->fd.get(), limit, login_deadline);
      // When the peer is gone or the socket fails, no reply is attempted.
      if (fr.outcome == ReadOutcome::kClosed || fr.outcome == ReadOutcome::kIoError) break;
      if (fr.outcome == ReadOutcome::kTooLarge) {
        // The reply uses call id 0 because the frame was never decoded, and the connection closes
        // whatever SendError returns.
        SendError(entry->fd.get(), 0, ErrorCode::kTooLarge, fr.error);
        break;
      }
      if (fr.outcome == ReadOutcome::kMalformed) {
        SendError(entry->fd.get(), 0, ErrorCode::kMalformed, fr.error);
        break;
      }
      if (!Handle(entry, std::move(fr.body))) break;
    }
  } catch (...) {
    // The thread's entry point: whatever escapes closes this connection.
  }
  ::shutdown(entry->fd.get(), SHUT_RDWR);
  // Instances are given back only after the socket is shut down, so no reply can follow the end of
  // the session.
  EndSession(entry);
  if (!stopping_.load() && on_disconnect_) {
    try {
      on_disconnect_(conn);
    } catch (...) {
    }
  }
  // Must be the last use of entry: once it is in finished_, the acceptor may destroy it, and that
  // destruction joins this thread.
  Finished(entry);
}

// classes_ does not change while the server is started, so it is read here without a lock. An
// instance whose class has no OnDestroyInstance is simply dropped.
void TcpServer::EndSession(Entry* entry) {
  for (auto& [name, instance] : entry->instances) {
    auto it = classes_.find(name);
    if (it != classes_.end() && it->second.server_class.OnDestroyInstance) {
      try {
        it->second.server_class.OnDestroyInstance(instance);
      } catch (...) {
      }
    }
  }
  entry->instances.clear();
}

bool TcpServer::Handle(Entry* entry, std::vector<uint8_t> body) {
  const int fd = entry->fd.get();
  Connection& conn = *entry->connection;
  Result<Message> decoded = DecodeMessage(body);
  // Frees the frame bytes before a method runs, so a large body is not kept during the call.
  body = std::vector<uint8_t>();
  if (!decoded.ok()) {
    // The decode error is sorted by its text: a message that starts with "Unknown message type"
    // gets kUnknownMessage, and any other gets kMalformed.
    const bool unknown = decoded.message().rfind("Unknown message type", 0) == 0;
    return SendError(fd, 0, unknown ? ErrorCode::kUnknownMessage : ErrorCode::kMalformed,
                     decoded.message());
  }
  Message& m = *decoded;
  if (auto* login = std::get_if<LoginMessage>(&m)) {
    // The version is checked before the duplicate log-in, so a wrong version is reported even on a
    // logged-in connection.
    if (login->version != kProtocolVersion) {
      return SendError(fd, 0, ErrorCode::kBadVersion,
                       "Protocol version " + std::to_string(login->version) +
                           " is not supported; this server speaks version " +
                           std::to_string(kProtocolVersion));
    }
    if (conn.authenticated()) {
      return SendError(fd, 0, ErrorCode::kLoginRefused, "Already logged in on this connection");
    }
    bool valid = false;
    std::vector<std::string> roles;
    std::string refusal = "Log-in refused: wrong user name or password";
    if (on_authenticate_) {
      try {
        // Only std::exception is caught here; anything else leaves Handle and reaches the
        // catch-all in Serve, which closes the connection.
        on_authenticate_(login->user, login->password, valid, roles);
      } catch (const std::exception& e) {
        valid = false;
        refusal = std::string("Log-in refused: ") + e.what();
      }
    } else {
      // With no handler set, every log-in is refused.
      refusal = "Log-in refused: the server checks no accounts";
    }
    if (!valid) return SendError(fd, 0, ErrorCode::kLoginRefused, refusal);
    entry->user = login->user;
    entry->roles = roles;
    // User and roles are stored first, so later calls always find them set.
    conn.authenticated_ = true;
    // After log-in, sends no longer time out.
    SetSendTimeout(fd, std::chrono::milliseconds(0));
    LoginOkMessage ok;
    ok.connection_id = conn.channel().Id;
    ok.roles = std::move(roles);
    return WriteMessage(fd, ok).ok();
  }
  if (auto* call = std::get_if<CallMessage>(&m)) return HandleCall(entry, *call);
  // Whether this error also closes the connection depends on ErrorCloses.
  return SendError(fd, 0, ErrorCode::kUnknownMessage,
                   "A client may send only log-in and call messages");
}

// The checks run in a fixed order: logged in, class, method, authorization, arguments, instance,
// call; the first failure answers with the call's id.
bool TcpServer::HandleCall(Entry* entry, CallMessage& call) {
  const int fd = entry->fd.get();
  Connection& conn = *entry->connection;
  const uint32_t id = call.call_id;
  if (!conn.authenticated()) {
    return SendError(fd, id, ErrorCode::kNotLoggedIn, "Log in before calling a method");
  }
  // Class names must match exactly as map keys, while parameter names below match regardless of
  // case.
  auto cls = classes_.find(call.class_name);
  if (cls == classes_.end()) {
    return SendError(fd, id, ErrorCode::kUnknownClass,
                     "Server class " + call.class_name + " not found");
  }
  // table is non-null here, because Start refuses any class without one.
  const MethodDef* method = cls->second.table->Find(call.method_name);
  if (method == nullptr || !method->handler) {
    return SendError(fd, id, ErrorCode::kUnknownMethod,
                     "Method " + call.class_name + "." + call.method_name + " not found");
  }
  if (on_authorize_) {
    AuthorizeEvent ev;
    ev.connection = &conn;
    ev.user = entry->user;
    ev.user_roles = entry->roles;
    ev.class_name = call.class_name;
    ev.method_name = call.method_name;
    // With no authorize handler, every call by a logged-in user is allowed.
    bool valid = true;
    try {
      on_authorize_(ev, valid);
    } catch (const std::exception& e) {
      return SendError(fd, id, ErrorCode::kNotAuthorized, e.what());
    }
    if (!valid) {
      return SendError(fd, id, ErrorCode::kNotAuthorized,
                       "Not authorized to call " + call.class_name + "." + call.method_name);
    }
  }

  // Match the arguments to the parameters by name.
  std::vector<Variant> args(method->params.size());
  // Out parameters keep a default Variant in args; the handler fills them.
  std::vector<bool> given(method->params.size(), false);
  const std::string where = " of " + call.class_name + "." + call.method_name;
  for (NamedValue& nv : call.args) {
    size_t i = 0;
    while (i < method->params.size() && !SameNameIgnoringCase(method->params[i].name, nv.name)) ++i;
    if (i == method->params.size() || method->params[i].direction == ParamDirection::kOut) {
      return SendError(fd, id, ErrorCode::kBadArguments,
                       "Unknown parameter '" + nv.name + "'" + where);
    }
    // Because names match regardless of case, arguments "x" and "X" both land on one parameter and
    // are refused as given twice.
    if (given[i]) {
      return SendError(fd, id, ErrorCode::kBadArguments,
                       "Parameter '" + nv.name + "' given twice" + where);
    }
    given[i] = true;
    args[i] = std::move(nv.value);
  }
  for (size_t i = 0; i < method->params.size(); ++i) {
    // Every in and in-out parameter must be given; only out parameters may be left out.
    if (!given[i] && method->params[i].direction != ParamDirection::kOut) {
      return SendError(fd, id, ErrorCode::kBadArguments,
                       "Missing parameter '" + method->params[i].name + "'" + where);
    }
  }

  // The session's instance of the class, made at its first call.
  void*& instance = entry->instances[call.class_name];
  if (instance == nullptr) {
    std::string why = "no instance was made";
    try {
      if (cls->second.server_class.OnCreateInstance) {
        // A class without OnCreateInstance leaves the instance null, so every call to it fails
        // here.
        cls->second.server_class.OnCreateInstance(instance);
      }
    } catch (const std::exception& e) {
      instance = nullptr;
      why = e.what();
    }
    if (instance == nullptr) {
      entry->instances.erase(call.class_name);
      return SendError(fd, id, ErrorCode::kInstanceFailed,
                       "Cannot create an instance of " + call.class_name + ": " + why);
    }
  }

  ResultMessage result;
  result.call_id = id;
  try {
    // Out and in-out values are taken from args after the handler returns.
    result.result = method->handler(instance, args);
  } catch (const std::exception& e) {
    return SendError(fd, id, ErrorCode::kMethodFailed, e.what());
  } catch (...) {
    return SendError(fd, id, ErrorCode::kMethodFailed, "Unknown error in " + call.method_name);
  }
  // Outs follow the order of the parameters, and in-out parameters are included.
  for (size_t i = 0; i < method->params.size(); ++i) {
    if (method->params[i].direction != ParamDirection::kIn) {
      result.outs.push_back(NamedValue{method->params[i].name, std::move(args[i])});
    }
  }
  std::vector<uint8_t> frame;
  try {
    // The result is encoded in full before sending, so an encoding error, such as an unsendable
    // variant kind, becomes an error message instead of a partial frame.
    frame = EncodeFrame(EncodeMessage(result));
  } catch (const std::exception& e) {
    return SendError(fd, id, ErrorCode::kMethodFailed,
                     std::string("Cannot send the result: ") + e.what());
  }
  return SendAll(fd, frame).ok();
}

}  // namespace tarvel::transport
