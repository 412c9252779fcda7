// The SVCKIT32 type library as data: class Clients and its dual default
// interface _Clients with the 21 members in vtable slots 7 to 27, their
// member ids, kinds, parameter names and types.
#include <iterator>

#include "kit/clients_object.h"

namespace kit {
namespace {

// Describes one COM class and its interface as constant tables. The tables build on one another:
// parameter lists feed the member table, the member table and the implements row feed kTypes, and
// kTypes feeds kSvckit32, which Svckit32TypeLib hands out. They link by pointer and have static
// storage, so there is nothing to allocate or free and the links hold while the module is loaded.
// Callers bind to the ids, slots, types and parameter order given here, so an edit must stay in
// step with the vtable they call through.
constexpr USHORT kIn = PARAMFLAG_FIN;
constexpr USHORT kInOut = PARAMFLAG_FIN | PARAMFLAG_FOUT;

// The type defaults to VT_I4, a 32-bit integer, so the lists below name a type only for strings.
constexpr TypeLibParam In(const OLECHAR* name, VARTYPE vt = VT_I4) {
  return {name, vt, kIn};
}
// Passes the address of the caller's 32-bit integer. Both direction flags are set because the
// callee may read the value and also write it back.
constexpr TypeLibParam ByRef(const OLECHAR* name) {
  return {name, VT_BYREF | VT_I4, kInOut};
}

constexpr TypeLibParam kStartupService[] = {In(u"SName", VT_BSTR), In(u"SVendor", VT_BSTR),
                                            In(u"SVersion"), In(u"hWnd")};
constexpr TypeLibParam kSocket[] = {In(u"Socket")};
// Shared by ProcessIncoming and ProcessMessage, so a change here alters the signature of both.
constexpr TypeLibParam kEvent[] = {In(u"wp"), In(u"lp"), ByRef(u"ClientHandle")};
// Shared by the members that take nothing but a client handle, methods and property reads alike. A
// member that needs another parameter needs a list of its own.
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

// Takes the length from the array's type, so cParams follows when a list grows or shrinks. A plain
// pointer does not match the parameter and fails to compile instead of giving a wrong count.
template <size_t N>
constexpr USHORT Count(const TypeLibParam (&)[N]) {
  return static_cast<USHORT>(N);
}

constexpr INVOKEKIND kMethod = INVOKE_FUNC;
// The table has only get rows for its properties. Values are changed through methods such as
// SetStatus and SetFlag.
constexpr INVOKEKIND kProperty = INVOKE_PROPERTYGET;

// Slots start at 7 because IUnknown takes three entries and IDispatch four. The low 16 bits of a
// memid are the slot times 4: slot 7 gives 0x1C and slot 27 gives 0x6C. Methods begin with 0x6003
// and property reads with 0x6803. Keep slot, memid and invkind consistent when touching a row.
// VT_EMPTY marks a member without a result, and ClientCount leaves out params and cParams because
// it takes no arguments.
constexpr TypeLibFunc kClientsMembers[] = {
    {.memid = 0x6003001C,
     .name = u"StartupService",
     .invkind = kMethod,
     .params = kStartupService,
     .cParams = Count(kStartupService),
     .vtResult = VT_I4,
     .slot = 7},
    {.memid = 0x60030020,
     .name = u"Add",
     .invkind = kMethod,
     .params = kSocket,
     .cParams = Count(kSocket),
     .vtResult = VT_I4,
     .slot = 8},
    {.memid = 0x60030024,
     .name = u"ProcessIncoming",
     .invkind = kMethod,
     .params = kEvent,
     .cParams = Count(kEvent),
     .vtResult = VT_I4,
     .slot = 9},
    {.memid = 0x60030028,
     .name = u"CloseClient",
     .invkind = kMethod,
     .params = kHandle,
     .cParams = Count(kHandle),
     .vtResult = VT_EMPTY,
     .slot = 10},
    {.memid = 0x6003002C,
     .name = u"ProcessMessage",
     .invkind = kMethod,
     .params = kEvent,
     .cParams = Count(kEvent),
     .vtResult = VT_I4,
     .slot = 11},
    {.memid = 0x68030030,
     .name = u"DataReady",
     .invkind = kProperty,
     .params = kHandle,
     .cParams = Count(kHandle),
     .vtResult = VT_BOOL,
     .slot = 12},
    {.memid = 0x68030034,
     .name = u"ReadData",
     .invkind = kProperty,
     .params = kHandle,
     .cParams = Count(kHandle),
     .vtResult = VT_BSTR,
     .slot = 13},
    {.memid = 0x60030038,
     .name = u"CloseWhenDoneSending",
     .invkind = kMethod,
     .params = kHandle,
     .cParams = Count(kHandle),
     .vtResult = VT_EMPTY,
     .slot = 14},
    {.memid = 0x6003003C,
     .name = u"SendData",
     .invkind = kMethod,
     .params = kSendData,
     .cParams = Count(kSendData),
     .vtResult = VT_BOOL,
     .slot = 15},
    {.memid = 0x60030040,
     .name = u"CheckTimeouts",
     .invkind = kMethod,
     .params = kCheckTimeouts,
     .cParams = Count(kCheckTimeouts),
     .vtResult = VT_I4,
     .slot = 16},
    {.memid = 0x60030044,
     .name = u"SetStatus",
     .invkind = kMethod,
     .params = kSetStatus,
     .cParams = Count(kSetStatus),
     .vtResult = VT_EMPTY,
     .slot = 17},
    {.memid = 0x60030048,
     .name = u"SetFlag",
     .invkind = kMethod,
     .params = kSetFlag,
     .cParams = Count(kSetFlag),
     .vtResult = VT_EMPTY,
     .slot = 18},
    {.memid = 0x6003004C,
     .name = u"SetTimeout",
     .invkind = kMethod,
     .params = kSetTimeout,
     .cParams = Count(kSetTimeout),
     .vtResult = VT_EMPTY,
     .slot = 19},
    {.memid = 0x60030050,
     .name = u"SetMiscData",
     .invkind = kMethod,
     .params = kSetMiscData,
     .cParams = Count(kSetMiscData),
     .vtResult = VT_EMPTY,
     .slot = 20},
    {.memid = 0x68030054,
     .name = u"Status",
     .invkind = kProperty,
     .params = kHandle,
     .cParams = Count(kHandle),
     .vtResult = VT_I4,
     .slot = 21},
    {.memid = 0x68030058,
     .name = u"flags",
     .invkind = kProperty,
     .params = kFlags,
     .cParams = Count(kFlags),
     .vtResult = VT_I4,
     .slot = 22},
    {.memid = 0x6803005C,
     .name = u"MiscData",
     .invkind = kProperty,
     .params = kMiscData,
     .cParams = Count(kMiscData),
     .vtResult = VT_BSTR,
     .slot = 23},
    {.memid = 0x68030060,
     .name = u"SocketHandle",
     .invkind = kProperty,
     .params = kHandle,
     .cParams = Count(kHandle),
     .vtResult = VT_I4,
     .slot = 24},
    {.memid = 0x68030064,
     .name = u"ClientCreate",
     .invkind = kProperty,
     .params = kHandle,
     .cParams = Count(kHandle),
     .vtResult = VT_DATE,
     .slot = 25},
    {.memid = 0x68030068,
     .name = u"ClientCount",
     .invkind = kProperty,
     .vtResult = VT_I4,
     .slot = 26},
    {.memid = 0x6803006C,
     .name = u"IterateClients",
     .invkind = kProperty,
     .params = kStart,
     .cParams = Count(kStart),
     .vtResult = VT_I4,
     .slot = 27},
};

// The 1 is the position of _Clients in kTypes, so reordering that table means changing this number
// too. IMPLTYPEFLAG_FDEFAULT makes it the interface a client gets when it asks for the class
// without naming one.
constexpr TypeLibImpl kClientsImplements[] = {{.type = 1, .wImplTypeFlags = IMPLTYPEFLAG_FDEFAULT}};

constexpr TypeLibType kTypes[] = {
    {.typekind = TKIND_COCLASS,
     .name = u"Clients",
     .guid = CLSID_Clients,
     .wTypeFlags = TYPEFLAG_FCANCREATE,
     .wMajorVerNum = 1,
     .impls = kClientsImplements,
     .cImpls = 1},
    {.typekind = TKIND_INTERFACE,
     .name = u"_Clients",
     .guid = IID__Clients,
     .wTypeFlags = TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE |
                   TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE,
     .wMajorVerNum = 1,
     .funcs = kClientsMembers,
     .cFuncs = std::size(kClientsMembers)},
};

// The guid, version and lcid together identify a registered library, and UnregisterServer looks up
// the library it is given by these same fields. Changing one of them makes it a different library
// to the registry. 0x0409 is US English.
constexpr TypeLibDesc kSvckit32 = {.format = kTypeLibDescFormat,
                                   .name = u"SVCKIT32",
                                   .guid = LIBID_SVCKIT32,
                                   .wMajorVerNum = 1,
                                   .lcid = 0x0409,
                                   .docString = u"QORN Service Kit for VB32",
                                   .types = kTypes,
                                   .cTypes = std::size(kTypes)};

// Slots 7 to 27 make 27 - 7 + 1 = 21 rows, so a dropped or added row stops the build. Only the
// number of rows is checked, not the slots or ids in them.
static_assert(std::size(kClientsMembers) == 21);

}  // namespace

// The reference is to a static constant, so callers may keep it but must not free it.
const TypeLibDesc& Svckit32TypeLib() {
  return kSvckit32;
}

}  // namespace kit
