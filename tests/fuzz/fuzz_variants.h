// VARIANTs made from a fuzz input, the way a late-bound caller could hand
// them over: every plain type with any value (texts, NaNs, the extremes),
// references to a value or to another VARIANT, null references, types no
// VARIANT may hold, and objects. The pool owns what the VARIANTs refer to
// (the storage behind references, the VARIANTs referred to, a counting
// object); a plain VARIANT it hands out owns its BSTR or object reference
// the usual way, so the caller clears it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "platform/automation/oleauto.h"
#include "tests/fuzz/fuzz_input.h"

namespace fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// The object behind VT_DISPATCH and VT_UNKNOWN. It counts its references
// (its owner holds one, so it never deletes itself) and aborts on a release
// too many; it offers IDispatch only when `dispatch` is set, and its value
// property gives a copy of `value` unless `value_fails`.
class CountedObject final : public IDispatch {
 public:
  CountedObject() { VariantInit(&value); }
  ~CountedObject() = default;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || (dispatch && riid == IID_IDispatch)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    Check(refs > 1);
    return --refs;
  }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    if (member != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || value_fails || !result)
      return DISP_E_MEMBERNOTFOUND;
    VariantInit(result);
    return VariantCopy(result, &value);
  }

  ULONG refs = 1;
  bool dispatch = true;
  bool value_fails = false;
  VARIANT value;
};

// Two VARIANTs hold the same: the same type and the same bits, a BSTR the
// same text. Coercion starts from a zeroed VARIANT, so the unused bytes of
// the value agree too.
inline bool SameVariant(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  if (a.vt == VT_BSTR) {
    if (!a.bstrVal || !b.bstrVal) return a.bstrVal == b.bstrVal;
    return SysStringLen(a.bstrVal) == SysStringLen(b.bstrVal) &&
           std::memcmp(a.bstrVal, b.bstrVal, SysStringByteLen(a.bstrVal)) == 0;
  }
  return a.ullVal == b.ullVal;
}

class VariantPool {
 public:
  explicit VariantPool(FuzzInput& in) : in_(in) {
    object_.dispatch = in_.Byte() % 4 != 0;
    object_.value_fails = in_.Byte() % 4 == 0;
    object_.value = Plain(/*objects=*/in_.Byte() % 8 == 0);
  }
  ~VariantPool() {
    for (VARIANT& v : referred_) VariantClear(&v);
    for (Referent& r : referents_) SysFreeString(r.bstr);
    VariantClear(&object_.value);
    Check(object_.refs == 1);  // every reference handed out came back
  }
  VariantPool(const VariantPool&) = delete;
  VariantPool& operator=(const VariantPool&) = delete;

  // Any VARIANT: mostly plain ones, also references and types no VARIANT
  // may hold.
  VARIANT Next() {
    switch (in_.Byte() % 8) {
      case 0:
        return Reference();
      case 1:
        return Malformed();
      default:
        return Plain(/*objects=*/true);
    }
  }

  // A VARIANT of one of the plain types, owning its BSTR or object reference.
  VARIANT Plain(bool objects) {
    static constexpr VARTYPE kTypes[] = {
        VT_EMPTY, VT_NULL, VT_I1,   VT_I2, VT_I4, VT_I8,   VT_UI1,      VT_UI2,     VT_UI4,
        VT_UI8,   VT_INT,  VT_UINT, VT_R4, VT_R8, VT_CY,   VT_DATE,     VT_BSTR,    VT_BOOL,
        VT_ERROR, VT_BSTR, VT_BSTR, VT_I4, VT_R8, VT_BOOL, VT_DISPATCH, VT_UNKNOWN,
    };
    VARIANT v;
    VariantInit(&v);
    v.vt = kTypes[in_.Byte() % (sizeof kTypes / sizeof kTypes[0])];
    if (!objects && (v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN)) v.vt = VT_I4;
    switch (v.vt) {
      case VT_EMPTY:
      case VT_NULL:
        break;
      case VT_BSTR:
        v.bstrVal = NewText();
        break;
      case VT_DISPATCH:
      case VT_UNKNOWN:
        if (in_.Byte() % 8 == 0) {
          v.punkVal = nullptr;
        } else {
          object_.AddRef();
          v.pdispVal = &object_;
        }
        break;
      default:
        SetNumber(&v, in_.U64());
    }
    return v;
  }

 private:
  // Storage a by-reference VARIANT points into.
  struct Referent {
    uint64_t bits = 0;
    BSTR bstr = nullptr;
    IUnknown* object = nullptr;
  };

  // Fits `bits` into the VARIANT's own field, so the value is what the
  // field's type reads from it (a float from its 32 bits, and so on).
  static void SetNumber(VARIANT* v, uint64_t bits) {
    switch (v->vt) {
      case VT_I1:
      case VT_UI1:
        v->bVal = static_cast<uint8_t>(bits);
        break;
      case VT_I2:
      case VT_UI2:
      case VT_BOOL:
        v->uiVal = static_cast<uint16_t>(bits);
        break;
      case VT_I4:
      case VT_UI4:
      case VT_INT:
      case VT_UINT:
      case VT_ERROR:
      case VT_R4:
        v->ulVal = static_cast<uint32_t>(bits);
        break;
      default:
        v->ullVal = bits;
    }
  }

  // A text: its bytes as characters (so digits, signs and dates are easy to
  // come by), or any UTF-16 units.
  BSTR NewText() {
    std::u16string text;
    if (in_.Bit()) {
      for (char c : in_.Bytes(in_.Byte() % 40)) text.push_back(static_cast<unsigned char>(c));
    } else {
      text = in_.Text(40);
    }
    BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    Check(b != nullptr);
    return b;
  }

  // A reference to a value of a plain type, to another VARIANT, or null.
  VARIANT Reference() {
    VARIANT v;
    VariantInit(&v);
    if (in_.Byte() % 3 == 0) {
      v.vt = VT_BYREF | VT_VARIANT;
      if (in_.Byte() % 8 != 0) {
        // Mostly a plain VARIANT; now and then one that is a reference again.
        referred_.push_back(in_.Byte() % 4 == 0 ? Reference() : Plain(true));
        v.pvarVal = &referred_.back();
      }
      return v;
    }
    VARIANT value = Plain(true);
    if (value.vt == VT_EMPTY || value.vt == VT_NULL) value.vt = VT_I4;
    v.vt = VT_BYREF | value.vt;
    if (in_.Byte() % 8 == 0) {
      VariantClear(&value);
      return v;  // a null reference
    }
    Referent& r = referents_.emplace_back();
    switch (value.vt) {
      case VT_BSTR:
        r.bstr = value.bstrVal;  // the referent owns it now
        v.pbstrVal = &r.bstr;
        return v;
      case VT_DISPATCH:
      case VT_UNKNOWN:
        // The variable referred to borrows the pool's own reference.
        r.object = value.punkVal;
        VariantClear(&value);
        v.ppunkVal = &r.object;
        return v;
      default:
        r.bits = value.ullVal;
        v.byref = &r.bits;
        return v;
    }
  }

  // A type no VARIANT may hold, with nothing to free.
  VARIANT Malformed() {
    static constexpr VARTYPE kTypes[] = {
        VT_DECIMAL,
        VT_VARIANT,
        36 /* VT_RECORD */,
        VT_VOID,
        VT_ARRAY | VT_I4,
        VT_BYREF | VT_EMPTY,
        VT_BYREF | VT_NULL,
        VT_BYREF | VT_DECIMAL,
        VT_PTR,
        0x0FFF,
        0xFFFF,
        VT_BYREF | VT_ARRAY | VT_BSTR,
    };
    VARIANT v;
    VariantInit(&v);
    v.vt = kTypes[in_.Byte() % (sizeof kTypes / sizeof kTypes[0])];
    return v;
  }

  FuzzInput& in_;
  CountedObject object_;
  std::deque<Referent> referents_;  // a deque keeps their addresses
  std::deque<VARIANT> referred_;
};

}  // namespace fuzz
