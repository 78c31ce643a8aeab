// The Octave build's client notices (data ready, capture done, status): where the driver would call
// the client's function, it queues the call and posts a message to the notice window of the thread
// that ran "ioinit"; only that thread's pump (a yielding wait, "delayms" with a second argument,
// the capture status wait, the bias query, the start of every command, quarlo() without
// arguments) runs the function, so the driver's own threads never touch Octave and no function
// runs half-way through the driver's bookkeeping. The function is called through the M-file
// quarlo_callback.m beside the module, which traps its error and returns the text; a failing
// function prints one line and the driver carries on.
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "buildio.h"
#include "platform/window.h"
#include "quarlo.h"

namespace quarlo {

namespace {

constexpr uint32_t kNoticeMsg = 0x4D43;

struct QueuedNotice {
  std::string func;
  std::string argText;
  int32_t argNum = 0;
  std::vector<std::vector<double>> inputs;  // after the argument, each a row vector
};

struct NoticeState {
  std::mutex mu;
  qp::Hwnd wnd = 0;
  std::deque<QueuedNotice> queue;
  bool closed = false;  // shutting down: new notices are dropped
};

NoticeState &notices() {
  static NoticeState s;
  return s;
}

mxArray *rowVector(const std::vector<double> &v) {
  mxArray *a = mxCreateDoubleMatrix(1, v.size(), mxREAL);
  double *pr = mxGetPr(a);
  for (size_t i = 0; i < v.size(); ++i) pr[i] = v[i];
  return a;
}

// Runs one notice: quarlo_callback(func, argument, inputs...) answers the error text of the
// client's function, empty when it ran.
void runNotice(const QueuedNotice &n) {
  std::vector<mxArray *> in;
  in.push_back(mxCreateString(n.func.c_str()));
  in.push_back(n.argText.empty() ? mxCreateDoubleScalar(n.argNum)
                                 : mxCreateString(n.argText.c_str()));
  for (const auto &v : n.inputs) in.push_back(rowVector(v));
  mxArray *out[1] = {nullptr};
  mxArray *trapped = mexCallMATLABWithTrap(1, out, int(in.size()), in.data(), "quarlo_callback");
  std::string why;
  if (trapped) {
    why = "quarlo_callback.m did not run";
    mxDestroyArray(trapped);
  } else if (out[0] && mxIsChar(out[0]) && !mxIsEmpty(out[0])) {
    char *text = mxArrayToString(out[0]);
    why = text ? text : "";
    mxFree(text);
  }
  if (out[0]) mxDestroyArray(out[0]);
  for (mxArray *a : in) mxDestroyArray(a);
  // The client's text is shown as it reads, never as a format.
  if (!trapped && why.empty()) return;
  mexPrintf("%s", ("Quarlo: callback " + n.func + " failed: " + why + "\n").c_str());
}

void noticeWindowProc(qp::Hwnd, uint32_t msg, uintptr_t, intptr_t, void *) {
  if (msg != kNoticeMsg) return;
  QueuedNotice n;
  {
    NoticeState &s = notices();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.queue.empty() || s.closed) return;
    n = std::move(s.queue.front());
    s.queue.pop_front();
  }
  runNotice(n);
}

void queueNotice(QueuedNotice n) {
  NoticeState &s = notices();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.closed || !s.wnd || n.func.empty()) return;
  s.queue.push_back(std::move(n));
  if (!qp::post_message(s.wnd, kNoticeMsg, 0, 0)) s.queue.pop_back();
}

}  // namespace

void setUpNotices() {
  NoticeState &s = notices();
  std::lock_guard<std::mutex> lock(s.mu);
  s.closed = false;
  if (s.wnd && qp::window_exists(s.wnd)) return;
  s.queue.clear();
  s.wnd = qp::window_create("QuarloNotices", "Quarlo notices", noticeWindowProc, nullptr);
}

void dropNotices() {
  NoticeState &s = notices();
  std::lock_guard<std::mutex> lock(s.mu);
  s.closed = true;
  s.queue.clear();
  if (s.wnd) qp::window_destroy(s.wnd);  // its queued messages go with it
  s.wnd = 0;
}

void pumpNotices() {
  // Only once there is a notice window: before the first initialisation there is nothing of ours
  // to run, and a pump would give the thread a message queue (thread-local state that keeps the
  // platform layer mapped) for nothing.
  {
    NoticeState &s = notices();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.wnd) return;
  }
  qp::pump_messages();
}

void commandStarted() {
  logCallingThread(uint32_t(syscall(SYS_gettid)));
  pumpNotices();
}

void callDataNotice(const char *func, const char *argText, int32_t argNum, double r,
                    double handle) {
  queueNotice({func, argText ? argText : "", argNum, {{r}, {handle}}});
}

void callNoticeFunction(const char *func, const char *argText, int32_t argNum, const double *values,
                        int n) {
  if (!func) return;
  queueNotice({func,
               argText ? argText : "",
               argNum,
               {std::vector<double>(values, values + (n > 0 ? n : 0))}});
}

}  // namespace quarlo
