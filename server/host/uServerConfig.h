// The server's settings file CONFIG.CFG (its keys, defaults and ranges),
// the start-at-log-on entry, the port rule of the service, the log line
// form, and the copy of the server account that log-ins are checked
// against.  No Qt: usable and testable without a display.
// Thread-safety: the free functions are reentrant; TAccountCopy is safe
// from any thread; the settings file is used from the UI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/variant/result.h"

inline constexpr std::string_view kConfigFileName = "CONFIG.CFG";
inline constexpr std::string_view kSectionConfig = "CONFIG";
inline constexpr std::string_view kSectionBackup = "Backup";

// One key of the settings file.
struct TSettingKey {
  std::string_view Section;
  std::string_view Name;
  std::string_view Default;  // text form; for bakpath relative to AppPath
  int32_t Min;               // integers: the control's range
  int32_t Max;
};

// Every key the server reads, in the order LoadSettings reads them.
namespace settings_key {
inline constexpr TSettingKey Caption{kSectionConfig, "Caption", "数据服务器3.0", 0, 0};
inline constexpr TSettingKey SVRUSERNAME{kSectionConfig, "SVRUSERNAME", "admin", 0, 0};
inline constexpr TSettingKey SVRPASSWORD{kSectionConfig, "SVRPASSWORD", "", 0, 0};
inline constexpr TSettingKey SVROPENPORT{kSectionConfig, "SVROPENPORT", "211", 0, 0};
inline constexpr TSettingKey SVRStart{kSectionConfig, "SVRStart", "1", 0, 1};
// Radio groups: -1 is "nothing chosen".
inline constexpr TSettingKey BackupType{kSectionBackup, "BackupType", "0", -1, 4};
inline constexpr TSettingKey EveryTime{kSectionBackup, "EveryTime", "0", 0, 59};
inline constexpr TSettingKey EveryDay{kSectionBackup, "EveryDay", "0", 0, 23};
inline constexpr TSettingKey EveryWeek{kSectionBackup, "EveryWeek", "0", -1, 6};
inline constexpr TSettingKey EveryMonth{kSectionBackup, "EveryMonth", "0", 1, 31};
inline constexpr TSettingKey bakpath{kSectionBackup, "bakpath", "BackupData", 0, 0};
}  // namespace settings_key

// Returns `value` clamped into the key's range.
int32_t ClampSetting(const TSettingKey& key, int32_t value);

// The port the service starts on: the text as a whole decimal number
// (optional sign, 32 bits), else 211.  The listener binds the low 16 bits.
inline constexpr int64_t kDefaultPort = 211;
int64_t PortFromText(std::string_view text);

// Returns the server log line for `text` made at `when`:
// "yyyy-mm-dd hh:mm:ss>>>text" in local time.
std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view text);

// Returns the message of the standard error box: `message` with "."
// appended when its last character has a code above that of ".".
std::string ErrorBoxText(std::string_view message);

// The start-at-log-on entry ($XDG_CONFIG_HOME/autostart, by default
// ~/.config/autostart), named after the program file without extension.
class TAutoStartEntry {
 public:
  // `program` is the full path of the program file.
  explicit TAutoStartEntry(std::string program);

  // The entry's file, e.g. /home/u/.config/autostart/TarvelServer.desktop.
  std::string FilePath() const;
  // The program file's name without extension.
  std::string ValueName() const;

  // Writes the entry (when `enabled`) or removes it.  When the autostart
  // folder cannot be made, nothing is done and Ok is returned; a failed
  // write gives "Failed to set data for '<name>'".  A missing entry is no
  // error when removing.
  tarvel::Status Apply(bool enabled) const;

 private:
  std::string FolderPath() const;
  std::string program_;
};

// A copy of the server account, kept equal to the settings page by the UI
// thread and read by log-in checks on connection threads.
class TAccountCopy {
 public:
  void Set(std::string user, std::string password);
  // Compares both in constant time; exact, case-sensitive.
  bool Check(std::string_view user, std::string_view password) const;

 private:
  mutable std::mutex FLock;  // guards FUser, FPassword
  std::string FUser;
  std::string FPassword;
};
