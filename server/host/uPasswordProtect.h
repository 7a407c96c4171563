// Protection of the server password at rest: the value stored in
// CONFIG.CFG is sealed with a key that only this installation holds (a
// random key file, mode 0600, in the program folder), and the
// installation's default password, delivered as a file beside the program.
// Thread-safety: all functions are reentrant; two threads that create the
// key file at once agree on one key (the file is created exclusively).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/variant/result.h"

// Marks a stored value as protected; a value without it is a password in clear.
inline constexpr std::string_view kProtectedPrefix = "{TSB1}";
// File names in the program folder.
inline constexpr std::string_view kKeyFileName = "TarvelServer.key";
inline constexpr std::string_view kDefaultPasswordFileName = "DefaultPassword.txt";

// Returns true when `stored` carries the protected form's prefix.
bool IsProtectedPassword(std::string_view stored);

// Seals `password` with the installation key of `folder` (created, mode
// 0600, when missing).  The result is text fit for a settings file.
tarvel::Result<std::string> ProtectPassword(std::string_view password, const std::string& folder);

// Turns a stored value back into the password: a value in clear is the
// password itself; a protected one is opened with the key of `folder`.
// Fails when the key is missing or does not open the value.
tarvel::Result<std::string> UnprotectPassword(std::string_view stored, const std::string& folder);

// Returns the installation's default password from its file in `folder`.
// When the file is missing, a random password is made, written there (mode
// 0600) and `created` set, so that the operator can be told where it is.
// Fails only when no file can be read or made.
tarvel::Result<std::string> InstallationDefaultPassword(const std::string& folder,
                                                        bool* created = nullptr);

// Returns a random password of 20 characters from letters and digits.
std::string RandomPassword();

// Returns true when `a` equals `b`, taking the same time whatever the
// contents (and, past the length of either, whatever the lengths).
bool ConstantTimeEquals(std::string_view a, std::string_view b);
