/*
 * Blocking transfers of framed messages over a socket descriptor. WriteMessage encodes, frames and
 * sends through SendAll. ReadFrame and ReadFrameBefore share ReadFrameImpl, which reads the
 * five-byte header through RecvAll, checks the sizes, reads the payload into a growing buffer and
 * passes it to PayloadToBody. Only the deadline version polls before each recv; the other blocks
 * in recv until bytes arrive or the peer goes.
 */
#include "platform/transport/socket_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvel::transport {

// Closes only a valid descriptor; the destructor and move assignment call it with -1, leaving the
// object empty.
void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status SendAll(int fd, std::span<const uint8_t> data, const ProgressFn& progress) {
  constexpr size_t kPiece = size_t{1} << 20;
  size_t sent = 0;
  while (sent < data.size()) {
    // Without a callback, one send tries the whole rest; with one, pieces of at most 1 MiB make it
    // run at least once per MiB.
    const size_t piece = progress ? std::min(data.size() - sent, kPiece) : data.size() - sent;
    // With MSG_NOSIGNAL a closed peer gives an EPIPE error instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = ::send(fd, data.data() + sent, piece, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Error(std::string("Connection lost while sending: ") + std::strerror(errno));
    }
    // Partial sends are normal; the loop goes on from `sent`.
    sent += static_cast<size_t>(n);
    if (progress) progress(sent, data.size());
  }
  return Status::Ok();
}

namespace {

using Clock = std::chrono::steady_clock;

// Returns the number of bytes read: n, or less when the peer closed.
// -1 on error, also when `deadline` (if any) passes first.
ssize_t RecvAll(int fd, uint8_t* p, size_t n, const Clock::time_point* deadline) {
  size_t got = 0;
  while (got < n) {
    if (deadline != nullptr) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // The time left is recomputed on every pass, so the deadline bounds the whole read, however
      // slowly the bytes trickle in.
      if (left <= 0) return -1;
      pollfd pfd{fd, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      // A timeout (0) or a poll error both give -1.
      if (ready <= 0) return -1;
    }
    const ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // The peer closed: the count so far is returned, and callers tell 0 (a close between messages)
    // from a short count.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

namespace {

FrameRead ReadFrameImpl(int fd, uint32_t limit, const ProgressFn& progress,
                        const Clock::time_point* deadline) {
  FrameRead out;
  uint8_t header[kFrameHeaderSize];
  const ssize_t h = RecvAll(fd, header, sizeof header, deadline);
  // Nothing read at a header means a clean close between messages; part of a header means the
  // connection was lost.
  if (h == 0) {
    out.outcome = ReadOutcome::kClosed;
    return out;
  }
  if (h != static_cast<ssize_t>(sizeof header)) {
    out.outcome = ReadOutcome::kIoError;
    out.error = "Connection lost inside a message";
    return out;
  }
  uint32_t announced = 0;
  std::memcpy(&announced, header, 4);
  const uint8_t flags = header[4];
  // The size is checked here first so that an oversized frame reports kTooLarge rather than
  // kMalformed, with the same bounds ParseFrameHeader uses; unknown flags fall through to it and
  // give kMalformed.
  if ((flags == kFlagPlain && announced > limit) ||
      (flags == kFlagZlib && uint64_t{announced} > uint64_t{limit} + 4)) {
    out.outcome = ReadOutcome::kTooLarge;
    out.error = "Message of " + std::to_string(announced) + " bytes exceeds the limit of " +
                std::to_string(limit) + " bytes";
    return out;
  }
  Result<FrameHeader> parsed =
      ParseFrameHeader(std::span<const uint8_t, kFrameHeaderSize>(header), limit);
  if (!parsed.ok()) {
    out.outcome = ReadOutcome::kMalformed;
    out.error = parsed.message();
    return out;
  }
  // Grow the buffer as data arrives, so that a peer announcing a large
  // message does not make us reserve it before sending it.
  constexpr size_t kStep = size_t{16} << 20;
  std::vector<uint8_t> payload;
  // The buffer grows in 16 MiB steps: a 40 MiB announcement grows it to 16, 32 and then 40 MiB,
  // each only after the previous bytes arrived.
  while (payload.size() < parsed->payload_size) {
    const size_t have = payload.size();
    const size_t want = std::min<size_t>(parsed->payload_size - have, kStep);
    payload.resize(have + want);
    constexpr size_t kPiece = size_t{1} << 20;
    for (size_t off = 0; off < want;) {
      const size_t piece = progress ? std::min(want - off, kPiece) : want - off;
      // Any short read, whether a close, an error or a passed deadline, gives kIoError.
      if (RecvAll(fd, payload.data() + have + off, piece, deadline) !=
          static_cast<ssize_t>(piece)) {
        out.outcome = ReadOutcome::kIoError;
        out.error = "Connection lost inside a message";
        return out;
      }
      off += piece;
      if (progress) progress(have + off, parsed->payload_size);
    }
  }
  // Checked here so that an oversized inflated size reports kTooLarge; a payload under 4 bytes is
  // left to PayloadToBody and gives kMalformed.
  if (parsed->flags == kFlagZlib && payload.size() >= 4) {
    uint32_t inflated = 0;
    std::memcpy(&inflated, payload.data(), 4);
    if (inflated > limit) {
      out.outcome = ReadOutcome::kTooLarge;
      out.error = "Message inflates to " + std::to_string(inflated) + " bytes, over the limit of " +
                  std::to_string(limit) + " bytes";
      return out;
    }
  }
  Result<std::vector<uint8_t>> body = PayloadToBody(*parsed, std::move(payload), limit);
  if (!body.ok()) {
    out.outcome = ReadOutcome::kMalformed;
    out.error = body.message();
    return out;
  }
  out.body = std::move(body).value();
  return out;
}

}  // namespace

FrameRead ReadFrame(int fd, uint32_t limit, const ProgressFn& progress) {
  return ReadFrameImpl(fd, limit, progress, nullptr);
}

FrameRead ReadFrameBefore(int fd, uint32_t limit, std::chrono::steady_clock::time_point deadline) {
  return ReadFrameImpl(fd, limit, nullptr, &deadline);
}

// EncodeMessage throws VariantError for a value that cannot be sent; the exception passes to the
// caller.
Status WriteMessage(int fd, const Message& message, int level, const ProgressFn& progress) {
  const std::vector<uint8_t> body = EncodeMessage(message);
  const std::vector<uint8_t> frame = EncodeFrame(body, level);
  return SendAll(fd, frame, progress);
}

// The setsockopt results are ignored. TCP_NODELAY sends small frames without the Nagle delay, and
// SO_KEEPALIVE lets the system notice a dead peer on an idle connection.
void TuneConnectedSocket(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
}

}  // namespace tarvel::transport
