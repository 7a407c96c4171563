/*
 * Protects stored passwords with libsodium's secretbox under a per-installation key file kept in
 * the caller's folder. ProtectPassword loads or creates the key and returns the prefix plus base64
 * of nonce, MAC and ciphertext. UnprotectPassword reverses this, passes unprefixed text through
 * and never creates a key. Key and default-password files are created through CreateExclusive, so
 * processes starting at once settle on one file. Random passwords and a constant-time compare are
 * here too.
 */
#include "server/host/uPasswordProtect.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

using tarvel::Result;
using tarvel::Status;

namespace {

void InitSodium() {
  // Each public entry that uses libsodium calls this first; the library is initialised once per
  // process.
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) abort();  // no secure random source: nothing is safe
  });
}

// Reads the whole file, retrying reads interrupted by signals, and fails once more than max_bytes
// have arrived.
Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Result<std::string>::Error(path + ": " + std::strerror(errno));
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return Result<std::string>::Error(path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after appending, so a file of exactly max_bytes succeeds, while one byte more fails.
    if (out.size() > max_bytes) {
      close(fd);
      return Result<std::string>::Error(path + ": file too large");
    }
  }
  close(fd);
  return out;
}

// Creates `path` with `bytes`, mode 0600, only when it does not exist.
// Returns false with errno EEXIST when another writer was first.
bool CreateExclusive(const std::string& path, std::string_view bytes) {
  // The temporary file sits beside the target, so link() stays within one file system.
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return false;
  bool ok =
      write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  // link() fails when the name exists, so a finished file is never replaced
  // and no reader ever sees half a file.
  ok = ok && link(tmp.c_str(), path.c_str()) == 0;
  // Keeps the errno of the failing step, since unlink() may overwrite it.
  int e = errno;
  unlink(tmp.c_str());
  errno = e;
  return ok;
}

Result<std::string> LoadOrCreateKey(const std::string& folder, bool create) {
  InitSodium();
  const std::string path = folder + std::string(kKeyFileName);
  // Two passes: when another process creates the key first (EEXIST), the second pass reads that
  // file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto key = ReadSmallFile(path, crypto_secretbox_KEYBYTES);
    if (key.ok()) {
      // A file shorter than a key ends here; a longer one was already refused by ReadSmallFile.
      if (key->size() != crypto_secretbox_KEYBYTES) {
        return Result<std::string>::Error(path + ": not a key file");
      }
      return key;
    }
    // A file that exists but cannot be read is reported, never replaced by a new key.
    if (errno != ENOENT && access(path.c_str(), F_OK) == 0) return key.status();
    if (!create) return Result<std::string>::Error(path + ": no key file");
    std::string fresh(crypto_secretbox_KEYBYTES, '\0');
    randombytes_buf(fresh.data(), fresh.size());
    if (CreateExclusive(path, fresh)) return fresh;
    if (errno != EEXIST) {
      return Result<std::string>::Error(path + ": " + std::strerror(errno));
    }
  }
  return Result<std::string>::Error(path + ": cannot read the key file");
}

}  // namespace

bool IsProtectedPassword(std::string_view stored) { return stored.starts_with(kProtectedPrefix); }

Result<std::string> ProtectPassword(std::string_view password, const std::string& folder) {
  auto key = LoadOrCreateKey(folder, true);
  if (!key.ok()) return key.status();
  // Layout is nonce, then MAC and ciphertext. An 8-byte password gives 24 + 16 + 8 = 48 bytes,
  // which is 64 base64 characters.
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                 password.size());
  unsigned char* nonce = box.data();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                        nonce, reinterpret_cast<const unsigned char*>(key->data()));
  sodium_memzero(key->data(), key->size());
  // The encoded length counts a terminating NUL, which the resize below removes.
  std::string text(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), box.data(), box.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return std::string(kProtectedPrefix) + text;
}

Result<std::string> UnprotectPassword(std::string_view stored, const std::string& folder) {
  // A value without the prefix is taken as plain text.
  if (!IsProtectedPassword(stored)) return std::string(stored);
  stored.remove_prefix(kProtectedPrefix.size());
  InitSodium();
  // Decoded data is never longer than its base64 text, so this buffer is large enough.
  std::vector<unsigned char> box(stored.size());
  size_t box_len = 0;
  if (sodium_base642bin(box.data(), box.size(), stored.data(), stored.size(), nullptr, &box_len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      box_len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return Result<std::string>::Error("the stored password is damaged");
  }
  auto key = LoadOrCreateKey(folder, false);
  if (!key.ok()) return key.status();
  std::string password(box_len - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(password.data()),
                                      box.data() + crypto_secretbox_NONCEBYTES,
                                      box_len - crypto_secretbox_NONCEBYTES, box.data(),
                                      reinterpret_cast<const unsigned char*>(key->data()));
  sodium_memzero(key->data(), key->size());
  // The MAC fails when the key differs from the one that sealed the box, or when the box was
  // altered.
  if (rc != 0) {
    return Result<std::string>::Error("the stored password was protected by another installation");
  }
  return password;
}

std::string RandomPassword() {
  InitSodium();
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string out;
  for (int i = 0; i < 20; ++i) {
    // Draws 20 characters uniformly from the 57 in the alphabet; the -1 leaves out the terminating
    // NUL.
    out.push_back(kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)]);
  }
  return out;
}

Result<std::string> InstallationDefaultPassword(const std::string& folder, bool* created) {
  if (created) *created = false;
  const std::string path = folder + std::string(kDefaultPasswordFileName);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto text = ReadSmallFile(path, 4096);
    if (text.ok()) {
      // The first line, without its line end and surrounding blanks.
      std::string line = text->substr(0, text->find_first_of("\r\n"));
      size_t b = line.find_first_not_of(" \t");
      size_t e = line.find_last_not_of(" \t");
      // A first line that is blank gives an empty password.
      return b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
    }
    // A file that exists but cannot be read is an error, not a reason to write a new one.
    if (access(path.c_str(), F_OK) == 0) return text.status();
    // `created` is set only when this call wrote the file. The loop then reads it back.
    if (CreateExclusive(path, RandomPassword() + "\n")) {
      if (created) *created = true;
    } else if (errno != EEXIST) {
      return Result<std::string>::Error(path + ": " + std::strerror(errno));
    }
  }
  return Result<std::string>::Error(path + ": cannot read the default password");
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  InitSodium();
  // Comparing digests hides the lengths as well as the contents.
  unsigned char da[crypto_generichash_BYTES];
  unsigned char db[crypto_generichash_BYTES];
  // Unkeyed 32-byte digests, so inputs of any length are compared in the same time.
  crypto_generichash(da, sizeof da, reinterpret_cast<const unsigned char*>(a.data()), a.size(),
                     nullptr, 0);
  crypto_generichash(db, sizeof db, reinterpret_cast<const unsigned char*>(b.data()), b.size(),
                     nullptr, 0);
  return sodium_memcmp(da, db, sizeof da) == 0;
}
