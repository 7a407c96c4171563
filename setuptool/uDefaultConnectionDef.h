// What Ostrel writes: the default connection definition for the Access
// database file data/data.mdb in the program folder, with the Access
// password taken from the tool's settings file Ostrel.ini beside it.
// Thread-safety: free functions without shared state; the program calls
// them from its one thread.
#pragma once

#include <string>

#include "platform/variant/result.h"
#include "server/dbconfig/uFDConnectionDefParams.h"

// The settings file delivered with the installation, beside the program.
inline constexpr char kOstrelSettingsFileName[] = "Ostrel.ini";
// Section and key of the Access database password in Ostrel.ini.  The value
// must equal the password of the installed data/data.mdb.
inline constexpr char kOstrelSettingsSection[] = "Access";
inline constexpr char kOstrelPasswordKey[] = "Password";

// The database file, relative to the program folder.
inline constexpr char kDefaultAccessDatabase[] = "data/data.mdb";

// Reads the Access database password from `folder` + "Ostrel.ini" (`folder`
// ends with "/").  A missing or unreadable file, or a file without the key,
// is an error that names the file, the section and the key.  A key that is
// present with an empty value means a database without a password.
tarvel::Result<std::string> ReadAccessPassword(const std::string& folder);

// Returns the four lines DriverID=MSAcc, User_Name=Admin,
// Password=`password`, Database=`folder`data/data.mdb, in that order, built
// with the set operation (an empty password leaves no Password line).
TFDConnectionDefParams DefaultConnectionDef(const std::string& folder, const std::string& password);

// Replaces the connection file of `folder` (found without regard to letter
// case, created as "DataBase.CFG") with DefaultConnectionDef, in the
// locale's character set without a mark, CR LF, mode 0600.  `*path` gets
// the full path of the file whether or not the write succeeds; on failure
// the error names that path and the system's reason, and the previous file,
// if any, is untouched.
tarvel::Status WriteDefaultConnectionDef(const std::string& folder, const std::string& password,
                                         std::string* path);
