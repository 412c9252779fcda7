// What a client program of the SVCKIT32 library is built against: the fixed
// identifiers of its type library, class and interface, the message and
// result numbers (notifications.h), and the `_Clients` interface in slot order (slots 0-2 IUnknown,
// 3-6 IDispatch, 7-27 below). Numbers are 32-bit; by-reference arguments are int32_t*; a member's
// result comes back through its trailing pointer.
#pragma once

#include <cstdint>

#include "kit/notifications.h"
#include "platform/automation/oleauto.h"

// {126ECBCF-C135-4CFF-B666-05F1BBB23D76}
inline constexpr GUID LIBID_SVCKIT32 = {
    0x126ECBCF, 0xC135, 0x4CFF, {0xB6, 0x66, 0x05, 0xF1, 0xBB, 0xB2, 0x3D, 0x76}};
// {6C0616F1-470E-43A2-8F84-3347748BE241}
inline constexpr CLSID CLSID_Clients = {
    0x6C0616F1, 0x470E, 0x43A2, {0x8F, 0x84, 0x33, 0x47, 0x74, 0x8B, 0xE2, 0x41}};
// {7E813118-A7E4-45DE-8A7B-708AF2A6C346}
inline constexpr IID IID__Clients = {
    0x7E813118, 0xA7E4, 0x45DE, {0x8A, 0x7B, 0x70, 0x8A, 0xF2, 0xA6, 0xC3, 0x46}};

inline constexpr const char16_t* kClientsProgID = u"SVCKIT32.Clients";

// Callers reach these methods by slot position, so reordering, inserting or removing one, or
// changing its parameters, breaks programs already built against the interface. The HRESULT only
// says whether the call worked; the member's own answer is in the trailing pointer.
struct _Clients : IDispatch {
  virtual HRESULT StartupService(BSTR SName, BSTR SVendor, int32_t SVersion, int32_t hWnd,
                                 int32_t* result) = 0;       // 7
  virtual HRESULT Add(int32_t Socket, int32_t* result) = 0;  // 8
  // Takes wp and lp of a forwarded kAcceptMessage as they came. The result is a set of kResult
  // bits to be tested one by one; ClientHandle names a new client when kResultAccepted is among
  // them.
  virtual HRESULT ProcessIncoming(int32_t wp, int32_t lp, int32_t* ClientHandle,
                                  int32_t* result) = 0;   // 9
  virtual HRESULT CloseClient(int32_t ClientHandle) = 0;  // 10
  // For kClientMessage. The lower 16 bits of lp may combine events: 33 is kEventRead and
  // kEventClose together. kResultClientGone obliges the caller to follow up with CloseClient.
  virtual HRESULT ProcessMessage(int32_t wp, int32_t lp, int32_t* ClientHandle,
                                 int32_t* result) = 0;                                      // 11
  // A VARIANT_BOOL true is -1, so test for nonzero rather than comparing with 1.
  virtual HRESULT get_DataReady(int32_t ClientHandle, VARIANT_BOOL* result) = 0;            // 12
  // By COM convention the returned string belongs to the caller, who frees it with SysFreeString.
  virtual HRESULT get_ReadData(int32_t ClientHandle, BSTR* result) = 0;                     // 13
  virtual HRESULT CloseWhenDoneSending(int32_t ClientHandle) = 0;                           // 14
  virtual HRESULT SendData(int32_t ClientHandle, BSTR Str, VARIANT_BOOL* result) = 0;       // 15
  // Mask carries one bit for each deadline that has passed: idle is 1 and timer i is 1 << (i + 1),
  // so 17 means the idle time-out and timer 3.
  virtual HRESULT CheckTimeouts(int32_t Start, int32_t* Mask, int32_t* result) = 0;         // 16
  virtual HRESULT SetStatus(int32_t ClientHandle, int32_t nStatus) = 0;                     // 17
  // Flag, timer and text indexes run from 1 to kSlotCount, not from 0.
  virtual HRESULT SetFlag(int32_t ClientHandle, int32_t FlagIndex, int32_t nFlag) = 0;      // 18
  virtual HRESULT SetTimeout(int32_t ClientHandle, int32_t TOIndex, int32_t nTime) = 0;     // 19
  virtual HRESULT SetMiscData(int32_t ClientHandle, int32_t DataIndex, BSTR data) = 0;      // 20
  virtual HRESULT get_Status(int32_t ClientHandle, int32_t* result) = 0;                    // 21
  virtual HRESULT get_flags(int32_t ClientHandle, int32_t FlagIndex, int32_t* result) = 0;  // 22
  virtual HRESULT get_MiscData(int32_t ClientHandle, int32_t DataIndex, BSTR* result) = 0;  // 23
  virtual HRESULT get_SocketHandle(int32_t ClientHandle, int32_t* result) = 0;              // 24
  // A DATE counts days from 30 December 1899, with the time of day as the fraction.
  virtual HRESULT get_ClientCreate(int32_t ClientHandle, DATE* result) = 0;                 // 25
  virtual HRESULT get_ClientCount(int32_t* result) = 0;                                     // 26
  virtual HRESULT get_IterateClients(int32_t Start, int32_t* result) = 0;                   // 27
};
