// The SVCKIT32 type library as data: class Clients and its dual default
// interface _Clients with the 21 members in vtable slots 7 to 27, their
// member ids, kinds, parameter names and types.
#include "kit/clients_object.h"

namespace kit {
namespace {

constexpr USHORT kIn = PARAMFLAG_FIN;
constexpr USHORT kInOut = PARAMFLAG_FIN | PARAMFLAG_FOUT;

constexpr TypeLibParam In(const OLECHAR* name, VARTYPE vt = VT_I4) {
  return {name, vt, kIn};
}
constexpr TypeLibParam ByRef(const OLECHAR* name) {
  return {name, VT_BYREF | VT_I4, kInOut};
}

constexpr TypeLibParam kStartupService[] = {In(u"SName", VT_BSTR), In(u"SVendor", VT_BSTR),
                                            In(u"SVersion"), In(u"hWnd")};
constexpr TypeLibParam kSocket[] = {In(u"Socket")};
constexpr TypeLibParam kEvent[] = {In(u"wp"), In(u"lp"), ByRef(u"ClientHandle")};
constexpr TypeLibParam kHandle[] = {In(u"ClientHandle")};
constexpr TypeLibParam kSendData[] = {In(u"ClientHandle"), In(u"Str", VT_BSTR)};
constexpr TypeLibParam kCheckTimeouts[] = {In(u"Start"), ByRef(u"Mask")};
constexpr TypeLibParam kSetStatus[] = {In(u"ClientHandle"), In(u"nStatus")};
constexpr TypeLibParam kSetFlag[] = {In(u"ClientHandle"), In(u"FlagIndex"), In(u"nFlag")};
constexpr TypeLibParam kSetTimeout[] = {In(u"ClientHandle"), In(u"TOIndex"), In(u"nTime")};
constexpr TypeLibParam kSetMiscData[] = {In(u"ClientHandle"), In(u"DataIndex"),
                                         In(u"data", VT_BSTR)};
constexpr TypeLibParam kFlags[] = {In(u"ClientHandle"), In(u"FlagIndex")};
constexpr TypeLibParam kMiscData[] = {In(u"ClientHandle"), In(u"DataIndex")};
constexpr TypeLibParam kStart[] = {In(u"Start")};

template <size_t N>
constexpr USHORT Count(const TypeLibParam (&)[N]) {
  return static_cast<USHORT>(N);
}

constexpr INVOKEKIND kMethod = INVOKE_FUNC;
constexpr INVOKEKIND kProperty = INVOKE_PROPERTYGET;

constexpr TypeLibFunc kClientsMembers[] = {
    {0x6003001C, u"StartupService", kMethod, kStartupService, Count(kStartupService), VT_I4, 7, 0,
     nullptr},
    {0x60030020, u"Add", kMethod, kSocket, Count(kSocket), VT_I4, 8, 0, nullptr},
    {0x60030024, u"ProcessIncoming", kMethod, kEvent, Count(kEvent), VT_I4, 9, 0, nullptr},
    {0x60030028, u"CloseClient", kMethod, kHandle, Count(kHandle), VT_EMPTY, 10, 0, nullptr},
    {0x6003002C, u"ProcessMessage", kMethod, kEvent, Count(kEvent), VT_I4, 11, 0, nullptr},
    {0x68030030, u"DataReady", kProperty, kHandle, Count(kHandle), VT_BOOL, 12, 0, nullptr},
    {0x68030034, u"ReadData", kProperty, kHandle, Count(kHandle), VT_BSTR, 13, 0, nullptr},
    {0x60030038, u"CloseWhenDoneSending", kMethod, kHandle, Count(kHandle), VT_EMPTY, 14, 0,
     nullptr},
    {0x6003003C, u"SendData", kMethod, kSendData, Count(kSendData), VT_BOOL, 15, 0, nullptr},
    {0x60030040, u"CheckTimeouts", kMethod, kCheckTimeouts, Count(kCheckTimeouts), VT_I4, 16, 0,
     nullptr},
    {0x60030044, u"SetStatus", kMethod, kSetStatus, Count(kSetStatus), VT_EMPTY, 17, 0, nullptr},
    {0x60030048, u"SetFlag", kMethod, kSetFlag, Count(kSetFlag), VT_EMPTY, 18, 0, nullptr},
    {0x6003004C, u"SetTimeout", kMethod, kSetTimeout, Count(kSetTimeout), VT_EMPTY, 19, 0, nullptr},
    {0x60030050, u"SetMiscData", kMethod, kSetMiscData, Count(kSetMiscData), VT_EMPTY, 20, 0,
     nullptr},
    {0x68030054, u"Status", kProperty, kHandle, Count(kHandle), VT_I4, 21, 0, nullptr},
    {0x68030058, u"flags", kProperty, kFlags, Count(kFlags), VT_I4, 22, 0, nullptr},
    {0x6803005C, u"MiscData", kProperty, kMiscData, Count(kMiscData), VT_BSTR, 23, 0, nullptr},
    {0x68030060, u"SocketHandle", kProperty, kHandle, Count(kHandle), VT_I4, 24, 0, nullptr},
    {0x68030064, u"ClientCreate", kProperty, kHandle, Count(kHandle), VT_DATE, 25, 0, nullptr},
    {0x68030068, u"ClientCount", kProperty, nullptr, 0, VT_I4, 26, 0, nullptr},
    {0x6803006C, u"IterateClients", kProperty, kStart, Count(kStart), VT_I4, 27, 0, nullptr},
};

constexpr TypeLibImpl kClientsImplements[] = {{1, IMPLTYPEFLAG_FDEFAULT}};

constexpr TypeLibType kTypes[] = {
    {TKIND_COCLASS, u"Clients", CLSID_Clients, nullptr, TYPEFLAG_FCANCREATE, 1, 0, nullptr, 0,
     kClientsImplements, 1},
    {TKIND_INTERFACE, u"_Clients", IID__Clients, nullptr,
     TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION |
         TYPEFLAG_FDISPATCHABLE,
     1, 0, kClientsMembers, sizeof kClientsMembers / sizeof kClientsMembers[0], nullptr, 0},
};

constexpr TypeLibDesc kSvckit32 = {kTypeLibDescFormat,
                                   u"SVCKIT32",
                                   LIBID_SVCKIT32,
                                   1,
                                   0,
                                   0x0409,
                                   u"QORN Service Kit for VB32",
                                   0,
                                   kTypes,
                                   sizeof kTypes / sizeof kTypes[0]};

static_assert(sizeof kClientsMembers / sizeof kClientsMembers[0] == 21);

}  // namespace

const TypeLibDesc& Svckit32TypeLib() {
  return kSvckit32;
}

}  // namespace kit
