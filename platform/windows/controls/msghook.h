// The window-message hook control: intercepts chosen messages of a chosen
// window and raises Message for each, before the window's older handlers see
// it (the hook never consumes a message). Its two properties are offered to
// late binding as well: HookWindow (member id 1), the window whose messages
// are intercepted, and Intercept(message) (member id 3), the per-message
// switch.
#pragma once

#include <cstdint>
#include <functional>
#include <set>

#include "platform/automation/oleauto.h"
#include "platform/automation/unknown.h"
#include "platform/windows/windows.h"

namespace controls {

constexpr DISPID kDispIdHookWindow = 1;
constexpr DISPID kDispIdIntercept = 3;

// The hook belongs to its form and lives as long as the form holds it;
// AddRef and Release count references for late-binding callers but never
// delete it.
class Msghook final : public automation::Unknown<Msghook, IDispatch, IID_IDispatch> {
 public:
  Msghook() = default;
  ~Msghook();
  Msghook(const Msghook&) = delete;
  Msghook& operator=(const Msghook&) = delete;

  // 0: no window, nothing is intercepted.
  int32_t HookWindow() const { return window_; }
  void SetHookWindow(int32_t hwnd);
  bool Intercept(int32_t message) const;
  void SetIntercept(int32_t message, bool on);

  // Message number, wp, lp, and the message's result, which the hook starts
  // at 0 and does not use afterwards.
  std::function<void(int32_t msg, int32_t wp, int32_t lp, int32_t& result)> Message;

  // IUnknown: owned by its form, so a release never deletes it.
  ULONG AddRef() override;
  ULONG Release() override;
  // IDispatch: names and member ids, property get and put.
  HRESULT GetTypeInfoCount(UINT* pctinfo) override;
  HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                        DISPID* rgDispId) override;
  HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

 private:
  void Unhook();
  bool OnWindowMessage(win::UINT msg, win::WPARAM wp, win::LPARAM lp);

  int32_t window_ = 0;
  win::HandlerId handler_ = 0;
  std::set<int32_t> intercepted_;
  ULONG refs_ = 1;
};

}  // namespace controls
