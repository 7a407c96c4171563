/*
 * Reads the Access password from the settings file beside the program, builds the default
 * connection definition from it and the program folder, and saves that definition to the folder's
 * connection file. ReadAccessPassword's result is what callers pass as `password` to the other two
 * functions. All three errors from ReadAccessPassword start with the same prefix, which names the
 * file, the section and the key.
 */
#include "setuptool/uDefaultConnectionDef.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/ini/ini_file.h"

tarvel::Result<std::string> ReadAccessPassword(const std::string& folder) {
  // `folder` is joined to the name without adding a separator, so it must end with one; for
  // example, "/opt/app/" gives "/opt/app/Ostrel.ini".
  const std::string path = folder + kOstrelSettingsFileName;
  const std::string what = std::string("The Access database password (key \"") +
                           kOstrelPasswordKey + "\" in section [" + kOstrelSettingsSection +
                           "] of \"" + path + "\") is not set: ";
  // IniFile takes a missing file for an empty one; here that is an error of
  // its own, with the system's reason.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    // errno is read straight after stat fails, before any other call can overwrite it, so the
    // message gives stat's own reason.
    return tarvel::Result<std::string>::Error(what + std::strerror(errno));
  }
  tarvel::IniFile ini(path);
  tarvel::Result<tarvel::IniDocument> doc = ini.Load();
  if (!doc.ok()) {
    return tarvel::Result<std::string>::Error(what + doc.message());
  }
  // A key that is present with an empty value gives an empty string here rather than nullopt, so
  // it is returned as a password.
  std::optional<std::string> password = doc->Get(kOstrelSettingsSection, kOstrelPasswordKey);
  if (!password) {
    return tarvel::Result<std::string>::Error(what + "the key is missing");
  }
  return *password;
}

TFDConnectionDefParams DefaultConnectionDef(const std::string& folder,
                                            const std::string& password) {
  TFDConnectionDefParams params;
  params.SetEncoding(tarvel::TextEncoding::kLocale);
  params.SetValue("DriverID", "MSAcc");
  params.SetValue("User_Name", "Admin");
  params.SetValue("Password", password);
  // The database path is the folder text joined to the relative name, so it carries the same
  // trailing-separator rule as the settings path.
  params.SetValue("Database", folder + kDefaultAccessDatabase);
  return params;
}

tarvel::Status WriteDefaultConnectionDef(const std::string& folder, const std::string& password,
                                         std::string* path) {
  *path = FindConnectionDefFile(folder);
  // A line break in the folder's name would split the Database line.
  if (folder.find_first_of("\r\n") != std::string::npos) {
    // `*path` is filled before this check, so even this refusal tells the caller which file would
    // have been written.
    return tarvel::Status::Error("Cannot create file \"" + *path +
                                 "\": the folder's name holds a line break");
  }
  return DefaultConnectionDef(folder, password).SaveToFile(*path);
}
