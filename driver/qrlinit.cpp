// Instrument initialisation.
#include "qrlinit.h"

#include <algorithm>
#include <cstring>

#include "cloadg.h"
#include "platform/clock.h"
#include "qrlinit_engine.h"
#include "qrlinq_scan.h"
#include "qrlscsi_thread.h"
#include "qrlscsi_xfer.h"
#include "quarlo.h"
#include "quarlo_setup.h"
#include "reqstat.h"
#include "srblist.h"

namespace quarlo {

InstrumentState g_inst;

void instResetForTests() {
  g_inst = InstrumentState{};
}

namespace {

constexpr int kNoFileName = 6;  // download code: no image named, nothing downloaded
constexpr uint32_t kSettleAfterLoadMs = 2000;

bool initTracing() {
  return g_dispatch.debug & kDbgTrace;
}

// Sample clock and measurement bandwidth of a model (3: QB1) or combination class (3: QB1).
void clockOf(int code, double *sclock, double *mbw) {
  *sclock = code == 3 ? 128000 : 51200;
  *mbw = code == 3 ? 50000 : 20000;
}

// Which boxes may form one group: QB1 alone; QA2 apart from QA2a and QA4, or with the debug switch
// QA2 and QA2a together apart from QA4.
int combinationClass(const SCSIidConfig &r) {
  if (r.ModelCode == 3) return 3;
  if (g_inst.DBallowMixQA2aAndQA2) return r.ModelCode == 1 ? 1 : 0;
  return r.ModelCode == 0 ? 0 : 1;
}

bool hasFileName(const char *name) {
  return name && name[0] && name[0] != ' ';
}

// The boxes of the active group, within the box table.
int groupFirst() {
  return std::max(g_inst.iFirstBox, 0);
}
int groupLast() {
  return std::min(g_inst.iLastBox, kMaxBoxes - 1);
}

void fillGroup(BOXGRP &g, int boxes, int firstId, int nin, int nout, const SCSIidConfig &last,
               int firstBox, int lastBox) {
  g._nBoxes = int16_t(boxes);
  g._ID4box = int16_t(firstId);
  g._nIn = int16_t(nin);
  g._nOut = int16_t(nout);
  g._Inchan4box = last.inchans;
  g._Outchan4box = last.outchans;
  g._FirstBox = int16_t(firstBox);
  g._LastBox = int16_t(lastBox);
  g._pboxfig = &last;
  clockOf(last.ModelCode, &g._SclockHz, &g._MBW);
}

// Makes the independent box's (indy) or the main group's input scales and measurement set-up
// the active ones; the others are kept with their group.
void selectGroupTables(bool indy) {
  InstrumentState &s = g_inst;
  if (s.indyTablesActive == indy) return;
  std::swap(s.Tscale, s.TscaleStored);
  saveGroupSetup(indy ? 0 : 1);
  loadGroupSetup(indy ? 1 : 0);
  s.indyTablesActive = indy;
}

// Step 6 of InitAction for the instrument at id: download, number, group, combination check.
// Returns false when initialisation stops (with result 0).
bool takeBox(int id, bool firstBox, bool scanIndy, const char *outfilename) {
  InstrumentState &s = g_inst;
  SCSIidConfig &r = g_inq.scsiFig[id];
  if (r.dramKw == 256) {
    Printstr("Current software requires that more than 1 Megabyte of DRAM memory\n");
    Printstr("be installed in the Quarlo.  Download aborted!\n");
    Printstr("Please contact the manufacturer for details.\n");
    s.nOut = 0;
    return false;
  }
  int k1 = 0;
  if (r.isrunning == 0) {
    if (!firstBox && s.DBinterBoxWait) qp::sleep_ms(s.DBinterBoxWait);
    if (initTracing())
      Printf("scan=%d, IndyBox=%d,nBoxes=%d\n", int(scanIndy), s.IndyBox, s.nBoxes);
    const bool isIndy = s.IndyBox > 0 && s.nBoxes == s.IndyBox;
    const bool download = s.IndyState == 2 ? isIndy : !isIndy || s.IndyState == 0;
    if (download) {
      if (!hasFileName(outfilename)) {
        k1 = kNoFileName;
      } else {
        k1 = loadandgo(outfilename, id);
        if (k1 == kLoadNoImage) Printf("Download File Not Found [%s]\n", outfilename);
        if (k1 == kLoadWriteFailed) Printf("DownLoad error to SCSI ID %d \n", id);
      }
      // The download inquired the id again: one that no longer holds an instrument is left out.
      if (!r.isApplionflag) return true;
      r.isrunning = isrunningAfterLoad(k1);
      if (k1 == kLoadStarted)
        s.timeafterload = std::max<uint32_t>(qp::tick_count() + kSettleAfterLoadMs, 1);
    }
  }

  const int b = s.nBoxes;
  const bool isIndy = s.IndyBox > 0 && b == s.IndyBox;
  s.ID4box[b] = s.ID4boxAll[b] = id;
  s.Box4ID[id] = b;
  if (r.outchans < 0) {
    r.outchans = int16_t(-r.outchans);
    Printstr("Disconnect not supported \n");
  }
  if (!isIndy) {
    // A box without channels gets an empty range, so no channel number finds it.
    s.BaseInChan4box[b] = s.MaxInChan4box[b] = s.nIn;
    s.BaseOutChan4box[b] = s.MaxOutChan4box[b] = s.nOut;
  }
  if (r.isrunning) {
    if (scanIndy && isIndy) {
      BOXGRP &g = s.IndyGrp;
      fillGroup(g, 1, id, r.inchans, r.outchans, r, b, b);
      s.BaseInChan4box[b] = s.BaseOutChan4box[b] = 0;
      s.MaxInChan4box[b] = r.inchans;
      s.MaxOutChan4box[b] = r.outchans;
      s.IndyState = 0;
      selectGroupTables(false);
      setIndyBox(2);
      if (initTracing()) Printstr("setting up IndyBox in InitAction\n");
      return true;
    }
    if (!scanIndy && !isIndy && s.nIn + r.inchans <= kMaxInChans) {
      s.BaseInChan4box[b] = s.nIn;
      s.nIn += r.inchans;
      s.BaseOutChan4box[b] = s.nOut;
      s.nOut += r.outchans;
      s.MaxInChan4box[b] = s.nIn;
      s.MaxOutChan4box[b] = s.nOut;
      fillGroup(s.MainGrp, b + 1, s.ID4box[0], s.nIn, s.nOut, r, 0, b);
      if (s.IndyState != 2) {
        s.iFirstBox = 0;
        s.iLastBox = b;
      }
      g_setup.gSclockHz = s.MainGrp._SclockHz;
      g_setup.g_MBW = s.MainGrp._MBW;
      if (initTracing()) Printstr("setting up MainGrp in InitAction\n");
    }
  }
  if (isIndy) return true;  // the independent box stays out of the main group
  s.boxfig[b] = &r;
  ++s.nBoxes;

  const int cls = combinationClass(r);
  if (s.g_modeltype != -1 && k1 != kNoFileName && cls != s.g_modeltype) {
    Printstr("Can't combine QA2, QA2a, QA4, and QB1!\n");
    Printf("IndyBox=%d,ModelCode=%d,g_modeltype = %d, thismodel =%d, k1=%d\n", s.IndyBox,
           r.ModelCode, s.g_modeltype, cls, k1);
    Printf("nBoxes=%d\n", s.nBoxes);
    s.nOut = 0;
    return false;
  }
  s.g_modeltype = cls;
  clockOf(cls, &g_setup.gSclockHz, &g_setup.g_MBW);
  return true;
}

// Steps 4 to 7 of InitAction: finds the boxes and takes each. Returns false when initialisation
// stops (with result 0).
bool findAndTakeBoxes(const char *outfilename) {
  InstrumentState &s = g_inst;
  engineUseReadyTable();
  s.nIn = s.nOut = s.nBoxes = 0;
  const int skipped = g_inq.DBskipID;
  if (s.IndyBox > 0 && s.IndyState != 2) g_inq.DBskipID = s.ID4boxAll[s.IndyBox];
  const SCSIidConfig *found = Config();
  g_inq.DBskipID = skipped;
  if (g_args.DBmsgs && g_xfer.HA != 0)
    Printf("Selected logical Adapter # %d (0..%d)\n", g_xfer.HA, g_thread.NumAdapters - 1);
  if (found) {
    int instruments = 0;
    for (const SCSIidConfig &r : g_inq.scsiFig) instruments += r.isApplionflag != 0;
    instruments = std::min(instruments, kMaxBoxes);
    bool scanIndy = false;
    if (s.IndyBox <= 0 && s.IndyState == 2) {
      s.IndyBox = instruments - 1;
      scanIndy = true;
      if (initTracing()) Printf("ScanIndy: IndyBox = %d\n", s.IndyBox);
      if (instruments < 2) {
        s.IndyState = 0;
        s.IndyBox = -1;
        scanIndy = false;
        selectGroupTables(false);
      }
    }
    int taken = 0;
    for (int id = 0; id < kScsiIds; ++id) {
      if (!g_inq.scsiFig[id].isApplionflag) continue;
      if (taken == kMaxBoxes || s.nBoxes >= kMaxBoxes) {
        Printf("At most %d boxes are used: SCSI ID %d is left out\n", kMaxBoxes, id);
        continue;
      }
      if (!takeBox(id, taken++ == 0, scanIndy, outfilename)) return false;
    }
  }
  if (s.IndyState == 2) {
    s.nIn = s.IndyGrp._nIn;
    s.nOut = s.IndyGrp._nOut;
  }
  if (s.nBoxes == 0) s.nIn = s.nOut = 0;
  return true;
}

}  // namespace

bool boxInGroup(int box) {
  return box >= groupFirst() && box <= groupLast();
}

int InitAction(const char *outfilename) {
  InstrumentState &s = g_inst;
  s.g_modeltype = -1;
  if (!s.DLLinitDone) {
    g_args.Printfar = initialPrintHook(g_args.Printfar);
    Printstr("InitAction test of Printstr\n");
    g_status.BiasDetected = -1;
    s.haveINITed = initASPI();
    s.DLLinitDone = true;
    // The records are decoded on the completion path; the scan and the downloads reach the boxes
    // through the transport's port.
    installInquiryDecoding();
    g_load.port = &transportPort();
    engineInstallStatusChannel();
  }
  setUpNotices();  // Octave: the client's functions run from this thread's pump
  // "IOinit" for a group ("ioinit" flags) works on that group's input scales and set-up.
  selectGroupTables(s.IndyState == 2);

  if (g_dispatch.m_bNoScsi) {
    s.nIn = s.nOut = 2;
    s.haveINITed = 8;
  } else if (s.haveINITed < 0) {
    Printf("SCSI host adapter can't be initialized.(%d)  \n", s.haveINITed);
    setDebug(g_dispatch.debug | kDbgEcho);
    g_dispatch.m_bNoScsi = true;
    s.nIn = s.nOut = 0;
    s.haveINITed = 8;
  } else if (s.haveINITed == 0) {
    Printstr("SCSI host adapter not initialized");
    return -1;
  } else {
    if (g_args.DBmsgs && s.haveINITed > 1)
      Printf("%d logical scsi adapters available.\n", s.haveINITed);
    if (!findAndTakeBoxes(outfilename)) return 0;
  }
  const int result = s.nIn;

  bool reinit = true;
  if (s.haveINITed == 8) {
    // Without hardware: one box of the given channels, on tables of the engine's own.
    if (s.IOinitDone[0] || s.IOinitDone[1]) engineFreeAllBuffers();
    engineUseDummyTables();
    s.nBoxes = 1;
    s.IOinitDone[0] = -1;
    s.iFirstBox = s.iLastBox = 0;
    s.BaseInChan4box[0] = s.BaseOutChan4box[0] = 0;
    s.MaxInChan4box[0] = s.nIn;
    s.MaxOutChan4box[0] = s.nOut;
    g_dispatch.m_bNoScsi = true;
  } else {
    const int grp = addressedGroup();
    if (s.IOinitDone[grp] == s.nBoxes) {
      s.NoneRunning = s.nBoxes > 0 && s.nIn == 0 && s.IndyState != 2;
      return result;
    }
    if (s.IndyState == 0 && s.IOinitDone[0] != 0 && !s.NoneRunning) {
      for (int b = groupFirst(); b <= groupLast(); ++b) engineKillStatus(b);
      engineFreeAllBuffers();
    } else {
      reinit =
          s.IndyState == 0 ? s.IOinitDone[0] == 0 : s.IOinitDone[0] == 0 && s.IOinitDone[1] == 0;
    }
    s.IOinitDone[grp] = s.nBoxes;
    SetWaitMode(0);
    for (int b = groupFirst(); b <= groupLast(); ++b) engineAttachStatusBuffer(b);
    s.NoneRunning = s.nBoxes > 0 && s.nIn == 0;
  }

  // Slots 15 - b are the status slots of every box, the independent one included.
  s.LastDataSlot = 15 - std::max(s.nBoxes, s.IndyBox > 0 ? s.IndyBox + 1 : 0);
  if (reinit) {
    if (initTracing())
      Printf("ReInitBufferFlags, IndyState =%d,NoneRunning =%d\n", s.IndyState, int(s.NoneRunning));
    engineResetSlotTables();
  }
  for (int ch = 1; ch <= std::min(s.nIn, kMaxInChans); ++ch) s.Tscale[ch] = kDefaultTscale;
  if (!s.NoneRunning) {
    for (int b = groupFirst(); b <= groupLast(); ++b) {
      if (engineStatusPending(b)) continue;
      if (initTracing()) Printf("Priming pump for status reqs for box %d\n", b);
      enginePrimeStatusBlock(b);
    }
    for (int b = groupFirst(); b <= groupLast(); ++b) engineRequestBiasAndImmediate(b);
  }
  return result;
}

void setIndyBox(int newstate) {
  InstrumentState &s = g_inst;
  if (newstate == s.IndyState) return;
  if (s.IndyState != 0 && newstate == 0) {
    Printstr("Cannot revert from Indy Box mode \n");
    return;
  }
  const BOXGRP &target = newstate == 1 ? s.MainGrp : s.IndyGrp;
  BOXGRP &leaving = newstate == 1 ? s.IndyGrp : s.MainGrp;
  if (s.IndyBox > 0 && target._nBoxes > 0 && s.IndyState != 0 && leaving._nBoxes > 0) {
    // The boxes of the group being left keep running at the clock they were last told.
    leaving._SclockHz = g_setup.gSclockHz;
    leaving._MBW = g_setup.g_MBW;
  }
  s.IndyState = newstate;
  selectGroupTables(newstate == 2);
  if (s.IndyBox > 0 && target._nBoxes > 0) {
    s.iFirstBox = target._FirstBox;
    s.iLastBox = target._LastBox;
    g_setup.gSclockHz = target._SclockHz;
    g_setup.g_MBW = target._MBW;
    s.nBoxes = target._nBoxes;
    s.nIn = target._nIn;
    s.nOut = target._nOut;
    if (target._pboxfig) s.g_modeltype = target._pboxfig->ModelCode;
    if (newstate == 2 && s.IndyBox < kMaxBoxes) {
      // The independent box is numbered from channel 1 on its own.
      s.BaseInChan4box[s.IndyBox] = s.BaseOutChan4box[s.IndyBox] = 0;
      s.MaxInChan4box[s.IndyBox] = target._nIn;
      s.MaxOutChan4box[s.IndyBox] = target._nOut;
    }
    if (initTracing()) {
      Printf("setIndyBox(%d) id:%d Quarlo sn %d,nBoxes =%d, nIn=%d\n", newstate, target._ID4box,
             target._pboxfig ? target._pboxfig->serialnum : 0, s.nBoxes, s.nIn);
    }
  } else if (newstate == 1 && s.IndyBox > 0) {
    s.IOinitDone[0] = 0;  // the main group is initialised by the next "IOinit"
  } else {
    if (initTracing()) {
      Printf(" setIndyBox(%d) aborted, Indybox=%d,_nBoxes=%d,IOinitDone[0]=%d\n", newstate,
             s.IndyBox, target._nBoxes, s.IOinitDone[0]);
    }
    s.IndyState = 0;
    selectGroupTables(false);
  }
}

void lyzerAtExit() {
  InstrumentState &s = g_inst;
  if (s.IndyBox > 0) {
    setIndyBox(2);
    for (int b = groupFirst(); b <= groupLast(); ++b) engineKillStatus(b);
    if (s.IndyBox < kMaxBoxes) engineDropStatusBuffer(s.IndyBox);
    s.IOinitDone[1] = 0;
    setIndyBox(1);
  }
  if (s.IOinitDone[0] != 0 && !s.NoneRunning) {
    for (int b = groupFirst(); b <= groupLast(); ++b) engineKillStatus(b);
  }
  engineAbortDataRequests(s.LastDataSlot);
  s.LastDataSlot = -1;
  if (s.DLLinitDone || transportUp()) s.WasInited = true;
  qrlmexAtExit();
  s.DLLinitDone = false;
  s.IOinitDone[0] = 0;
  s.NoneRunning = false;
  engineForgetReadyTable();
  engineFreeAllBuffers();
  if (engineAbortedFunctionsRemain()) Printstr("Aborted functions not cleared!\n");
  engineStatusAtExit();
  resetPrintf();
}

}  // namespace quarlo
