// The invoke engine: coerces IDispatch arguments to a member's parameter
// types and calls the member's vtable slot.
//
// One function pointer type reaches every member: under the x86-64 System V
// calling convention each argument is classified on its own. Integer-class
// arguments (this, 8- to 64-bit integers, pointers, the 8-byte CY) take the
// next of rdi, rsi, rdx, rcx, r8, r9 in their order; floating arguments take
// the next of xmm0-xmm7 in theirs, whatever the two orders are relative to
// each other. So a call through HRESULT (*)(intptr_t x 6, double x 8) that
// passes the integer-class arguments in order in the first six and the
// floating ones in order in the last eight puts every argument of any such
// member where the member looks for it; the member ignores the registers it
// does not use, and reads its HRESULT result from eax as usual. A float goes
// as the low 32 bits of its xmm register. Integers narrower than 64 bits are
// extended to the full register, which satisfies callers' and callees'
// assumptions alike. Members needing more registers, or an argument passed in
// memory (a VARIANT by value), are refused with E_NOTIMPL.
#include "platform/automation/invoke.h"

#include <bit>
#include <cstring>
#include <vector>

namespace automation {
namespace {

#if defined(__x86_64__) && !defined(_WIN32)
constexpr bool kSystemVX86_64 = true;
#else
constexpr bool kSystemVX86_64 = false;
#endif
static_assert(kSystemVX86_64, "the slot call relies on the x86-64 System V calling convention");

constexpr int kIntegerRegisters = 6;
constexpr int kFloatRegisters = 8;

using SlotCall = HRESULT (*)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, double,
                             double, double, double, double, double, double, double);

bool IsFloating(VARTYPE vt) {
  return vt == VT_R4 || vt == VT_R8 || vt == VT_DATE;
}

bool IsScalar(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_DATE:
    case VT_CY:
    case VT_BOOL:
    case VT_ERROR:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return true;
    default:
      return false;
  }
}

class CallFrame {
 public:
  void AddInteger(intptr_t v) {
    if (integers_ < kIntegerRegisters) gp_[integers_] = v;
    ++integers_;
  }
  void AddPointer(const void* p) { AddInteger(reinterpret_cast<intptr_t>(p)); }
  void AddDouble(double v) {
    if (floats_ < kFloatRegisters) fp_[floats_] = v;
    ++floats_;
  }
  void AddSingle(float v) {
    AddDouble(std::bit_cast<double>(static_cast<uint64_t>(std::bit_cast<uint32_t>(v))));
  }
  HRESULT Call(void* slot) const {
    const auto call = reinterpret_cast<SlotCall>(slot);
    return call(gp_[0], gp_[1], gp_[2], gp_[3], gp_[4], gp_[5], fp_[0], fp_[1], fp_[2], fp_[3],
                fp_[4], fp_[5], fp_[6], fp_[7]);
  }

 private:
  intptr_t gp_[kIntegerRegisters] = {};
  double fp_[kFloatRegisters] = {};
  int integers_ = 0;
  int floats_ = 0;
};

bool FitsRegisters(const TypeLibFunc& func) {
  int integers = 1;  // this
  int floats = 0;
  for (USHORT i = 0; i < func.cParams; ++i) {
    const VARTYPE vt = func.params[i].vt;
    if (!(vt & VT_BYREF) && IsFloating(vt)) {
      ++floats;
    } else {
      ++integers;
    }
  }
  if (func.vtResult != VT_EMPTY) ++integers;
  return integers <= kIntegerRegisters && floats <= kFloatRegisters;
}

// The address of the value inside a VARIANT, where a by-reference member writes.
void* ValueAddress(VARIANT* v) {
  return &v->llVal;
}

void PushValue(const VARIANT& v, CallFrame* frame) {
  switch (v.vt) {
    case VT_I1:
      frame->AddInteger(v.cVal);
      break;
    case VT_I2:
    case VT_BOOL:
      frame->AddInteger(v.iVal);
      break;
    case VT_UI1:
      frame->AddInteger(v.bVal);
      break;
    case VT_UI2:
      frame->AddInteger(v.uiVal);
      break;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
      frame->AddInteger(v.lVal);
      break;
    case VT_UI4:
    case VT_UINT:
      frame->AddInteger(static_cast<intptr_t>(v.ulVal));
      break;
    case VT_I8:
    case VT_CY:
      frame->AddInteger(static_cast<intptr_t>(v.llVal));
      break;
    case VT_R4:
      frame->AddSingle(v.fltVal);
      break;
    case VT_R8:
    case VT_DATE:
      frame->AddDouble(v.dblVal);
      break;
    default:  // BSTR, IDispatch*, IUnknown*
      frame->AddPointer(v.byref);
      break;
  }
}

// Puts one argument into the frame; `temp` holds a coerced copy when needed.
HRESULT PrepareArgument(VARTYPE vt, VARIANT& arg, VARIANT& temp, CallFrame* frame) {
  if (!(vt & VT_BYREF)) {
    const VARIANT* value = &arg;
    if (arg.vt != vt) {
      if (HRESULT hr = VariantChangeType(&temp, &arg, 0, vt); FAILED(hr)) return hr;
      value = &temp;
    }
    PushValue(*value, frame);
    return S_OK;
  }
  const VARTYPE base = vt & ~VT_BYREF;
  if (arg.vt == vt) {  // the caller's own storage: the member's change reaches it
    frame->AddPointer(arg.byref);
    return S_OK;
  }
  if (base == VT_VARIANT) {
    frame->AddPointer(arg.vt == (VT_BYREF | VT_VARIANT) ? arg.pvarVal : &arg);
    return S_OK;
  }
  if (arg.vt == (VT_BYREF | VT_VARIANT)) {
    // A Variant passed by reference: the member works on the caller's
    // Variant, coerced in place to the parameter's type.
    VARIANT* inner = arg.pvarVal;
    if (!inner) return E_INVALIDARG;
    if (inner->vt == vt) {
      frame->AddPointer(inner->byref);
      return S_OK;
    }
    if (inner->vt != base && FAILED(VariantChangeType(inner, inner, 0, base)))
      return DISP_E_TYPEMISMATCH;
    frame->AddPointer(ValueAddress(inner));
    return S_OK;
  }
  if (arg.vt & VT_BYREF) return DISP_E_TYPEMISMATCH;
  // A value for a reference: the member works on a copy the caller never sees.
  if (HRESULT hr = VariantChangeType(&temp, &arg, 0, base); FAILED(hr)) return hr;
  frame->AddPointer(ValueAddress(&temp));
  return S_OK;
}

}  // namespace

bool IsCallableParamType(VARTYPE vt) {
  if (vt == (VT_BYREF | VT_VARIANT)) return true;
  return IsScalar(vt & ~VT_BYREF) && (vt & ~(VT_BYREF | VT_TYPEMASK)) == 0;
}

bool IsCallableResultType(VARTYPE vt) {
  return vt == VT_EMPTY || vt == VT_VARIANT || IsScalar(vt);
}

HRESULT InvokeFunction(void* instance, const TypeLibFunc& func, DISPPARAMS* params,
                       VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  if (!instance || !params) return E_INVALIDARG;
  // The one named argument there is: the new value of a property put, which
  // callers name DISPID_PROPERTYPUT and place first in rgvarg (it is the last
  // parameter).
  const bool put = func.invkind == INVOKE_PROPERTYPUT || func.invkind == INVOKE_PROPERTYPUTREF;
  const bool put_value = put && params->cNamedArgs == 1 && params->rgdispidNamedArgs &&
                         params->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT;
  if (params->cNamedArgs != 0 && !put_value) return DISP_E_NONAMEDARGS;
  if (params->cArgs != func.cParams) return DISP_E_BADPARAMCOUNT;
  if (params->cArgs != 0 && !params->rgvarg) return E_INVALIDARG;
  if (!FitsRegisters(func)) return E_NOTIMPL;

  CallFrame frame;
  frame.AddPointer(instance);
  std::vector<VARIANT> temps(func.cParams);
  for (VARIANT& t : temps) VariantInit(&t);
  auto release_temps = [&temps] {
    for (VARIANT& t : temps) VariantClear(&t);
  };
  for (UINT i = 0; i < func.cParams; ++i) {
    const UINT index = params->cArgs - 1 - i;  // rgvarg holds the last argument first
    if (HRESULT hr = PrepareArgument(func.params[i].vt, params->rgvarg[index], temps[i], &frame);
        FAILED(hr)) {
      if (puArgErr) *puArgErr = index;
      release_temps();
      return hr;
    }
  }
  VARIANT result;
  VariantInit(&result);
  if (func.vtResult == VT_VARIANT) {
    frame.AddPointer(&result);
  } else if (func.vtResult != VT_EMPTY) {
    frame.AddPointer(ValueAddress(&result));
  }

  void* const* vtable = *static_cast<void* const* const*>(instance);
  const HRESULT hr = frame.Call(vtable[func.slot]);
  release_temps();
  if (FAILED(hr)) {
    if (pExcepInfo) {
      std::memset(pExcepInfo, 0, sizeof *pExcepInfo);
      pExcepInfo->scode = hr;
    }
    return DISP_E_EXCEPTION;
  }
  if (func.vtResult != VT_EMPTY && func.vtResult != VT_VARIANT) result.vt = func.vtResult;
  if (pVarResult) {
    *pVarResult = result;
  } else {
    VariantClear(&result);
  }
  return S_OK;
}

}  // namespace automation
