// Typed calls of the remote methods of TServerModule1, one per method, on
// top of RpcClient.  Packets travel as variants exactly as the server
// sends them (compressed byte arrays); packet.h turns them into bytes.
// Thread-safety: as RpcClient: one object per thread.
#pragma once

#include <cstdint>
#include <string>

#include "client/rpc_client.h"

namespace tarvel::client {

inline constexpr const char* kServerModuleClass = "TServerModule1";

struct PacketReply {
  Variant packet;       // the method's result (Empty or Null when none)
  std::string err_msg;  // empty on success
};

struct ServerTime {
  double days = 0;  // days since 1899-12-30, local time of the server
  int32_t reg = 0;
};

struct StoredProcReply {
  Variant result;    // compressed data packet when a result set was asked for
  Variant out_pack;  // parameter pack of the output parameters, or Empty
  std::string err_msg;
};

struct DownloadReply {
  Variant file;  // compressed file contents, or Null
  int32_t size = 0;
};

struct UploadListing {
  int32_t count = 0;
  std::string file_name;  // the names, times and sizes as the server lists them
  std::string file_time;
  std::string size;
};

class TarvelClient {
 public:
  TarvelClient() = default;

  // Connects and logs in.
  Status Open(const std::string& host, uint16_t port, const std::string& user,
              const std::string& password);
  RpcClient& rpc() { return rpc_; }

  Result<PacketReply> SQL2OleVariant(const std::string& sql);
  // Each returns the method's ErrMsg.
  Result<std::string> UpdateSQL(const Variant& sql_list);
  Result<std::string> UpdateOleVariant(const std::string& update_table_name,
                                       const Variant& source_ole_variant);
  Result<std::string> ExecSQL(const std::string& sql);
  Result<ServerTime> GetServerDateTime();
  Result<StoredProcReply> StoredProc(const std::string& stored_proc_name, const Variant& input_pack,
                                     bool result_dataset);
  Result<bool> UploadFile(const Variant& file_ov, const std::string& file_name);
  Result<DownloadReply> DownLoadFile(const std::string& file_name);
  Result<UploadListing> CheckUpload();
  Result<PacketReply> ReadData(const std::string& file_path, const std::string& file_name);
  Result<std::string> PostData(const Variant& file_ov, const std::string& file_path,
                               const std::string& file_name);
  Result<std::string> DeleteData(const std::string& file_path, const std::string& file_name);

 private:
  Result<CallReply> Call(const char* method, std::vector<NamedValue> args);

  RpcClient rpc_;
};

}  // namespace tarvel::client
