/*
 * Bytes live in a vector with a position that may lie past its end. File loading and saving use
 * raw descriptors, retry on EINTR and throw before touching the stream. CompressMemoryStream and
 * Inflate always read the whole buffer from byte 0 into a new vector and hand it over with Assign
 * only as their last step, so a throw leaves the stream as it was. zlib counts are 32-bit, so both
 * loops feed input and output windows of at most kMaxZChunk (1 GiB).
 */
#include "server/methods/uCompressionStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "server/methods/uFd.h"

namespace {

// zlib takes counts as 32-bit values; larger buffers are fed in pieces.
constexpr int64_t kMaxZChunk = 1 << 30;

// Prefers the stream's own message, then zlib's text for the code, and only then the bare number.
std::string ZMessage(const z_stream& Z, int Code) {
  if (Z.msg != nullptr) return Z.msg;
  const char* text = zError(Code);
  return text != nullptr ? text : "error " + std::to_string(Code);
}

}  // namespace

// --- TMemoryStream --------------------------------------------------------

void TMemoryStream::SetSize(int64_t NewSize) {
  // A negative size clamps to 0, and the position is pulled back to the new end.
  FData.resize(static_cast<size_t>(std::max<int64_t>(NewSize, 0)));
  if (FPosition > Size()) FPosition = Size();
}

void TMemoryStream::SetPosition(int64_t NewPosition) {
  FPosition = std::max<int64_t>(NewPosition, 0);
}

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  // A position past the end reads nothing and stays where it is.
  if (Count <= 0 || FPosition >= Size()) return 0;
  int64_t n = std::min(Count, Size() - FPosition);
  std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  // Example: at position 10 in a 4-byte stream, writing 2 bytes resizes to 12 with bytes 4..9
  // zeroed by resize, then leaves the position at 12.
  int64_t end = FPosition + Count;
  if (end > Size()) FData.resize(static_cast<size_t>(end));
  std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = end;
  return Count;
}

void TMemoryStream::Clear() {
  FData.clear();
  FData.shrink_to_fit();
  FPosition = 0;
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
  // Every failure throws before Assign, so the stream keeps its old contents.
  auto fail = [&](int Err) {
    throw EFOpenError("Cannot open file \"" + FileName + "\". " + std::strerror(Err));
  };
  TFd fd(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) fail(errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) fail(errno);
  // Opening a directory read-only can succeed, so it is rejected here with EISDIR.
  if (S_ISDIR(st.st_mode)) fail(EISDIR);
  std::vector<uint8_t> data;
  // st_size only sizes the reservation; the loop reads until end of file, so a wrong or zero
  // reported size still yields the whole file.
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  Assign(std::move(data));
}

void TMemoryStream::SaveToFile(const std::string& FileName) const {
  auto fail = [&](int Err) {
    throw EFCreateError("Cannot create file \"" + FileName + "\". " + std::strerror(Err));
  };
  TFd fd(::open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.Get() < 0) fail(errno);
  const uint8_t* p = FData.data();
  size_t left = FData.size();
  // write may take fewer bytes than asked, so this loops until all are written.
  while (left > 0) {
    ssize_t n = ::write(fd.Get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Errors from close are reported too, since a delayed write error can first appear there.
  if (fd.Close() != 0) fail(errno);
}

void TMemoryStream::Assign(std::vector<uint8_t>&& Bytes) {
  FData = std::move(Bytes);
  FPosition = 0;
}

std::vector<uint8_t> TMemoryStream::Release() {
  // A moved-from vector is valid but unspecified, so it is cleared to leave the stream surely
  // empty.
  std::vector<uint8_t> out = std::move(FData);
  FData.clear();
  FPosition = 0;
  return out;
}

// --- compression -----------------------------------------------------------

void CompressMemoryStream(TMemoryStream& Stream, int Level) {
  int zlevel;
  switch (Level) {
    case 0:
      zlevel = Z_NO_COMPRESSION;
      break;
    case 1:
      zlevel = Z_BEST_SPEED;
      break;
    case 2:
      zlevel = Z_DEFAULT_COMPRESSION;
      break;
    default:
      zlevel = Z_BEST_COMPRESSION;
      break;
  }
  z_stream z{};
  // windowBits 15 gives the zlib header and trailer, not raw deflate or gzip.
  int rc = deflateInit2(&z, zlevel, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw EZLibError("Compression error: " + ZMessage(z, rc));
  struct TDeflateEnd {
    z_stream* Z;
    ~TDeflateEnd() { deflateEnd(Z); }
  } end_guard{&z};

  const uint8_t* in = Stream.Memory();
  int64_t in_left = Stream.Size();
  // deflateBound normally fits the whole result, so the growth step rarely runs.
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(in_left)));
  size_t out_used = 0;
  for (;;) {
    // A new piece is loaded only once zlib has used up the last one; a 3 GiB input goes in as
    // three 1 GiB pieces.
    if (z.avail_in == 0 && in_left > 0) {
      int64_t n = std::min(in_left, kMaxZChunk);
      z.next_in = const_cast<Bytef*>(in);
      z.avail_in = static_cast<uInt>(n);
      in += n;
      in_left -= n;
    }
    // A full buffer grows by half plus 64: 100 bytes become 214.
    if (out_used == out.size()) out.resize(out.size() + out.size() / 2 + 64);
    size_t room = std::min<size_t>(out.size() - out_used, static_cast<size_t>(kMaxZChunk));
    z.next_out = out.data() + out_used;
    z.avail_out = static_cast<uInt>(room);
    // Z_FINISH is passed only after the last piece is loaded, and keeps being passed until deflate
    // returns Z_STREAM_END.
    rc = deflate(&z, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    out_used += room - z.avail_out;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only means no progress was possible this call; the next pass grows the output.
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw EZLibError("Compression error: " + ZMessage(z, rc));
  }
  out.resize(out_used);
  Stream.Assign(std::move(out));
}

namespace {

void Inflate(TMemoryStream& Stream, int64_t MaxSize) {
  z_stream z{};
  int rc = inflateInit2(&z, 15);
  if (rc != Z_OK) throw EZLibError("Decompression error: " + ZMessage(z, rc));
  struct TInflateEnd {
    z_stream* Z;
    ~TInflateEnd() { inflateEnd(Z); }
  } end_guard{&z};

  const uint8_t* in = Stream.Memory();
  int64_t in_left = Stream.Size();
  // The output grows geometrically, so the bytes are copied a bounded number
  // of times in all.  The first guess is bounded by the input's size, so a
  // small input never reserves much memory.
  std::vector<uint8_t> out;
  // Example: a 100-byte input starts at max(300, 512) = 512 bytes, capped at 64 MiB and at MaxSize
  // + 1. That one extra byte lets the code detect output over the limit.
  out.resize(static_cast<size_t>(
      std::min<int64_t>({std::max<int64_t>(in_left * 3, 512), MaxSize + 1, int64_t{1} << 26})));
  size_t out_used = 0;
  for (;;) {
    if (z.avail_in == 0) {
      if (in_left == 0) break;  // cut short: keep what was decoded
      int64_t n = std::min(in_left, kMaxZChunk);
      z.next_in = const_cast<Bytef*>(in);
      z.avail_in = static_cast<uInt>(n);
      in += n;
      in_left -= n;
    }
    if (out_used == out.size()) {
      // The buffer never exceeds MaxSize + 1 bytes, so filling it past MaxSize means the limit is
      // broken.
      if (static_cast<int64_t>(out_used) > MaxSize) break;
      // Doubling from at least 512 bytes: 512, 1024, 2048.
      size_t grow = std::max<size_t>(out.size(), 512);
      out.resize(static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(out.size() + grow), MaxSize + 1)));
    }
    size_t room = std::min<size_t>(out.size() - out_used, static_cast<size_t>(kMaxZChunk));
    z.next_out = out.data() + out_used;
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    out_used += room - z.avail_out;
    if (static_cast<int64_t>(out_used) > MaxSize) break;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_NEED_DICT)
      throw EZLibError("Decompression error: the zlib stream needs a preset dictionary");
    // With no input left to feed, going round again either loads more input or stops at the
    // cut-short check.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) continue;
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      throw EZLibError("Decompression error: " + ZMessage(z, rc));
  }
  if (static_cast<int64_t>(out_used) > MaxSize)
    throw EZLibError("Decompression error: the data decodes to more than " +
                     std::to_string(MaxSize) + " bytes");
  out.resize(out_used);
  Stream.Assign(std::move(out));
}

}  // namespace

void DecompressMemoryStream(TMemoryStream& Stream) {
  // One below the maximum, so MaxSize + 1 cannot overflow int64_t.
  Inflate(Stream, std::numeric_limits<int64_t>::max() - 1);
}

void DecompressMemoryStream(TMemoryStream& Stream, int64_t MaxSize) {
  // A negative limit becomes 0, so any non-empty output throws.
  Inflate(Stream, std::max<int64_t>(MaxSize, 0));
}
