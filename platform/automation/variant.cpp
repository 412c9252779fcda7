// VARIANT handling: init, clear, copy and the coercions of VariantChangeType.
//
// Coercion between number types goes through the numeric intermediate of
// variant_number.h, so every pair of types follows the same rules; True is
// -1. Text is read and written in the invariant form whatever the process
// locale: numbers by variant_number.h, dates by date_text.h.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/automation/date_text.h"
#include "platform/automation/oleauto.h"
#include "platform/automation/text.h"
#include "platform/automation/variant_number.h"

namespace {

using automation::CyNumber;
using automation::IntNumber;
using automation::Number;
using automation::RealNumber;

// The whole value is compared, so a type with a flag bit such as VT_BYREF or VT_ARRAY is not
// plain. Callers strip VT_BYREF before asking about the base type.
bool IsPlainType(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_BOOL:
    case VT_ERROR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return true;
    default:
      return false;
  }
}

// What a VARIANT may hold: a plain type, or a reference to one or to a VARIANT.
bool IsValidVariantType(VARTYPE vt) {
  // VT_VARIANT is valid only by reference, and VT_EMPTY and VT_NULL only directly, since they have
  // no value to point to.
  if (vt & VT_BYREF) {
    const VARTYPE base = vt & ~VT_BYREF;
    return base == VT_VARIANT || (IsPlainType(base) && base != VT_EMPTY && base != VT_NULL);
  }
  return IsPlainType(vt);
}

// Target types VariantChangeType produces (VT_UI8 has no conversion here).
bool IsTargetType(VARTYPE vt) {
  // VT_UI8 must be kept out because kIntegerTargets has no row for it: ToNumericTarget would run
  // on to its last lines and store a double under that tag. References are refused as targets too.
  return IsPlainType(vt) && vt != VT_UI8;
}

// A copy of the value a VARIANT holds or refers to; it owns nothing.
HRESULT Dereference(const VARIANT& in, VARIANT* out) {
  // The result shares strings and objects with the source, so it must not be cleared and must not
  // outlive it.
  if (!IsValidVariantType(in.vt)) return DISP_E_BADVARTYPE;
  if (!(in.vt & VT_BYREF)) {
    *out = in;
    return S_OK;
  }
  if (!in.byref) return E_INVALIDARG;
  const VARTYPE base = in.vt & ~VT_BYREF;
  // The inner VARIANT may itself refer to a plain value, which the recursive call resolves.
  // Refusing an inner reference to yet another VARIANT limits the recursion to one step, so a
  // VARIANT that refers to itself cannot loop.
  if (base == VT_VARIANT) {
    const VARIANT& inner = *in.pvarVal;
    if ((inner.vt & ~VT_BYREF) == VT_VARIANT) return DISP_E_BADVARTYPE;
    return Dereference(inner, out);
  }
  VariantInit(out);
  out->vt = base;
  switch (base) {
    case VT_I1:
      out->cVal = *static_cast<int8_t*>(in.byref);
      break;
    case VT_UI1:
      out->bVal = *in.pbVal;
      break;
    // Types of equal width share a case because only the bits are moved through the union. A
    // VT_UI2 of 65535 passes through iVal as -1 and is read back through uiVal as 65535.
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      out->iVal = *in.piVal;
      break;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
      out->lVal = *in.plVal;
      break;
    case VT_R4:
      out->fltVal = *in.pfltVal;
      break;
    case VT_R8:
    case VT_DATE:
      out->dblVal = *in.pdblVal;
      break;
    case VT_I8:
    case VT_UI8:
    case VT_CY:
      out->llVal = *in.pllVal;
      break;
    case VT_BSTR:
      out->bstrVal = *in.pbstrVal;
      break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      out->punkVal = *in.ppunkVal;
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  return S_OK;
}

// The value of a plain, non-object VARIANT as a number.
HRESULT ToNumber(const VARIANT& v, Number* n) {
  // VT_NULL, VT_ERROR and both object types end in the default case as a type mismatch. VT_BOOL is
  // read as its 16-bit integer, which is how True becomes -1.
  switch (v.vt) {
    case VT_EMPTY:
      *n = IntNumber(0);
      return S_OK;
    case VT_I1:
      *n = IntNumber(v.cVal);
      return S_OK;
    case VT_I2:
    case VT_BOOL:
      *n = IntNumber(v.iVal);
      return S_OK;
    case VT_I4:
    case VT_INT:
      *n = IntNumber(v.lVal);
      return S_OK;
    case VT_I8:
      *n = IntNumber(v.llVal);
      return S_OK;
    case VT_UI1:
      *n = IntNumber(v.bVal);
      return S_OK;
    case VT_UI2:
      *n = IntNumber(v.uiVal);
      return S_OK;
    case VT_UI4:
    case VT_UINT:
      *n = IntNumber(v.ulVal);
      return S_OK;
    case VT_UI8:
      // Number holds only signed integers, so a value above the int64 maximum becomes a real and
      // may lose its low digits. ToText relies on the real kind to recognize this case.
      if (v.ullVal > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        *n = RealNumber(static_cast<double>(v.ullVal));
      else
        *n = IntNumber(static_cast<int64_t>(v.ullVal));
      return S_OK;
    case VT_R4:
      *n = RealNumber(v.fltVal);
      return S_OK;
    case VT_R8:
    case VT_DATE:
      *n = RealNumber(v.dblVal);
      return S_OK;
    case VT_CY:
      *n = CyNumber(v.cyVal.int64);
      return S_OK;
    case VT_BSTR:
      return automation::ParseNumber(automation::BstrView(v.bstrVal), n);
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// Types with a text form of their own are handled in the switch; the integer types leave it and
// are printed through ToNumber, where VT_NULL and VT_ERROR fail. The flags matter only for
// VT_BOOL. VT_BSTR does not arrive here, since Convert copies a value that already has the target
// type.
HRESULT ToText(const VARIANT& v, USHORT flags, std::u16string* out) {
  switch (v.vt) {
    case VT_EMPTY:
      out->clear();
      return S_OK;
    case VT_BOOL:
      if (flags & VARIANT_ALPHABOOL) {
        *out = v.boolVal ? u"True" : u"False";
      } else {
        *out = v.boolVal ? u"-1" : u"0";
      }
      return S_OK;
    // Seven digits are what a float reliably holds: 0.1f prints as "0.1", where 15 digits would
    // show the noise of its binary form.
    case VT_R4:
      *out = automation::FormatReal(v.fltVal, 7);
      return S_OK;
    case VT_R8:
      *out = automation::FormatReal(v.dblVal, 15);
      return S_OK;
    case VT_DATE:
      return automation::FormatDate(v.date, out);
    case VT_CY:
      *out = automation::FormatCy(v.cyVal.int64);
      return S_OK;
    default:
      break;
  }
  Number n;
  if (HRESULT hr = ToNumber(v, &n); FAILED(hr)) return hr;
  // The digits come from the original ullVal and not from the rounded real, so
  // 18446744073709551615 prints exactly.
  if (n.kind == Number::Kind::kReal) {  // VT_UI8 beyond the int64 range
    *out = automation::WidenAscii(std::to_string(v.ullVal));
  } else {
    *out = automation::WidenAscii(std::to_string(n.i));
  }
  return S_OK;
}

// True and False by name (either case), otherwise any number: non-zero is True.
HRESULT ToBool(const VARIANT& v, VARIANT_BOOL* out) {
  // Text that is neither word falls through to the number rules: "2" is True, "0" is False and
  // "yes" is a type mismatch.
  if (v.vt == VT_BSTR) {
    const std::u16string_view word = automation::TrimBlanks(automation::BstrView(v.bstrVal));
    if (automation::EqualsNoCase(word, u"True") || automation::EqualsNoCase(word, u"False")) {
      *out = automation::EqualsNoCase(word, u"True") ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
  }
  Number n;
  if (HRESULT hr = ToNumber(v, &n); FAILED(hr)) return hr;
  // For a currency n.i is the scaled count, so even 0.0001, a count of 1, is True.
  const bool nonzero = n.kind == Number::Kind::kReal ? n.r != 0 : n.i != 0;
  *out = nonzero ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// One row per integer type, with both bounds inclusive.
struct IntegerTarget {
  VARTYPE vt;
  int64_t lo;
  int64_t hi;
};

// A numeric target without a row (VT_CY, VT_R4, VT_R8, VT_DATE) is handled after the loop in
// ToNumericTarget. A new integer type needs a row here and, unless it is 64 bits wide, a case in
// StoreInteger.
constexpr IntegerTarget kIntegerTargets[] = {
    {VT_I1, -128, 127},
    {VT_I2, -32768, 32767},
    {VT_I4, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
    {VT_INT, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
    {VT_I8, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()},
    {VT_UI1, 0, 255},
    {VT_UI2, 0, 65535},
    {VT_UI4, 0, std::numeric_limits<uint32_t>::max()},
    {VT_UINT, 0, std::numeric_limits<uint32_t>::max()},
};

// The value must already lie within the type's row of kIntegerTargets, so the narrowing casts lose
// nothing. The default case serves VT_I8.
void StoreInteger(VARTYPE vt, int64_t v, VARIANT* out) {
  out->vt = vt;
  switch (vt) {
    case VT_I1:
      out->cVal = static_cast<int8_t>(v);
      break;
    case VT_I2:
      out->iVal = static_cast<int16_t>(v);
      break;
    case VT_UI1:
      out->bVal = static_cast<uint8_t>(v);
      break;
    case VT_UI2:
      out->uiVal = static_cast<uint16_t>(v);
      break;
    case VT_I4:
    case VT_INT:
      out->lVal = static_cast<int32_t>(v);
      break;
    case VT_UI4:
    case VT_UINT:
      out->ulVal = static_cast<uint32_t>(v);
      break;
    default:
      out->llVal = v;
      break;
  }
}

// Each branch writes to out only once its conversion has succeeded.
HRESULT ToNumericTarget(const VARIANT& v, VARTYPE vt, VARIANT* out) {
  // Text is tried as a date first. If ParseDate refuses it, it is read as a number, so a day count
  // written as text can still become a date.
  if (vt == VT_DATE && v.vt == VT_BSTR) {
    double date = 0;
    if (SUCCEEDED(automation::ParseDate(automation::BstrView(v.bstrVal), &date))) {
      out->vt = VT_DATE;
      out->date = date;
      return S_OK;
    }
  }
  Number n;
  if (HRESULT hr = ToNumber(v, &n); FAILED(hr)) return hr;
  for (const IntegerTarget& t : kIntegerTargets) {
    if (t.vt != vt) continue;
    int64_t value = 0;
    // The range check follows the rounding: 2.5 becomes 2 for VT_I2, while 300 overflows VT_UI1.
    if (HRESULT hr = automation::NumberToInteger(n, t.lo, t.hi, &value); FAILED(hr)) return hr;
    StoreInteger(vt, value, out);
    return S_OK;
  }
  if (vt == VT_CY) {
    int64_t cy = 0;
    if (HRESULT hr = automation::NumberToCy(n, &cy); FAILED(hr)) return hr;
    out->vt = VT_CY;
    out->cyVal.int64 = cy;
    return S_OK;
  }
  const double r = automation::NumberToDouble(n);
  if (vt == VT_R4) {
    // Only a finite value can overflow here, 1e39 for example; infinity and NaN have float forms
    // and pass through. The check must precede the cast, which is undefined for a finite value
    // beyond float's range.
    if (std::isfinite(r) && std::fabs(r) > std::numeric_limits<float>::max())
      return DISP_E_OVERFLOW;
    out->vt = VT_R4;
    out->fltVal = static_cast<float>(r);
    return S_OK;
  }
  // Only VT_R8 and VT_DATE are left, and both are stored as a double; a date must also lie in the
  // range the date code accepts.
  if (vt == VT_DATE && !automation::IsDateInRange(r)) return DISP_E_OVERFLOW;
  out->vt = vt;
  out->dblVal = r;
  return S_OK;
}

// Declared ahead because Convert and ConvertObjectValue call each other.
HRESULT Convert(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* out);

// An object stands for its value property unless the caller asked otherwise.
HRESULT ConvertObjectValue(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* out) {
  // The same flag ends the recursion: the call to Convert below sets it, so an object returned as
  // a value is refused here.
  if ((flags & VARIANT_NOVALUEPROP) || !src.pdispVal) return DISP_E_TYPEMISMATCH;
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = src.pdispVal->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &value,
                                    nullptr, nullptr);
  // Whatever the reason Invoke failed, the caller sees a type mismatch.
  if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
  VARIANT plain;
  // plain borrows from value, so value may be cleared only after Convert has made its own copy.
  hr = Dereference(value, &plain);
  // A value that is an object again is not followed further.
  if (SUCCEEDED(hr)) hr = Convert(plain, flags | VARIANT_NOVALUEPROP, vt, out);
  VariantClear(&value);
  return hr;
}

// src is plain (not by reference); out is empty and receives an owned value.
HRESULT Convert(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* out) {
  // This also covers VT_NULL, VT_ERROR and VT_UNKNOWN converted to themselves, which the cases
  // below would refuse. VariantCopy gives out its own string or reference.
  if (src.vt == vt) return VariantCopy(out, &src);
  // As VT_UNKNOWN the object itself is handed over, and VT_EMPTY needs no value; other targets
  // work on the object's value property.
  if (src.vt == VT_DISPATCH && vt != VT_UNKNOWN && vt != VT_EMPTY)
    return ConvertObjectValue(src, flags, vt, out);
  switch (vt) {
    case VT_EMPTY:
      return S_OK;
    case VT_NULL:
      if (src.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
      out->vt = VT_NULL;
      return S_OK;
    case VT_BSTR: {
      std::u16string text;
      if (HRESULT hr = ToText(src, flags, &text); FAILED(hr)) return hr;
      // The tag is set only after the allocation succeeded, so on failure out is still empty and
      // the caller can clear it.
      out->bstrVal = automation::AllocBstr(text);
      if (!out->bstrVal) return E_OUTOFMEMORY;
      out->vt = VT_BSTR;
      return S_OK;
    }
    case VT_BOOL:
      out->vt = VT_BOOL;
      return ToBool(src, &out->boolVal);
    case VT_DISPATCH:
      if (src.vt != VT_UNKNOWN || !src.punkVal) return DISP_E_TYPEMISMATCH;
      // QueryInterface returns a counted reference, which out then owns. Setting vt after it
      // succeeds keeps a later VariantClear from releasing a pointer that was never obtained.
      if (FAILED(
              src.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&out->pdispVal))))
        return DISP_E_TYPEMISMATCH;
      out->vt = VT_DISPATCH;
      return S_OK;
    case VT_UNKNOWN:
      if (src.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
      out->punkVal = src.punkVal;
      // The source keeps its own reference, so the second holder needs another. A null object
      // converts to a null VT_UNKNOWN.
      if (out->punkVal) out->punkVal->AddRef();
      out->vt = VT_UNKNOWN;
      return S_OK;
    case VT_ERROR:
      return DISP_E_TYPEMISMATCH;
    default:
      return ToNumericTarget(src, vt, out);
  }
}

}  // namespace

extern "C" {

// The old content is overwritten without being released, so a VARIANT that owns something goes
// through VariantClear instead.
void VariantInit(VARIANTARG* pvarg) {
  if (!pvarg) return;
  std::memset(pvarg, 0, sizeof *pvarg);
  pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  // An unknown tag is refused and the VARIANT left as it is, so a fresh one must go through
  // VariantInit before it is cleared or used as a destination.
  if (!IsValidVariantType(pvarg->vt)) return DISP_E_BADVARTYPE;
  // A reference does not own its target: only the VARIANT is reset, and the string or object it
  // points to stays alive.
  if (!(pvarg->vt & VT_BYREF)) {
    if (pvarg->vt == VT_BSTR) {
      SysFreeString(pvarg->bstrVal);
    } else if ((pvarg->vt == VT_DISPATCH || pvarg->vt == VT_UNKNOWN) && pvarg->punkVal) {
      pvarg->punkVal->Release();
    }
  }
  VariantInit(pvarg);
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  // Going on would release the object in VariantClear before AddRef runs, which could destroy it
  // if this was the last reference.
  if (pvargDest == pvargSrc) return S_OK;
  if (!IsValidVariantType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  // The string is duplicated before the destination is cleared, so running out of memory leaves
  // the old value in place. SysStringLen keeps embedded zero characters. A by-reference source is
  // copied as the same pointer.
  VARIANT copy = *pvargSrc;
  if (copy.vt == VT_BSTR && copy.bstrVal) {
    copy.bstrVal = SysAllocStringLen(pvargSrc->bstrVal, SysStringLen(pvargSrc->bstrVal));
    if (!copy.bstrVal) return E_OUTOFMEMORY;
  }
  if (HRESULT hr = VariantClear(pvargDest); FAILED(hr)) {
    if (copy.vt == VT_BSTR) SysFreeString(copy.bstrVal);
    return hr;
  }
  if ((copy.vt == VT_DISPATCH || copy.vt == VT_UNKNOWN) && copy.punkVal) copy.punkVal->AddRef();
  *pvargDest = copy;
  return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                          VARTYPE vt) {
  if (!pvargDest || !pvarSrc) return E_INVALIDARG;
  if (!IsTargetType(vt)) return DISP_E_BADVARTYPE;
  VARIANT plain;
  if (HRESULT hr = Dereference(*pvarSrc, &plain); FAILED(hr)) return hr;
  // The conversion works on a local, so a failure leaves the destination with its old value.
  VARIANT result;
  VariantInit(&result);
  if (HRESULT hr = Convert(plain, wFlags, vt, &result); FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  // The result owns its value, so the source may be the destination.
  if (HRESULT hr = VariantClear(pvargDest); FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *pvargDest = result;
  return S_OK;
}

}  // extern "C"
