// Fault rules: one matcher returns every effect of the rules that fire for a command or a device
// reset, so that what a combination of rules does never depends on their order.
//
// Every rule that matches counts (skip, times) and, when it fires, adds its effect. A vanish
// makes the box go away and beats every other ending; then the first complete or refuse in the
// list; then hang. Delays (the longest), short transfers (the shortest) and ignoreabort apply to
// whatever ending the command gets.
#include <algorithm>

#include "bus_impl.h"

namespace boxsim {

namespace {

bool matches(const FaultRule &r, const FaultSubject &s) {
  if ((r.action == FaultAction::ignore_reset) != s.reset) return false;
  if (r.target >= 0 && r.target != s.target) return false;
  if (s.reset) return true;
  return (r.lun < 0 || r.lun == s.lun) && (r.opcode < 0 || r.opcode == s.opcode) &&
         (r.code < 0 || r.code == s.code);
}

bool fires(ArmedRule &a) {
  ++a.seen;
  if (a.seen <= a.rule.skip) return false;
  if (a.rule.times != 0 && a.fired >= a.rule.times) return false;
  ++a.fired;
  return true;
}

void add_effect(const FaultRule &r, FaultEffects &e) {
  switch (r.action) {
    case FaultAction::delay:
      e.delay_ms = std::max(e.delay_ms, r.delay_ms);
      break;
    case FaultAction::short_transfer:
      e.max_bytes = std::min(e.max_bytes.value_or(r.bytes), r.bytes);
      break;
    case FaultAction::complete:
      if (!e.complete) e.complete = r.outcome;
      break;
    case FaultAction::refuse:
      if (!e.complete) e.complete = status_only(SS_BUFFER_TOO_BIG);
      break;
    case FaultAction::hang:
      e.hang = true;
      break;
    case FaultAction::vanish:
      e.vanish = true;
      break;
    case FaultAction::ignore_abort:
      e.ignore_abort = true;
      break;
    case FaultAction::ignore_reset:
      e.ignore_reset = true;
      break;
  }
}

}  // namespace

FaultEffects Bus::Impl::apply_faults(const FaultSubject &s) {
  FaultEffects e;
  for (ArmedRule &a : faults)
    if (matches(a.rule, s) && fires(a)) add_effect(a.rule, e);
  return e;
}

}  // namespace boxsim
