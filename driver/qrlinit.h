// Instrument initialisation: the driver-wide state of the boxes and groups, "IOinit"'s work
// (InitAction), switching between the main group and the independent box (setIndyBox), and the
// shut-down of everything (lyzerAtExit).
//
// Box numbers: the boxes found are numbered 0, 1, ... in SCSI id order, at most kMaxBoxes of them
// whatever the adapter reports, with at most kMaxInChans inputs in all. The main group is boxes
// 0..n-1; the independent box, when one is set up, is the last box found (IndyBox) and is kept
// out of the main group. Each group keeps its own channel counts, clock and measurement set-up in
// its BOXGRP record; the per-box tables (channels, ids, records) are indexed by box number and
// the two groups never share an entry.
#pragma once

#include <cstdint>

#include "qrlinq.h"
#include "quarlo_packets.h"

namespace quarlo {

constexpr int kMaxBoxes = 7;
constexpr int kMaxInChans = 28;
constexpr float kDefaultTscale = 0.00043159258f;  // input range / 23170 of the 10 V range

// A group of boxes: the main group or the independent box.
struct BOXGRP {
  int16_t _nBoxes = 0, _ID4box = 0, _nIn = 0, _nOut = 0;
  int16_t _Inchan4box = 0, _Outchan4box = 0;  // inputs and outputs of the group's last box
  int16_t _FirstBox = 0, _LastBox = 0;
  double _SclockHz = 0, _MBW = 0;
  const SCSIidConfig *_pboxfig = nullptr;  // the record of the group's last box
  // The group's measurement set-up while it is inactive is kept by the set-up commands
  // (g_setup.saved, quarlo_setup.h).
};

struct InstrumentState {
  bool DLLinitDone = false;
  int haveINITed = 0;          // adapter count, -4, -1, or 8 when no hardware is used
  int IOinitDone[2] = {0, 0};  // per group: boxes initialised, -1 = without hardware
  bool NoneRunning = false;    // boxes were found but none gives inputs
  bool WasInited = false;
  int IndyState = 0;           // 0 one group, 1 main group active, 2 independent box active
  int IndyBox = -1;            // box number of the independent box; -1 or 0 for none
  uint32_t timeafterload = 0;  // tick count before which no command may run
  int nBoxes = 0, nIn = 0, nOut = 0;
  int iFirstBox = 0, iLastBox = 0;
  int BaseInChan4box[kMaxBoxes] = {}, MaxInChan4box[kMaxBoxes] = {};
  int BaseOutChan4box[kMaxBoxes] = {}, MaxOutChan4box[kMaxBoxes] = {};
  int ID4box[kMaxBoxes] = {};                  // SCSI id of each box
  int ID4boxAll[kMaxBoxes] = {};               // the same, kept for the independent box too
  int Box4ID[kScsiIds] = {};                   // box number of each SCSI id
  const SCSIidConfig *boxfig[kMaxBoxes] = {};  // the configuration record of each box
  BOXGRP MainGrp, IndyGrp;
  int g_modeltype = -1;  // combination class of the boxes, -1 before the first box
  // The active group's clock and bandwidth are the set-up's (g_setup.gSclockHz, g_MBW).
  int LastDataSlot = -1;
  uint32_t DBinterBoxWait = 10;  // ms before downloading to the second and later boxes
  bool DBallowMixQA2aAndQA2 = false;
  // The active group's input scale table (input range / 23170 per input channel 1..28); the other
  // group's is kept in TscaleStored (TscaleMain or TscaleIndy, whichever is not active). The
  // measurement set-up moves with them (saveGroupSetup / loadGroupSetup, quarlo_setup.h).
  float Tscale[kMaxInChans + 1] = {};
  float TscaleStored[kMaxInChans + 1] = {};
  bool indyTablesActive = false;  // the active ones are the independent box's
};
extern InstrumentState g_inst;
void instResetForTests();

// The group that commands address now: 1 for the independent box, else 0.
inline int addressedGroup() {
  return g_inst.IndyState == 2 ? 1 : 0;
}

// Whether a box number from a caller names a box of the active group.
bool boxInGroup(int box);

// Brings the boxes up; returns the total number of inputs, 0, or -1. outfilename names the
// firmware image (null, empty or blank-led for none).
int InitAction(const char *outfilename);
// Switches to the main group (1) or the independent box (2); 0 only while no group was set up.
void setIndyBox(int newstate);
// Stops the status requests and data requests, shuts the transport down and forgets the groups'
// initialisation. Prints only through the print hook.
void lyzerAtExit();

}  // namespace quarlo
