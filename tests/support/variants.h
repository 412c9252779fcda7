// VARIANT builders for tests that call through IDispatch: each returns an
// initialised VARIANT of one type. A BSTR one owns a fresh string the caller frees.
#pragma once

#include <cstdint>

#include "platform/automation/oleauto.h"

namespace testsupport {

inline VARIANT I4(int32_t v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_I4;
  r.lVal = v;
  return r;
}

inline VARIANT R8(double v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_R8;
  r.dblVal = v;
  return r;
}

inline VARIANT NewStr(const char16_t* s) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_BSTR;
  r.bstrVal = SysAllocString(s);
  return r;
}

inline VARIANT Ref(int32_t* p) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_BYREF | VT_I4;
  r.plVal = p;
  return r;
}

inline VARIANT RefVariant(VARIANT* p) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_BYREF | VT_VARIANT;
  r.pvarVal = p;
  return r;
}

}  // namespace testsupport
