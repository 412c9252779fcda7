// DueIndex: what CheckTimeouts knows about the clients' deadlines without
// reading their records. Per record, its due mask as last worked out and
// the span of clock readings over which that mask holds; for the whole
// table, a reading up to which nothing is due at all. A check that nothing
// can have changed for is then answered from the index: with nothing due at
// once, and otherwise from a small array instead of a record per client.
//
// The answers are those of reading every record (DueMask): the index only
// remembers them, and forgets what a change of a deadline can affect.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "kit/client_table.h"

namespace kit {

// The due mask of a record at `now`: bit 1 the idle deadline, timer i
// 1 << (i + 1); a deadline is due once the clock is past it.
int32_t DueMask(const ClientRecord& record, Deadline now);

class DueIndex {
 public:
  static constexpr Deadline kNever = std::numeric_limits<Deadline>::max();

  // Makes room for a handle; throws (std::bad_alloc) with nothing changed.
  void Track(int32_t handle);

  // The record's due mask at `now`, worked out from the record and
  // remembered with the span of readings over which it holds. *stays_until
  // is the latest reading up to which it keeps that mask (kNever when
  // nothing can change it but a new deadline).
  int32_t Remember(int32_t handle, const ClientRecord& record, Deadline now, Deadline* stays_until);
  // The same from what the index remembers, without the record; false when
  // it has to be worked out again.
  bool Remembered(int32_t handle, Deadline now, int32_t* mask, Deadline* stays_until) const {
    const Span& span = spans_[static_cast<size_t>(handle)];
    if (span.from > now || now > span.until) return false;
    *mask = span.mask;
    *stays_until = span.until;
    return true;
  }

  // A deadline of the record is now `deadline`; for a record filled anew,
  // its earliest deadline.
  void Changed(int32_t handle, Deadline deadline) {
    if (static_cast<size_t>(handle) < spans_.size()) spans_[static_cast<size_t>(handle)] = {};
    if (deadline < quiet_until_) quiet_until_ = deadline;
  }

  // Nothing is due in any record at `now`.
  bool Quiet(Deadline now) const { return now <= quiet_until_; }
  // A walk over every record in use found none due, and none will be up to `until`.
  void SetQuiet(Deadline until) { quiet_until_ = until; }

 private:
  // The mask holds for readings from `from` to `until`; an empty span (the
  // default) holds for none.
  struct Span {
    Deadline from = kNever;
    Deadline until = kNever;
    int32_t mask = 0;
  };

  std::vector<Span> spans_;
  Deadline quiet_until_ = std::numeric_limits<Deadline>::min();
};

// The earliest of a record's deadlines.
Deadline EarliestDeadline(const ClientRecord& record);

}  // namespace kit
