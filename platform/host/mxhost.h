// The host server's routines and records in the host's own form: 8-bit text
// of the system code page, fixed-width fields without terminator, C calling
// convention. Three libraries carry them: mxdrm32 (DrmStartupService,
// DrmAcceptConnection, GetContextInfo), mxvb (vbGetServiceByName) and mxsrv
// (MarlixServerDeleteContext). Each library also exports MxOrdinals, the
// table that maps its ordinals to routines; GetContextInfo is ordinal 3.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct MxServiceRecord {
  char Name[64];
  char Vendor[64];
  int32_t Version;
  int32_t Flags;
  int32_t Port;  // the TCP port the service listens on
};
static_assert(sizeof(MxServiceRecord) == 140);
static_assert(offsetof(MxServiceRecord, Vendor) == 64 && offsetof(MxServiceRecord, Port) == 136);

struct MxContextInfo {
  int32_t Context;
  int32_t Node;
  char UserName[72];
  char Reserved[816];
};
static_assert(sizeof(MxContextInfo) == 896);
static_assert(offsetof(MxContextInfo, UserName) == 8);

// -1 when refused; else the listening socket, async-selected for FD_ACCEPT
// with `message` to hWnd. Starts the socket layer for the process.
int32_t DrmStartupService(int32_t hWnd, const char* name, const char* vendor, int32_t version,
                          int32_t message);
// Fills `record` (Port included) for a running service; 0 when not found.
int16_t vbGetServiceByName(const char* name, MxServiceRecord* record);
// The accepted socket, async-selected for FD_READ | FD_WRITE | FD_CLOSE with
// `message` to hWnd; -1 when the accept fails (WSAGetLastError says why) or
// when the host closed the newcomer itself: one from an address at the
// service's limit of clients per address (WSAECONNREFUSED), or, while the
// process is out of descriptors, the newcomers still waiting one back-off
// after the first accept that ran out (WSAEMFILE).
int32_t DrmAcceptConnection(int32_t listen_socket, int32_t hWnd, int16_t message);
// Releases the host context of the process.
int16_t MarlixServerDeleteContext(void);
// Fills info->UserName for a known context; an unknown one leaves `info` as it came.
int32_t GetContextInfo(int32_t context, char* text, int32_t length, MxContextInfo* info);

struct MxOrdinal {
  uint16_t Ordinal;  // 0 ends the table
  const char* Name;
  void (*Proc)(void);
};

// Each library's own table, ended by an entry with ordinal 0.
extern const MxOrdinal MxOrdinals[];

}  // extern "C"
