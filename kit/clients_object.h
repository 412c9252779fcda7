// The automation object of class Clients: the `_Clients` interface over a
// plain kit::Clients. Every member converts its arguments (BSTR to text,
// VARIANT_BOOL to bool), calls the plain class, converts the result back and
// returns S_OK; only a null result or by-reference pointer, with nowhere to
// put a value, is E_POINTER. Failures show only in results: a conversion
// that fails (no memory for a text) ends the member with its preset result,
// as a failure inside the kit does (-1, 0, False, the empty text or the
// zero date; SendData gives False).
#pragma once

#include <atomic>
#include <memory>

#include "kit/clients.h"
#include "kit/svckit32.h"
#include "platform/automation/typedesc.h"
#include "platform/automation/unknown.h"

namespace kit {

// The SVCKIT32 type library as data (type_library.cpp).
const TypeLibDesc& Svckit32TypeLib();

// What keeps the library loaded: objects alive, locks taken through
// IClassFactory::LockServer, and references to the class factory. Each is
// counted on its own and none goes below zero, so a stray unlock or release
// never cancels out a live object. The library may unload when all are zero.
bool InUse();
void LockServer(bool lock);
void FactoryReference(bool add);

// Counts one live object for its lifetime.
class LiveObject {
 public:
  LiveObject();
  ~LiveObject();
  LiveObject(const LiveObject&) = delete;
  LiveObject& operator=(const LiveObject&) = delete;
};

class ClientsObject final
    : public automation::Unknown<ClientsObject, _Clients, IID_IDispatch, IID__Clients> {
 public:
  explicit ClientsObject(std::shared_ptr<Environment> env = MakeDefaultEnvironment());
  ~ClientsObject() = default;  // runs the Clients teardown
  ClientsObject(const ClientsObject&) = delete;
  ClientsObject& operator=(const ClientsObject&) = delete;

  // IDispatch from the _Clients type description.
  HRESULT GetTypeInfoCount(UINT* pctinfo) override;
  HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                        DISPID* rgDispId) override;
  HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

  HRESULT StartupService(BSTR SName, BSTR SVendor, int32_t SVersion, int32_t hWnd,
                         int32_t* result) override;
  HRESULT Add(int32_t Socket, int32_t* result) override;
  HRESULT ProcessIncoming(int32_t wp, int32_t lp, int32_t* ClientHandle, int32_t* result) override;
  HRESULT CloseClient(int32_t ClientHandle) override;
  HRESULT ProcessMessage(int32_t wp, int32_t lp, int32_t* ClientHandle, int32_t* result) override;
  HRESULT get_DataReady(int32_t ClientHandle, VARIANT_BOOL* result) override;
  HRESULT get_ReadData(int32_t ClientHandle, BSTR* result) override;
  HRESULT CloseWhenDoneSending(int32_t ClientHandle) override;
  HRESULT SendData(int32_t ClientHandle, BSTR Str, VARIANT_BOOL* result) override;
  HRESULT CheckTimeouts(int32_t Start, int32_t* Mask, int32_t* result) override;
  HRESULT SetStatus(int32_t ClientHandle, int32_t nStatus) override;
  HRESULT SetFlag(int32_t ClientHandle, int32_t FlagIndex, int32_t nFlag) override;
  HRESULT SetTimeout(int32_t ClientHandle, int32_t TOIndex, int32_t nTime) override;
  HRESULT SetMiscData(int32_t ClientHandle, int32_t DataIndex, BSTR data) override;
  HRESULT get_Status(int32_t ClientHandle, int32_t* result) override;
  HRESULT get_flags(int32_t ClientHandle, int32_t FlagIndex, int32_t* result) override;
  HRESULT get_MiscData(int32_t ClientHandle, int32_t DataIndex, BSTR* result) override;
  HRESULT get_SocketHandle(int32_t ClientHandle, int32_t* result) override;
  HRESULT get_ClientCreate(int32_t ClientHandle, DATE* result) override;
  HRESULT get_ClientCount(int32_t* result) override;
  HRESULT get_IterateClients(int32_t Start, int32_t* result) override;

 private:
  LiveObject live_;  // ends after the teardown of clients_
  Clients clients_;
};

}  // namespace kit
