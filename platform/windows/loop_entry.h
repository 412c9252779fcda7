// The message loop's entry points with C linkage, for callers that cannot
// use windows.h's C++ (a scripting language's foreign-function bridge): the
// same window handles, timers, posted messages and descriptor watches, with
// plain function pointers and a context pointer in place of std::function.
// Each one does exactly what its counterpart in windows.h does.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Nonzero: the handler consumed the message (older handlers do not see it).
typedef int (*WinMessageProc)(void* context, int32_t hwnd, uint32_t msg, int32_t wp, int32_t lp);
typedef void (*WinFdProc)(void* context, uint32_t events);

int32_t WinCreateMessageWindow(void);
int WinDestroyWindow(int32_t hwnd);
// The handler's id, for WinRemoveMessageHandler; 0 when the window does not exist.
int WinAddMessageHandler(int32_t hwnd, WinMessageProc proc, void* context);
void WinRemoveMessageHandler(int32_t hwnd, int id);
int WinPostMessage(int32_t hwnd, uint32_t msg, int32_t wp, int32_t lp);
uint32_t WinSetTimer(int32_t hwnd, uint32_t id, uint32_t elapse_ms);
int WinKillTimer(int32_t hwnd, uint32_t id);
void WinPostQuitMessage(int exit_code);
int WinRunMessageLoop(void);
int WinPumpMessages(int timeout_ms);
int WinWatchFd(int fd, uint32_t events, WinFdProc proc, void* context);
void WinUnwatchFd(int fd);
// Test hook: the loop's clock (and so the kit's idle deadlines) moves on by ms.
void WinAdvanceTickCountForTesting(uint64_t ms);

#ifdef __cplusplus
}
#endif
