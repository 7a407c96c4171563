/*
 * Runs a fake TDS endpoint on a loopback port and serves one client connection at a time. The
 * constructor binds an ephemeral port and starts a thread in Serve, which polls the listening
 * socket every 100 ms, accepts a client, passes it to ServeClient and closes it afterwards.
 * ServeClient reads whole messages with ReadPacket, which joins packets until the end-of-message
 * bit is set. In record mode it decodes the login's UTF-16 fields with Utf16Field. The first
 * decoded login is stored under mu_ and announced through cv_ to WaitLogin, and stop_, which the
 * destructor sets, lets the reading loops end within about one poll interval.
 */
#include "odbc_fake_tds.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/variant/text_codec.h"

namespace tarvel::testing {
namespace {

// Reads exactly n bytes unless the stop flag is raised or the peer goes.
bool ReadAll(int fd, uint8_t* p, size_t n, const std::atomic<bool>& stop) {
  // The 100 ms poll timeout lets the loop check stop_ regularly. Timeouts and poll errors just
  // loop again. A read of 0 (the peer closed) or an error fails, and a partial read advances p and
  // shrinks n until all n bytes have arrived.
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    int r = poll(&pfd, 1, 100);
    if (stop) return false;
    if (r <= 0) continue;
    ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// One TDS packet: type and payload.
bool ReadPacket(int fd, uint8_t* type, std::vector<uint8_t>* payload,
                const std::atomic<bool>& stop) {
  payload->clear();
  for (;;) {
    uint8_t h[8];
    if (!ReadAll(fd, h, 8, stop)) return false;
    // The length is big-endian in header bytes 2 and 3 and counts the 8-byte header. For example,
    // 0x00 0x1A gives 26, so 18 payload bytes are appended. A length under 8 is refused because
    // len - 8 would wrap around.
    size_t len = (size_t{h[2]} << 8) | h[3];
    if (len < 8) return false;
    size_t old = payload->size();
    payload->resize(old + len - 8);
    if (!ReadAll(fd, payload->data() + old, len - 8, stop)) return false;
    *type = h[0];
    // The type is overwritten on each packet, so a message of several packets reports the type of
    // its last one, while the payloads of all of them are joined.
    if (h[1] & 0x01) return true;  // end of message
  }
}

std::string Utf16Field(const std::vector<uint8_t>& b, size_t at, bool password) {
  if (b.size() < at + 4) return "";
  // Each field is described by four bytes: a little-endian offset from the payload start and a
  // little-endian count of UTF-16 characters. For example, 5E 00 03 00 gives offset 94 and 3
  // characters, so bytes 94 to 99 are read, and only after the size check below passes.
  size_t off = b[at] | (size_t{b[at + 1]} << 8);
  size_t chars = b[at + 2] | (size_t{b[at + 3]} << 8);
  if (b.size() < off + 2 * chars) return "";
  std::u16string w;
  for (size_t i = 0; i < chars; ++i) {
    uint8_t lo = b[off + 2 * i], hi = b[off + 2 * i + 1];
    if (password) {  // the login's obfuscation: nibbles swapped, then XOR 0xA5
      // The decoding applies the two steps in the reverse order to each byte: XOR first, then the
      // nibble swap.
      lo ^= 0xA5, hi ^= 0xA5;
      lo = static_cast<uint8_t>((lo << 4) | (lo >> 4));
      hi = static_cast<uint8_t>((hi << 4) | (hi >> 4));
    }
    w += static_cast<char16_t>(lo | (hi << 8));
  }
  return Utf16ToUtf8(w);
}

}  // namespace

FakeTdsServer::FakeTdsServer(Mode mode) : mode_(mode) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // If any step fails, the constructor returns with port_ still 0 and no thread started. The
  // destructor then only closes the socket, and only if it was created.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 4) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  // sin_port was left at 0 for bind, so the kernel chose the port, and getsockname has just read
  // it back.
  port_ = ntohs(a.sin_port);
  // The thread is started last, so Serve only sees a socket that is already listening.
  thread_ = std::thread([this] { Serve(); });
}

FakeTdsServer::~FakeTdsServer() {
  // stop_ is raised before the join so that the polls in Serve and ReadAll notice it within 100 ms
  // and the thread can end.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

void FakeTdsServer::Serve() {
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    // Clients are served one after another on this thread, so a second connection waits in the
    // listen backlog until the first one is done.
    ServeClient(fd);
    close(fd);
  }
}

void FakeTdsServer::ServeClient(int fd) {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
  if (mode_ == Mode::kSilent) {
    // Take what comes and never answer, until the client gives up.
    while (ReadPacket(fd, &type, &payload, stop_)) {
    }
    return;
  }
  // Without a pre-login, the first packet itself is checked as the login below.
  if (!ReadPacket(fd, &type, &payload, stop_)) return;
  if (type == 0x12) {  // pre-login: answer with a version and "no encryption"
    const uint8_t reply[] = {0x04, 0x01, 0x00, 8 + 18, 0x00, 0x00, 0x01, 0x00, 0x00,
                             0x00, 11,   0x00, 6,      0x01, 0x00, 17,   0x00, 1,
                             0xFF, 0x0F, 0x00, 0x07,   0xD0, 0x00, 0x00, 0x02};
    // A short or failed write ends the session without recording anything.
    if (write(fd, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) return;
    if (!ReadPacket(fd, &type, &payload, stop_)) return;
  }
  // The login is read only when the packet has type 0x10 and at least 94 bytes; anything else ends
  // the session without recording.
  if (type != 0x10 || payload.size() < 94) return;  // no login packet
  Login l;
  // The integrated flag is the high bit of payload byte 25.
  l.integrated = (payload[25] & 0x80) != 0;
  l.user = Utf16Field(payload, 40, false);
  l.password = Utf16Field(payload, 44, true);
  l.app = Utf16Field(payload, 48, false);
  l.server = Utf16Field(payload, 52, false);
  l.database = Utf16Field(payload, 68, false);
  std::lock_guard<std::mutex> g(mu_);
  // Only the first login is kept; logins from later clients are decoded but dropped. notify_all
  // still runs each time.
  if (!login_) login_ = std::move(l);
  cv_.notify_all();
}

std::optional<FakeTdsServer::Login> FakeTdsServer::WaitLogin() {
  std::unique_lock<std::mutex> g(mu_);
  // The predicate makes the wait return as soon as a login is stored. After 20 s it returns
  // whatever login_ holds, which may be nullopt.
  cv_.wait_for(g, std::chrono::seconds(20), [this] { return login_.has_value(); });
  return login_;
}

}  // namespace tarvel::testing
