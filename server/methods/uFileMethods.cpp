// The file methods of the server module: upload, download and listing in
// the upload folder, and storing, reading and deleting files in folders
// below the program folder.
//
// Every path goes through CheckClientPath first.  Files are replaced by
// writing a temporary file in the same folder and renaming it over the old
// one, so a reader sees either the old or the new contents, never a part;
// a reader that opened the old file before the rename keeps reading the old
// contents to their end.  A failed write removes the temporary file and
// leaves the old file as it was.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/variant/text_codec.h"
#include "server/dbconfig/uAppPath.h"
#include "server/methods/uCompressionStream.h"
#include "server/methods/uFd.h"
#include "server/methods/uFilePath.h"
#include "server/methods/uMemoryStream2OLEVariant.h"
#include "server/methods/uServerModule.h"

using tarvel::Variant;

namespace {

// A byte array's bounds are 32-bit, and DownLoadFile reports the size as a
// 32-bit signed integer: no file larger than this travels.
constexpr int64_t kMaxTransferSize = std::numeric_limits<int32_t>::max();

// Temporary files of a write in progress: ".~tarvel-<16 hex digits>.tmp".
constexpr char kTempPrefix[] = ".~tarvel-";
constexpr char kTempSuffix[] = ".tmp";

// Raised when a file was created but could not be written to its end.
class EWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string Quoted(const std::string& Shown) { return "\"" + Shown + "\""; }

std::string UploadFolder() { return AppPath + "Upload"; }

// True only for an existing regular file (a folder does not count).
bool FileExists(const std::string& Path) {
  struct stat st {};
  return ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads the whole file into Stream.  Throws EFOpenError naming the file as
// Shown when it cannot be opened or read, or is larger than MaxSize.
void ReadWholeFile(const std::string& Path, const std::string& Shown, int64_t MaxSize,
                   TMemoryStream& Stream) {
  auto fail = [&](const std::string& Why) {
    throw EFOpenError("Cannot open file " + Quoted(Shown) + ". " + Why);
  };
  TFd fd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) fail(std::strerror(EISDIR));
  auto too_large = [&](int64_t Bytes) {
    fail("The file is too large to transfer (" + std::to_string(Bytes) + " bytes; the limit is " +
         std::to_string(MaxSize) + " bytes)");
  };
  if (st.st_size > MaxSize) too_large(st.st_size);
  std::vector<uint8_t> data;
  data.reserve(static_cast<size_t>(st.st_size));
  // 1 MiB at a time; the file may still grow while it is read.
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(std::strerror(errno));
    }
    if (n == 0) break;
    if (static_cast<int64_t>(data.size()) + n > MaxSize) too_large(data.size() + n);
    data.insert(data.end(), buf.data(), buf.data() + n);
  }
  Stream.Assign(std::move(data));
}

std::string TempName() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return std::string(kTempPrefix) + buf + kTempSuffix;
}

bool IsTempName(const std::string& Name) {
  return Name.rfind(kTempPrefix, 0) == 0 && Name.size() > sizeof kTempSuffix &&
         Name.compare(Name.size() - (sizeof kTempSuffix - 1), std::string::npos, kTempSuffix) == 0;
}

// Replaces the file at Path by Data, through a temporary file in the same
// folder.  Throws EFCreateError when the file cannot be created
// (nothing was changed) and EWriteError when writing failed part-way (the
// temporary file is removed, the old file is as it was).
void WriteFileReplacing(const std::string& Path, const std::string& Shown, const uint8_t* Data,
                        int64_t Size) {
  const std::string folder = Path.substr(0, Path.rfind('/'));
  auto create_failed = [&](int Err) {
    throw EFCreateError("Cannot create file " + Quoted(Shown) + ". " + std::strerror(Err));
  };
  mode_t mode = 0666;
  struct stat old {};
  if (::stat(Path.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) create_failed(EISDIR);
    // The permissions of the file it replaces still hold.
    if (::access(Path.c_str(), W_OK) != 0) create_failed(errno);
    mode = old.st_mode & 07777;
  }
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = folder + "/" + TempName();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt > 8)) create_failed(errno);
  }
  TFd file(fd);
  auto write_failed = [&](int Err) {
    ::unlink(temp.c_str());
    throw EWriteError("Cannot write file " + Quoted(Shown) + ". " + std::strerror(Err));
  };
  if (mode != 0666 && ::fchmod(fd, mode) != 0) write_failed(errno);
  const uint8_t* p = Data;
  int64_t left = Size;
  while (left > 0) {
    ssize_t n = ::write(fd, p, static_cast<size_t>(std::min<int64_t>(left, 1 << 20)));
    if (n < 0) {
      if (errno == EINTR) continue;
      write_failed(errno);
    }
    p += n;
    left -= n;
  }
  if (::fsync(fd) != 0) write_failed(errno);
  if (file.Close() != 0) write_failed(errno);
  if (::rename(temp.c_str(), Path.c_str()) != 0) write_failed(errno);
}

// Creates Folder and its missing parents; failures show in the write that
// follows.
void ForceDirectories(const std::string& Folder) {
  for (size_t pos = 1; pos <= Folder.size(); ++pos) {
    if (pos == Folder.size() || Folder[pos] == '/') ::mkdir(Folder.substr(0, pos).c_str(), 0777);
  }
}

std::string LocalFileTime(time_t Seconds) {
  struct tm local {};
  if (::localtime_r(&Seconds, &local) == nullptr) return "000000000000";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min);
  return buf;
}

// True for a name that a client can send back to DownLoadFile and that the
// "|"-joined listing can carry.
bool ListableName(const std::string& Name) {
  return Name.find_first_of("|\\:") == std::string::npos && tarvel::IsValidUtf8(Name) &&
         !IsTempName(Name);
}

}  // namespace

bool TServerModule1::UploadFile(const Variant& FileOV, const std::string& FileName) {
  TClientPath path;
  std::string refusal;
  if (!CheckClientPath(UploadFolder(), "", FileName, path, refusal)) return false;
  std::unique_ptr<TMemoryStream> stream = OleVariantToMemoryStream(FileOV);
  if (!stream) return false;
  try {
    DecompressMemoryStream(*stream, MaxReceivedSize());
  } catch (const std::exception&) {
    return false;
  }
  try {
    WriteFileReplacing(path.File, ClientPathText("", FileName), stream->Memory(), stream->Size());
  } catch (const EWriteError&) {
    return false;
  }
  return true;
}

Variant TServerModule1::DownLoadFile(const std::string& FileName, int32_t& Size) {
  TClientPath path;
  std::string refusal;
  if (!CheckClientPath(UploadFolder(), "", FileName, path, refusal)) return Variant::Null();
  if (!FileExists(path.File)) return Variant::Null();
  TMemoryStream stream;
  ReadWholeFile(path.File, ClientPathText("", FileName), kMaxTransferSize, stream);
  const int32_t size = static_cast<int32_t>(stream.Size());
  CompressMemoryStream(stream, 2);
  Variant result;
  MemoryStreamToOleVariant(stream, result);
  Size = size;
  return result;
}

int32_t TServerModule1::CheckUpload(std::string& FileName, std::string& FileTime,
                                    std::string& Size) {
  FileName.clear();
  FileTime.clear();
  Size.clear();
  const std::string folder = UploadFolder();
  struct TCloseDir {
    void operator()(DIR* D) const { ::closedir(D); }
  };
  std::unique_ptr<DIR, TCloseDir> dir(::opendir(folder.c_str()));
  if (!dir) return 0;
  int32_t count = 0;
  while (struct dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || !ListableName(name)) continue;
    // Only what DownLoadFile would return is listed: a regular file that
    // the path rule admits.  A file gone since the walk is left out.
    TClientPath path;
    std::string refusal;
    if (!CheckClientPath(folder, "", name, path, refusal)) continue;
    struct stat st {};
    if (::stat(path.File.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (count == std::numeric_limits<int32_t>::max()) break;
    FileName += "|" + name;
    Size += "|" + std::to_string(static_cast<int64_t>(st.st_size));
    FileTime += "|" + LocalFileTime(st.st_mtime);
    ++count;
  }
  if (!FileName.empty()) FileName.erase(0, 1);
  if (!Size.empty()) Size.erase(0, 1);
  if (!FileTime.empty()) FileTime.erase(0, 1);
  return count;
}

Variant TServerModule1::ReadData(const std::string& FilePath, const std::string& FileName,
                                 std::string& ErrMsg) {
  ErrMsg.clear();
  TClientPath path;
  if (!CheckClientPath(AppPath, FilePath, FileName, path, ErrMsg)) return Variant();
  if (!FileExists(path.File)) return Variant::Null();
  TMemoryStream stream;
  try {
    ReadWholeFile(path.File, ClientPathText(FilePath, FileName), kMaxTransferSize, stream);
  } catch (const std::exception& e) {
    ErrMsg = e.what();
    return Variant();
  }
  Variant result;
  MemoryStreamToOleVariant(stream, result);
  return result;
}

void TServerModule1::PostData(const Variant& FileOV, const std::string& FilePath,
                              const std::string& FileName, std::string& ErrMsg) {
  ErrMsg.clear();
  TClientPath path;
  if (!CheckClientPath(AppPath, FilePath, FileName, path, ErrMsg)) return;
  // The payload is checked before any folder is made, so a bad payload
  // touches nothing.
  std::unique_ptr<TMemoryStream> stream = OleVariantToMemoryStream(FileOV);
  if (!stream) {
    ErrMsg =
        "The data for file " + Quoted(ClientPathText(FilePath, FileName)) + " is not a byte array";
    return;
  }
  ForceDirectories(path.Folder);
  try {
    WriteFileReplacing(path.File, ClientPathText(FilePath, FileName), stream->Memory(),
                       stream->Size());
  } catch (const std::exception& e) {
    ErrMsg = e.what();
  }
}

void TServerModule1::DeleteData(const std::string& FilePath, const std::string& FileName,
                                std::string& ErrMsg) {
  ErrMsg.clear();
  TClientPath path;
  if (!CheckClientPath(AppPath, FilePath, FileName, path, ErrMsg)) return;
  if (FileExists(path.File)) ::unlink(path.File.c_str());
}
