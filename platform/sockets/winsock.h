// Windows Sockets 1.1 subset over POSIX sockets, with asynchronous select.
//
// SOCKET values are handles, not file descriptors: a table maps each handle
// to its descriptor, and a handle value is not handed out again soon after it
// was closed. A call on a handle that is not an open socket fails with
// WSAENOTSOCK and touches no descriptor. Functions live in this namespace so
// they never collide with the C library's recv and send.
#pragma once

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "platform/windows/windows.h"

namespace winsock {

using SOCKET = int32_t;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// Asynchronous-select events.
constexpr long FD_READ = 1;
constexpr long FD_WRITE = 2;
constexpr long FD_OOB = 4;
constexpr long FD_ACCEPT = 8;
constexpr long FD_CONNECT = 16;
constexpr long FD_CLOSE = 32;

// ioctlsocket commands. The system headers define FIONREAD and FIONBIO as
// macros with other values; they are taken away here (after <sys/ioctl.h>,
// whose include guard keeps them from coming back) so that these names mean
// the platform's values in every file that includes this one.
#undef FIONREAD
#undef FIONBIO
constexpr long FIONREAD = 0x4004667F;
constexpr long FIONBIO = static_cast<long>(0x8004667EUL);

// shutdown directions.
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

// Error numbers as the platform gives them.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;

struct WSADATA {
  uint16_t wVersion;
  uint16_t wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  uint16_t iMaxSockets;
  uint16_t iMaxUdpDg;
  char* lpVendorInfo;
};

// Startup is counted; the last matching WSACleanup closes every socket still open.
int WSAStartup(uint16_t version_requested, WSADATA* data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);
// Not a platform call: the system's words for a WSA error number, with the
// number, e.g. "Address already in use (WSA error 10048)".
std::string WSAErrorText(int error);
// Not a platform call: the bytes that send took on s and its peer has not
// received yet, those the layer holds back and those the system has queued;
// 0 for a handle that is not an open socket.
size_t OutputInFlight(SOCKET s);

// Not a platform call: connections that listening socket s accepts from now
// on speak telnet when `on` (platform/sockets/telnet_connection.h): recv
// returns what the peer typed, with its option requests refused and its
// commands taken out, and send doubles 0xFF; recv takes no flags then, and
// FIONREAD counts the bytes before decoding. 0, or SOCKET_ERROR
// (WSAENOTSOCK; WSAEINVAL when s is not listening).
int SetTelnetMode(SOCKET s, bool on);

SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
int connect(SOCKET s, const sockaddr* name, int namelen);
int recv(SOCKET s, char* buf, int len, int flags);
int send(SOCKET s, const char* buf, int len, int flags);  // never raises SIGPIPE
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
int ioctlsocket(SOCKET s, long cmd, uint32_t* argp);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
int getpeername(SOCKET s, sockaddr* name, int* namelen);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);

// Posts msg to hwnd for each event in `events` as it occurs, with wp = s and
// lp = event | (error << 16), following the platform's re-enabling rules.
// events = 0 cancels. The socket becomes non-blocking (and ioctlsocket cannot
// make it blocking while selected). The messages are queued, and handled in
// the message loop's pump; no socket call dispatches one itself.
//  - FD_READ when data waits; again only after a recv, if data is left.
//  - FD_WRITE when a connected socket is selected (or accepted), then only
//    after a send that failed with WSAEWOULDBLOCK, once space returns.
//  - FD_ACCEPT when a connection waits; again after accept. When accept runs
//    out of descriptors (WSAEMFILE, WSAENOBUFS) FD_ACCEPT is re-armed only
//    after a short back-off, so the loop does not spin.
//  - FD_CONNECT when a connect under way ends, with its error.
//  - FD_CLOSE once per socket, after the data before it: error 0 for the
//    peer's close, WSAECONNRESET for a reset, WSAECONNABORTED when the
//    application shuts down the receive side itself (shutdown posts it at
//    once, whatever is unread, and recv then returns 0).
//  - FD_OOB is accepted and never posted.
// A new call re-arms every event but FD_CLOSE, so what already holds is
// posted again.
// An accepted socket takes its listener's selection. hwnd must be a window
// (WSAEINVAL otherwise). Messages already queued when a socket is closed or
// re-selected stay queued; their wp then names a closed handle, which calls
// reject with WSAENOTSOCK and which no new socket gets soon.
int WSAAsyncSelect(SOCKET s, win::HWND hwnd, win::UINT msg, long events);

}  // namespace winsock
