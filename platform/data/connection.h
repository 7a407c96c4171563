// A database connection made from an ordered name=value parameter list, as
// the connection definition file holds it.  `DriverID` selects the engine
// ("SQLite", "PG", "MSSQL", "MSAcc"); names are matched without regard to
// case.  Every failure carries the engine's own message text.
// Thread-safety: one connection is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/variant/result.h"

namespace tarvel {

class DriverConnection;

// Ordered name=value pairs.
using ConnectionParams = std::vector<std::pair<std::string, std::string>>;

// Returns the value of the first pair named `name` (case ignored), with
// blanks at both ends removed; "" when there is none.
std::string FindConnectionParam(const ConnectionParams& params, std::string_view name);

class Connection {
 public:
  Connection();
  explicit Connection(ConnectionParams params);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The parameter list.  Changes take effect at the next Open().
  const ConnectionParams& Params() const { return params_; }
  void SetParams(ConnectionParams params) { params_ = std::move(params); }
  // Returns the value of parameter `name` (see FindConnectionParam).
  std::string Param(std::string_view name) const { return FindConnectionParam(params_, name); }
  // The `DriverID` parameter.
  std::string DriverName() const { return Param("DriverID"); }

  // Connects with the current parameters (closing any earlier session).
  // Fails with "Unknown DriverID '<x>'" for an engine that is not built in,
  // or with the engine's message.
  Status Open();
  // Ends the session; an open transaction is rolled back.  Never fails.
  void Close();
  bool Connected() const;

  // Starts an explicit transaction; outside one every statement commits by
  // itself.  Nested transactions are refused.
  Status StartTransaction();
  Status Commit();
  Status Rollback();
  bool InTransaction() const;

  // The engine session; nullptr while not connected.  For queries and
  // stored procedures.
  DriverConnection* driver() const;

 private:
  ConnectionParams params_;
  std::unique_ptr<DriverConnection> driver_;
};

}  // namespace tarvel
