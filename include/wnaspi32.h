/* The ASPI-shaped bus interface of libwnaspi32.so.
 *
 * Request blocks (SRBs) keep the published field and constant names of the interface. The layout
 * is this library's own, with fixed-width fields and native pointers, so that it is the same for
 * 32- and 64-bit builds of one side. Written for C, C++ and Python's ctypes. Names of the status
 * codes for traces: wnaspi32_names.h.
 *
 * Completion of an execute or a device reset: SendASPI32Command returns SS_PENDING at once; the
 * command completes on the bus library's own thread, which writes, in this order, the data,
 * SRB_HaStat, SRB_TargStat and SenseArea (and the residual count), then SRB_Status (a release
 * store: read it with an acquire load), then notifies as SRB_Flags asked when the block was sent:
 *   - SRB_EVENT_NOTIFY: SRB_PostProc is an event of the platform layer (qp::Event *), which is set;
 *   - SRB_POSTING: SRB_PostProc is an ASPI_POSTPROC, called with the SRB;
 *   - neither: the caller polls SRB_Status.
 *
 * Every execute or reset that ends is notified, however it ended, exactly once. A block refused
 * at once (SendASPI32Command returns its final status, e.g. SS_BUFFER_TOO_BIG, SS_BUFFER_ALIGN,
 * SS_INVALID_SRB, SS_INVALID_HA, or SS_NO_ASPI for a bus that shut down) is notified on the
 * caller's thread before SendASPI32Command returns. Blocks that cannot be told are not: one that
 * asks for both notifications or for an event it does not name (refused with SS_INVALID_SRB), and
 * one sent again while it is still in flight (refused with SS_ASPI_IS_BUSY and left alone: its
 * one notification belongs to the command in flight).
 *
 * The contract of a notified block: for the caller, the command has ended when the notification
 * was taken (a wait returned the event, or the routine was called), not when SRB_Status turned
 * non-zero. Until then the event or routine stays valid, the block and its buffer stay in place,
 * and the block is not sent again. A caller that polls SRB_Status still waits for the event before
 * it destroys the event or re-arms the block with it. The library keeps its part: it takes what
 * it needs to notify when the block is sent, touches neither the block nor its buffer after the
 * status store, and touches neither the event nor the routine after the one notification.
 * A block sent without notification is the caller's again as soon as SRB_Status is non-zero.
 */
#ifndef QUARLO_WNASPI32_H
#define QUARLO_WNASPI32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The one export macro of the project's libraries. */
#ifndef QUARLO_API
#define QUARLO_API __attribute__((visibility("default")))
#endif

#define SENSE_LEN 14 /* bytes of sense data the driver asks for */

/* SRB_Cmd */
#define SC_HA_INQUIRY 0x00
#define SC_GET_DEV_TYPE 0x01
#define SC_EXEC_SCSI_CMD 0x02
#define SC_ABORT_SRB 0x03
#define SC_RESET_DEV 0x04

/* SRB_Flags */
#define SRB_POSTING 0x01
#define SRB_ENABLE_RESIDUAL_COUNT 0x04
#define SRB_DIR_IN 0x08
#define SRB_DIR_OUT 0x10
#define SRB_EVENT_NOTIFY 0x40

/* SRB_Status */
#define SS_PENDING 0x00
#define SS_COMP 0x01
#define SS_ABORTED 0x02
#define SS_ABORT_FAIL 0x03
#define SS_ERR 0x04
#define SS_INVALID_CMD 0x80
#define SS_INVALID_HA 0x81
#define SS_NO_DEVICE 0x82
#define SS_INVALID_SRB 0xE0
#define SS_BUFFER_ALIGN 0xE1
#define SS_ILLEGAL_MODE 0xE2
#define SS_NO_ASPI 0xE3
#define SS_FAILED_INIT 0xE4
#define SS_ASPI_IS_BUSY 0xE5
#define SS_BUFFER_TOO_BIG 0xE6

/* SRB_HaStat */
#define HASTAT_OK 0x00
#define HASTAT_SEL_TO 0x11
#define HASTAT_DO_DU 0x12
#define HASTAT_BUS_FREE 0x13
#define HASTAT_PHASE_ERR 0x14

/* SRB_TargStat: the SCSI status byte */
#define STATUS_GOOD 0x00
#define STATUS_CHKCOND 0x02
#define STATUS_BUSY 0x08

/* GetASPI32SupportInfo: bits 8-15 the status (SS_COMP = ready), bits 0-7 the adapter count. */

typedef struct {
  uint8_t SRB_Cmd;
  uint8_t SRB_Status;
  uint8_t SRB_HaId;
  uint8_t SRB_Flags;
  uint32_t SRB_Hdr_Rsvd;
} SRB_Header;

typedef struct {
  uint8_t SRB_Cmd; /* SC_HA_INQUIRY */
  uint8_t SRB_Status;
  uint8_t SRB_HaId;
  uint8_t SRB_Flags;
  uint32_t SRB_Hdr_Rsvd;
  uint8_t HA_Count;
  uint8_t HA_SCSI_ID;
  uint8_t HA_ManagerId[16];
  uint8_t HA_Identifier[16];
  /* bytes 0-1 buffer alignment mask, byte 3 maximum targets, bytes 4-7 maximum transfer length,
   * all little-endian */
  uint8_t HA_Unique[16];
  uint16_t HA_Rsvd1;
} SRB_HAInquiry;

typedef struct {
  uint8_t SRB_Cmd; /* SC_EXEC_SCSI_CMD */
  uint8_t SRB_Status;
  uint8_t SRB_HaId;
  uint8_t SRB_Flags;
  uint32_t SRB_Hdr_Rsvd;
  uint8_t SRB_Target;
  uint8_t SRB_Lun;
  uint16_t SRB_Rsvd1;
  uint32_t SRB_BufLen;
  uint8_t *SRB_BufPointer;
  uint8_t SRB_SenseLen;
  uint8_t SRB_CDBLen;
  uint8_t SRB_HaStat;
  uint8_t SRB_TargStat;
  void *SRB_PostProc;
  uint8_t SRB_Rsvd2[20];
  uint8_t CDBByte[16];
  /* byte 2 sense key, byte 12 additional sense code, byte 13 its qualifier */
  uint8_t SenseArea[SENSE_LEN + 2];
} SRB_ExecSCSICmd;

typedef struct {
  uint8_t SRB_Cmd; /* SC_ABORT_SRB */
  uint8_t SRB_Status;
  uint8_t SRB_HaId;
  uint8_t SRB_Flags;
  uint32_t SRB_Hdr_Rsvd;
  void *SRB_ToAbort;
} SRB_Abort;

typedef struct {
  uint8_t SRB_Cmd; /* SC_RESET_DEV */
  uint8_t SRB_Status;
  uint8_t SRB_HaId;
  uint8_t SRB_Flags;
  uint32_t SRB_Hdr_Rsvd;
  uint8_t SRB_Target;
  uint8_t SRB_Lun;
  uint8_t SRB_Rsvd1[12];
  uint8_t SRB_HaStat;
  uint8_t SRB_TargStat;
  void *SRB_PostProc;
  uint8_t SRB_Rsvd2[36];
} SRB_BusDeviceReset;

typedef void (*ASPI_POSTPROC)(void *srb);

QUARLO_API uint32_t GetASPI32SupportInfo(void);
QUARLO_API uint32_t SendASPI32Command(void *srb);

/* For loading the library by name. */
typedef uint32_t (*GETASPI32SUPPORTINFO)(void);
typedef uint32_t (*SENDASPI32COMMAND)(void *srb);

#define ASPI_LIBRARY_NAME "libwnaspi32.so"

#ifdef __cplusplus
}
#endif

#endif /* QUARLO_WNASPI32_H */
