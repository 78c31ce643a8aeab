// Instrument initialisation.
#include "qrlinit.h"

#include "qrlscsi.h"
#include "quarlo.h"
#include "reqstat.h"

namespace quarlo {

InstrumentState g_inst;

void instResetForTests() {
  g_inst = InstrumentState{};
}

static void useNoHardware() {
  InstrumentState &s = g_inst;
  s.haveINITed = 8;
  s.nBoxes = 1;
  s.IOinitDone[0] = -1;
  s.iFirstBox = s.iLastBox = 0;
  s.BaseInChan4box[0] = s.BaseOutChan4box[0] = 0;
  s.MaxInChan4box[0] = s.nIn;
  s.MaxOutChan4box[0] = s.nOut;
  g_dispatch.m_bNoScsi = true;
}

int InitAction(const char *outfilename) {
  (void)outfilename;  // the firmware image matters only when boxes are brought up
  InstrumentState &s = g_inst;
  s.g_modeltype = -1;
  if (!s.DLLinitDone) {
    g_args.Printfar = initialPrintHook(g_args.Printfar);
    Printstr("InitAction test of Printstr\n");
    g_status.BiasDetected = -1;
    s.haveINITed = aspiLoad();
    s.DLLinitDone = true;
  }
  if (g_dispatch.m_bNoScsi) {
    s.nIn = s.nOut = 2;
  } else if (s.haveINITed < 0) {
    Printf("SCSI host adapter can't be initialized.(%d)  \n", s.haveINITed);
    setDebug(g_dispatch.debug | kDbgEcho);
    g_dispatch.m_bNoScsi = true;
    s.nIn = s.nOut = 0;
  } else if (s.haveINITed == 0) {
    Printstr("SCSI host adapter not initialized");
    return -1;
  } else {
    // An adapter is there, but scanning it for boxes and booting them is not in this driver yet.
    err("IOinit: box discovery is not available in this driver\n");
    return -1;
  }

  useNoHardware();
  s.LastDataSlot = 15 - s.nBoxes;
  for (int ch = 1; ch <= s.nIn && ch <= kMaxInChans; ++ch) s.Tscale[ch] = 0.00043159258f;
  return s.nIn;
}

}  // namespace quarlo
