// libFuzzer target: the message reader the server runs on every frame a
// peer sends.  Anything may be refused; nothing may crash, hang or read out
// of bounds, and what is accepted must encode back to a readable message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/transport/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvel::transport;
  std::span<const uint8_t> in(data, size);
  // The first byte picks the limit: the log-in limit or a larger one.
  const uint32_t limit = size > 0 && (data[0] & 1) ? 4096 : (1u << 20);
  size_t used = 0;
  tarvel::Result<Message> m = ReadMessage(in, limit, &used);
  // Also the body decoder on its own, as the server calls it after inflating.
  tarvel::Result<Message> direct = DecodeMessage(in);
  for (const auto* r : {&m, &direct}) {
    if (!r->ok()) continue;
    std::vector<uint8_t> body = EncodeMessage(r->value());
    tarvel::Result<Message> again = DecodeMessage(body);
    if (!again.ok()) __builtin_trap();
  }
  return 0;
}
