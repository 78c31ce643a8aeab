// Instrument initialisation: the driver-wide state of the boxes and groups, "IOinit"'s work.
#pragma once

#include <cstdint>

namespace quarlo {

constexpr int kMaxBoxes = 7;
constexpr int kMaxInChans = 28;

struct InstrumentState {
  bool DLLinitDone = false;
  int haveINITed = 0;          // adapter count, -4, -1, or 8 when no hardware is used
  int IOinitDone[2] = {0, 0};  // per group: boxes initialised, -1 = without hardware
  bool WasInited = false;
  int IndyState = 0;  // 0 one group, 1 main group active, 2 independent box active
  int IndyBox = -1;
  uint32_t timeafterload = 0;  // tick count before which no command may run
  int nBoxes = 0, nIn = 0, nOut = 0;
  int iFirstBox = 0, iLastBox = 0;
  int BaseInChan4box[kMaxBoxes] = {}, MaxInChan4box[kMaxBoxes] = {};
  int BaseOutChan4box[kMaxBoxes] = {}, MaxOutChan4box[kMaxBoxes] = {};
  int ID4box[kMaxBoxes] = {};  // SCSI id of each box
  int g_modeltype = -1;
  int LastDataSlot = -1;
  bool DBallowMixQA2aAndQA2 = false;
  float Tscale[kMaxInChans + 1] = {};  // input range / 23170 per input channel 1..28
};
extern InstrumentState g_inst;
void instResetForTests();

// The group that commands address now: 1 for the independent box, else 0.
inline int addressedGroup() {
  return g_inst.IndyState == 2 ? 1 : 0;
}

// Brings the boxes up; returns the total number of inputs, 0, or -1. outfilename names the
// firmware image (empty or blank-led for none).
int InitAction(const char *outfilename);

}  // namespace quarlo
