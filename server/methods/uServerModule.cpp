// The query, update and stored-procedure methods of the server module.
// Each call borrows a connection and then a query or procedure object,
// binds the second to the first, and gives them back in reverse order on
// every path (the guards' destructors run in reverse declaration order).
#include "server/methods/uServerModule.h"

#include <sys/time.h>

#include <atomic>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/data/params.h"
#include "platform/variant/text_codec.h"
#include "server/methods/uCompressionStream.h"
#include "server/methods/uMemoryStream2OLEVariant.h"
#include "server/pools/uFDPools.h"

namespace {

// Compression level of every packet the server sends (zlib's default).
constexpr int kPacketLevel = 2;
// FilterChanges sets for listing the rows that failed, and the default.
constexpr uint8_t kFailedRowsFilter =
    tarvel::rtModified | tarvel::rtInserted | tarvel::rtDeleted | tarvel::rtHasErrors;  // 23
constexpr uint8_t kDefaultRowsFilter = tarvel::kDefaultFilterChanges;                   // 11

// Texts of the errors that end a call when a pool yields nothing or a
// packet is no byte array.
constexpr char kNoConnection[] =
    "No database connection is available: the connection pool is exhausted or the "
    "database cannot be reached with DataBase.CFG";
constexpr char kNoQuery[] = "No query object is available: every pooled query is in use";
constexpr char kNoStoredProc[] =
    "No stored procedure object is available: every pooled stored procedure is in use";

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

// A Status of the database layer as an exception, for failures that the
// method catches or lets reach the client.
void Check(const tarvel::Status& s) {
  if (!s.ok()) Fail(s.message());
}

std::atomic<int64_t> gMaxReceivedSize{std::numeric_limits<int32_t>::max()};

// Turns a received compressed byte array into its decompressed bytes.
// Throws when `v` is no byte array, holds no valid zlib stream, or decodes
// to more than MaxReceivedSize bytes.
std::vector<uint8_t> UnpackCompressed(const tarvel::Variant& v, const char* name) {
  std::unique_ptr<TMemoryStream> stream = OleVariantToMemoryStream(v);
  if (!stream) {
    Fail(std::string(name) + " is not a byte array (got " + tarvel::VarTypeName(v.type()) + ")");
  }
  DecompressMemoryStream(*stream, TServerModule1::MaxReceivedSize());
  stream->SetPosition(0);
  return stream->Release();
}

// Compresses a data packet into the byte array that goes to the client.
tarvel::Variant PackCompressed(std::vector<uint8_t>&& packet) {
  TMemoryStream stream;
  stream.Assign(std::move(packet));
  CompressMemoryStream(stream, kPacketLevel);
  tarvel::Variant result;
  MemoryStreamToOleVariant(stream, result);
  return result;
}

// Rolls back, unless committed, the transaction it started on a borrowed
// connection.  Declared after the connection's guard, so that the rollback
// runs before the connection goes back.
class TTransactionGuard {
 public:
  explicit TTransactionGuard(tarvel::Connection* connection) : FConnection(connection) {
    Check(FConnection->StartTransaction());
    FActive = true;
  }
  ~TTransactionGuard() { Rollback(); }
  TTransactionGuard(const TTransactionGuard&) = delete;
  TTransactionGuard& operator=(const TTransactionGuard&) = delete;

  void Commit() {
    FActive = false;
    Check(FConnection->Commit());
  }
  void Rollback() noexcept {
    if (FActive || FConnection->InTransaction()) {
      FActive = false;
      (void)FConnection->Rollback();
    }
  }

 private:
  tarvel::Connection* const FConnection;
  bool FActive = false;
};

}  // namespace

void TServerModule1::SetMaxReceivedSize(int64_t Bytes) { gMaxReceivedSize.store(Bytes); }

int64_t TServerModule1::MaxReceivedSize() { return gMaxReceivedSize.load(); }

tarvel::Variant TServerModule1::SQL2OleVariant(const std::string& SQLStr, std::string& ErrMsg) {
  ErrMsg.clear();
  TFDPooledConnection conn(FDConnectionPool);
  TFDPooledQuery query(FDQueryPool);
  if (!query) Fail(kNoQuery);
  // Without a connection the query is refused by the database layer, and
  // that refusal is reported like any database error.
  query->SetConnection(conn.get());
  query->Close();
  query->SQL().SetText(SQLStr);
  if (tarvel::Status s = query->Open(); !s.ok()) {
    ErrMsg = s.message();
    query->Close();
    return tarvel::Variant();
  }
  std::vector<uint8_t> packet;
  Check(query->SaveToStream(packet));
  tarvel::Variant result = PackCompressed(std::move(packet));
  query->Close();
  return result;
}

void TServerModule1::UpdateSQL(const tarvel::Variant& SQLList, std::string& ErrMsg) {
  ErrMsg.clear();
  TFDPooledConnection conn(FDConnectionPool);
  TFDPooledQuery query(FDQueryPool);
  if (!query) Fail(kNoQuery);
  query->SetConnection(conn.get());
  std::vector<uint8_t> bytes = UnpackCompressed(SQLList, "SQLList");
  // A byte-order mark selects its encoding, the locale's applies otherwise.
  tarvel::DecodedText text = tarvel::DecodeText(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::vector<std::string> lines = tarvel::SplitLines(text.utf8);
  query->SQL().Clear();
  for (std::string& line : lines) query->SQL().Add(std::move(line));
  // No transaction: the connection's automatic commit applies.
  if (tarvel::Status s = query->ExecSQL(); !s.ok()) ErrMsg = s.message();
}

void TServerModule1::UpdateOleVariant(const std::string& UpdateTableName,
                                      const tarvel::Variant& SourceOleVariant,
                                      std::string& ErrMsg) {
  ErrMsg.clear();
  TFDPooledConnection conn(FDConnectionPool);
  if (!conn) Fail(kNoConnection);
  TFDPooledQuery query(FDQueryPool);
  if (!query) Fail(kNoQuery);
  query->SetConnection(conn.get());
  query->GetUpdateOptions().UpdateTableName = UpdateTableName;
  Check(query->LoadFromStream(UnpackCompressed(SourceOleVariant, "SourceOleVariant")));
  if (query->ApplyUpdates(-1) > 0) {
    query->SetFilterChanges(kFailedRowsFilter);
    try {
      query->First();
      while (!query->Eof()) {
        if (std::optional<std::string> e = query->RowError()) ErrMsg += *e;
        query->Next();
      }
    } catch (...) {
      // The walk ends; the messages gathered so far stand.
    }
    query->SetFilterChanges(kDefaultRowsFilter);
  }
}

void TServerModule1::ExecSQL(const std::string& SQLStr, std::string& ErrMsg) {
  ErrMsg.clear();
  TFDPooledConnection conn(FDConnectionPool);
  if (!conn) Fail(kNoConnection);
  TTransactionGuard transaction(conn.get());
  TFDPooledQuery query(FDQueryPool);
  if (!query) Fail(kNoQuery);
  query->SetConnection(conn.get());
  query->Close();
  query->SQL().SetText(SQLStr);
  if (tarvel::Status s = query->ExecSQL(); !s.ok()) {
    // The message alone: the count of affected rows means nothing here.
    ErrMsg = s.message();
    transaction.Rollback();
    return;
  }
  (void)query->RowsAffected();  // read, as the call always did; not returned
  transaction.Commit();
}

double TServerModule1::GetServerDateTime(int32_t& Reg) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm local{};
  time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &local);
  double now =
      tarvel::EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                             local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  Reg = 0;
  return now;
}

tarvel::Variant TServerModule1::StoredProc(const std::string& StoredProcName,
                                           const tarvel::Variant& InPutPack,
                                           tarvel::Variant& OutPutPack, std::string& ErrMsg,
                                           bool ResultDataSet) {
  OutPutPack = tarvel::Variant();
  ErrMsg.clear();
  TFDPooledConnection conn(FDConnectionPool);
  TFDPooledStoredProc proc(FDStoredProcPool);
  if (!proc) Fail(kNoStoredProc);
  // Without a connection the procedure is refused by the database layer,
  // and that refusal is reported like any database error.
  proc->SetConnection(conn.get());
  proc->Close();
  proc->StoredProcName = StoredProcName;

  tarvel::TParams output;
  {
    tarvel::TParams input;
    OleVariantToParams(InPutPack, input);  // a malformed pack ends the call here
    // Parameters an earlier borrower left in the pooled object go.
    proc->Params().Clear();
    for (const tarvel::TParam& item : input) {
      proc->CreateParam(item.DataType(), item.Name, item.ParamType);
      proc->ParamByName(item.Name).SetValue(item.Value());
      if (item.ParamType == tarvel::ParamType::ptOutput) {
        output.CreateParam(item.DataType(), item.Name, tarvel::ParamType::ptOutput);
      }
    }
  }
  proc->GetFetchOptions().CursorKind = tarvel::CursorKind::ckDefault;
  proc->GetFetchOptions().Mode = tarvel::FetchMode::fmAll;

  tarvel::Variant result;
  try {
    if (ResultDataSet) {
      Check(proc->Open());
      std::vector<uint8_t> packet;
      Check(proc->SaveToStream(packet));
      result = PackCompressed(std::move(packet));
    } else {
      Check(proc->ExecProc());
    }
    if (output.Count() > 0) {
      for (tarvel::TParam& item : output) item.SetValue(proc->ParamByName(item.Name).Value());
      OutPutPack = ParamsToOleVariant(output, kAllParamKinds);
    }
  } catch (const std::exception& e) {
    ErrMsg = e.what();
  }
  return result;
}
