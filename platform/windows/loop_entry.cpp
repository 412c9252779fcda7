// The C entry points of loop_entry.h, each a call of its windows.h
// counterpart; a null procedure is refused as an empty handler would be.
#include "platform/windows/loop_entry.h"

#include "platform/windows/windows.h"

extern "C" {

int32_t WinCreateMessageWindow(void) {
  return win::CreateMessageWindow();
}

int WinDestroyWindow(int32_t hwnd) {
  return win::DestroyWindow(hwnd) ? 1 : 0;
}

int WinAddMessageHandler(int32_t hwnd, WinMessageProc proc, void* context) {
  // The lambda below is never an empty std::function, so the loop's own check would let a null
  // proc through, to fail at dispatch.
  if (proc == nullptr) return 0;
  // Only the bare context pointer is kept; it must stay valid until the handler is removed or the
  // window destroyed.
  return win::AddMessageHandler(
      hwnd, [proc, context](win::HWND h, win::UINT msg, win::WPARAM wp, win::LPARAM lp) {
        return proc(context, h, msg, wp, lp) != 0;
      });
}

void WinRemoveMessageHandler(int32_t hwnd, int id) {
  // Takes effect even within a running dispatch: the loop skips a removed handler it has not yet
  // reached.
  win::RemoveMessageHandler(hwnd, id);
}

int WinPostMessage(int32_t hwnd, uint32_t msg, int32_t wp, int32_t lp) {
  return win::PostMessage(hwnd, msg, wp, lp) ? 1 : 0;
}

uint32_t WinSetTimer(int32_t hwnd, uint32_t id, uint32_t elapse_ms) {
  return win::SetTimer(hwnd, id, elapse_ms);
}

int WinKillTimer(int32_t hwnd, uint32_t id) {
  return win::KillTimer(hwnd, id) ? 1 : 0;
}

void WinPostQuitMessage(int exit_code) {
  win::PostQuitMessage(exit_code);
}

int WinRunMessageLoop(void) {
  return win::RunMessageLoop();
}

int WinPumpMessages(int timeout_ms) {
  // 0 means a quit was taken; a timeout without work still gives 1.
  return win::PumpMessages(timeout_ms) ? 1 : 0;
}

int WinWatchFd(int fd, uint32_t events, WinFdProc proc, void* context) {
  if (proc == nullptr) return 0;
  // The context must stay valid until WinUnwatchFd, after which events already fetched for this
  // watch are dropped.
  return win::WatchFd(fd, events, [proc, context](uint32_t ev) { proc(context, ev); }) ? 1 : 0;
}

void WinUnwatchFd(int fd) {
  win::UnwatchFd(fd);
}

void WinAdvanceTickCountForTesting(uint64_t ms) {
  win::AdvanceTickCountForTesting(ms);
}

}  // extern "C"
