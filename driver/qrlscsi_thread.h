// The transport's completion thread and notification window, and its start-up and shut-down.
//
// One worker thread waits on 25 auto-reset events: event 0 ends it, event i (1..24) belongs to
// pool block i. For each completion it continues a receive that has pieces left, or finishes the
// command: outcome records first (last result per target and LUN, inquiry answer, a waited
// receive's data), then the done flag (a release store), then the completion routine is posted
// to the hidden window "DLLWClass" as message 0x4D42, and the command is destroyed. The window
// belongs to the thread that brought the transport up (the client's); the routine runs there when
// that thread handles its messages (DoYield, doyield.h).
//
// Shut-down order: abort what is in flight, unload the bus library (which stops the bus and ends
// everything still pending), end the worker (it first finishes every completion already
// signalled) and join it within a time limit, then free. A block the bus never ended is kept, with
// its buffer and event, rather than freed under a bus that could still write into it.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "doyield.h"
#include "scsierr.h"

namespace qp {
struct Event;
}

namespace quarlo {

constexpr uint32_t kNotifyMessage = 0x4D42;
constexpr int kNumEvents = 25;
constexpr int kMaxTargets = 8;

// Called by the completion path with every inquiry's status and answer, before the done flag is
// published (the decoder of the configuration records installs itself here).
using InquiryHook = void (*)(int target, uint8_t status, const uint8_t *answer, int bytes);

struct WorkerEnd;  // how the worker tells that it ended

struct ThreadState {
  bool up = false;  // events, worker and window exist
  std::thread *worker = nullptr;
  std::shared_ptr<WorkerEnd> workerEnd;
  qp::Event *ASPICompletionEvent[kNumEvents] = {};
  uintptr_t hWndQrlDLL = 0;  // the hidden window
  int16_t NumAdapters = 0;   // adapters, or -4 when the bus library is not usable
  bool DLL_inited = false;
  bool libraryLoaded = false;
  bool NoPosting = false;  // callers watch status bytes and finish commands with scsiComplete
  bool DBforcehalfLoadASPI = false;
  bool DBforceNOloadASPI = false;
  uint32_t workerJoinLimitMs = 5000;  // real time KillEvents waits for the worker
  // Outcome of the last completion per target and LUN, and of the last one overall.
  SRBstatus DBlastResult[kMaxTargets][kMaxTargets] = {};
  uint8_t DBlastTargetError = 0, DBlastHostError = 0;
  // The last inquiry answer per target.
  uint8_t inquiryAnswer[kMaxTargets][64] = {};
  InquiryHook inquiryHook = nullptr;
  // Diagnostic counters.
  uint32_t DBworkerPasses = 0, DBcompletions = 0, DBwindowMessages = 0;
  uint32_t DBerrors = 0, DBrecErrors = 0;
  uint8_t DBlastRecError = 0;
  uint32_t DBstrayNotifications = 0;
  uint32_t DBpostFailed = 0;
  // Events of blocks kept at shut-down: the bus may still notify them.
  std::vector<qp::Event *> keptEvents;
};
extern ThreadState g_thread;

// Brings the transport up; returns the adapter count, -4 (no usable bus library) or -1.
int initASPI();
// Shuts the transport down.
void qrlmexAtExit();
// Ends the worker and closes the events.
void KillEvents();
bool initQrlWindow();
void killQrlWindow();
// Finishes the command whose done flag is flag when its block has ended: under the transport
// lock, once per command whoever comes first (this or the worker). Returns its status, else 0.
uint8_t scsiComplete(const DoneFlag *flag);

bool transportUp();
qp::Event *completionEvent(int index);
void keepInquiryAnswer(int target, uint8_t status, const uint8_t *answer, int bytes);

// Shuts the transport down if it is up and returns every transport module (pool, flags, settings,
// waits, texts) to its state at load. The caller stops the simulated bus first.
void transportResetForTests();

}  // namespace quarlo
