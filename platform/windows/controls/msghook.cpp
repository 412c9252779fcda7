// The window-message hook: its place in the window's handler chain and its
// late-binding side.
#include "platform/windows/controls/msghook.h"

#include <string_view>

#include "platform/automation/text.h"

namespace controls {

namespace {

// rgvarg[slot] coerced to vt; on failure, puArgErr names the slot.
HRESULT Argument(const DISPPARAMS& params, UINT slot, VARTYPE vt, VARIANT& out, UINT* arg_err) {
  VariantInit(&out);
  const HRESULT hr = VariantChangeType(&out, &params.rgvarg[slot], 0, vt);
  if (FAILED(hr) && arg_err) *arg_err = slot;
  return hr;
}

}  // namespace

Msghook::~Msghook() {
  // The registered handler captures this, so it must leave the window's chain before the object
  // goes.
  Unhook();
}

void Msghook::SetHookWindow(int32_t hwnd) {
  // Dropping the old registration first keeps the hook on one window at a time. The set of
  // intercepted messages is kept, so it applies to the new window too.
  Unhook();
  window_ = hwnd;
  if (window_ == 0) return;
  handler_ = win::AddMessageHandler(
      window_, [this](win::HWND, win::UINT msg, win::WPARAM wp, win::LPARAM lp) {
        return OnWindowMessage(msg, wp, lp);
      });
}

void Msghook::Unhook() {
  // The window may have been destroyed before the hook, so removal is tried only while it exists.
  // Both fields are cleared either way, which makes a second call harmless.
  if (window_ != 0 && win::IsWindow(window_)) win::RemoveMessageHandler(window_, handler_);
  window_ = 0;
  handler_ = 0;
}

bool Msghook::Intercept(int32_t message) const {
  return intercepted_.count(message) != 0;
}

void Msghook::SetIntercept(int32_t message, bool on) {
  if (on)
    intercepted_.insert(message);
  else
    intercepted_.erase(message);
}

bool Msghook::OnWindowMessage(win::UINT msg, win::WPARAM wp, win::LPARAM lp) {
  const auto number = static_cast<int32_t>(msg);
  if (!Intercept(number)) return false;
  int32_t result = 0;
  if (Message) Message(number, wp, lp, result);
  return false;
}

ULONG Msghook::AddRef() {
  return ++refs_;
}

ULONG Msghook::Release() {
  // The count stops at 1, the form's own reference, however many releases arrive.
  return refs_ > 1 ? --refs_ : refs_;
}

HRESULT Msghook::GetTypeInfoCount(UINT* pctinfo) {
  if (!pctinfo) return E_POINTER;
  *pctinfo = 0;
  return S_OK;
}

HRESULT Msghook::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
  if (ppTInfo) *ppTInfo = nullptr;
  return E_NOTIMPL;
}

HRESULT Msghook::GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
  if (!rgszNames || !rgDispId || cNames == 0) return E_POINTER;
  HRESULT hr = S_OK;
  // Names after the first would be parameter names and keep DISPID_UNKNOWN. Asking for Intercept
  // plus one parameter gives ids 3 and -1 with DISP_E_UNKNOWNNAME.
  for (UINT i = 0; i < cNames; ++i) rgDispId[i] = DISPID_UNKNOWN;
  if (automation::EqualsNoCase(automation::View(rgszNames[0]), u"HookWindow"))
    rgDispId[0] = kDispIdHookWindow;
  else if (automation::EqualsNoCase(automation::View(rgszNames[0]), u"Intercept"))
    rgDispId[0] = kDispIdIntercept;
  else
    hr = DISP_E_UNKNOWNNAME;
  if (cNames > 1) hr = DISP_E_UNKNOWNNAME;  // neither property has named parameters
  return hr;
}

HRESULT Msghook::Invoke(DISPID dispIdMember, REFIID, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                        VARIANT* pVarResult, EXCEPINFO*, UINT* puArgErr) {
  if (!pDispParams) return E_POINTER;
  const DISPPARAMS& params = *pDispParams;
  UINT index_count;  // arguments before the value
  if (dispIdMember == kDispIdHookWindow)
    index_count = 0;
  else if (dispIdMember == kDispIdIntercept)
    index_count = 1;
  else
    return DISP_E_MEMBERNOTFOUND;

  // A put flag takes precedence when get or method flags are set as well.
  const bool put = (wFlags & DISPATCH_PROPERTYPUT) != 0;
  if (put) {
    // The value of a put travels as the one named argument and is counted in cArgs too. Setting
    // Intercept(5) to True has cArgs 2, with True in rgvarg[0] and 5 in rgvarg[1].
    if (params.cNamedArgs != 1 || params.rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
      return DISP_E_PARAMNOTFOUND;
    if (params.cArgs != index_count + 1) return DISP_E_BADPARAMCOUNT;
  } else {
    // A method call is taken as a read, since a caller may not tell Intercept(5) the property from
    // a function call.
    if (!(wFlags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD))) return DISP_E_MEMBERNOTFOUND;
    if (params.cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    if (params.cArgs != index_count) return DISP_E_BADPARAMCOUNT;
  }

  // Arguments stand in reverse order: the value of a put first, then the index.
  VARIANT message;
  // Stays empty for HookWindow, which has no index. The types coerced to here, VT_I4 and VT_BOOL,
  // own no memory, so no VariantClear is needed.
  VariantInit(&message);
  if (index_count == 1) {
    const HRESULT hr = Argument(params, put ? 1 : 0, VT_I4, message, puArgErr);
    if (FAILED(hr)) return hr;
  }

  if (put) {
    VARIANT value;
    // Coercion to VT_BOOL lets a caller pass a number: any nonzero value switches interception on.
    const VARTYPE vt = dispIdMember == kDispIdHookWindow ? VT_I4 : VT_BOOL;
    const HRESULT hr = Argument(params, 0, vt, value, puArgErr);
    if (FAILED(hr)) return hr;
    if (dispIdMember == kDispIdHookWindow)
      SetHookWindow(value.lVal);
    else
      SetIntercept(message.lVal, value.boolVal != VARIANT_FALSE);
    return S_OK;
  }

  // A caller may pass no result variant; the arguments have been checked by then all the same.
  if (pVarResult) {
    VariantInit(pVarResult);
    if (dispIdMember == kDispIdHookWindow) {
      pVarResult->vt = VT_I4;
      pVarResult->lVal = window_;
    } else {
      pVarResult->vt = VT_BOOL;
      pVarResult->boolVal = Intercept(message.lVal) ? VARIANT_TRUE : VARIANT_FALSE;
    }
  }
  return S_OK;
}

}  // namespace controls
