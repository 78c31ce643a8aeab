// The measurement set-up commands of module quarlo and the state they keep for the acquisition:
// inputs, clock and trigger ("inpgain", "inpset", "trigger", quarlo_input.cpp) and what the boxes
// compute and how ("compute", "process", "event", "setwindow", "setkernel", "settones",
// "rpmreq", "capture", "playback", "rawcommand", "delayms", quarlo_setup.cpp).
//
// Every handler decodes all of its arguments and checks every channel before it changes anything:
// a command that is refused sends nothing and leaves the state below as it was, so host and boxes
// stay in step. Walks over boxes cover the active group only (iFirstBox..iLastBox).
#pragma once

#include <cstdint>

#include "commands.h"
#include "qrlinit.h"
#include "quarlo_packets.h"

namespace quarlo {

// What these commands ask of the status channel and the acquisition engine. The status channel
// installs it (g_setup.links); without it the calls do nothing and "rpmreq get" answers -1.
struct SetupLinks {
  void *ctx = nullptr;
  // "rpmreq get": the last tachometer speed when a new one has arrived since the last read (it is
  // then marked read), else -1.
  double (*takeNewSpeed)(void *ctx) = nullptr;
  // "capture": clears the capture-done flag of the status record before the capture is sent.
  void (*clearCaptureDone)(void *ctx) = nullptr;
  // "playback getsize/getstat" reached box b: its capture status answer is now pending (traced
  // with debug bit 3 as "getsize/stat: Drdy[].stat =%x,capreqpending=%d.\n").
  void (*captureRequestSent)(void *ctx, int box) = nullptr;
  // "playback getinpset": the stored input set-up of the status record is no longer current.
  void (*inputSetupStale)(void *ctx) = nullptr;
  // "rawcommand" restart to all boxes: stop every status request, then abort every data request.
  void (*stopAllStatus)(void *ctx) = nullptr;
  void (*abortAllData)(void *ctx) = nullptr;
};

// The measurement set-up record a group keeps while the other group is addressed (BOXGRP's
// svCompute and svEnableChans).
struct SavedSetup {
  qCompute svCompute;
  uint32_t svEnableChans = 0;
};

struct SetupState {
  double gSclockHz = 51200;         // sample clock of the active group, Hz
  double g_MBW = 20000;             // its measurement bandwidth, Hz (gSclockHz / 2.56)
  uint32_t lEnableChannelMask = 0;  // bit k - 1: system input channel k is enabled
  qInpGain InpGain;                 // the last input gain packet sent
  qInpSet InpSet;                   // the last input set-up sent (Enable: of the first box)
  qCompute Compute;                 // qCompute: the spectra the boxes compute now
  SavedSetup saved[2];              // per group (0 main, 1 independent box)
  const SetupLinks *links = nullptr;
};
extern SetupState g_setup;
void setupResetForTests();

// Switching groups: the group being left keeps its set-up, the group addressed next brings its
// own back (qCompute and the channel enable mask).
void saveGroupSetup(int group);
void loadGroupSetup(int group);

// The decimation table of the active group's boxes: zDfac50 for QB1 (g_modeltype 3), else zDfac.
// 13 factors, then the end mark 32767.
const int *decimationTable();

// Handlers.
void inpgainOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void inpsetOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void triggerOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void computeOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void processOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void eventOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void setwindowOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void setkernelOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void settonesOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void rpmreqOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void captureOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void playbackOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void rawcommandOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void delaymsOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);

// ---- shared by the handlers of both files ----------------------------------------------------

// The box numbers of the active group, kept inside the box tables.
inline int firstBox() {
  return g_inst.iFirstBox < 0 ? 0 : g_inst.iFirstBox;
}
inline int lastBox() {
  return g_inst.iLastBox >= kMaxBoxes ? kMaxBoxes - 1 : g_inst.iLastBox;
}

// Input channel v of the active group, checked as CheckVi does (min..nIn, message BadChan) and
// owned by a box of the group: true with the channel, its box and its number within the box.
// Otherwise reported, badarg set, false.
struct InputChan {
  int chan = 0, box = 0, inbox = 0;
};
bool checkInput(double v, int min, InputChan *out);

// Sends the packet to every box of the active group, iLastBox down to iFirstBox; true when every
// box took it.
bool sendToGroup(const Packet &packet);

}  // namespace quarlo
