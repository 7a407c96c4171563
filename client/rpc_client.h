// The client end of the remote-method protocol (docs/protocol.md): one TCP
// connection, log-in, and calls by class and method name with named
// variant arguments.
// Thread-safety: one RpcClient is used by one thread at a time; use one
// client per thread for parallel calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/transport/protocol.h"
#include "platform/transport/socket_io.h"
#include "platform/variant/result.h"
#include "platform/variant/variant.h"

namespace tarvel::client {

using transport::ErrorCode;
using transport::NamedValue;

// What a call returned: the result and the out parameters by name.
struct CallReply {
  Variant result;
  std::vector<NamedValue> outs;

  // Returns the out parameter `name` (Empty when the reply has none).
  const Variant& Out(const std::string& name) const;
};

class RpcClient {
 public:
  RpcClient() = default;
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Connects to `host` (a name, an IPv4 or an IPv6 address) on `port`.
  Status Connect(const std::string& host, uint16_t port);
  // Logs in.  A refusal gives the server's message; the connection stays
  // open for another attempt.
  Status Login(const std::string& user, const std::string& password);
  // Calls a method.  An error the server reports gives its message and
  // sets last_error_code(); after an error that closes the connection, or
  // a broken connection, connected() is false.
  Result<CallReply> Call(const std::string& class_name, const std::string& method,
                         std::vector<NamedValue> args);
  void Close();

  bool connected() const { return fd_.valid(); }
  bool logged_in() const { return logged_in_; }
  int32_t connection_id() const { return connection_id_; }
  const std::vector<std::string>& roles() const { return roles_; }
  // The code of the last error the server sent, if the last call or
  // log-in failed with one.
  std::optional<ErrorCode> last_error_code() const { return last_error_code_; }

  // Largest reply accepted (as sent and inflated); default 1 GiB.
  void SetMaxMessage(uint32_t limit) { max_message_ = limit; }
  // Gives up on a reply after `ms` milliseconds of silence (0: wait for ever).
  void SetReceiveTimeout(int ms);
  // Tells `progress` how a request goes out (sending true) and how its
  // reply comes in (sending false), in bytes of the frame; null: nothing.
  void SetProgress(std::function<void(bool sending, uint64_t done, uint64_t total)> progress) {
    progress_ = std::move(progress);
  }

 private:
  Result<transport::Message> Exchange(const transport::Message& request);

  transport::UniqueFd fd_;
  bool logged_in_ = false;
  int32_t connection_id_ = 0;
  std::vector<std::string> roles_;
  uint32_t next_call_id_ = 1;
  uint32_t max_message_ = uint32_t{1} << 30;
  int receive_timeout_ms_ = 0;
  std::optional<ErrorCode> last_error_code_;
  std::function<void(bool, uint64_t, uint64_t)> progress_;
};

}  // namespace tarvel::client
