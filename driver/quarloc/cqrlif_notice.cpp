// The C API's notification windows: hidden windows of the platform layer that a client makes, a
// descriptor to poll, and the reading and dispatching of their messages.
//
// The driver posts its notices (data ready, status, capture done) to such a window with
// qp::post_message; they queue on the owner thread's message queue beside the transport's own
// completion messages. Any pump of that thread inside a command (the transport's waits) may take a
// client's message off the queue: the window's procedure then keeps it in the thread's inbox, so
// it is never lost and the client's routine never runs inside a command. The descriptor a client
// polls is an epoll set over the queue's descriptor and the inbox's.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "cqrlif.h"
#include "platform/window.h"
#include "quarlo.h"

namespace quarlo {
namespace {

struct ClientWindow {
  QuarloWndProc proc = nullptr;
  void *user = nullptr;
};

// Windows made by QuarloCreateWindow, of every thread.
struct WindowTable {
  std::mutex mu;
  std::map<uintptr_t, ClientWindow> windows;
};

WindowTable &table() {
  static WindowTable *t = new WindowTable;  // never destroyed: threads may end after main
  return *t;
}

// The calling thread's inbox of messages taken off the queue by a pump inside a command, with
// a descriptor readable while it holds one, and the epoll set the client polls.
struct Inbox {
  std::deque<qp::Msg> held;
  int heldFd = -1;
  int pollFd = -1;
  ~Inbox() {
    if (pollFd >= 0) close(pollFd);
    if (heldFd >= 0) close(heldFd);
  }
  bool ready() {
    if (pollFd >= 0) return true;
    heldFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    pollFd = epoll_create1(EPOLL_CLOEXEC);
    const int queueFd = qp::message_queue_fd();
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (heldFd < 0 || pollFd < 0 || queueFd < 0 ||
        epoll_ctl(pollFd, EPOLL_CTL_ADD, heldFd, &ev) != 0 ||
        epoll_ctl(pollFd, EPOLL_CTL_ADD, queueFd, &ev) != 0) {
      if (pollFd >= 0) close(pollFd);
      if (heldFd >= 0) close(heldFd);
      pollFd = heldFd = -1;
      return false;
    }
    return true;
  }
  void push(const qp::Msg &m) {
    held.push_back(m);
    if (held.size() == 1 && heldFd >= 0) {
      const uint64_t one = 1;
      ssize_t n = write(heldFd, &one, sizeof one);
      (void)n;
    }
  }
  bool pop(qp::Msg *m) {
    if (held.empty()) return false;
    *m = held.front();
    held.pop_front();
    if (held.empty() && heldFd >= 0) {
      uint64_t v;
      ssize_t n = read(heldFd, &v, sizeof v);
      (void)n;
    }
    return true;
  }
};

Inbox &inbox() {
  thread_local Inbox box;
  return box;
}

// A client window's message reached a pump of the platform layer: it waits in the inbox.
void keepMessage(qp::Hwnd hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam, void *) {
  inbox().push(qp::Msg{hwnd, msg, wparam, lparam});
}

}  // namespace

bool isClientWindow(uintptr_t hwnd) {
  WindowTable &t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  return t.windows.count(hwnd) != 0;
}

}  // namespace quarlo

using namespace quarlo;

extern "C" {

QUARLO_API QuarloHwnd QuarloCreateWindow(QuarloWndProc proc, void *user) {
  if (!inbox().ready()) return 0;
  const qp::Hwnd h = qp::window_create("QuarloClient", "", keepMessage, nullptr);
  if (h == 0) return 0;
  WindowTable &t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  t.windows[h] = ClientWindow{proc, user};
  return h;
}

QUARLO_API void QuarloDestroyWindow(QuarloHwnd hwnd) {
  {
    WindowTable &t = table();
    std::lock_guard<std::mutex> lk(t.mu);
    if (!t.windows.erase(hwnd)) return;
  }
  qp::window_destroy(hwnd);
  Inbox &box = inbox();
  std::deque<qp::Msg> kept;
  qp::Msg m;
  while (box.pop(&m)) {
    if (m.hwnd != hwnd) kept.push_back(m);
  }
  for (const qp::Msg &k : kept) box.push(k);
}

QUARLO_API int QuarloMessageFd(void) {
  Inbox &box = inbox();
  return box.ready() ? box.pollFd : -1;
}

QUARLO_API int QuarloGetMessage(QuarloMsg *msg) {
  if (!msg) return 0;
  std::lock_guard<std::recursive_mutex> lk(g_capi.lock);
  qp::Msg m;
  for (;;) {
    if (!inbox().pop(&m)) {
      if (!qp::peek_message(&m, true)) return 0;
      if (!isClientWindow(m.hwnd)) {
        // The transport's completion message (or one for a window gone): its routine runs here,
        // and may post the client's notice.
        qp::dispatch_message(m);
        continue;
      }
    }
    *msg = QuarloMsg{m.hwnd, m.message, m.wparam, m.lparam};
    return 1;
  }
}

QUARLO_API void QuarloDispatchMessage(const QuarloMsg *msg) {
  if (!msg) return;
  ClientWindow w;
  {
    WindowTable &t = table();
    std::lock_guard<std::mutex> lk(t.mu);
    auto it = t.windows.find(msg->hwnd);
    if (it == t.windows.end()) return;
    w = it->second;
  }
  if (!qp::window_exists(msg->hwnd)) return;
  if (w.proc) w.proc(msg->hwnd, msg->message, msg->wparam, msg->lparam, w.user);
}

}  // extern "C"
