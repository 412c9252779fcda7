// The numbers a service and the kit share: the two notification messages the
// host posts and the service forwards, the event bits they carry, and the
// bits of the results that ProcessIncoming, ProcessMessage and
// CheckTimeouts hand back. Part of the kit's public header (svckit32.h).
#pragma once

#include <cstdint>

namespace svckit32 {

// wp = the socket, lp = event bits (an error code in the upper 16 bits).
inline constexpr int32_t kAcceptMessage = 1024;  // forward to ProcessIncoming
inline constexpr int32_t kClientMessage = 1025;  // forward to ProcessMessage

// Event bits in lp, the asynchronous-select events.
inline constexpr int32_t kEventRead = 1;    // FD_READ
inline constexpr int32_t kEventWrite = 2;   // FD_WRITE
inline constexpr int32_t kEventAccept = 8;  // FD_ACCEPT
inline constexpr int32_t kEventClose = 32;  // FD_CLOSE

// Result bits of ProcessIncoming and ProcessMessage.
inline constexpr int32_t kResultDataArrived = 1;  // lines may be waiting: DataReady, ReadData
inline constexpr int32_t kResultSendOpen = 2;     // the send path opened, the queue was pushed out
inline constexpr int32_t kResultClientGone = 4;   // drop the client and call CloseClient
inline constexpr int32_t kResultAccepted = 8;     // ClientHandle names the new client

// The due mask of CheckTimeouts: bit 1 the idle time-out, timer i 1 << (i + 1).
inline constexpr int32_t kDueIdle = 1;
constexpr int32_t DueTimer(int32_t i) {
  return int32_t{1} << (i + 1);
}

// Flags, text slots and timers per client, each indexed 1 to kSlotCount.
inline constexpr int32_t kSlotCount = 20;

}  // namespace svckit32
