// In-memory streams and the zlib compression of the values that travel
// between client and server as byte arrays.
// Thread-safety: the functions keep no state and may run on many threads at
// once; one TMemoryStream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// Raised when a file cannot be opened for reading.  The message names the
// file and the system's reason: Cannot open file "x". No such file or directory
class EFOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised when a file cannot be created or written.
class EFCreateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by CompressMemoryStream and DecompressMemoryStream.
class EZLibError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A growable byte buffer with a size and a current position.
class TMemoryStream {
 public:
  TMemoryStream() = default;
  TMemoryStream(const TMemoryStream&) = delete;
  TMemoryStream& operator=(const TMemoryStream&) = delete;
  TMemoryStream(TMemoryStream&&) = default;
  TMemoryStream& operator=(TMemoryStream&&) = default;

  int64_t Size() const { return static_cast<int64_t>(FData.size()); }
  // Cuts or extends (with zero bytes) the contents; a position beyond the
  // new end moves to the end.
  void SetSize(int64_t NewSize);
  int64_t Position() const { return FPosition; }
  // REQUIRES: NewPosition >= 0.  A position beyond the end is allowed; the
  // next Write fills the gap with zero bytes.
  void SetPosition(int64_t NewPosition);

  // Reads up to Count bytes at the position and advances it; returns the
  // number of bytes read (0 at or beyond the end).
  int64_t Read(void* Buffer, int64_t Count);
  // Writes Count bytes at the position, growing the stream as needed, and
  // advances the position.  Returns Count.
  int64_t Write(const void* Buffer, int64_t Count);

  // Empties the stream and sets the position to 0.
  void Clear();

  // Replaces the contents by the whole file (position 0).  Throws
  // EFOpenError; the stream is unchanged then.
  void LoadFromFile(const std::string& FileName);
  // Writes the whole contents to the file, created or truncated.  Throws
  // EFCreateError.
  void SaveToFile(const std::string& FileName) const;

  const uint8_t* Memory() const { return FData.data(); }
  uint8_t* Memory() { return FData.data(); }
  // Replaces the contents by Bytes without copying them (position 0).
  void Assign(std::vector<uint8_t>&& Bytes);
  // Gives up the contents without copying them; the stream is left empty.
  std::vector<uint8_t> Release();

 private:
  // INVARIANT: FPosition >= 0 (it may lie beyond FData.size()).
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};

// Replaces the whole contents of Stream (from byte 0, whatever its
// position) by one zlib stream of them and sets the position to 0.
// Level: 0 stored, 1 fastest, 2 zlib's default (6), anything else maximum (9).
// Throws EZLibError (the stream is unchanged then) or std::bad_alloc.
void CompressMemoryStream(TMemoryStream& Stream, int Level);

// Replaces the contents of Stream, which must begin with a zlib stream, by
// the bytes it decodes to and sets the position to 0.  Bytes after the end
// of the zlib stream are ignored; a zlib stream cut short gives the bytes
// decoded up to the cut.  Throws EZLibError for data that is no zlib stream
// or is damaged; the stream keeps its contents then.
void DecompressMemoryStream(TMemoryStream& Stream);
// The same, but refuses with EZLibError (stream unchanged) when the decoded
// bytes would exceed MaxSize.
void DecompressMemoryStream(TMemoryStream& Stream, int64_t MaxSize);
