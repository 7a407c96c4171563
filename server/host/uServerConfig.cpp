/*
 * Implements the settings helpers that need code: clamping a read integer into its key's range,
 * reading port text as a number with a fallback, stamping log lines with local time, finishing
 * error-box messages, writing or removing the autostart desktop entry, and the locked account copy
 * that log-in checks compare against. TAutoStartEntry derives its folder, name and file from the
 * program path on each call, so nothing is cached between FilePath and Apply. TAccountCopy copies
 * the pair under its lock and compares outside it, so a Set from the UI thread never waits on a
 * comparison.
 */
#include "server/host/uServerConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "platform/ini/ini_file.h"
#include "server/host/uPasswordProtect.h"

int32_t ClampSetting(const TSettingKey& key, int32_t value) {
  // std::clamp needs Min <= Max, which every key in settings_key keeps; the 0,0 keys of text
  // settings clamp any value to 0.
  return std::clamp(value, key.Min, key.Max);
}

int64_t PortFromText(std::string_view text) {
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // An empty text or a lone sign falls back to 211. More than 10 digits is refused before the
  // loop, so v cannot overflow int64: "99999999999" gives 211, while "4294967296" passes the loop
  // and is refused by the range check below.
  if (t.empty() || t.size() > 10) return kDefaultPort;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return kDefaultPort;
    v = v * 10 + (c - '0');
  }
  // A negative port is returned as it stands, so "-1" gives -1.
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return kDefaultPort;
  return v;
}

std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view text) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // localtime_r fills the local tm, so connection threads calling this at once do not share the
  // static buffer that localtime uses.
  localtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf) + ">>>" + std::string(text);
}

std::string ErrorBoxText(std::string_view message) {
  std::string out(message);
  // The last character's code: for UTF-8 the lead byte of any character
  // other than ASCII is above '.', as its code is.
  if (!out.empty() && static_cast<unsigned char>(out.back()) > '.') out += '.';
  return out;
}

TAutoStartEntry::TAutoStartEntry(std::string program) : program_(std::move(program)) {}

std::string TAutoStartEntry::FolderPath() const {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  std::string base;
  // Only an absolute XDG_CONFIG_HOME is used; an empty or relative value falls back to
  // $HOME/.config, and with HOME unset the path becomes /.config/autostart.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = getenv("HOME");
    base = std::string(home ? home : "") + "/.config";
  }
  return base + "/autostart";
}

std::string TAutoStartEntry::ValueName() const {
  std::filesystem::path p(program_);
  // stem drops the folder and the last extension: /opt/t/TarvelServer.bin gives TarvelServer.
  return p.stem().string();
}

std::string TAutoStartEntry::FilePath() const {
  return FolderPath() + "/" + ValueName() + ".desktop";
}

namespace {

// Quotes a path for the Exec key of a desktop entry: the quoting rule of
// Exec arguments first, then the backslash escape of string values.
std::string ExecQuoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') {
      // The Exec rule puts one backslash before a double quote, backtick or dollar, and the string
      // escape doubles it, so $ is written as \\$.
      out += "\\\\";
      out += c;
    } else if (c == '\\') {
      // A backslash becomes two under the Exec rule and four after the string escape.
      out += "\\\\\\\\";
    } else if (c == '%') {
      // % starts a field code in Exec, so a literal one is written twice.
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

tarvel::Status TAutoStartEntry::Apply(bool enabled) const {
  std::error_code ec;
  std::filesystem::create_directories(FolderPath(), ec);
  if (ec || !std::filesystem::is_directory(FolderPath(), ec)) return tarvel::Status::Ok();
  const std::string path = FilePath();
  if (!enabled) {
    // unlink's result is not checked, so a missing entry counts as removed.
    unlink(path.c_str());
    return tarvel::Status::Ok();
  }
  // A CR or LF in the path would end the Exec line and start a new key, so such a path is refused
  // with the same message as a failed write.
  if (program_.find_first_of("\r\n") != std::string::npos) {
    return tarvel::Status::Error("Failed to set data for '" + ValueName() + "'");
  }
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=" +
      ValueName() +
      "\n"
      "Exec=" +
      ExecQuoted(program_) +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  if (!tarvel::WriteFileAtomically(path, text, 0644).ok()) {
    return tarvel::Status::Error("Failed to set data for '" + ValueName() + "'");
  }
  return tarvel::Status::Ok();
}

void TAccountCopy::Set(std::string user, std::string password) {
  std::lock_guard<std::mutex> lock(FLock);
  FUser = std::move(user);
  FPassword = std::move(password);
}

// Both fields are copied under the lock and compared after it is released, so a concurrent Set
// cannot leave a half-updated pair in the comparison.
bool TAccountCopy::Check(std::string_view user, std::string_view password) const {
  std::string u;
  std::string p;
  {
    std::lock_guard<std::mutex> lock(FLock);
    u = FUser;
    p = FPassword;
  }
  // Both comparisons always run, so the time does not tell which failed.
  bool user_ok = ConstantTimeEquals(user, u);
  bool password_ok = ConstantTimeEquals(password, p);
  return user_ok & password_ok;
}
