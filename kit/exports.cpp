// The library's entry points: the class factory for Clients, the unload
// query, self-registration, and the type description that LoadTypeLib reads.
#include <new>
#include <string>

#include "kit/clients_object.h"
#include "platform/automation/class_registration.h"
#include "platform/automation/registry.h"
#include "platform/automation/text.h"
#include "platform/automation/unknown.h"
#include "platform/loader/loader.h"

namespace kit {
namespace {

// One static instance serves every caller, so reference counting never destroys it. References are
// counted for the module instead, through FactoryReference.
class ClientsFactory final
    : public automation::Unknown<ClientsFactory, IClassFactory, IID_IClassFactory> {
 public:
  // The factory is static; while a caller holds it, it keeps the library loaded.
  ULONG AddRef() override {
    kit::FactoryReference(true);
    // A fixed number, as is the 1 from Release: neither is a real count, so callers can't draw
    // conclusions from them.
    return 2;
  }
  ULONG Release() override {
    kit::FactoryReference(false);
    return 1;
  }
  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
    // The out pointer is cleared before anything else can fail, so a caller sees null on every
    // later error path.
    if (!ppvObject) return E_POINTER;
    *ppvObject = nullptr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    ClientsObject* object = nullptr;
    // Exceptions must not cross the COM boundary, so whatever the constructor throws is turned
    // into an HRESULT here.
    try {
      object = new ClientsObject();
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_UNEXPECTED;
    }
    // On success the caller holds its own reference before the creating one is released. If the
    // interface is not supported, that release is what disposes of the object.
    const HRESULT hr = object->QueryInterface(riid, ppvObject);
    object->Release();  // the caller's reference, if any, keeps it
    return hr;
  }
  HRESULT LockServer(BOOL fLock) override {
    kit::LockServer(fLock != 0);
    return S_OK;
  }
};

ClientsFactory factory;

automation::ClassRegistration Registration() {
  return {CLSID_Clients, "Clients",   automation::ToUtf8(kClientsProgID),
          "1.0",         "Apartment", loader::ModulePath(&Svckit32TypeLib()),
          LIBID_SVCKIT32};
}

}  // namespace
}  // namespace kit

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid,
                                                                 void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (rclsid != CLSID_Clients) return CLASS_E_CLASSNOTAVAILABLE;
  // A successful query takes a reference through the factory's AddRef, so the library counts as
  // held until the caller releases it.
  return kit::factory.QueryInterface(riid, ppv);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  // S_FALSE asks COM to keep the library loaded.
  return kit::InUse() ? S_FALSE : S_OK;
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  return automation::RegisterServer(kit::Registration(), &kit::Svckit32TypeLib());
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  return automation::UnregisterServer(kit::Registration(), &kit::Svckit32TypeLib());
}

__attribute__((visibility("default"))) const TypeLibDesc* DllGetTypeLibDesc() {
  return &kit::Svckit32TypeLib();
}

}  // extern "C"
