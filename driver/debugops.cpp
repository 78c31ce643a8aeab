// The service operations of the "debug" command.
#include "debugops.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "buflist.h"
#include "cloadg.h"
#include "meminf32.h"
#include "platform/event.h"
#include "platform/spawn.h"
#include "qrlinit.h"
#include "qrlinq.h"
#include "qrlinq_scan.h"
#include "qrlscsi_thread.h"
#include "qrlscsi_xfer.h"
#include "quarlo_packets.h"
#include "reqstat.h"
#include "scsierr.h"
#include "srblist.h"
#include "testops.h"

namespace quarlo {

const char *const DateStamp = "01\\23\\01 19:16 ";
const char *const Compiler = "Linux";
const char *const DLLCodeVer = "3.26";

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// An argument error: the formatted text ends the command (Octave) or is printed and recorded.
void argError(const char *format, int iarg) {
  // A longer message is cut by snprintf to 95 characters plus the terminator, so every format
  // passed here has to stay short with its one integer filled in.
  char text[96];
  snprintf(text, sizeof text, format, iarg);
  endCommandWith(text);
}

void setOut(int nlhs, matrix *plhs[], int k, double value) {
  // outNumeric is asked for a 1x1 numeric at output k, and a null return simply skips the write
  // without any error.
  if (double *p = outNumeric(nlhs, plhs, k, 1, 1)) *p = value;
}

bool validId(int id) {
  return id >= 0 && id < kScsiIds;
}

// The outcome the completion path kept for target and LUN (both 0..7), read under the transport
// lock it is written under.
SRBstatus lastResult(int target, int lun) {
  Lock lk(g_srb.lock);
  // Masking with 7 keeps both indices inside the 8x8 table whatever the caller passes. For
  // example, target 9 reads the row of target 1.
  return g_thread.DBlastResult[target & 7][lun & 7];
}

bool isInstrument(int id) {
  // Any nonzero flag counts as an instrument here; case -6 reports the value 2 separately as its
  // first output.
  return validId(id) && g_inq.scsiFig[id].isApplionflag != 0;
}

// "result as -6": 0 for no instrument, -1 when it has no output count, else its serial number.
double recordResult(int id) {
  if (!isInstrument(id)) return 0;
  const SCSIidConfig &r = g_inq.scsiFig[id];
  return r.outchans == -1 ? -1 : r.serialnum;
}

}  // namespace

// ---- argument readers --------------------------------------------------------------------------

bool ChkMoreArgs(int iarg, int numargs) {
  // Arguments are counted from 0, so iarg equal to numargs already means one argument too few.
  if (iarg < numargs) return true;
  argError("QRLdll Error: Expect more parameters  at Argument %d\n", iarg);
  return false;
}

bool GetArgString(Args prhs, int nrhs, int iarg, char *dststring, int strlength) {
  if (!ChkMoreArgs(iarg, nrhs)) return false;
  // A null argument and a non-character argument get the same error.
  if (!prhs[iarg] || !mxIsChar(prhs[iarg])) {
    argError("QRLdll Error: Expect String at Argument %d\n", iarg);
    return false;
  }
  argText(prhs[iarg], dststring, strlength);
  return true;
}

bool GetArgDbl(Args prhs, int nrhs, int iarg, double *value) {
  if (!ChkMoreArgs(iarg, nrhs)) return false;
  if (!argScalar(prhs[iarg], value)) {
    argError("QRLdll Error: Expect double at Argument %d\n", iarg);
    return false;
  }
  return true;
}

bool GetArgInt(Args prhs, int nrhs, int iarg, int32_t *value) {
  double d = 0;
  if (!GetArgDbl(prhs, nrhs, iarg, &d)) return false;
  // Truncation goes toward zero: 2.9 becomes 2 and -2.9 becomes -2. The range test below then
  // rejects infinities as well as NaN, because both comparisons fail for NaN.
  d = std::trunc(d);
  if (!(d >= -2147483648.0 && d <= 2147483647.0)) {  // NaN too
    argError("QRLdll Error: Value out of range at Argument %d\n", iarg);
    return false;
  }
  *value = int32_t(d);
  return true;
}

bool GetArglong(Args prhs, int nrhs, int iarg, int32_t *value) {
  // Same 32-bit result and range as GetArgInt; no wider type is read.
  return GetArgInt(prhs, nrhs, iarg, value);
}

int decodearg(const char *mystr, const char *const *tabstr, int maxarg) {
  // A null string or a null table counts as no match.
  if (!mystr || !tabstr) return -1;
  // The search stops at maxarg or at the first null entry, whichever comes first, so a table may
  // be null-terminated before maxarg. With duplicate names, the lowest index wins.
  for (int i = 0; i < maxarg && tabstr[i]; ++i) {
    if (strcmp(mystr, tabstr[i]) == 0) return i;
  }
  return -1;
}

// ---- last results ------------------------------------------------------------------------------

void plasterror(int itarget, int lun) {
  // A target or LUN out of range is ignored silently rather than reported.
  if (!validId(itarget) || lun < 0 || lun > 7) return;
  const SRBstatus r = lastResult(itarget, lun);
  char line[80];
  SCSIerrorstring(line, sizeof line, &r, itarget, lun);
  PrintText(line);
}

void pAllLastErrors() {
  // Only ids 0 through 6 and LUNs 0 through 6 are scanned here, not the full 0..7 range that
  // plasterror accepts.
  for (int id = 0; id < 7; ++id) {
    if (!isInstrument(id)) continue;
    for (int lun = 0; lun < 7; ++lun) {
      const uint8_t st = lastResult(id, lun).completionstatus;
      // Completion statuses 0 and 1 are passed over; any other value gets its error line printed.
      if (st != 0 && st != 1) plasterror(id, lun);
    }
  }
}

// ---- service packets ---------------------------------------------------------------------------

void setchanum(int) {
  std::vector<EACHBOX> boxes;
  // Input channels are numbered from 1 across running instruments (isrunning 1 or 2) in id order.
  // For example, id 1 with 4 inputs takes channels 1..4, and then id 3 with 8 inputs takes
  // channels 5..12.
  int nextChan = 1;
  for (int id = 0; id < kScsiIds; ++id) {
    const SCSIidConfig &r = g_inq.scsiFig[id];
    if (!r.isApplionflag || (r.isrunning != 1 && r.isrunning != 2)) continue;
    EACHBOX b;
    b.fchan = uint8_t(nextChan);
    b.lchan = uint8_t(nextChan + r.inchans - 1);
    b.scsiID = uint8_t(id);
    // The box number is the instrument's position among the running ones, not its SCSI id.
    b.box = uint8_t(boxes.size());
    boxes.push_back(b);
    nextChan += r.inchans;
  }
  SETBOXES layout;
  layout.boxes = boxes;
  // Every box receives the whole table, but a packet is built per box because firstchan and boxnum
  // differ for each one.
  for (size_t i = 0; i < boxes.size(); ++i) {
    layout.firstchan = boxes[i].fchan;
    layout.boxnum = uint8_t(i);
    const Packet p = build(layout);
    SendIcmd(boxes[i].scsiID, 0, p.w.data(), p.words());
  }
}

void sendtime(int iTarget) {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  qSetDate d;
  // The timecode is the raw time_t cut to 32 bits, while the second, minute and hour fields come
  // from local time.
  d.timecode = uint32_t(now);
  d.sec = uint32_t(local.tm_sec);
  d.min = uint32_t(local.tm_min);
  d.hour = uint32_t(local.tm_hour);
  SendIt(iTarget, build(d));
}

void iniee(uint32_t serialnum, uint8_t dramMB1, uint8_t dramMB2) {
  // The current time is sent to write_target first, then the identity packet with the serial
  // number and both DRAM bank sizes.
  sendtime(g_inq.write_target);
  qSetIdentity id;
  id.sn = serialnum;
  id.dram1 = dramMB1;
  id.dram2 = dramMB2;
  SendIt(g_inq.write_target, build(id));
}

// A zero-length WRITE BUFFER would start execution at its address, so the test moves at least one
// word; its CDB carries 24 bits of length, so it moves at most that.
int testWriteBuf(int bytecnt) {
  // Small and negative counts become 4, and other counts are rounded down to whole 4-byte words.
  // For example, 1027 gives 1024 and 2 gives 4.
  const uint32_t len = bytecnt < 4 ? 4u : uint32_t(bytecnt) & ~3u;
  if (len > 0xFFFFFFu) {
    Printf("Write Buffer Test: %u. bytes do not fit one WRITE BUFFER\n", len);
    return 1;
  }
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[len]);
  if (!buf) {
    Printf("Write Buffer Test: malloc failed for %u. bytes\n", len);
    return 1;
  }
  // Each 16-bit little-endian word holds its own word index (bytes 0,0,1,0,2,0 and so on),
  // wrapping after 65535 words.
  for (uint32_t i = 0; i + 1 < len; i += 2) {
    buf[i] = uint8_t(i / 2);
    buf[i + 1] = uint8_t((i / 2) >> 8);
  }
  const int target = g_inq.write_target;
  const int st = writebuf(target, 0, buf.get(), len, 0x888888, -2);
  // Only a status of 1 counts as success. Any other status is kept in lastWBerror and explained
  // from the last result recorded for LUN 0.
  if (st == 1) return 0;
  g_load.lastWBerror = st;
  const SRBstatus r = lastResult(target, 0);
  Printf("Write Buffer Test failed, status=%x,Host_Status=%x,target_Status=%x\n", unsigned(st),
         r.host_status, r.target_status);
  // Target status 2 is the SCSI check condition, the only case in which the sense fields are
  // printed.
  if (r.target_status == 2) {
    Printf(" sense=%x,asc=%x, asq%x\n", r.target_Sense, r.target_AddSense, r.target_AddSenseQual);
  }
  return 1;
}

// ---- the operations ----------------------------------------------------------------------------

namespace {

// Carries one command's arguments and outputs so the helpers can read by argument position. has()
// checks only the argument count, not the argument's type.
struct Op {
  int nlhs;
  matrix **plhs;
  int nrhs;
  Args prhs;
  double *result;

  bool has(int iarg) const { return iarg < nrhs; }
  void out(int k, double v) const { setOut(nlhs, plhs, k, v); }
  void outText(int k, const char *text) const { outString(nlhs, plhs, k, text); }
  bool integer(int iarg, int32_t *v) const { return GetArgInt(prhs, nrhs, iarg, v); }
  bool number(int iarg, double *v) const { return GetArgDbl(prhs, nrhs, iarg, v); }
};

bool checkId(int id, int iarg) {
  if (validId(id)) return true;
  argError("QRLdll Error: Expect a SCSI id 0..7 at Argument %d\n", iarg);
  return false;
}

// Rule A: the target at position 2, write_target when it is negative. Rule B moves write_target
// to an instrument first when the value is negative.
bool targetByRule(const Op &op, bool ruleB, int *target) {
  int32_t t = 0;
  if (!op.integer(2, &t)) return false;
  if (t < 0) {
    if (ruleB) setWtarget();
    t = g_inq.write_target;
  }
  // The write_target fallback goes through the same check, so an invalid write_target is reported
  // as an error at argument 2.
  if (!checkId(t, 2)) return false;
  *target = t;
  return true;
}

bool targetAndLun(const Op &op, int *target, int *lun) {
  int32_t l = 0;
  // The target comes from argument 2 under rule A and the LUN from argument 3; a failure in either
  // ends the command.
  if (!targetByRule(op, false, target) || !op.integer(3, &l)) return false;
  if (l < 0 || l > 7) {
    argError("QRLdll Error: Expect a LUN 0..7 at Argument %d\n", 3);
    return false;
  }
  *lun = l;
  return true;
}

void lastResultOutputs(const Op &op, int target, int lun) {
  const SRBstatus r = lastResult(target, lun);
  // Outputs 1 to 3 receive the completion, target and host status of the kept result.
  op.out(1, r.completionstatus);
  op.out(2, r.target_status);
  op.out(3, r.host_status);
}

void printCounters() {
  const SrbState &s = g_srb;
  // These counters are printed without taking the transport lock; only the busy list below is read
  // under it.
  Printf("DBwbErr = %d,WndProcASPIcnt=%d\n", g_load.lastWBerror, int(g_thread.DBwindowMessages));
  Printf("DB6con=%d, DB6kill=%d,AbFailCnt=%d,DBpostpending=%d.\n", int(s.DB6con), int(s.DB6kill),
         int(g_xfer.DBabortFailures), int(g_xfer.DBsendsPending));
  Printf("DBnotpend6=%d, DBnotpend10=%d\n", int(s.DBnotpend6), int(s.DBnotpend10));
  Printf("Dunplist=%lx,pkiller=%lx,DLL_inited=%d\n", (unsigned long)(uintptr_t)s.Dunplist,
         (unsigned long)(uintptr_t)s.abortBlock, int(g_thread.DLL_inited));
  // Counting and walking the busy entries under one lock keeps the count and the printed entries
  // consistent.
  Lock lk(g_srb.lock);
  const int busy = countbusySRB();
  if (busy == 0) return;
  Printf("%d SRBs busy, 1st is %lx\n", busy, (unsigned long)(uintptr_t)anybusySRB(-1));
  // At most ten busy entries are listed, stopping early at the first null.
  for (int j = 0; j < 10; ++j) {
    const SRBcontainer *c = anybusySRB(j);
    if (!c) break;
    const SRB_ExecSCSICmd &e = c->srb6;
    Printf("[%d] Status = %d, CDB=%x %x %x %x %x %x,HaStat=%d,TargStat =%d\n", j, e.SRB_Status,
           e.CDBByte[0], e.CDBByte[1], e.CDBByte[2], e.CDBByte[3], e.CDBByte[4], e.CDBByte[5],
           e.SRB_HaStat, e.SRB_TargStat);
  }
}

void printPool() {
  Lock lk(g_srb.lock);
  for (int k = 0; k < kNumSRB; ++k) {
    const SRBcontainer *c = g_srb.srblist[k].thisSRB;
    if (!c) continue;
    const SRB_ExecSCSICmd &e = c->srb6;
    // The LUN printed is the top three bits of CDB byte 1.
    Printf("[%d] func=%x=%s,lun=%d, buflen = %d., status = %x\n", k, e.CDBByte[0],
           getfunctext(e.CDBByte[0]), e.CDBByte[1] >> 5, int(e.SRB_BufLen), e.SRB_Status);
  }
}

// -12: every command in flight is aborted with tracing on, then the data slots give their
// buffers back, except a slot whose receive an abort could not take back: it stays busy, buffer
// and all, until that receive ends.
void killAll() {
  const bool tracing = g_xfer.DBmex;
  // Tracing is forced on only for the abort pass, and the caller's setting is put back afterwards
  // whether or not every abort worked.
  g_xfer.DBmex = true;
  const int failed = termAllSRB();
  g_xfer.DBmex = tracing;
  if (failed) Printstr("failed to kill all srbs\n");
  // Slots are bounded by both LastDataSlot and kNumSlots, and only those that still hold a buffer
  // are released.
  for (int slot = 0; slot <= g_inst.LastDataSlot && slot < kNumSlots; ++slot) {
    if (g_buf.slot[slot].InterBuf) releaseSlot(slot);
  }
}

// -50: the block of the last receive on lun is copied under the transport lock while it still
// belongs to that receive; the completion path destroys the command, so only the copy is printed.
void printLastReceive(int lun) {
  // Everything printed is gathered into this local copy while the lock is held, so no printing
  // happens under the lock.
  struct Copy {
    uintptr_t block = 0, doneptr = 0;
    uint16_t done = 0;
    SRB_ExecSCSICmd srb{};
    uint32_t firstWord = 0;
  } c;
  bool held = false;
  {
    Lock lk(g_srb.lock);
    if (const SRBcontainer *b = blockOf(g_xfer.lastrec[lun & 7])) {
      held = true;
      c.block = uintptr_t(b);
      c.doneptr = uintptr_t(b->donePtr);
      // The completion flag is read with acquire ordering, and only when the block has a done
      // pointer.
      c.done = b->donePtr ? b->donePtr->load(std::memory_order_acquire) : 0;
      c.srb = b->srb6;
      // The first word is read only when the buffer exists and is at least 4 bytes long.
      if (c.srb.SRB_BufPointer && c.srb.SRB_BufLen >= 4)
        c.firstWord = getLE32(c.srb.SRB_BufPointer);
    }
  }
  // The header line is printed even when no block is held, and then nothing follows it.
  Printstr("psrb:\n");
  if (!held) return;
  const SRB_ExecSCSICmd &e = c.srb;
  Printf("psrb(%lx): doneptr = %lx, *doneptr =%x\n", (unsigned long)c.block,
         (unsigned long)c.doneptr, c.done);
  Printf("Status =%x,HaId=%x,Target=%x,Lun=%x,BufLen=%x\n", e.SRB_Status, e.SRB_HaId, e.SRB_Target,
         e.SRB_Lun, unsigned(e.SRB_BufLen));
  Printf("BufPointer =%lx * = %lx, HaStat=%x,TargStat=%x,Sense=%lx\n",
         (unsigned long)(uintptr_t)e.SRB_BufPointer, (unsigned long)c.firstWord, e.SRB_HaStat,
         e.SRB_TargStat, (unsigned long)getLE32(e.SenseArea));
}

// -54: the rescan program, found on PATH, started without a shell and waited for.
void runRescan() {
  const qp::SpawnResult r = qp::spawn_program({"rescan.exe"}, qp::kInfinite);
  // Only a failure to start the program is reported; the program's exit status is not looked at.
  if (r.started) return;
  Printf("spawnlp('rescan.exe') failed, errno =%x [%s]\n", unsigned(r.error_number),
         r.error_number == ENOENT ? "file not found" : "?");
}

// "%02d\%02d\%02d %02d:%02d" of a build time (month, day, two-digit year, hour, minute).
void buildTimeText(int32_t t, char *text, size_t size) {
  const time_t tt = t;
  struct tm tm {};
  localtime_r(&tt, &tm);
  // tm_mon counts from 0, hence the +1, and the year is reduced to its last two digits.
  snprintf(text, size, "%02d\\%02d\\%02d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100,
           tm.tm_hour, tm.tm_min);
}

}  // namespace

void debugops(int cmd, int nlhs, matrix *plhs[], int nrhs, Args prhs, double *result) {
  const Op op{nlhs, plhs, nrhs, prhs, result};
  int32_t v = 0, w = 0;
  int target = 0, lun = 0;
  switch (cmd) {
    case -6: {
      int32_t t = 0;
      if (!op.integer(2, &t)) return;
      // A negative target means write_target. If that is not an instrument, ids are searched from
      // 6 down to 0 and the first instrument found becomes write_target. If none is found, checkId
      // decides.
      if (t < 0) {
        t = g_inq.write_target;
        if (!isInstrument(t)) {
          for (int id = 6; id >= 0; --id) {
            if (isInstrument(id)) {
              g_inq.write_target = t = id;
              break;
            }
          }
        }
      }
      if (!checkId(t, 2)) return;
      // The inquiry refreshes the target's configuration before the result and outputs are read
      // from it.
      inquire(t, g_xfer.HA);
      // Any fourth argument, whatever its value, turns on the configuration printout.
      if (op.has(3)) pfig(t, true);
      *result = recordResult(t);
      op.out(1, g_inq.scsiFig[t].isApplionflag == 2);
      op.out(2, g_inq.scsiFig[t].isSCSIdevice == 3);
      return;
    }
    case -7:
    case -8:
      SetWaitMode(cmd == -8);
      return;
    case -9:
      Printf("\nscanall claims %d boxes for adaptor %d\n", scanall(-1, nullptr), g_xfer.HA);
      return;
    case -10:
    case -11:
      g_xfer.DBmex = cmd == -11;
      return;
    case -12:
      killAll();
      return;
    case -13:
      printCounters();
      printPool();
      return;
    case -14:
    case -15:
      printPool();
      return;
    case -16:
    case -17:
      if (!op.integer(2, &v)) return;
      (cmd == -16 ? g_load.maxaddr : g_load.minaddr) = uint32_t(v);
      return;
    case -18: {
      // Unless at least three outputs are requested, nothing is read or returned.
      if (nlhs < 3) return;
      double avail = 0, load = 0;
      *result = psysheap(0);
      getmeminfo(&avail, &load);
      op.out(1, avail);
      op.out(2, load);
      return;
    }
    case -19:
      Printf("Quarlo.dll %s%s V%s\n", DateStamp, Compiler, DLLCodeVer);
      for (int id = 0; id < kScsiIds; ++id) {
        if (!isInstrument(id)) continue;
        Printf("ID %d: ", id);
        pfig(id, false);
      }
      return;
    case -20: {
      if (!targetByRule(op, true, &target)) return;
      const SCSIidConfig &r = g_inq.scsiFig[target];
      const bool inst = isInstrument(target);
      *result = recordResult(target);
      op.out(1, inst ? r.inchans : 0);
      op.out(2, inst ? r.outchans : 0);
      op.out(3, r.ModelCode);
      return;
    }
    case -21:
      target = g_inq.write_target;
      if (op.has(2)) {
        if (!op.integer(2, &v)) return;
        // A value outside 0..6 is ignored silently, and the time goes to write_target.
        if (v >= 0 && v <= 6) target = v;
      }
      sendtime(target);
      return;
    case -22: {
      int32_t sn = 0, b1 = 0, b2 = 0;
      if (!op.integer(2, &sn)) return;
      const bool banks = op.has(3);
      if (banks && !op.integer(3, &b1)) return;
      if (op.has(4) && !op.integer(4, &b2)) return;
      // Bank sizes outside 0..16 are replaced by 0 rather than rejected.
      if (b1 > 16 || b1 < 0) b1 = 0;
      if (b2 > 16 || b2 < 0) b2 = 0;
      if (banks) Printf("DRAM : 1st bank: %d. Mbytes, 2nd bank: %d. Mbytes\n", b1, b2);
      iniee(uint32_t(sn), uint8_t(b1), uint8_t(b2));
      return;
    }
    case -23:
      *result = numfreeSRB();
      return;
    case -24:
    case -25: {
      if (!targetByRule(op, true, &target)) return;
      const SCSIidConfig &r = g_inq.scsiFig[target];
      const int32_t t = cmd == -24 ? r.timecodeProms : r.timecodeExe;
      // The version buffer is zeroed and only 4 bytes are copied into it, so the text stays
      // terminated. The result is 1 only when the chosen timecode is nonzero.
      char when[32], ver[5] = {};
      buildTimeText(t, when, sizeof when);
      memcpy(ver, cmd == -24 ? r.promver : r.codever, 4);
      *result = t != 0;
      op.outText(1, when);
      op.outText(2, ver);
      op.out(3, r.ModelCode);
      return;
    }
    case -26:
      *result = 0;
      op.outText(1, g_xfer.ASPImgrName);
      op.outText(2, g_xfer.HostAdaptorName);
      return;
    case -27:
      *result = 1;
      op.outText(1, DateStamp);
      op.outText(2, DLLCodeVer);
      return;
    case -28:
      // Without a byte count, the test moves 1024 bytes.
      v = 1024;
      if (op.has(2) && !op.integer(2, &v)) return;
      *result = testWriteBuf(v);
      return;
    case -29:
    case -30:
      g_xfer.DBnoAbort = cmd == -30;
      return;
    case -31: {
      if (!op.integer(2, &v) || !op.integer(3, &w)) return;
      // Argument 2 is the address and argument 3 the value; the write always goes to write_target.
      Printf("about to write %lx to %lx\n", (unsigned long)uint32_t(w), (unsigned long)uint32_t(v));
      qWriteMem m;
      m.addr = uint32_t(v);
      m.value = uint32_t(w);
      SendIt(g_inq.write_target, build(m));
      return;
    }
    case -32:
      target = g_inq.write_target;
      if (op.has(2)) {
        if (!op.integer(2, &v)) return;
        // A negative value keeps write_target, which is then checked as well.
        if (v >= 0) {
          if (!checkId(v, 2)) return;
          target = v;
        }
      }
      if (!checkId(target, 2)) return;
      devReset(g_xfer.HA, target);
      return;
    case -33: {
      if (!op.integer(2, &v)) return;
      const bool force = op.has(3);
      // With a third argument, a negative adapter becomes 0 and is also stored as the forced
      // adapter.
      if (force && v < 0) v = 0;
      if (v < 0 || v > 7) {
        argError("QRLdll Error: Expect an adapter 0..7 at Argument %d\n", 2);
        return;
      }
      g_xfer.HA = v;
      if (force) g_inq.HAforce = v;
      return;
    }
    case -34:
      if (!targetAndLun(op, &target, &lun)) return;
      *result = tstunitrdy(target, lun, g_xfer.HA, nullptr, 1);
      if (*result != 1) plasterror(target, lun);
      lastResultOutputs(op, target, lun);
      return;
    case -35:
      if (!targetAndLun(op, &target, &lun)) return;
      // The error is printed only when the caller asks for one output or none.
      if (nlhs <= 1) plasterror(target, lun);
      *result = 0;
      lastResultOutputs(op, target, lun);
      return;
    case -37: {
      if (!targetByRule(op, true, &target)) return;
      const SCSIidConfig &r = g_inq.scsiFig[target];
      *result = r.dramKw;
      op.out(1, r.sramKw);
      op.out(2, r.isrunning);
      return;
    }
    case -39:
      pAllLastErrors();
      return;
    case -40:
    case -41: {
      double s = 0;
      if (!op.number(2, &s)) return;
      // Negative or NaN seconds are ignored without an error.
      if (!(s >= 0)) return;
      if (s * 1000 > 4294967295.0) {
        argError("QRLdll Error: Value out of range at Argument %d\n", 2);
        return;
      }
      (cmd == -40 ? g_xfer.WaitLimitRec : g_xfer.WaitLimitSend) = uint32_t(s * 1000);
      return;
    }
    case -42:
      *result = !g_xfer.DBnoAbort;
      return;
    case -43:
      Printf("cksum = %lx from addr %lx to %lx\n", (unsigned long)g_load.loadcksum,
             (unsigned long)g_load.minaddr, (unsigned long)g_load.maxaddr);
      *result = g_load.loadcksum;
      return;
    case -44:
      if (!op.integer(2, &v)) return;
      if (v < 0 || v > 7) {
        argError("QRLdll Error: Expect an adapter 0..7 at Argument %d\n", 2);
        return;
      }
      SetHostID(v);
      return;
    case -45:
      *result = g_xfer.HA;
      op.out(1, g_thread.NumAdapters);
      return;
    case -46:
      if (!op.integer(2, &v)) return;
      // Only ids 0..6 are taken; any other value leaves write_target as it is.
      if (v >= 0 && v <= 6) g_inq.write_target = v;
      return;
    case -47: {
      double addr = 0;
      if (!op.number(2, &addr) || !op.integer(3, &w)) return;
      // The address goes through int64_t before being narrowed to 32 bits, and a count of zero or
      // less reads nothing.
      if (w > 0) ReadQrlMem(uint32_t(int64_t(addr)), uint32_t(w), result, 0);
      return;
    }
    case -48:
      if (!targetByRule(op, false, &target)) return;
      if (nlhs < 2) return;
      *result = g_inq.scsiFig[target].isSCSIdevice;
      {
        // The inquiry text is 28 bytes; the 29th byte stays zero as its terminator.
        char text[29] = {};
        memcpy(text, g_inq.scsiInqText[target], 28);
        op.outText(1, text);
      }
      return;
    case -49:
      if (!op.integer(2, &v)) return;
      // Sizes from 1 to 4088 are accepted, with 1..3 raised to 4 and others rounded down to a
      // multiple of 4, so 1027 gives 1024. Values outside that range are ignored.
      if (v >= 1 && v <= 4088) g_load.LoadBufsize = v < 4 ? 4 : v & ~3;
      return;
    case -50:
      if (!op.integer(2, &v)) return;
      if (v < 0 || v > 7) {
        argError("QRLdll Error: Expect a LUN 0..7 at Argument %d\n", 2);
        return;
      }
      printLastReceive(v);
      return;
    case -51:
      if (!op.integer(2, &v)) return;
      g_load.DBpatchEnable = v != 0;
      return;
    case -52:
      if (!op.integer(2, &v)) return;
      if (v >= 1 && v <= 65535) {
        // The transfer limit is changed under the transport lock.
        Lock lk(g_srb.lock);
        g_srb.MAXxferBytes = uint32_t(v);
      }
      return;
    case -53:
      if (!op.integer(2, &v)) return;
      *result = setNoPostingMode(v != 0);
      return;
    case -54:
      runRescan();
      return;
    case -55:
      if (!op.integer(2, &v) || !op.integer(3, &w)) return;
      g_thread.DBforceNOloadASPI = v != 0;
      g_thread.DBforcehalfLoadASPI = w != 0;
      return;
    case -57:
      // With no argument, -57 does nothing and reports no error.
      if (!op.has(2)) return;
      if (!op.integer(2, &v)) return;
      g_xfer.DBinq = v != 0;
      return;
    case -58:
      if (!targetByRule(op, false, &target)) return;
      *result = g_inq.scsiFig[target].isSCSIdevice == 3;
      return;
    default:  // -36, -38, -56 and every code without an operation
      return;
  }
}

}  // namespace quarlo
