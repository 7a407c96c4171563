// The server module: the remote methods that clients call.  The module
// keeps no state; everything a call needs it borrows from the pools or
// finds on disk, and gives back before it returns.
// Thread-safety: one instance serves one session at a time; many instances
// run at once on the connection threads.
#pragma once

#include <cstdint>
#include <string>

#include "platform/variant/variant.h"

class TServerModule1 {
 public:
  TServerModule1() = default;
  TServerModule1(const TServerModule1&) = delete;
  TServerModule1& operator=(const TServerModule1&) = delete;

  // The most bytes that a compressed value from a client (SQLList,
  // SourceOleVariant, UploadFile's FileOV) may decode to.  A value that
  // decodes to more is refused as a damaged one is, before anything runs;
  // a few bytes of zlib could otherwise ask for any amount of memory.  The
  // default is the most a byte array holds.  Thread-safe.
  static void SetMaxReceivedSize(int64_t Bytes);
  static int64_t MaxReceivedSize();

  // Query and update methods (uServerModule.cpp).  Each sets ErrMsg empty
  // first; a database failure it catches leaves the message there.
  tarvel::Variant SQL2OleVariant(const std::string& SQLStr, std::string& ErrMsg);
  void UpdateSQL(const tarvel::Variant& SQLList, std::string& ErrMsg);
  void UpdateOleVariant(const std::string& UpdateTableName, const tarvel::Variant& SourceOleVariant,
                        std::string& ErrMsg);
  void ExecSQL(const std::string& SQLStr, std::string& ErrMsg);
  // Returns the server's local time as days since 1899-12-30.
  double GetServerDateTime(int32_t& Reg);

  // Stored procedures (uServerModule.cpp).
  tarvel::Variant StoredProc(const std::string& StoredProcName, const tarvel::Variant& InPutPack,
                             tarvel::Variant& OutPutPack, std::string& ErrMsg, bool ResultDataSet);

  // File methods (uFileMethods.cpp).
  bool UploadFile(const tarvel::Variant& FileOV, const std::string& FileName);
  tarvel::Variant DownLoadFile(const std::string& FileName, int32_t& Size);
  int32_t CheckUpload(std::string& FileName, std::string& FileTime, std::string& Size);
  tarvel::Variant ReadData(const std::string& FilePath, const std::string& FileName,
                           std::string& ErrMsg);
  void PostData(const tarvel::Variant& FileOV, const std::string& FilePath,
                const std::string& FileName, std::string& ErrMsg);
  void DeleteData(const std::string& FilePath, const std::string& FileName, std::string& ErrMsg);
};
