// Blocking socket helpers shared by the server transport and the client:
// an owning descriptor, whole-buffer send and receive, and reading and
// writing one framed message.
// Thread-safety: functions are reentrant; one descriptor is read by one
// thread and written by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/transport/protocol.h"
#include "platform/variant/result.h"

namespace tarvel::transport {

// Owns a file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Told how many bytes of a frame have gone or arrived, of how many.
using ProgressFn = std::function<void(uint64_t done, uint64_t total)>;

// Sends every byte; fails when the peer is gone.  `progress`, when given,
// is told after each piece of at most 1 MiB.
Status SendAll(int fd, std::span<const uint8_t> data, const ProgressFn& progress = nullptr);

enum class ReadOutcome {
  kOk,
  kClosed,     // the peer closed the connection between messages
  kIoError,    // the connection broke (or was shut down) mid-way
  kTooLarge,   // the frame or what it inflates to exceeds the limit
  kMalformed,  // bad header or compressed payload
};

struct FrameRead {
  ReadOutcome outcome = ReadOutcome::kOk;
  std::vector<uint8_t> body;  // the message body when kOk
  std::string error;          // what went wrong otherwise
};

// Reads one frame and returns its message body, inflated.  `progress`,
// when given, is told after each piece of at most 1 MiB of the payload.
FrameRead ReadFrame(int fd, uint32_t limit, const ProgressFn& progress = nullptr);
// The same, giving up with kIoError once `deadline` passes, however slowly the bytes trickle in.
FrameRead ReadFrameBefore(int fd, uint32_t limit, std::chrono::steady_clock::time_point deadline);

// Encodes, frames (compressing bodies over 1024 bytes) and sends `message`.
Status WriteMessage(int fd, const Message& message, int level = 1,
                    const ProgressFn& progress = nullptr);

// Turns on TCP_NODELAY and SO_KEEPALIVE on a connected TCP socket.
void TuneConnectedSocket(int fd);

}  // namespace tarvel::transport
