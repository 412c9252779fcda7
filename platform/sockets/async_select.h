// Asynchronous select: turns descriptor readiness into FD_* messages under
// the platform's re-enabling rules. The socket calls report what they did
// through the After* hooks; the hooks re-arm events and switch the loop's
// interest in the descriptor on and off to match, so an idle socket, or one
// whose event waits for its re-enabling call, costs nothing.
#pragma once

#include "platform/sockets/socket_table.h"

namespace winsock::detail {

// How long a listener that ran out of descriptors waits before FD_ACCEPT
// is armed again.
constexpr uint32_t kAcceptBackoffMs = 200;

// WSAAsyncSelect on an entry; returns 0 or a WSA error.
int SelectEvents(SocketEntry& e, win::HWND hwnd, win::UINT msg, long events);
// The accepted socket takes the listener's selection.
void InheritSelection(const SocketEntry& listener, SocketEntry& accepted);

void AfterListen(SocketEntry& e);
void AfterAccept(SocketEntry& listener, int wsa_error);  // 0 on success
// connect returned 0 (connected) or started in the background (EINPROGRESS).
void AfterConnect(SocketEntry& e, bool connected);
void AfterRecv(SocketEntry& e, int wsa_error);  // 0 on success
void AfterSend(SocketEntry& e, int wsa_error);
void AfterShutdown(SocketEntry& e, int how);
// Held output went out, or failed with wsa_error (0 when it did not, as
// FlushUnsent returns): FD_WRITE if it is due, and the interest.
void AfterFlush(SocketEntry& e, int wsa_error);

// Stops all watching and timers for the entry; call before closing its fd.
void Forget(SocketEntry& e);

}  // namespace winsock::detail
