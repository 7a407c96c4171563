#include "client/tarvel_client.h"

namespace tarvel::client {

namespace {

// Every string argument is sent as a BSTR variant.
Variant Str(const std::string& s) { return Variant::Bstr(s); }

// An out string; a reply that lacks it gives "".
std::string OutText(const CallReply& r, const char* name) {
  // An absent out value and a null one are both treated as empty text; any other kind goes through
  // ToString.
  const Variant& v = r.Out(name);
  return v.IsEmptyOrNull() ? std::string() : v.ToString();
}

}  // namespace

Status TarvelClient::Open(const std::string& host, uint16_t port, const std::string& user,
                          const std::string& password) {
  // Login is attempted only after the connection succeeds, and the first failing step's status is
  // returned.
  Status s = rpc_.Connect(host, port);
  if (!s.ok()) return s;
  return rpc_.Login(user, password);
}

Result<CallReply> TarvelClient::Call(const char* method, std::vector<NamedValue> args) {
  // Every wrapper goes through here, so every call targets the same server class.
  return rpc_.Call(kServerModuleClass, method, std::move(args));
}

Result<PacketReply> TarvelClient::SQL2OleVariant(const std::string& sql) {
  Result<CallReply> r = Call("SQL2OleVariant", {{"SQLStr", Str(sql)}});
  if (!r.ok()) return r.status();
  // The result variant is moved out because the reply is local and is not used again.
  return PacketReply{std::move(r->result), OutText(*r, "ErrMsg")};
}

Result<std::string> TarvelClient::UpdateSQL(const Variant& sql_list) {
  Result<CallReply> r = Call("UpdateSQL", {{"SQLList", sql_list}});
  if (!r.ok()) return r.status();
  return OutText(*r, "ErrMsg");
}

Result<std::string> TarvelClient::UpdateOleVariant(const std::string& update_table_name,
                                                   const Variant& source_ole_variant) {
  Result<CallReply> r = Call("UpdateOleVariant", {{"UpdateTableName", Str(update_table_name)},
                                                  {"SourceOleVariant", source_ole_variant}});
  if (!r.ok()) return r.status();
  return OutText(*r, "ErrMsg");
}

Result<std::string> TarvelClient::ExecSQL(const std::string& sql) {
  Result<CallReply> r = Call("ExecSQL", {{"SQLStr", Str(sql)}});
  if (!r.ok()) return r.status();
  return OutText(*r, "ErrMsg");
}

Result<ServerTime> TarvelClient::GetServerDateTime() {
  Result<CallReply> r = Call("GetServerDateTime", {});
  if (!r.ok()) return r.status();
  try {
    // The time comes back as the call result, a day count, and Reg as an out value; either
    // conversion can throw on an unexpected kind.
    return ServerTime{r->result.ToDouble(), r->Out("Reg").ToInt32()};
  } catch (const std::exception& e) {
    return Result<ServerTime>::Error(std::string("Bad reply of GetServerDateTime: ") + e.what());
  }
}

Result<StoredProcReply> TarvelClient::StoredProc(const std::string& stored_proc_name,
                                                 const Variant& input_pack, bool result_dataset) {
  Result<CallReply> r = Call("StoredProc", {{"StoredProcName", Str(stored_proc_name)},
                                            {"InPutPack", input_pack},
                                            {"ResultDataSet", Variant::Bool(result_dataset)}});
  if (!r.ok()) return r.status();
  // The output pack is passed through uninterpreted, for the caller to read, for example with
  // ReadParamPack.
  return StoredProcReply{std::move(r->result), r->Out("OutPutPack"), OutText(*r, "ErrMsg")};
}

Result<bool> TarvelClient::UploadFile(const Variant& file_ov, const std::string& file_name) {
  Result<CallReply> r = Call("UploadFile", {{"FileOV", file_ov}, {"FileName", Str(file_name)}});
  if (!r.ok()) return r.status();
  try {
    return r->result.ToBool();
  } catch (const std::exception& e) {
    return Result<bool>::Error(std::string("Bad reply of UploadFile: ") + e.what());
  }
}

Result<DownloadReply> TarvelClient::DownLoadFile(const std::string& file_name) {
  Result<CallReply> r = Call("DownLoadFile", {{"FileName", Str(file_name)}});
  if (!r.ok()) return r.status();
  try {
    // The file contents stay a variant; only Size is converted, so a missing or non-numeric Size
    // becomes an error.
    return DownloadReply{std::move(r->result), r->Out("Size").ToInt32()};
  } catch (const std::exception& e) {
    return Result<DownloadReply>::Error(std::string("Bad reply of DownLoadFile: ") + e.what());
  }
}

Result<UploadListing> TarvelClient::CheckUpload() {
  Result<CallReply> r = Call("CheckUpload", {});
  if (!r.ok()) return r.status();
  try {
    // Only the count is converted to a number; names, times and sizes are kept as the server's
    // text.
    return UploadListing{r->result.ToInt32(), OutText(*r, "FileName"), OutText(*r, "FileTime"),
                         OutText(*r, "Size")};
  } catch (const std::exception& e) {
    return Result<UploadListing>::Error(std::string("Bad reply of CheckUpload: ") + e.what());
  }
}

Result<PacketReply> TarvelClient::ReadData(const std::string& file_path,
                                           const std::string& file_name) {
  Result<CallReply> r =
      Call("ReadData", {{"FilePath", Str(file_path)}, {"FileName", Str(file_name)}});
  if (!r.ok()) return r.status();
  return PacketReply{std::move(r->result), OutText(*r, "ErrMsg")};
}

Result<std::string> TarvelClient::PostData(const Variant& file_ov, const std::string& file_path,
                                           const std::string& file_name) {
  Result<CallReply> r =
      Call("PostData",
           {{"FileOV", file_ov}, {"FilePath", Str(file_path)}, {"FileName", Str(file_name)}});
  if (!r.ok()) return r.status();
  return OutText(*r, "ErrMsg");
}

Result<std::string> TarvelClient::DeleteData(const std::string& file_path,
                                             const std::string& file_name) {
  Result<CallReply> r =
      Call("DeleteData", {{"FilePath", Str(file_path)}, {"FileName", Str(file_name)}});
  if (!r.ok()) return r.status();
  return OutText(*r, "ErrMsg");
}

}  // namespace tarvel::client
