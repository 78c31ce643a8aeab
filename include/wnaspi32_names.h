/* Names of the status codes of the bus interface (wnaspi32.h), for traces, test failures and
 * tools: ss_name(SS_ERR) is "SS_ERR", hastat_name(HASTAT_SEL_TO) is "HASTAT_SEL_TO". A code the
 * interface does not define gives "SS_unknown" or "HASTAT_unknown". Header only, for C and C++.
 */
#ifndef QUARLO_WNASPI32_NAMES_H
#define QUARLO_WNASPI32_NAMES_H

#include <stdint.h>

#include "wnaspi32.h"

#ifdef __cplusplus
extern "C" {
#endif

static inline const char *ss_name(uint8_t status) {
  switch (status) {
    case SS_PENDING:
      return "SS_PENDING";
    case SS_COMP:
      return "SS_COMP";
    case SS_ABORTED:
      return "SS_ABORTED";
    case SS_ABORT_FAIL:
      return "SS_ABORT_FAIL";
    case SS_ERR:
      return "SS_ERR";
    case SS_INVALID_CMD:
      return "SS_INVALID_CMD";
    case SS_INVALID_HA:
      return "SS_INVALID_HA";
    case SS_NO_DEVICE:
      return "SS_NO_DEVICE";
    case SS_INVALID_SRB:
      return "SS_INVALID_SRB";
    case SS_BUFFER_ALIGN:
      return "SS_BUFFER_ALIGN";
    case SS_ILLEGAL_MODE:
      return "SS_ILLEGAL_MODE";
    case SS_NO_ASPI:
      return "SS_NO_ASPI";
    case SS_FAILED_INIT:
      return "SS_FAILED_INIT";
    case SS_ASPI_IS_BUSY:
      return "SS_ASPI_IS_BUSY";
    case SS_BUFFER_TOO_BIG:
      return "SS_BUFFER_TOO_BIG";
    default:
      return "SS_unknown";
  }
}

static inline const char *hastat_name(uint8_t ha_stat) {
  switch (ha_stat) {
    case HASTAT_OK:
      return "HASTAT_OK";
    case HASTAT_SEL_TO:
      return "HASTAT_SEL_TO";
    case HASTAT_DO_DU:
      return "HASTAT_DO_DU";
    case HASTAT_BUS_FREE:
      return "HASTAT_BUS_FREE";
    case HASTAT_PHASE_ERR:
      return "HASTAT_PHASE_ERR";
    default:
      return "HASTAT_unknown";
  }
}

#ifdef __cplusplus
}
#endif

#endif /* QUARLO_WNASPI32_NAMES_H */
