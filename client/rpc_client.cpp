/*
 * Speaks the request/reply protocol over one TCP socket. Connect resolves and connects; Login and
 * Call each build a message and pass it to Exchange. Exchange writes the message, reads one frame,
 * decodes it and turns an error message into a failed result. A broken write, read or decode
 * closes the socket and clears the log-in state, so later exchanges fail with "Not connected"
 * until Connect runs again.
 */
#include "client/rpc_client.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace tarvel::client {

using transport::CallMessage;
using transport::ErrorMessage;
using transport::LoginMessage;
using transport::LoginOkMessage;
using transport::Message;
using transport::ResultMessage;

const Variant& CallReply::Out(const std::string& name) const {
  // A name missing from the outs yields a reference to one shared empty Variant, which stays valid
  // after the reply is gone.
  static const Variant kEmpty;
  for (const NamedValue& nv : outs) {
    if (nv.name == name) return nv.value;
  }
  return kEmpty;
}

Status RpcClient::Connect(const std::string& host, uint16_t port) {
  // Any previous socket and log-in state is dropped before resolving.
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    return Status::Error("Cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  std::string last = "no address";
  // Tries each resolved address in order and keeps the first that connects; `last` keeps the
  // latest failure for the error message.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    transport::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) {
      last = std::strerror(errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      last = std::strerror(errno);
      continue;
    }
    transport::TuneConnectedSocket(fd.get());
    fd_ = std::move(fd);
    break;
  }
  ::freeaddrinfo(found);
  if (!fd_.valid()) {
    return Status::Error("Cannot connect to " + host + " port " + service + ": " + last);
  }
  // The stored timeout is applied to every new socket, so one set before Connect still takes
  // effect.
  SetReceiveTimeout(receive_timeout_ms_);
  return Status::Ok();
}

void RpcClient::Close() {
  fd_.Reset();
  logged_in_ = false;
  connection_id_ = 0;
  roles_.clear();
}

void RpcClient::SetReceiveTimeout(int ms) {
  receive_timeout_ms_ = ms;
  if (!fd_.valid()) return;
  timeval tv{};
  // For example, 2500 ms becomes 2 s plus 500000 µs.
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Result<Message> RpcClient::Exchange(const Message& request) {
  // Cleared first, so it only ever describes this exchange's error reply.
  last_error_code_.reset();
  if (!fd_.valid()) return Result<Message>::Error("Not connected");
  try {
    transport::ProgressFn on_send;
    if (progress_) on_send = [this](uint64_t done, uint64_t total) { progress_(true, done, total); };
    Status sent = transport::WriteMessage(fd_.get(), request, 1, on_send);
    if (!sent.ok()) {
      Close();
      return sent;
    }
  } catch (const std::exception& e) {
    // A value that cannot be encoded; nothing was sent.
    return Result<Message>::Error(e.what());
  }
  transport::ProgressFn on_receive;
  if (progress_)
    on_receive = [this](uint64_t done, uint64_t total) { progress_(false, done, total); };
  transport::FrameRead fr = transport::ReadFrame(fd_.get(), max_message_, on_receive);
  // After a failed read the stream position is unknown, so the socket is closed rather than
  // reused.
  if (fr.outcome != transport::ReadOutcome::kOk) {
    Close();
    return Result<Message>::Error(fr.outcome == transport::ReadOutcome::kClosed
                                      ? "The server closed the connection"
                                      : "Bad reply from the server: " + fr.error);
  }
  Result<Message> reply = transport::DecodeMessage(fr.body);
  if (!reply.ok()) {
    Close();
    return Result<Message>::Error("Bad reply from the server: " + reply.message());
  }
  if (auto* e = std::get_if<ErrorMessage>(&*reply)) {
    last_error_code_ = e->code;
    // A server error keeps the connection open unless the message is flagged to close it.
    if (e->closes) Close();
    return Result<Message>::Error(e->message);
  }
  return reply;
}

Status RpcClient::Login(const std::string& user, const std::string& password) {
  LoginMessage m;
  m.user = user;
  m.password = password;
  Result<Message> reply = Exchange(m);
  if (!reply.ok()) return reply.status();
  auto* ok = std::get_if<LoginOkMessage>(&*reply);
  if (ok == nullptr) {
    Close();
    return Status::Error("Unexpected reply to the log-in");
  }
  logged_in_ = true;
  connection_id_ = ok->connection_id;
  roles_ = ok->roles;
  return Status::Ok();
}

Result<CallReply> RpcClient::Call(const std::string& class_name, const std::string& method,
                                  std::vector<NamedValue> args) {
  CallMessage m;
  m.call_id = next_call_id_++;
  // When the counter wraps it restarts at 1, so an id of 0 is never produced by the wrap.
  if (next_call_id_ == 0) next_call_id_ = 1;
  m.class_name = class_name;
  m.method_name = method;
  m.args = std::move(args);
  Result<Message> reply = Exchange(m);
  if (!reply.ok()) return reply.status();
  auto* r = std::get_if<ResultMessage>(&*reply);
  // A reply of another kind or for another call id closes the socket, since calls and replies
  // would no longer line up.
  if (r == nullptr || r->call_id != m.call_id) {
    Close();
    return Result<CallReply>::Error("Unexpected reply to the call of " + method);
  }
  return CallReply{std::move(r->result), std::move(r->outs)};
}

}  // namespace tarvel::client
