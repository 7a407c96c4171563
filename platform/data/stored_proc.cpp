/*
 * Runs a named stored procedure through the bound connection's driver. Open passes the object's
 * own table and marks it active, while ExecProc passes no table. Both go through Run, which first
 * drops any earlier result, checks the connection and driver, trims the name, and clears the table
 * again when the driver reports failure, so a failed Open leaves the object inactive.
 */
#include "platform/data/stored_proc.h"

#include "platform/data/driver.h"

namespace tarvel {

void StoredProc::Close() {
  table_.Clear();
  active_ = false;
}

Status StoredProc::Run(MemTable* result) {
  Close();
  if (!connection_) return Status::Error("The stored procedure has no connection");
  DriverConnection* d = connection_->driver();
  if (!d || !d->Connected()) return Status::Error("The connection is not open");
  size_t b = StoredProcName.find_first_not_of(" \t");
  if (b == std::string::npos) return Status::Error("Stored procedure name must not be empty");
  size_t e = StoredProcName.find_last_not_of(" \t");
  // Keeps the name from its first to its last non-blank character, e.g. "  p1 " gives b=2 and e=3,
  // so "p1" is passed.
  Status st = d->RunProc(StoredProcName.substr(b, e - b + 1), params_, result);
  if (!st.ok()) {
    table_.Clear();
    return st;
  }
  return Status::Ok();
}

Status StoredProc::Open() {
  Status st = Run(&table_);
  if (!st.ok()) return st;
  table_.First();
  active_ = true;
  return Status::Ok();
}

Status StoredProc::ExecProc() { return Run(nullptr); }

Status StoredProc::SaveToStream(std::vector<uint8_t>& out) const {
  if (!active_) return Status::Error("The dataset is not open");
  table_.SaveToStream(out);
  return Status::Ok();
}

}  // namespace tarvel
