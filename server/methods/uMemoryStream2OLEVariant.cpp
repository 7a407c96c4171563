/*
 * Converts between memory streams and byte-array variants, and between parameter lists and nested
 * variant arrays. MemoryStreamToOleVariant copies a stream into a zero-based byte array, and
 * OleVariantToMemoryStream copies a byte array into a new stream, turning any failure into null.
 * ParamsToOleVariant packs the selected parameters as seven-element arrays. OleVariantToParams
 * reads such a pack into a temporary list that replaces Dest only after every entry has converted.
 */
#include "server/methods/uMemoryStream2OLEVariant.h"

#include <limits>
#include <string>
#include <vector>

using tarvel::FieldType;
using tarvel::ParamType;
using tarvel::TParam;
using tarvel::TParams;
using tarvel::Variant;
using tarvel::VariantError;

void MemoryStreamToOleVariant(TMemoryStream& Stream, Variant& V) {
  // The size is checked before the copy, so a stream of 2^31 bytes or more throws without
  // allocating a second buffer.
  if (Stream.Size() > std::numeric_limits<int32_t>::max())
    throw VariantError("A byte array cannot hold " + std::to_string(Stream.Size()) + " bytes");
  std::vector<uint8_t> bytes(Stream.Memory(), Stream.Memory() + Stream.Size());
  V = Variant::Bytes(std::move(bytes), 0);
  Stream.SetPosition(Stream.Size());
}

std::unique_ptr<TMemoryStream> OleVariantToMemoryStream(const Variant& V) {
  if (!V.IsByteArray()) return nullptr;
  try {
    const tarvel::ByteArray& a = V.AsByteArray();
    auto stream = std::make_unique<TMemoryStream>();
    // An exception from AsByteArray or Write ends in the catch below, so callers get null instead
    // of an exception.
    stream->Write(a.items.data(), static_cast<int64_t>(a.items.size()));
    return stream;
  } catch (const std::exception&) {
    return nullptr;
  }
}

Variant ParamsToOleVariant(const TParams& Params, uint8_t Kinds) {
  auto selected = [Kinds](const TParam& p) {
    unsigned code = static_cast<unsigned>(p.ParamType);
    // Kinds has only 8 bits, so a code of 8 or more is never selected; for example, Kinds 0x05
    // selects codes 0 and 2.
    return code < 8 && (Kinds & (1u << code)) != 0;
  };
  std::vector<Variant> entries;
  for (const TParam& p : Params) {
    if (!selected(p)) continue;
    const Variant& value = p.Value();
    std::vector<Variant> entry;
    entry.reserve(7);
    entry.push_back(Variant::Bstr(p.Name));
    entry.push_back(value.IsExtended() ? Variant::Bstr(value.ToString()) : value);
    entry.push_back(Variant::I1(static_cast<int8_t>(p.DataType())));
    entry.push_back(Variant::I1(static_cast<int8_t>(p.ParamType)));
    entry.push_back(Variant::I4(p.Size));
    entry.push_back(Variant::I4(p.Precision));
    entry.push_back(Variant::I4(p.NumericScale));
    entries.push_back(Variant::Array(std::move(entry), 0));
  }
  // With no selected parameter the result is null, not an empty array.
  if (entries.empty()) return Variant::Null();
  return Variant::Array(std::move(entries), 0);
}

namespace {

int CodeInRange(const Variant& V, int Count, const char* What) {
  // The range is tested on the 64-bit value before narrowing to int, so 4294967296 is refused
  // instead of wrapping to 0.
  int64_t code = V.ToInt64();
  if (code < 0 || code >= Count)
    throw VariantError(std::string(What) + " code " + std::to_string(code) + " is outside 0.." +
                       std::to_string(Count - 1));
  return static_cast<int>(code);
}

}  // namespace

void OleVariantToParams(const Variant& Pack, TParams& Dest) {
  if (!Pack.IsArray()) return;
  if (!Pack.Element(0).IsArray()) return;
  TParams temp;
  const int32_t high = Pack.HighBound();
  for (int32_t i = 0; i <= high; ++i) {
    const Variant entry = Pack.Element(i);
    const int32_t h = entry.HighBound();
    TParam& p = temp.Add();
    p.Name = entry.Element(0).ToString();
    // h is the entry's high bound; with h = 3 the data type and parameter type are read, and Size,
    // Precision and NumericScale keep their defaults.
    if (h > 1)
      p.SetDataType(static_cast<FieldType>(
          CodeInRange(entry.Element(2), tarvel::kFieldTypeCount, "Data type")));
    if (h > 2)
      p.ParamType = static_cast<ParamType>(
          CodeInRange(entry.Element(3), tarvel::kParamTypeCount, "Parameter type"));
    if (h > 3) p.Size = entry.Element(4).ToInt32();
    if (h > 4) p.Precision = entry.Element(5).ToInt32();
    if (h > 5) p.NumericScale = entry.Element(6).ToInt32();
    // The value is set after SetDataType, so it meets the entry's own data type and not the
    // default.
    p.SetValue(entry.Element(1));
  }
  // Dest changes only after every entry has converted, so a throw part-way leaves it as it was.
  Dest = std::move(temp);
}
