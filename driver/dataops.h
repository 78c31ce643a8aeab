// Data requests and their completion (module dataops): "datareq" splits a channel list by box,
// takes one request id and transfer slot per box, sends each box its data request packet and posts
// one receive per box (dataops.cpp); assembly finds where a group's blocks landed (findslots,
// dataops_assemble.cpp); conversion turns them into the client's values (ToDouble,
// dataops_convert.cpp); "datardy", "dataget" and "dataabort" use the handle (dataops.cpp).
//
// Everything here runs on the client's thread (commands and the completion routines that the
// notification window runs there). The slot and request tables are buflist's (g_buf).
#pragma once

#include <cstdint>

#include "buflist.h"
#include "commands.h"

namespace quarlo {

// Function codes (Part of the data request packet's `func`; 10 and 11 only from the zoom rule).
enum DataFunc : int {
  kFuncTimei = 0,
  kFuncTimea = 1,
  kFuncAspeci = 2,
  kFuncAspeca = 3,
  kFuncCspec = 4,
  kFuncXfer = 5,
  kFuncImpulse = 6,
  kFuncAcor = 7,
  kFuncCcor = 8,
  kFuncCoh = 9,
  kFuncZoomTimei = 10,
  kFuncZoomTimea = 11,
  kFuncFft = 12,
  kFuncWhoitone = 13,
  kFuncDecimtime = 14,
  kNumDataFuncs = 15
};

// Element format (DataType) of a function code: 0 int16, 1 complex int16, 2 float, 3 complex
// float; -1 for a code outside 0..14.
int dataTypeOf(int func);
// Whether a function code names a two-channel function (reference channel).
bool isTwoChannel(int func);
// LUN of the receive for a function code as selected by keyword (before the zoom rule).
int lunOf(int func);
// Whether a block marked `blockFunc` answers a request for `reqFunc`: equal codes, or a
// "whoitone" request answered by a block the box marked 11. Assembly and conversion both use it.
bool funcMatches(int reqFunc, int blockFunc);

// The element count a block's 16-bit `numel` can tell: a block of noe elements (up to 1048576)
// says min(noe, 65535); a full block of more is told by 65535.
uint16_t numelFor(int32_t noe);

// State of the data requests, apart from buflist's tables. Reset by dataResetForTests.
struct DataState {
  int l_iLastSlot = -1;  // handle of the most recent assembly
  int waitSetting = 0;   // wait mode given to the transport by the last data request
  int lastIdFound = -1;  // id scans continue after the previous find
  // Abort ring (diagnostics) and its counters.
  int aboringid[16] = {}, aboringslot[16] = {}, aboringstat[16] = {};
  int aboIndex = 0;
  uint32_t DBabofail = 0;
  bool forceloop4debug = false;
  bool DBnegREQ = false;
  bool DBwhoi = false;
  bool InterleaveTime = false;  // C API form, format 0: channel-interleaved output
  bool SlotSwapped[kNumSlots] = {};
  // Ids whose receive was taken back before their data came: a box that still sends them must
  // not feed a new request of the same id, so the id scan takes such an id only when no other is
  // free.
  bool killedUnanswered[kNumRequests] = {};
};
extern DataState g_data;
// Returns the data requests and buflist's tables to their state at load.
void dataResetForTests();

// ---- handlers --------------------------------------------------------------------------------

void DataReqOps(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void DataRdyOps(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void DataGetOps(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void DataAbortOps(int nlhs, matrix *plhs[], int n, Args prhs, double *result);

// ---- assembly, conversion, abort -------------------------------------------------------------

// Assembly of the group that starts at handle: 0 not ready, 1 ready (slot list complete), 2
// failed, 3 no request. *result: numavgs, 0.0, -2.0 or -1.0.
int findslots(int handle, double *result);
// The completion routine of a group's receives when a ready notice was asked for.
void ReceiveCallback(uint32_t handle);

// Where conversion writes. Doubles form (Octave): re/im are n x channels doubles. C API form:
// re/im are the caller's storage, 16-bit integers for formats 0 and 1 (unscaled), floats for 2
// and 3. im is needed for formats 1 and 3.
struct DataDest {
  bool capi = false;
  void *re = nullptr;
  void *im = nullptr;
  double ovl[kMaxInChans] = {};  // overload channel list
  int novl = 0;
  double seq[2] = {};                   // sequence value, hdrlong or speed
  uint32_t hdrs[2 * kMaxInChans] = {};  // words 0 and 1 of each channel's header
  int nhdrs = 0;                        // channels whose header words are in hdrs
};
// Converts the group's blocks (status 1 of findslots) into dest, frees what it used up and
// releases the group's ids. False when it stopped on a fault (reported).
bool ToDouble(int handle, DataDest *dest);
// Number of channels of the group (bits of Dchan of the handle).
int groupChannels(int handle);

// Aborts the group of handle; returns the abort code.
int abortRequest(int handle);
// Aborts every request of the active group's selection.
void AbortAll();

}  // namespace quarlo
