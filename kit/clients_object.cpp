// ClientsObject: reference counting, IDispatch through the runtime's
// DispInvoke over the _Clients type description, and the 21 members as
// conversions around the plain Clients class.
#include "kit/clients_object.h"
#include "kit/trap.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>

namespace kit {
namespace {

// Adapts COM automation calls to the plain Clients class and keeps the counts that decide whether
// the library may unload. A late-bound call enters through Invoke, which uses the shared type info
// to reach the same member functions that early-bound callers use directly. Those members reject
// null out pointers first, then convert arguments, call clients_ and convert the result inside
// Trapped, so no exception crosses the COM boundary. The three counters are shared by the whole
// process and change only through Count.
std::atomic<int> live_objects{0};
std::atomic<int> server_locks{0};
std::atomic<int> factory_references{0};

void Count(std::atomic<int>& count, bool up) {
  if (up) {
    ++count;
    return;
  }
  // A plain decrement after a separate test could go below zero when two threads release together.
  // With the count at 1, one exchange stores 0; the other fails, which reloads n with 0 and ends
  // the loop. A release at 0 changes nothing.
  int n = count.load();
  while (n > 0 && !count.compare_exchange_weak(n, n - 1)) {
  }
}

// The length comes from the BSTR's stored length and not from a terminator, so embedded null
// characters survive. A null BSTR counts as empty text.
std::u16string Text(BSTR text) {
  return text ? std::u16string(text, SysStringLen(text)) : std::u16string();
}

// The caller's text where it is, for a member that only reads it. Its
// length is SysStringLen's, read where the type keeps it (the 32-bit byte
// count just before the first unit) rather than by a call into the runtime
// for every client a line is sent to.
std::u16string_view TextView(BSTR text) {
  if (!text) return {};
  uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<const char*>(text) - sizeof bytes, sizeof bytes);
  return std::u16string_view(text, bytes / sizeof(OLECHAR));
}

// A text the automation string type cannot hold, or no memory for it,
// throws like any other failed conversion.
BSTR NewText(const std::u16string& text) {
  // SysAllocStringLen takes a 32-bit length. Without this check a text of 2^32 + 3 characters
  // would be cut to 3 by the cast and pass as a success.
  if (text.size() > std::numeric_limits<UINT>::max()) throw std::bad_alloc();
  BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!b) throw std::bad_alloc();
  return b;
}

// VARIANT_TRUE is -1, all bits set, so a C++ true converted directly to 1 would not compare equal
// to it.
VARIANT_BOOL Bool(bool b) {
  return b ? VARIANT_TRUE : VARIANT_FALSE;
}

// A member's conversions run under its trap like the rest of its work: the
// plain class traps its own failures, and when a conversion here fails (out
// of memory) the member ends with its preset result and still succeeds.
template <typename T, typename Body>
HRESULT Trapped(T* result, std::type_identity_t<T> preset, Body&& body) noexcept {
  *result = kit::Trap<T>(preset, std::forward<Body>(body));
  return S_OK;
}

// Chosen for members without a result: there is no preset to store, and the caller gets S_OK even
// when the body failed.
template <typename Body>
HRESULT Trapped(Body&& body) noexcept {
  kit::Trap(std::forward<Body>(body));
  return S_OK;
}

// The _Clients type info (its dispatch view), one per load of the library.
ITypeInfo* ClientsTypeInfo() {
  // Built on the first call and shared by every object; C++ makes this initialization run once
  // even when threads race to it.
  static ServerTypeInfo info(Svckit32TypeLib(), IID__Clients);
  return info.get();
}

}  // namespace

bool InUse() {
  return live_objects > 0 || server_locks > 0 || factory_references > 0;
}

void LockServer(bool lock) {
  Count(server_locks, lock);
}

void FactoryReference(bool add) {
  Count(factory_references, add);
}

LiveObject::LiveObject() {
  Count(live_objects, true);
}

LiveObject::~LiveObject() {
  Count(live_objects, false);
}

// If building clients_ throws, the already built live_ is destroyed and takes its count back.
ClientsObject::ClientsObject(std::shared_ptr<Environment> env) : clients_(std::move(env)) {}

HRESULT ClientsObject::GetTypeInfoCount(UINT* pctinfo) {
  if (!pctinfo) return E_POINTER;
  *pctinfo = 1;
  return S_OK;
}

HRESULT ClientsObject::GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) {
  if (!ppTInfo) return E_POINTER;
  *ppTInfo = nullptr;
  if (iTInfo != 0) return DISP_E_BADINDEX;
  ITypeInfo* info = ClientsTypeInfo();
  if (!info) return E_UNEXPECTED;
  // The static keeps its own reference, so the caller needs one of its own to release.
  info->AddRef();
  *ppTInfo = info;
  return S_OK;
}

HRESULT ClientsObject::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID,
                                     DISPID* rgDispId) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  ITypeInfo* info = ClientsTypeInfo();
  if (!info) return E_UNEXPECTED;
  return DispGetIDsOfNames(info, rgszNames, cNames, rgDispId);
}

HRESULT ClientsObject::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags,
                              DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                              UINT* puArgErr) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  ITypeInfo* info = ClientsTypeInfo();
  if (!info) return E_UNEXPECTED;
  // DispInvoke calls through the interface's function table, so it must get the pointer to the
  // _Clients part, the interface that the type info describes.
  return DispInvoke(static_cast<_Clients*>(this), info, dispIdMember, wFlags, pDispParams,
                    pVarResult, pExcepInfo, puArgErr);
}

HRESULT ClientsObject::StartupService(BSTR SName, BSTR SVendor, int32_t SVersion, int32_t hWnd,
                                      int32_t* result) {
  // This test has to stay ahead of Trapped, which writes through result even when the body fails.
  if (!result) return E_POINTER;
  // Both texts are copied inside the body, so running out of memory there yields -1 instead of an
  // escaping exception.
  return Trapped(result, -1, [&] {
    return clients_.StartupService(Text(SName), Text(SVendor), SVersion, hWnd);
  });
}

HRESULT ClientsObject::Add(int32_t Socket, int32_t* result) {
  if (!result) return E_POINTER;
  return Trapped(result, 0, [&] { return clients_.Add(Socket); });
}

HRESULT ClientsObject::ProcessIncoming(int32_t wp, int32_t lp, int32_t* ClientHandle,
                                       int32_t* result) {
  // ClientHandle is handed on by reference and has no preset: after a trapped failure it holds
  // whatever it held at that moment.
  if (!ClientHandle || !result) return E_POINTER;
  return Trapped(result, 0, [&] { return clients_.ProcessIncoming(wp, lp, *ClientHandle); });
}

HRESULT ClientsObject::CloseClient(int32_t ClientHandle) {
  return Trapped([&] { clients_.CloseClient(ClientHandle); });
}

HRESULT ClientsObject::ProcessMessage(int32_t wp, int32_t lp, int32_t* ClientHandle,
                                      int32_t* result) {
  if (!ClientHandle || !result) return E_POINTER;
  return Trapped(result, 0, [&] { return clients_.ProcessMessage(wp, lp, *ClientHandle); });
}

HRESULT ClientsObject::get_DataReady(int32_t ClientHandle, VARIANT_BOOL* result) {
  if (!result) return E_POINTER;
  return Trapped(result, VARIANT_FALSE, [&] { return Bool(clients_.DataReady(ClientHandle)); });
}

HRESULT ClientsObject::get_ReadData(int32_t ClientHandle, BSTR* result) {
  if (!result) return E_POINTER;
  // The new BSTR belongs to the caller, who frees it. On failure the result is a null BSTR, which
  // automation treats as empty text.
  return Trapped(result, nullptr, [&] { return NewText(clients_.ReadData(ClientHandle)); });
}

HRESULT ClientsObject::CloseWhenDoneSending(int32_t ClientHandle) {
  return Trapped([&] { clients_.CloseWhenDoneSending(ClientHandle); });
}

HRESULT ClientsObject::SendData(int32_t ClientHandle, BSTR Str, VARIANT_BOOL* result) {
  if (!result) return E_POINTER;
  return Trapped(result, VARIANT_FALSE,
                 [&] { return Bool(clients_.SendData(ClientHandle, TextView(Str))); });
}

HRESULT ClientsObject::CheckTimeouts(int32_t Start, int32_t* Mask, int32_t* result) {
  if (!Mask || !result) return E_POINTER;
  return Trapped(result, 0, [&] { return clients_.CheckTimeouts(Start, *Mask); });
}

HRESULT ClientsObject::SetStatus(int32_t ClientHandle, int32_t nStatus) {
  return Trapped([&] { clients_.SetStatus(ClientHandle, nStatus); });
}

HRESULT ClientsObject::SetFlag(int32_t ClientHandle, int32_t FlagIndex, int32_t nFlag) {
  return Trapped([&] { clients_.SetFlag(ClientHandle, FlagIndex, nFlag); });
}

HRESULT ClientsObject::SetTimeout(int32_t ClientHandle, int32_t TOIndex, int32_t nTime) {
  return Trapped([&] { clients_.SetTimeout(ClientHandle, TOIndex, nTime); });
}

HRESULT ClientsObject::SetMiscData(int32_t ClientHandle, int32_t DataIndex, BSTR data) {
  // SetMiscData takes a std::u16string, so the text is copied here, unlike in SendData, which
  // accepts a view.
  return Trapped([&] { clients_.SetMiscData(ClientHandle, DataIndex, Text(data)); });
}

HRESULT ClientsObject::get_Status(int32_t ClientHandle, int32_t* result) {
  if (!result) return E_POINTER;
  return Trapped(result, -1, [&] { return clients_.Status(ClientHandle); });
}

HRESULT ClientsObject::get_flags(int32_t ClientHandle, int32_t FlagIndex, int32_t* result) {
  if (!result) return E_POINTER;
  return Trapped(result, -1, [&] { return clients_.flags(ClientHandle, FlagIndex); });
}

HRESULT ClientsObject::get_MiscData(int32_t ClientHandle, int32_t DataIndex, BSTR* result) {
  if (!result) return E_POINTER;
  return Trapped(result, nullptr,
                 [&] { return NewText(clients_.MiscData(ClientHandle, DataIndex)); });
}

HRESULT ClientsObject::get_SocketHandle(int32_t ClientHandle, int32_t* result) {
  if (!result) return E_POINTER;
  return Trapped(result, -1, [&] { return clients_.SocketHandle(ClientHandle); });
}

HRESULT ClientsObject::get_ClientCreate(int32_t ClientHandle, DATE* result) {
  if (!result) return E_POINTER;
  // T is deduced from result alone, so the integer 0 becomes the double 0.0, the automation date
  // for midnight on 30 December 1899.
  return Trapped(result, 0, [&] { return clients_.ClientCreate(ClientHandle); });
}

HRESULT ClientsObject::get_ClientCount(int32_t* result) {
  if (!result) return E_POINTER;
  // A trapped failure gives -1, which no real count can be, so it stays distinct from a count of
  // 0.
  return Trapped(result, -1, [&] { return clients_.ClientCount(); });
}

HRESULT ClientsObject::get_IterateClients(int32_t Start, int32_t* result) {
  if (!result) return E_POINTER;
  return Trapped(result, -1, [&] { return clients_.IterateClients(Start); });
}

}  // namespace kit
