// Byte arrays <-> memory streams, and parameter lists <-> parameter packs:
// the forms in which bulk values and stored-procedure parameters cross
// between client and server.
// Thread-safety: free functions without state; each call works only on its
// own arguments.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/data/params.h"
#include "platform/variant/variant.h"
#include "server/methods/uCompressionStream.h"

// Sets V to a byte array with the bounds 0..Size-1 holding the whole
// stream; the stream's position ends at its end.  Throws VariantError when
// the stream is too large for an array's 32-bit bounds.
void MemoryStreamToOleVariant(TMemoryStream& Stream, tarvel::Variant& V);

// Returns a new stream holding the bytes of the byte array V (high bound -
// low bound + 1 of them, whatever the low bound), positioned at its end.
// Returns null, and raises nothing, when V is no byte array (empty, null, a
// scalar, or an array of variants).
std::unique_ptr<TMemoryStream> OleVariantToMemoryStream(const tarvel::Variant& V);

// Kinds: bit k selects parameter-type code k.  All five kinds are 31.
inline constexpr uint8_t kAllParamKinds = 0x1F;

// Packs the items of Params whose ParamType is in Kinds into a variant
// array 0..n-1 of seven-element arrays (Name, Value, DataType as I1,
// ParamType as I1, Size, Precision, NumericScale as I4).  A value of an
// extended kind travels as its text.  Returns null when no item is selected.
tarvel::Variant ParamsToOleVariant(const tarvel::TParams& Params, uint8_t Kinds);

// Replaces Dest by the parameters of Pack when Pack is an array whose
// element 0 is an array; leaves Dest as it was when Pack is null, no array,
// or an array whose element 0 is no array.  Throws VariantError (Dest
// unchanged) for a malformed pack: an entry that is no array or lacks a
// name or a value, an index outside an array, an element that does not
// convert, or a data-type or parameter-type code outside its range.
void OleVariantToParams(const tarvel::Variant& Pack, tarvel::TParams& Dest);
