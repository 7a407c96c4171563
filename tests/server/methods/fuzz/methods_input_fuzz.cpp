// libFuzzer target: the two decoders of client input in the file and data
// methods, the zlib packet decoder and the path rule.  Anything may be
// refused; nothing may crash or hang, a refused packet leaves the stream as
// it was, a decoded one respects the limit, and an admitted path lies
// strictly inside its folder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "server/methods/uCompressionStream.h"
#include "server/methods/uFilePath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int64_t kLimit = 1 << 20;
  {
    TMemoryStream s;
    s.Write(data, static_cast<int64_t>(size));
    try {
      DecompressMemoryStream(s, kLimit);
      if (s.Size() > kLimit) __builtin_trap();
    } catch (const EZLibError&) {
      if (s.Size() != static_cast<int64_t>(size) ||
          (size > 0 && std::memcmp(s.Memory(), data, size) != 0))
        __builtin_trap();
    }
  }
  {
    // The input split at its first 0x01 byte: folder, then file name.
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t cut = text.find('\x01');
    std::string folder = cut == std::string::npos ? "" : text.substr(0, cut);
    std::string file = cut == std::string::npos ? text : text.substr(cut + 1);
    const std::string root = "/nonexistent-tarvel-root/prog";
    TClientPath out;
    std::string error;
    if (CheckClientPath(root, folder, file, out, error)) {
      if (out.Folder.rfind(root, 0) != 0 || out.File.rfind(out.Folder + "/", 0) != 0 ||
          out.File.size() <= out.Folder.size() + 1)
        __builtin_trap();
    } else if (error.empty()) {
      __builtin_trap();
    }
  }
  return 0;
}
