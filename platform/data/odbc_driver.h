// The ODBC engine behind the driver interface: SQL Server (DriverID
// "MSSQL", unixODBC's FreeTDS driver) and Access files (DriverID "MSAcc",
// unixODBC's MDBTools driver, which reads only).  The ODBC driver is looked
// up by name in unixODBC's driver list; the key `ODBCDriver` names another
// registered driver (the tests reach PostgreSQL and SQLite this way).
// Keys: `Server`, `Database`, `User_Name`, `Password`, `OSAuthent=Yes`
// (integrated login), `LoginTimeout` (seconds, default 15); other keys with
// plain names are handed to the ODBC driver as they are.
// Thread-safety: one driver connection is used by one thread at a time;
// distinct connections may run on distinct threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/driver.h"

namespace tarvel {

// How an ODBC driver reads attribute values in a connection string.
enum class OdbcValueQuoting {
  // "{value}" with "}" doubled: the ODBC standard.
  kBraced,
  // "{value}" as it is: the value ends at the first "}" followed by ";"
  // or the end (FreeTDS).  A value holding "};" cannot be given.
  kBracedLiteral,
  // The value as it is: the driver does not read braces (MDBTools,
  // psqlODBC, SQLite's driver).  A value that would end its attribute
  // early cannot be given to such a driver.
  kPlain,
};

// A driver registered with unixODBC.
struct OdbcDriverEntry {
  std::string name;     // as registered ("FreeTDS")
  std::string library;  // its "Driver=" file, or ""
};

// Returns the driver registered as `name` (case ignored), or nullopt.
std::optional<OdbcDriverEntry> FindOdbcDriver(std::string_view name);
// Returns how the driver in `library` reads values.
OdbcValueQuoting QuotingForLibrary(std::string_view library);

// Writes `value` as one attribute value in the driver's way (see
// OdbcValueQuoting), or fails when the driver could not read it back whole
// (it would end the attribute early) or it holds a NUL.
Result<std::string> OdbcAttributeValue(std::string_view key, std::string_view value,
                                       OdbcValueQuoting quoting);

// Builds the connection string for DriverID `driver_id` ("MSSQL" or
// "MSAcc") from the connection parameters, for ODBC driver `odbc_driver`.
// Every value goes through OdbcAttributeValue; keys whose names are not
// plain words are left out.
Result<std::string> BuildOdbcConnectionString(std::string_view driver_id,
                                              const ConnectionParams& params,
                                              const std::string& odbc_driver,
                                              OdbcValueQuoting quoting);

}  // namespace tarvel
