// The POSIX ioctls the layer needs, kept out of reach of winsock.h, which
// gives FIONREAD the platform's meaning.
#pragma once

namespace winsock::detail {

// Bytes waiting to be read on fd; false (errno set) when the system refuses.
bool BytesWaiting(int fd, int* count);
// Bytes the system still holds to send on fd (sent and not yet acknowledged,
// or not yet sent); false (errno set) when the system refuses.
bool BytesUnsent(int fd, int* count);

}  // namespace winsock::detail
