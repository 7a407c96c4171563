// A stored procedure bound to a connection: name, parameters, fetch
// options, Open (with its result set) and ExecProc, output values read back
// into the parameters.
// Thread-safety: one object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/data/connection.h"
#include "platform/data/mem_table.h"
#include "platform/data/params.h"
#include "platform/variant/result.h"

namespace tarvel {

enum class CursorKind : uint8_t {
  ckAutomatic = 0,
  ckDefault = 1,
  ckDynamic = 2,
  ckStatic = 3,
  ckForwardOnly = 4
};
enum class FetchMode : uint8_t { fmManual = 0, fmOnDemand = 1, fmAll = 2, fmExactRecsMax = 3 };

struct FetchOptions {
  tarvel::CursorKind CursorKind = tarvel::CursorKind::ckAutomatic;
  FetchMode Mode = FetchMode::fmOnDemand;
};

class StoredProc {
 public:
  StoredProc() = default;
  StoredProc(const StoredProc&) = delete;
  StoredProc& operator=(const StoredProc&) = delete;

  // Binds to a connection (not owned); nullptr unbinds it.
  void SetConnection(Connection* connection) { connection_ = connection; }
  Connection* GetConnection() const { return connection_; }

  // The procedure's name; blanks around it do not count.
  std::string StoredProcName;

  TParams& Params() { return params_; }
  const TParams& Params() const { return params_; }
  TParam& CreateParam(FieldType data_type, const std::string& name, tarvel::ParamType type) {
    return params_.CreateParam(data_type, name, type);
  }
  // Throws std::runtime_error when there is no parameter of that name.
  TParam& ParamByName(const std::string& name) { return params_.ParamByName(name); }

  tarvel::FetchOptions& GetFetchOptions() { return fetch_options_; }

  // Closes the result set; name, parameters and connection stay.
  void Close();
  bool Active() const { return active_; }
  // Runs the procedure and reads its whole result set; a procedure without
  // one is an error.  Output values land in Params().
  Status Open();
  // Runs the procedure without a result set; output values land in Params().
  Status ExecProc();
  // Writes the open result set as a packet; fails when not open.
  Status SaveToStream(std::vector<uint8_t>& out) const;

  MemTable& Table() { return table_; }
  const MemTable& Table() const { return table_; }

 private:
  Status Run(MemTable* result);

  Connection* connection_ = nullptr;
  TParams params_;
  tarvel::FetchOptions fetch_options_;
  MemTable table_;
  bool active_ = false;
};

}  // namespace tarvel
