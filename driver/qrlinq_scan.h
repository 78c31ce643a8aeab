// Box discovery over the transport: the INQUIRY that decodes into the configuration records, its
// settlement, and the scan of a host adapter's ids.
//
// installInquiryDecoding() hooks decodeInquiry into the transport's completion path: the worker
// fills g_inq.scsiFig[target] before it publishes the command's done flag, so a waiter reads a
// filled record. inquire() is the waited INQUIRY with what follows it (the null-inquiry notice,
// the short inquiry settled with TEST UNIT READY on LUN 7, the assumed record). The scan reaches
// the boxes through the port of the bring-up (g_load.port, cloadg.h), whose inquire op is
// inquire() over the transport and a test double in tests.
#pragma once

#include "qrlinq.h"

namespace quarlo {

// Installs the decoding of INQUIRY answers in the transport's completion path.
void installInquiryDecoding();

// INQUIRY of target on adapter host with waiting, then the settlement of the record. Returns the
// transfer result (1 complete; 0 the wait ran out, the record is cleared; 2 no request block).
int inquire(int target, int host);

// Inquires ids 0-7 of adapter host (-1: the adapter in use), except DBskipID and the adapter's own
// id. Returns the number of instruments; the first one's id goes to *OurBox when given. The last
// instrument whose application runs becomes write_target.
int scanall(int host, int *OurBox);

// Finds the adapter that has instruments and selects it (g_xfer.HA); the records, or null when no
// adapter has one.
SCSIidConfig *Config();

}  // namespace quarlo
