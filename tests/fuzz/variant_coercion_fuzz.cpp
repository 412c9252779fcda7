// VariantChangeType on any VARIANT to any type, with either flag:
// - it answers with success or one of the coercion's failure codes;
// - success gives the type asked for; failure leaves the destination as it
//   was; the source is never changed;
// - coercing in place (source and destination the same) ends the same way;
// - an integer reaches another integer type exactly when it fits, with its
//   value; an integer, and True and False, come back from their text;
// - nothing leaks (the address checks) and no object reference is lost or
//   taken twice (the pool's counting object).
#include <cstdint>
#include <optional>

#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/fuzz_variants.h"

namespace {

using fuzz::Check;
using fuzz::SameVariant;

struct IntegerType {
  VARTYPE vt;
  int64_t lo;
  int64_t hi;
};

constexpr IntegerType kIntegerTypes[] = {
    {VT_I1, INT8_MIN, INT8_MAX},    {VT_I2, INT16_MIN, INT16_MAX}, {VT_I4, INT32_MIN, INT32_MAX},
    {VT_INT, INT32_MIN, INT32_MAX}, {VT_I8, INT64_MIN, INT64_MAX}, {VT_UI1, 0, UINT8_MAX},
    {VT_UI2, 0, UINT16_MAX},        {VT_UI4, 0, UINT32_MAX},       {VT_UINT, 0, UINT32_MAX},
};

const IntegerType* FindIntegerType(VARTYPE vt) {
  for (const IntegerType& t : kIntegerTypes) {
    if (t.vt == vt) return &t;
  }
  return nullptr;
}

std::optional<int64_t> IntegerValue(const VARIANT& v) {
  switch (v.vt) {
    case VT_I1:
      return v.cVal;
    case VT_I2:
      return v.iVal;
    case VT_I4:
    case VT_INT:
      return v.lVal;
    case VT_I8:
      return v.llVal;
    case VT_UI1:
      return v.bVal;
    case VT_UI2:
      return v.uiVal;
    case VT_UI4:
    case VT_UINT:
      return v.ulVal;
    default:
      return std::nullopt;
  }
}

bool IsCoercionResult(HRESULT hr) {
  return hr == S_OK || hr == DISP_E_BADVARTYPE || hr == DISP_E_TYPEMISMATCH ||
         hr == DISP_E_OVERFLOW || hr == E_INVALIDARG || hr == E_OUTOFMEMORY;
}

VARIANT Sentinel() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = 0x5A5A5A5A;
  return v;
}

// src through text and back to its own type gives src again.
void CheckTextRoundTrip(const VARIANT& src, USHORT flags) {
  VARIANT text;
  VariantInit(&text);
  Check(VariantChangeType(&text, &src, flags, VT_BSTR) == S_OK);
  VARIANT back;
  VariantInit(&back);
  Check(VariantChangeType(&back, &text, flags, src.vt) == S_OK);
  Check(SameVariant(back, src));
  VariantClear(&back);
  VariantClear(&text);
}

void CheckOne(const VARIANT& src, USHORT flags, VARTYPE vt) {
  const VARIANT before = src;
  VARIANT dest = Sentinel();
  const HRESULT hr = VariantChangeType(&dest, &src, flags, vt);
  Check(IsCoercionResult(hr));
  Check(SameVariant(src, before));
  if (hr == S_OK) {
    Check(dest.vt == vt);
  } else {
    Check(SameVariant(dest, Sentinel()));
  }

  // In place: a copy of src coerced onto itself.
  VARIANT self;
  VariantInit(&self);
  if (VariantCopy(&self, &src) == S_OK) {
    const HRESULT in_place = VariantChangeType(&self, &self, flags, vt);
    Check(in_place == hr);
    if (hr == S_OK) Check(SameVariant(self, dest));
    if (hr != S_OK) Check(SameVariant(self, src));
    VariantClear(&self);
  }

  const std::optional<int64_t> value = IntegerValue(src);
  const IntegerType* target = FindIntegerType(vt);
  if (value && target) {
    const bool fits = *value >= target->lo && *value <= target->hi;
    Check((hr == S_OK) == fits);
    if (fits) Check(IntegerValue(dest) == value);
  }
  if (value) CheckTextRoundTrip(src, flags);
  if (src.vt == VT_BOOL && (src.boolVal == VARIANT_TRUE || src.boolVal == VARIANT_FALSE))
    CheckTextRoundTrip(src, flags);

  VariantClear(&dest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr VARTYPE kTargets[] = {
      VT_EMPTY,
      VT_NULL,
      VT_I1,
      VT_I2,
      VT_I4,
      VT_I8,
      VT_UI1,
      VT_UI2,
      VT_UI4,
      VT_UI8,
      VT_INT,
      VT_UINT,
      VT_R4,
      VT_R8,
      VT_CY,
      VT_DATE,
      VT_BSTR,
      VT_BOOL,
      VT_ERROR,
      VT_DISPATCH,
      VT_UNKNOWN,
      VT_DECIMAL,
      VT_VARIANT,
      VT_BYREF | VT_I4,
      VT_ARRAY | VT_I4,
  };
  static constexpr USHORT kFlags[] = {0, VARIANT_ALPHABOOL, VARIANT_NOVALUEPROP,
                                      VARIANT_ALPHABOOL | VARIANT_NOVALUEPROP};
  fuzz::FuzzInput in(data, size);
  fuzz::VariantPool pool(in);
  while (!in.Empty()) {
    VARIANT src = pool.Next();
    const USHORT flags = kFlags[in.Byte() % 4];
    const VARTYPE vt = kTargets[in.Byte() % (sizeof kTargets / sizeof kTargets[0])];
    CheckOne(src, flags, vt);
    VariantClear(&src);
  }
  return 0;
}
