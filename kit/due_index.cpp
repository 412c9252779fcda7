// The due mask of a record, and the index that remembers it.
#include "kit/due_index.h"

#include <algorithm>

#include "kit/notifications.h"

namespace kit {

int32_t DueMask(const ClientRecord& record, Deadline now) {
  int32_t mask = 0;
  if (now > record.IdleDeadline) mask |= svckit32::kDueIdle;
  for (int i = 1; i <= kSlotCount; ++i) {
    if (now > record.Timeouts[static_cast<size_t>(i - 1)]) mask |= 1 << (i + 1);
  }
  return mask;
}

Deadline EarliestDeadline(const ClientRecord& record) {
  return std::min(record.IdleDeadline,
                  *std::min_element(record.Timeouts.begin(), record.Timeouts.end()));
}

void DueIndex::Track(int32_t handle) {
  if (static_cast<size_t>(handle) >= spans_.size()) spans_.resize(static_cast<size_t>(handle) + 1);
}

// Between two readings at which the mask was worked out, and up to the
// earliest deadline not yet due, no deadline is passed: the mask holds.
int32_t DueIndex::Remember(int32_t handle, const ClientRecord& record, Deadline now,
                           Deadline* stays_until) {
  Span& span = spans_.at(static_cast<size_t>(handle));
  span.from = now;
  span.until = kNever;
  if (record.IdleDeadline >= now) span.until = record.IdleDeadline;
  for (Deadline d : record.Timeouts) {
    if (d >= now) span.until = std::min(span.until, d);
  }
  span.mask = DueMask(record, now);
  *stays_until = span.until;
  return span.mask;
}

}  // namespace kit
