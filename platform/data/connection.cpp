/*
 * Connection keeps an ordered name=value parameter list and owns at most one driver session, which
 * MakeDriver builds from the DriverID parameter. Open first closes any earlier session and stores
 * the new driver only once its own Open has succeeded, so a failed Open leaves the connection
 * closed. Close rolls back an open transaction before closing the driver. The transaction calls
 * check that a session exists and what state its transaction is in before they forward to the
 * driver.
 */
#include "platform/data/connection.h"

#include <strings.h>

#include "platform/data/driver.h"

namespace tarvel {

// The first pair whose name matches wins, so a later duplicate is ignored. The value is trimmed of
// spaces and tabs only: " SQLite\t" gives "SQLite".
std::string FindConnectionParam(const ConnectionParams& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    // The sizes are compared first because strncasecmp over name.size() alone would also accept a
    // longer key that starts with the name.
    if (key.size() != name.size() || strncasecmp(key.data(), name.data(), name.size()) != 0)
      continue;
    size_t b = value.find_first_not_of(" \t");
    // A value made only of blanks counts as empty.
    if (b == std::string::npos) return "";
    size_t e = value.find_last_not_of(" \t");
    return value.substr(b, e - b + 1);
  }
  return "";
}

Connection::Connection() = default;
Connection::Connection(ConnectionParams params) : params_(std::move(params)) {}
Connection::~Connection() { Close(); }

Status Connection::Open() {
  // Closing here is why a failed Open leaves driver_ null.
  Close();
  std::string id = DriverName();
  if (id.empty()) return Status::Error("The connection parameters name no DriverID");
  std::unique_ptr<DriverConnection> d = MakeDriver(id);
  if (!d) return Status::Error("Unknown DriverID '" + id + "'");
  Status st = d->Open(params_);
  // On failure `d` is destroyed here, so driver_ stays null and Connected() stays false.
  if (!st.ok()) return st;
  driver_ = std::move(d);
  return Status::Ok();
}

void Connection::Close() {
  if (!driver_) return;
  // The rollback's status is dropped, so that Close cannot fail.
  if (driver_->InTransaction()) (void)driver_->Rollback();
  driver_->Close();
  driver_.reset();
}

bool Connection::Connected() const { return driver_ && driver_->Connected(); }

Status Connection::StartTransaction() {
  if (!driver_) return Status::Error("The connection is not open");
  // Nested transactions are refused here, before the driver sees the call.
  if (driver_->InTransaction()) return Status::Error("A transaction is already active");
  return driver_->StartTransaction();
}

Status Connection::Commit() {
  if (!driver_) return Status::Error("The connection is not open");
  if (!driver_->InTransaction()) return Status::Error("No transaction is active");
  return driver_->Commit();
}

Status Connection::Rollback() {
  if (!driver_) return Status::Error("The connection is not open");
  if (!driver_->InTransaction()) return Status::Error("No transaction is active");
  return driver_->Rollback();
}

bool Connection::InTransaction() const { return driver_ && driver_->InTransaction(); }

DriverConnection* Connection::driver() const { return driver_.get(); }

}  // namespace tarvel
