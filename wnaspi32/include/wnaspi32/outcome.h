// How one command ended: the words a bus backend hands back to the bus library, which writes them
// into the SRB. Shared by every backend and by the simulated bus (boxsim/), which reports in it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>

#include "wnaspi32.h"
#include "wnaspi32_names.h"

namespace qaspi {

struct Outcome {
  uint8_t status = SS_COMP;  // SRB_Status
  uint8_t ha_stat = HASTAT_OK;
  uint8_t targ_stat = STATUS_GOOD;
  uint8_t sense_key = 0;  // sense data, with targ_stat STATUS_CHKCOND
  uint8_t asc = 0;
  uint8_t ascq = 0;
  uint32_t transferred = 0;  // bytes moved

  friend bool operator==(const Outcome &, const Outcome &) = default;
};

// Readable in test failures, e.g. "SS_ERR HASTAT_SEL_TO targ 0x00 sense 0/00/00, 0 bytes".
inline void PrintTo(const Outcome &o, std::ostream *os) {
  char rest[64];
  std::snprintf(rest, sizeof rest, "targ 0x%02X sense %X/%02X/%02X, %u bytes", o.targ_stat,
                o.sense_key, o.asc, o.ascq, unsigned(o.transferred));
  *os << ss_name(o.status) << ' ' << hastat_name(o.ha_stat) << ' ' << rest;
}

}  // namespace qaspi
