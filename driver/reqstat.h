// The status channel: one standing 20-byte status request per box on LUN 6, the decoding of the
// status blocks into the status and capture state records, the polling pass that the dispatcher
// runs before commands, the notification-driven mode and the "statuscallback" registration.
//
// Box b's status block arrives in its fixed record statbuf[b], the buffer of transfer slot 15 - b;
// the slot's ready word tells its state: 5 no request outstanding, 0 outstanding, 1 a block has
// arrived, any other value the receive failed.
//
// Every block is decoded once: decoding consumes it (ready word 5, record word 0 = 0x0F0F), so a
// later pass never decodes it again, and the box's overload flags are kept in lastOvld[b]. The
// next pass (or the notification that ran the decoding) posts the next request.
//
// The requests themselves go through the status port, which the transport installs (statusPort):
// it sends the channel commands and posts and takes back the receives. Without a port nothing is
// sent and nothing is posted. Client notices in the Octave form go through noticeCaller, which the
// Octave build installs; the C API form posts window messages itself.
#pragma once

#include <cstdint>

#include "buflist.h"
#include "quarlo.h"
#include "quarlo_setup.h"

namespace quarlo {

constexpr uint32_t kStatusBytes = 20;
constexpr uint32_t kStatusPrimed = 0x0F0F;  // record word 0 after priming, a kill or a decoding
constexpr uint8_t kCmdStatus = 0x50, kCmdStatusNow = 0x51, kCmdStatusKill = 0x52,
                  kCmdStatusRestore = 0x53;
constexpr uint32_t kStatFlushMs = 3600000;

// The status block: word 0 wtf 0-7, cmnd 8-15, reqstatID 16-19, boxID 20-23, ovld 24-27,
// externalPwr 28, PowerOK 29, triggerd 30, testDone 31; words 1-4 MoLongs[0..3].
struct qGetStatus {
  uint8_t wtf = 0;
  uint8_t cmnd = 0;
  uint8_t reqstatID = 0;
  uint8_t boxID = 0;
  uint8_t ovld = 0;
  bool externalPwr = false;
  bool PowerOK = false;
  bool triggerd = false;
  bool testDone = false;
  uint32_t MoLongs[4] = {};
};
// Reads a 20-byte block (any alignment).
qGetStatus getStatusBlock(const uint8_t *p);
// The status request word: 0x51 immediate, else 0x50; reqbias in bit 16.
uint32_t statusRequestWord(bool immediate, bool reqbias);

// Where a client notice goes. C API form: window wnd (0 = none) and message msg. Octave form: the
// function func (empty = none) with one argument, the text argText, or argNum when argText is
// empty.
struct NoticeTarget {
  uintptr_t wnd = 0;
  uint32_t msg = 0;
  char func[33] = {};
  char argText[33] = {};
  int32_t argNum = 0;
  bool isSet() const { return wnd != 0 || func[0] != 0; }
};
enum class NoticeForm { window, function };

// Calls an Octave function by name with (the target's argument, values[0..n-1] as a row vector).
using NoticeCaller = void (*)(const NoticeTarget &target, const double *values, int n);

// What the transport provides to the status channel. Box b's status receive uses handle 16 - b,
// that is ready word 15 - b, and the record statbuf[b].
struct StatusPort {
  void *ctx = nullptr;
  // Sends a 4-byte channel command (request 0x50/0x51, kill 0x52, restore 0x53) to box b's SCSI
  // target (ID4boxAll) on LUN 0, as SendIt does; returns its result, 1 when sent.
  int (*send)(void *ctx, int box, uint32_t word) = nullptr;
  // Posts the 20-byte receive of box b's block on LUN 6 into buf, with handle 16 - b and without
  // waiting; with notify the completion routine is StatCallBack(b). In NoPosting mode the port
  // stores the receive's SRB status byte in g_buf.slot[15 - b].pSRBstat. Returns recrec's result:
  // above 1 the receive was not posted.
  int (*post)(void *ctx, int box, uint8_t *buf, uint32_t bytes, bool notify) = nullptr;
  // Takes box b's outstanding receive back (killReqData on its ready word).
  void (*takeBack)(void *ctx, int box) = nullptr;
  // Optional. Whether box b's receive is still held by the transport (a take-back that failed):
  // until it ends, its ready word and record are the transport's.
  bool (*outstanding)(void *ctx, int box) = nullptr;
  // Optional. NoPosting mode: whether it is on, and the transport completion of box b's receive.
  bool (*noPosting)(void *ctx) = nullptr;
  void (*finish)(void *ctx, int box) = nullptr;
  // Optional. A block of event 12 carries inquiry data of box b (SetInqData).
  void (*inquiryData)(void *ctx, int box, const uint8_t *block) = nullptr;
  // Optional. Prints the transport's last error of box b on LUN 6.
  void (*lastError)(void *ctx, int box) = nullptr;
  // Optional. Box b's SCSI target, for messages.
  int (*targetOf)(void *ctx, int box) = nullptr;
};

struct StatusState {
  const StatusPort *statusPort = nullptr;
  NoticeCaller noticeCaller = nullptr;

  // Per box.
  uint8_t statbuf[kMaxBoxes][kStatusBytes] = {};
  bool hasStatbuf[kMaxBoxes] = {};  // the record is the buffer of the box's status slot
  int statreqpending[kMaxBoxes] = {};
  int capreqpending[kMaxBoxes] = {};
  int reqstatImmediate[kMaxBoxes] = {};
  int reqBias[kMaxBoxes] = {};
  int useStatCallBack[kMaxBoxes] = {};  // 0 polled; 1 notified, idle; 2 notified, in flight
  uint8_t lastOvld[kMaxBoxes] = {};     // ovld of the box's last decoded block
  // A kill could not take the box's receive back: nothing is posted for the box until that
  // receive has ended, and its empty answer to the kill is not decoded.
  bool killedOutstanding[kMaxBoxes] = {};

  int defaultStatCallBack = 1;
  uint32_t KillStatPending = 0;  // bit b while box b's request is being killed
  bool StatusStarted = false;
  uint32_t lastStatTics = 0;
  uint32_t StatFlushTicTarget = 0;  // 0 = none
  NoticeTarget cbstat, cbcap;       // status notice, measurement-done notice

  // STATSTATE.
  uint8_t errcode = 0;  // last event code, 0 = none
  uint8_t errbyte2 = 0;
  uint16_t errhiword = 0;
  uint16_t OverLapFactor = 0;
  uint8_t OverLapError = 0;
  uint32_t lStatReturn[4] = {};
  double RPS = 0;
  int32_t l_bNewSpeed = 0;
  int8_t BiasDetected = 0;  // -1 not yet known
  uint8_t testdone = 0;

  // Diagnostics and debug settings.
  uint32_t DBreqstatcnt = 0, DBreqstatovldcnt = 0, DBsCBcnt = 0, DBcapreqcnt = 0;
  bool DBgotstat = false;
  bool DBnoSTAT[2] = {};  // per group: the channel is switched off
  bool DBnoKillStat = false;
  int DBwhichnoDo = 3, DBdoBox = 1;
};
extern StatusState g_status;

// TCSTATE: the capture state the status channel fills (read by capstatus).
struct CaptureState {
  uint8_t TCDiscon = 0;
  uint8_t TCovld[kMaxBoxes] = {};
  uint32_t TCframes = 0, TCsamps = 0, TCcursamps = 0;
  uint32_t TCbufsizewds = 0;
  uint32_t TCbswds[kMaxBoxes] = {};
  uint32_t TClastchansamps[kMaxInChans] = {};
  uint8_t TCinpGain[4][8] = {};  // qInpGain echoes
  uint8_t TCInpSet[20] = {};     // qInpSet echo (first 12 bytes filled)
  uint8_t TCtrig[8] = {};        // qTrigger echo
  uint8_t TCresp = 0;            // bit 0 set-up, 1 gains 0-1, 2 gains 2-3, 3 trigger
};
extern CaptureState g_capture;

void statusResetForTests();

// ---- set-up by instrument initialisation -----------------------------------------------------

// Gives box b its status record as the buffer of slot 15 - b (20 bytes).
void assignStatusSlot(int box);
// Takes the record away from the slot again.
void dropStatusSlot(int box);
// Primes box b when no request is pending: ready word 5, record word 0 = 0x0F0F.
void primeStatus(int box);
// The next request of box b asks at once and for the bias report.
void requestBiasAndImmediate(int box);

// ---- the channel -----------------------------------------------------------------------------

// Status of box b's slot: the ready word's stat, or in NoPosting mode the receive's status byte
// (5 when there is none).
uint8_t statusSlotStat(int box);

void ReqandRcvstatus(int box);
void DecodeStatus(int box);
void ReqNewstatus(int box);
// One polling pass over the active group; command is the dispatcher's index (31 = "getstati").
void ReqAllStatus(int command);
void StatCallBack(uint32_t box);
// A polled box becomes notification-driven (useStatCallBack 1); a request it has outstanding is
// taken back and posted again with the completion routine, so the channel keeps running.
void notifyFromNowOn(int box);
void KillReqStatus(int box);
void KillAllStatus();
void CheckStatFlushTicTarget();

// A service operation that posts receives on LUN 6 of SCSI target t would take the answers of
// the status channel there, and the channel its answers. holdStatusForLun6 stops the channel of
// the box at t while its request is outstanding (killed; a notification that comes meanwhile
// posts nothing) and returns that box, -1 when nothing ran there, or -2 when the request cannot be
// stopped (a box of the group not addressed now, or a receive the kill could not take back).
// resumeStatusAfterLun6 asks the box again (b < 0: nothing to do).
int holdStatusForLun6(int target);
void resumeStatusAfterLun6(int box);

// Overload mask of the active group: each box's flags (lastOvld, or the capture state's TCovld),
// limited to the box's own inputs, shifted to its first system channel.
uint32_t getovlinfo(int fromStatus);
// The overloaded system channels of the active group from the last blocks, ascending; returns how
// many (at most 28). An empty list is reported to clients as [0].
int overloadedChannels(double out[kMaxInChans]);
const char *geterrorstr(unsigned code);
void print96();

// ---- notices ---------------------------------------------------------------------------------

// Reads the text at argument k (a function name or a notice's argument) into dest (33 bytes): a
// text longer than 32 characters is refused with a message and badarg, never cut (a cut name
// would call another function).
bool ArgNoticeText(Args prhs, int k, int n, char *dest);
// Reads a notice target from arguments k and k + 1: window and message (both -2147483647 ..
// 2130706432), or a function name and an argument that is a text or such an integer (texts at most
// 32 characters). False with badarg set on a bad argument; the target is then unchanged.
bool ArgNoticeTarget(Args prhs, int k, int n, NoticeForm form, NoticeTarget *target);
// The form of this build's client notices (buildio.h); the Octave form calls through
// callNoticeFunction unless a caller is installed.
NoticeForm clientNoticeForm();
// The "statuscallback" command: n arguments after the keyword, in the given form.
void SetStatCallback(int n, Args prhs, NoticeForm form);
// Its handler: the form of this build (buildio.h); the Octave form calls through
// callNoticeFunction unless a caller is installed.
void statuscallbackOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);

// The "debug" operations of the status channel and the slot tables: -1/-2 (dump), -3 (kill),
// -71 (speed), -89/-99 (resume/suspend the addressed group's channel), -95 (new status of a box),
// -96 (counters). False for any other code.
bool statusDebugOp(int code, int nlhs, matrix *plhs[], int n, Args prhs, double *result);

// ---- what the channel gives the rest of the driver --------------------------------------------

// The last tachometer speed when a new one arrived since the last read (it is marked read), else
// -1 ("rpmreq get", debug -71).
double takeNewSpeed();
// Switches the transport's NoPosting mode (debug -53, -70), stopping the status channel when the
// mode changes; returns the old mode (0 or 1).
double setNoPostingMode(bool on);
// The transport's side of the channel (reqstat_port.cpp), installed by initialisation.
const StatusPort &statusTransportPort();
// The set-up commands' links to the channel (quarlo_setup.h's SetupLinks).
const SetupLinks &statusSetupLinks();

}  // namespace quarlo
