// The completion thread, the notification window, start-up and shut-down of the transport.
#include "qrlscsi_thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/event.h"
#include "platform/window.h"
#include "qrlscsi.h"
#include "qrlscsi_cmd.h"
#include "qrlscsi_xfer.h"
#include "quarlo.h"
#include "srblist.h"

namespace quarlo {

ThreadState g_thread;

struct WorkerEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

const char *const kWindowClass = "DLLWClass";
const char *const kWindowTitle = "ORVN Quarlo DLL";

bool tracing() {
  return g_xfer.DBmex;
}

// The outcome records of one completed block.
void DLLResultProc(SRBcontainer *c) {
  ++g_thread.DBcompletions;
  const SRB_ExecSCSICmd &s = c->srb6;
  if (s.SRB_Cmd != SC_EXEC_SCSI_CMD) return;
  g_thread.DBlastTargetError = s.SRB_TargStat;
  g_thread.DBlastHostError = s.SRB_HaStat;
  SRBstatus &r = g_thread.DBlastResult[std::min<int>(s.SRB_Target, 7)][std::min<int>(s.SRB_Lun, 7)];
  srbstatset(&s, &r);
  if (s.SRB_TargStat || s.SRB_HaStat || r.completionstatus == SS_ERR) ++g_thread.DBerrors;
}

// Finishes a command whose block ended with status st: records, done flag, routine, destruction.
// Transport lock held.
void finishCommand(ASPIcommand *cmd, uint8_t st) {
  SRBcontainer *c = cmd->cp;
  cmd->completed = true;
  DLLResultProc(c);
  const uint8_t op = c->srb6.CDBByte[0];
  ASPIcommand6 *c6 = cmd->srbtype == CDB10 ? nullptr : static_cast<ASPIcommand6 *>(cmd);
  if (c6 && c6->isInquiry) static_cast<INQcommand *>(c6)->PostProc();
  if (op == 0x08) {
    if (st != SS_COMP) {
      ++g_thread.DBrecErrors;
      g_thread.DBlastRecError = st;
    }
    if (cmd->userBuf && c->PMbufPtr) std::memcpy(cmd->userBuf, c->PMbufPtr, cmd->userLen);
  }
  if (c->donePtr) c->donePtr->store(st, std::memory_order_release);
  if (c6 && c6->CallBackOnCompletion && (op == 0x08 || op == 0x0A || op == 0x00)) {
    intptr_t routine = reinterpret_cast<intptr_t>(c6->CallBackOnCompletion);
    if (!qp::post_message(g_thread.hWndQrlDLL, kNotifyMessage, c6->CallBackArg & 0xFFFF, routine)) {
      ++g_thread.DBpostFailed;
    }
  }
  if (op == 0x08) receiveEnded(cmd);  // the next receives of its LUN may go on now
  if (!cmd->NoAutoDelete || cmd->released) destroyCommand(cmd);
}

// The worker took notification index. Transport lock held.
void handleNotification(int index) {
  SRBEL &e = g_srb.srblist[index - 1];
  if (!e.isAlloced || !e.thisSRB || e.resetPending) {
    ++g_thread.DBstrayNotifications;
    return;
  }
  SRBcontainer *c = e.thisSRB;
  ASPIcommand *cmd = c->thisptr;
  if (!cmd || cmd->completed) {  // finished already (scsiComplete): the block may go back now
    notificationTaken(index);
    return;
  }
  const uint8_t st = loadStatus(&c->srb6.SRB_Status);
  if (st == SS_PENDING || !cmd->sent) {
    ++g_thread.DBstrayNotifications;
    return;
  }
  e.notifyDue = false;
  // A receive goes on piece by piece while its pieces succeed; a failed piece ends it.
  if (c->srb6.CDBByte[0] == 0x08 && st == SS_COMP && cmd->srbtype == CDB6 &&
      static_cast<ASPIcommand6 *>(cmd)->ContinueXfer()) {
    return;
  }
  finishCommand(cmd, st);
}

void workerMain(std::shared_ptr<WorkerEnd> end, qp::Event *const *events) {
  qp::Event *evs[kNumEvents];
  std::copy(events, events + kNumEvents, evs);
  for (;;) {
    int i = qp::wait_any(evs, kNumEvents, qp::kInfinite);
    {
      Lock lk(g_srb.lock);
      ++g_thread.DBworkerPasses;
    }
    if (i == 0) break;
    if (i < 1 || i >= kNumEvents) continue;
    Lock lk(g_srb.lock);
    handleNotification(i);
  }
  // Completions already signalled are finished before the worker ends.
  for (;;) {
    int i = qp::wait_any(evs + 1, kNumEvents - 1, 0);
    if (i < 0) break;
    Lock lk(g_srb.lock);
    handleNotification(i + 1);
  }
  std::lock_guard<std::mutex> lk(end->mu);
  end->ended = true;
  end->cv.notify_all();
}

void windowProc(qp::Hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam, void *) {
  if (msg != kNotifyMessage) return;
  {
    Lock lk(g_srb.lock);
    ++g_thread.DBwindowMessages;
  }
  auto routine = reinterpret_cast<CompletionRoutine>(lparam);
  if (routine) routine(uint32_t(wparam));
}

// After the worker ended: finishes what ended without being finished, frees every block the bus
// is done with, and keeps (with its event) every block it never ended or a command still holds.
void freeAllSRB(bool workerJoined) {
  Lock lk(g_srb.lock);
  for (int k = 0; k < kNumSRB; ++k) {
    SRBEL &e = g_srb.srblist[k];
    if (!e.thisSRB) continue;
    SRBcontainer *c = e.thisSRB;
    ASPIcommand *cmd = c->thisptr;
    const bool sent = e.notifyDue || e.resetPending || (cmd && cmd->sent && !cmd->completed);
    const bool ended = loadStatus(&c->srb6.SRB_Status) != SS_PENDING;
    if (workerJoined && ended && cmd && cmd->sent && !cmd->completed) {
      finishCommand(cmd, loadStatus(&c->srb6.SRB_Status));
      cmd = c->thisptr;
    }
    if (!workerJoined || (sent && !ended) || cmd) {
      keepSRB(c);
      g_thread.keptEvents.push_back(g_thread.ASPICompletionEvent[k + 1]);
      g_thread.ASPICompletionEvent[k + 1] = nullptr;
    } else {
      reallyfreeSRB(c);
    }
  }
}

}  // namespace

bool transportUp() {
  return g_thread.up;
}

qp::Event *completionEvent(int index) {
  if (index < 0 || index >= kNumEvents) return nullptr;
  return g_thread.ASPICompletionEvent[index];
}

void keepInquiryAnswer(int target, uint8_t status, const uint8_t *answer, int bytes) {
  if (target < 0 || target >= kMaxTargets) return;
  int n = std::min<int>(bytes, sizeof g_thread.inquiryAnswer[target]);
  std::memcpy(g_thread.inquiryAnswer[target], answer, n);
  if (g_thread.inquiryHook) g_thread.inquiryHook(target, status, answer, bytes);
}

bool initQrlWindow() {
  if (g_thread.hWndQrlDLL) return true;
  g_thread.hWndQrlDLL = qp::window_create(kWindowClass, kWindowTitle, windowProc, nullptr);
  if (!g_thread.hWndQrlDLL) Printstr("Failed to init window instance");
  return g_thread.hWndQrlDLL != 0;
}

void killQrlWindow() {
  if (g_thread.hWndQrlDLL) qp::window_destroy(g_thread.hWndQrlDLL);
  g_thread.hWndQrlDLL = 0;
}

int initASPI() {
  ThreadState &t = g_thread;
  if (t.up) return t.NumAdapters;  // already up: a second worker would race the first
  t.NumAdapters = 0;
  if (tracing()) Printstr("\nentering initASPI. ");
  int adapters = -4;
  if (!t.DBforceNOloadASPI) {
    adapters = aspiLoad();
    if (adapters > 0 && t.DBforcehalfLoadASPI) {
      Printstr("\nASPI for Win32 is not initialized!!\n");
      aspiUnload();
      adapters = -4;
    }
  }
  t.libraryLoaded = g_aspi.lib != nullptr;
  for (qp::Event *&e : t.ASPICompletionEvent) e = qp::event_create(false, false);
  initQrlWindow();  // before the worker, which posts to it
  t.workerEnd = std::make_shared<WorkerEnd>();
  t.worker = new std::thread(workerMain, t.workerEnd, t.ASPICompletionEvent);
  t.up = true;
  t.NumAdapters = int16_t(adapters);
  if (adapters < 0) {
    t.DLL_inited = true;
  } else if (adapters > 0 && !t.DLL_inited) {
    if (tracing()) Printstr("\nFirst time init. Allocating buffers. ");
    t.DLL_inited = true;
    hostInquiry(g_xfer.HA);
    initDunpList();
    DoneFlag *list = nullptr;
    getisAspiDos(&list);
    if (tracing()) {
      Printf("\nDunplist = %lx,(* =%x) in initASPI", (unsigned long)(uintptr_t)list,
             unsigned(list[0].load()));
    }
    Lock lk(g_srb.lock);
    if (!g_srb.abortBlock) g_srb.abortBlock = new SRB_Abort{};
    g_srb.abortBlock->SRB_Cmd = SC_ABORT_SRB;
  }
  return t.NumAdapters;
}

void KillEvents() {
  ThreadState &t = g_thread;
  bool joined = true;
  if (t.worker) {
    qp::event_set(t.ASPICompletionEvent[0]);
    std::shared_ptr<WorkerEnd> end = t.workerEnd;
    std::unique_lock<std::mutex> lk(end->mu);
    joined = end->cv.wait_for(lk, std::chrono::milliseconds(t.workerJoinLimitMs),
                              [&] { return end->ended; });
    lk.unlock();
    if (joined) {
      t.worker->join();
      delete t.worker;
    } else {
      Printstr("ASPIthread still active\n");
      t.worker->detach();  // it may still use the events and blocks: they are kept
      delete t.worker;
    }
    t.worker = nullptr;
  }
  freeAllSRB(joined);
  for (int i = 0; i < kNumEvents; ++i) {
    if (!t.ASPICompletionEvent[i]) continue;
    if (joined) {
      qp::event_destroy(t.ASPICompletionEvent[i]);
    } else {
      t.keptEvents.push_back(t.ASPICompletionEvent[i]);  // a worker still running may wait on it
    }
    t.ASPICompletionEvent[i] = nullptr;
  }
}

void qrlmexAtExit() {
  ThreadState &t = g_thread;
  if (t.libraryLoaded && g_aspi.lib) {
    if (termAllSRB() && (tracing() || g_args.DBmsgs)) Printstr("\nfailed to kill all srbs\n");
  }
  {
    // Unloading the library stops its bus, which ends whatever is still pending; no call into
    // the library runs meanwhile.
    Lock lk(g_srb.lock);
    aspiUnload();
  }
  if (t.up) {
    KillEvents();
    killQrlWindow();
    if (t.libraryLoaded) {
      killDunpList();
      if (tracing()) Printstr(" Freeing buffers. ");
      Lock lk(g_srb.lock);
      delete g_srb.abortBlock;
      g_srb.abortBlock = nullptr;
    }
    t.DLL_inited = false;
    t.libraryLoaded = false;
    t.up = false;
  }
  if (tracing()) Printstr("Mex at Exit\n");
}

uint8_t scsiComplete(const DoneFlag *flag) {
  Lock lk(g_srb.lock);
  SRBcontainer *c = getSRBPtrfrompFlag(flag);
  if (!c) return 0;
  ASPIcommand *cmd = c->thisptr;
  const uint8_t st = loadStatus(&c->srb6.SRB_Status);
  if (!cmd || cmd->completed || !cmd->sent || st == SS_PENDING) return 0;
  const SRB_ExecSCSICmd &s = c->srb6;
  if (s.CDBByte[0] == 0x08 && st == SS_COMP && c->totalbytes > int32_t(s.SRB_BufLen)) {
    return 0;  // a middle piece: the worker sends the next one
  }
  finishCommand(cmd, st);
  return st;
}

void transportResetForTests() {
  if (g_thread.up || g_aspi.lib) qrlmexAtExit();
  for (qp::Event *e : g_thread.keptEvents) qp::event_destroy(e);
  g_thread = ThreadState{};
  srbResetForTests();
  xferResetForTests();
  yieldResetForTests();
  scsierrResetForTests();
}

}  // namespace quarlo
