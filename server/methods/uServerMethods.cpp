/*
 * Builds the remote method table of TServerModule1: each entry names a method, lists its
 * parameters with direction and variant kind, and gives a handler. A handler receives the session
 * instance and the argument vector. It converts the in-arguments, calls the module method, writes
 * each out-parameter back into its own slot of the same vector, and returns the result variant.
 * Argument indexes follow the order of the parameter list, so reordering a list means changing its
 * handler too. The table is built on the first call of ServerModule1Methods and then kept.
 */
#include "server/methods/uServerMethods.h"

#include "server/methods/uServerModule.h"

using tarvel::Variant;
using tarvel::transport::MethodDef;
using tarvel::transport::MethodTable;
using tarvel::transport::ParamDef;
using tarvel::transport::ParamDirection;

namespace {

constexpr ParamDirection kIn = ParamDirection::kIn;
constexpr ParamDirection kOut = ParamDirection::kOut;

// The cast is unchecked, so the transport must pass a TServerModule1 as the instance.
TServerModule1& Module(void* instance) { return *static_cast<TServerModule1*>(instance); }

// A text argument: strings arrive as text variants; other kinds convert by
// the variant rules (a Null or an array ends the call with the error).
std::string Text(const Variant& v) { return v.ToString(); }

// Every text out-parameter goes back to the client as a BSTR variant.
Variant Str(std::string s) { return Variant::Bstr(std::move(s)); }

MethodTable Build() {
  MethodTable t;
  t.class_name = kServerModuleClassName;
  // Methods appear in the table in the order they are added below.
  auto add = [&t](std::string name, std::vector<ParamDef> params, uint16_t result,
                  tarvel::transport::MethodHandler h) {
    t.methods.push_back(MethodDef{std::move(name), std::move(params), result, std::move(h)});
  };

  add("SQL2OleVariant", {{"SQLStr", kIn, tarvel::kVtBstr}, {"ErrMsg", kOut, tarvel::kVtBstr}},
      tarvel::kVtVariant, [](void* m, std::vector<Variant>& a) {
        std::string err;
        Variant r = Module(m).SQL2OleVariant(Text(a[0]), err);
        // ErrMsg is written after every call, even when it is empty, so the client always receives
        // a text for it.
        a[1] = Str(std::move(err));
        return r;
      });
  add("UpdateSQL", {{"SQLList", kIn, tarvel::kVtVariant}, {"ErrMsg", kOut, tarvel::kVtBstr}},
      tarvel::kVtEmpty, [](void* m, std::vector<Variant>& a) {
        std::string err;
        // SQLList is passed on as the raw variant, without text conversion.
        Module(m).UpdateSQL(a[0], err);
        a[1] = Str(std::move(err));
        return Variant();
      });
  add("UpdateOleVariant",
      {{"UpdateTableName", kIn, tarvel::kVtBstr},
       {"SourceOleVariant", kIn, tarvel::kVtVariant},
       {"ErrMsg", kOut, tarvel::kVtBstr}},
      tarvel::kVtEmpty, [](void* m, std::vector<Variant>& a) {
        std::string err;
        Module(m).UpdateOleVariant(Text(a[0]), a[1], err);
        a[2] = Str(std::move(err));
        return Variant();
      });
  add("ExecSQL", {{"SQLStr", kIn, tarvel::kVtBstr}, {"ErrMsg", kOut, tarvel::kVtBstr}},
      tarvel::kVtEmpty, [](void* m, std::vector<Variant>& a) {
        std::string err;
        Module(m).ExecSQL(Text(a[0]), err);
        a[1] = Str(std::move(err));
        return Variant();
      });
  add("GetServerDateTime", {{"Reg", kOut, tarvel::kVtI4}}, tarvel::kVtDate,
      [](void* m, std::vector<Variant>& a) {
        int32_t reg = 0;
        const double now = Module(m).GetServerDateTime(reg);
        // The Reg out-value goes back as I4, and the module's double becomes a date variant.
        a[0] = Variant::I4(reg);
        return Variant::Date(now);
      });
  add("StoredProc",
      {{"StoredProcName", kIn, tarvel::kVtBstr},
       {"InPutPack", kIn, tarvel::kVtVariant},
       {"OutPutPack", kOut, tarvel::kVtVariant},
       {"ErrMsg", kOut, tarvel::kVtBstr},
       {"ResultDataSet", kIn, tarvel::kVtBool}},
      tarvel::kVtVariant, [](void* m, std::vector<Variant>& a) {
        Variant out_pack;
        std::string err;
        // ResultDataSet is listed last, so it is a[4] and is read with ToBool, while the
        // out-parameters OutPutPack and ErrMsg take a[2] and a[3].
        Variant r = Module(m).StoredProc(Text(a[0]), a[1], out_pack, err, a[4].ToBool());
        a[2] = std::move(out_pack);
        a[3] = Str(std::move(err));
        return r;
      });
  add("UploadFile", {{"FileOV", kIn, tarvel::kVtVariant}, {"FileName", kIn, tarvel::kVtBstr}},
      tarvel::kVtBool, [](void* m, std::vector<Variant>& a) {
        // UploadFile has no ErrMsg, so its boolean result is the only report of failure.
        return Variant::Bool(Module(m).UploadFile(a[0], Text(a[1])));
      });
  add("DownLoadFile", {{"FileName", kIn, tarvel::kVtBstr}, {"Size", kOut, tarvel::kVtI4}},
      tarvel::kVtVariant, [](void* m, std::vector<Variant>& a) {
        // size stays 0 when DownLoadFile returns null early, so the client sees Size 0 for a
        // refused or missing file.
        int32_t size = 0;
        Variant r = Module(m).DownLoadFile(Text(a[0]), size);
        a[1] = Variant::I4(size);
        return r;
      });
  add("CheckUpload",
      {{"FileName", kOut, tarvel::kVtBstr},
       {"FileTime", kOut, tarvel::kVtBstr},
       {"Size", kOut, tarvel::kVtBstr}},
      tarvel::kVtI4, [](void* m, std::vector<Variant>& a) {
        std::string name, time, size;
        // The three texts are "|"-joined lists in the same order, and n is the number of files
        // they list.
        const int32_t n = Module(m).CheckUpload(name, time, size);
        a[0] = Str(std::move(name));
        a[1] = Str(std::move(time));
        a[2] = Str(std::move(size));
        return Variant::I4(n);
      });
  add("ReadData",
      {{"FilePath", kIn, tarvel::kVtBstr},
       {"FileName", kIn, tarvel::kVtBstr},
       {"ErrMsg", kOut, tarvel::kVtBstr}},
      tarvel::kVtVariant, [](void* m, std::vector<Variant>& a) {
        std::string err;
        Variant r = Module(m).ReadData(Text(a[0]), Text(a[1]), err);
        a[2] = Str(std::move(err));
        return r;
      });
  add("PostData",
      {{"FileOV", kIn, tarvel::kVtVariant},
       {"FilePath", kIn, tarvel::kVtBstr},
       {"FileName", kIn, tarvel::kVtBstr},
       {"ErrMsg", kOut, tarvel::kVtBstr}},
      tarvel::kVtEmpty, [](void* m, std::vector<Variant>& a) {
        std::string err;
        // FileOV comes first, so FilePath is a[1] and FileName a[2].
        Module(m).PostData(a[0], Text(a[1]), Text(a[2]), err);
        a[3] = Str(std::move(err));
        return Variant();
      });
  add("DeleteData",
      {{"FilePath", kIn, tarvel::kVtBstr},
       {"FileName", kIn, tarvel::kVtBstr},
       {"ErrMsg", kOut, tarvel::kVtBstr}},
      tarvel::kVtEmpty, [](void* m, std::vector<Variant>& a) {
        std::string err;
        Module(m).DeleteData(Text(a[0]), Text(a[1]), err);
        a[2] = Str(std::move(err));
        return Variant();
      });
  return t;
}

}  // namespace

const MethodTable& ServerModule1Methods() {
  // C++ initialises a function-local static once, even when threads race on the first call; later
  // calls only read the table.
  static const MethodTable table = Build();
  return table;
}
