// The connection kit's Clients class: the client table, service start and
// socket events, line input and output, time-outs. Plain C++; the automation
// object in clients_object.h is a thin wrapper around it.
//
// Every member sets its preset result and runs its body under one trap;
// nothing escapes the class.
//
// Choices the kit makes where the calls leave room:
// - CloseClient on a record that is already free closes nothing (its old
//   socket number may be another connection's by now); the record stays free.
//   CloseClient(0) frees record 0 and offers its socket 0 to closesocket,
//   which the socket layer refuses (it never hands out 0).
// - SendData on a free record returns False and queues nothing.
// - ProcessIncoming adds no client when the host's accept fails (returns the
//   invalid socket -1): the result is 0 and ClientHandle is left alone.
// - A client is dropped when an input line grows past kMaxLineLength or its
//   queued output past kMaxOutputQueue: the kit aborts
//   the connection and gives its queue back. From then on SendData returns
//   False and every notification for it returns 4 (client gone) without
//   reading or sending, so the caller's usual close path runs; complete lines
//   received before the overlong one can still be read. A read event that
//   finds the overlong line returns 5.
// - The close after CloseWhenDoneSending first reads what had arrived (up to
//   kMaxInputAtClose) into InBuffer, so the lines sent after the last one
//   handled are still handed out and the peer sees an orderly close. A write
//   event whose close read input returns 7 instead of 6.
// - One read event's lines may cause at most kMaxWorkPerTurn units of work;
//   past it, and while the client is held by flow control (flow_control.h),
//   DataReady says False although lines wait, and the kit posts the client a
//   read event for the rest. A free or dropped client's lines are all given.
// - Freeing a record gives back its queue and the line it was still
//   receiving, which nothing can end any more; its complete lines stay.
// - Everything a client can make the kit hold is bounded (the limits below);
//   a drop says why through Environment::Warn, and the record keeps it (its
//   DropReason). A host library or routine that cannot be bound is named
//   there too (the member still ends with its preset result).
// - Deadlines run on the Environment's loop tick (monotonic, a millisecond's
//   resolution, one reading per round of the loop); ClientCreate is the local
//   date and time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hostapi/host.h"
#include "kit/flow_control.h"
#include "kit/notifications.h"

namespace kit {

using svckit32::kAcceptMessage;
using svckit32::kClientMessage;
using svckit32::kSlotCount;            // flags, text slots and timers per client
constexpr int32_t kIdleSeconds = 300;  // idle time-out
// Bytes asked of one recv call (less only to stop at a read bound): the
// kit's receive area, on the stack of the read. It does not bound what one
// event reads (kMaxReadPerEvent does) or where lines end, so it only trades
// system calls against stack; it stays the size the kit has always read in,
// which the reference gives, until a benchmark shows a larger one pays.
constexpr int kReceiveChunk = 1024;
// At most this much is read per read event; the rest stays in the socket and
// the next FD_READ takes it, so one flooding client cannot starve the others.
// The lines handed out do not depend on it: a run of line ends cut by it is
// still one line end.
constexpr size_t kMaxReadPerEvent = 64 * 1024;
constexpr int kWsaWouldBlock = 10035;  // WSAEWOULDBLOCK
// Lines longer than this (without their line end) drop the connection.
constexpr size_t kMaxLineLength = 64 * 1024;
// When the kit closes a client after its last queued byte went out, input
// that had already arrived is read first and handed out after the close, up
// to this much; with nothing left unread the close is an orderly one.
constexpr size_t kMaxInputAtClose = 1024 * 1024;
// Queued output beyond this (a client that stops reading) drops the connection.
constexpr size_t kMaxOutputQueue = 1024 * 1024;
// A text up to this long is encoded once for all the clients it is sent to
// in a row (the kit keeps a copy to know it again); a longer one is encoded
// into each client's queue.
constexpr size_t kEncodeOnceLimit = 16 * 1024;
// The memory all clients hold together is bounded too: their queued output
// and their input, counted as the storage their buffers have taken. Past the
// bound the client that holds the most is dropped first, until the total is
// back under it. The environment variable SVCKIT32_MAX_TOTAL_OUTPUT (bytes,
// with an optional K, M or G) sets it for the process (settings.h).
constexpr size_t kDefaultMaxTotalOutput = 128 * 1024 * 1024;
// The work one client's input may cause in one read event: a unit for every
// line handed out and for every SendData its lines make. Past it (and after
// one line at least) DataReady says no more, and the rest of its input waits
// for a read event the kit posts behind the others'.
constexpr size_t kMaxWorkPerTurn = 8192;
// Storage given back to the system once this much has been freed.
constexpr size_t kTrimAfterFreed = 8 * 1024 * 1024;

// Everything the kit reaches outside itself: the socket layer, the host
// server and the clocks. Tests substitute their own.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual int Recv(int32_t socket, char* buf, int len) = 0;
  // Bytes that a Recv would get at once (0 on any error).
  virtual size_t BytesWaiting(int32_t socket) = 0;
  virtual int Send(int32_t socket, const char* buf, int len) = 0;
  // Bytes that Send took and the peer has not received yet (0 when unknown):
  // what the flow control measures a reader's progress by.
  virtual size_t OutputInFlight(int32_t socket) {
    static_cast<void>(socket);
    return 0;
  }
  // The socket layer's error code after a failed Recv or Send (WSAGetLastError):
  // kWsaWouldBlock when it only could not take or give bytes yet.
  virtual int LastError() = 0;
  virtual int CloseSocket(int32_t socket) = 0;
  // Resets the connection; the socket stays open and reports FD_CLOSE.
  virtual void AbortSocket(int32_t socket) = 0;
  // Queues a window message (a read event the kit owes a client whose input
  // it held).
  virtual void PostMessage(int32_t hWnd, int32_t msg, int32_t wp, int32_t lp) = 0;
  // Where the kit says why it dropped a client or could not reach the host:
  // one line, no line end (standard error outside tests).
  virtual void Warn(const std::string& line) = 0;
  virtual int WSACleanup() = 0;

  // May throw hostapi::HostError when a host library or routine is missing.
  virtual int32_t DrmStartupService(int32_t hWnd, const std::u16string& name,
                                    const std::u16string& vendor, int32_t version,
                                    int32_t message) = 0;
  virtual int16_t vbGetServiceByName(const std::u16string& name,
                                     hostapi::ServiceRecord& record) = 0;
  virtual int32_t DrmAcceptConnection(int32_t listen_socket, int32_t hWnd, int16_t message) = 0;
  virtual int16_t MarlixServerDeleteContext() = 0;

  // What deadlines run on: the message loop's tick count, in nanoseconds.
  // Its resolution is a millisecond and it is read once per round of the
  // loop, so every call in one round sees the same value (a fan-out sets one
  // idle deadline for all its readers).
  virtual int64_t LoopTickNanoseconds() = 0;
  virtual double LocalNow() = 0;  // local date and time as a Date day count
};

// The socket layer, the host libraries by their usual names, the system clocks.
std::shared_ptr<Environment> MakeDefaultEnvironment();

class Clients {
 public:
  explicit Clients(std::shared_ptr<Environment> env = MakeDefaultEnvironment());
  ~Clients();  // teardown: closes every client and the listening socket, releases the host
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  int32_t StartupService(const std::u16string& SName, const std::u16string& SVendor,
                         int32_t SVersion, int32_t hWnd);
  int32_t Add(int32_t Socket);
  int32_t ProcessIncoming(int32_t wp, int32_t lp, int32_t& ClientHandle);
  void CloseClient(int32_t ClientHandle);
  int32_t ProcessMessage(int32_t wp, int32_t lp, int32_t& ClientHandle);
  bool DataReady(int32_t ClientHandle);
  std::u16string ReadData(int32_t ClientHandle);
  void CloseWhenDoneSending(int32_t ClientHandle);
  bool SendData(int32_t ClientHandle, std::u16string_view Str);
  int32_t CheckTimeouts(int32_t Start, int32_t& Mask);
  void SetStatus(int32_t ClientHandle, int32_t nStatus);
  void SetFlag(int32_t ClientHandle, int32_t FlagIndex, int32_t nFlag);
  void SetTimeout(int32_t ClientHandle, int32_t TOIndex, int32_t nTime);
  void SetMiscData(int32_t ClientHandle, int32_t DataIndex, const std::u16string& data);
  int32_t Status(int32_t ClientHandle);
  int32_t flags(int32_t ClientHandle, int32_t FlagIndex);
  std::u16string MiscData(int32_t ClientHandle, int32_t DataIndex);
  int32_t SocketHandle(int32_t ClientHandle);
  double ClientCreate(int32_t ClientHandle);
  int32_t ClientCount();
  int32_t IterateClients(int32_t Start);

 private:
  struct Impl;  // clients_impl.h
  // The tests read the kit's state through a peer of their own
  // (tests/kit/clients_test_peer.h), so that none of it is part of the class.
  friend class ClientsTestPeer;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kit
