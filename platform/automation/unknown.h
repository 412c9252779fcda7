// IUnknown written once. An object derives from Unknown<Self, Interface,
// IIDs...>: QueryInterface answers IID_IUnknown and each listed IID with the
// one Interface pointer, and the reference count starts at 1 and deletes the
// object when it reaches 0. An object whose lifetime is kept elsewhere (a
// static factory, a part of a larger object, a control owned by its window)
// overrides AddRef and Release and keeps QueryInterface.
//
// Unknown declares no virtual function of its own, so Interface's slots are
// exactly the object's vtable.
#pragma once

#include <atomic>

#include "platform/automation/oleauto.h"

namespace automation {

template <typename Self, typename Interface, const IID&... Answers>
class Unknown : public Interface {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || ((riid == Answers) || ...)) {
      *ppv = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete static_cast<Self*>(this);
    return left;
  }

 protected:
  Unknown() = default;
  ~Unknown() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace automation
