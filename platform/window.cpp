// Hidden message windows.
//
// One process-wide mutex guards the window table and every thread's queue. A thread's queue is
// made on first use and lives while the thread runs; when the thread ends, its windows go with it.
// Each queue has an eventfd whose counter is non-zero exactly while the queue holds a message.

#include "platform/window.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal.h"

namespace qp {
namespace {

struct Queue {
  std::deque<Msg> messages;
  int fd = -1;
  bool alive = true;  // false once the owner thread ended
};

struct Window {
  std::string class_name;
  std::string title;
  WndProc proc = nullptr;
  void *user = nullptr;
  std::shared_ptr<Queue> owner;
};

// Every process-wide state of the windows.
struct WindowState {
  std::mutex mu;
  std::map<Hwnd, Window> windows;
  Hwnd next_handle = 1;  // never reused, so a stale handle never reaches a newer window
};

WindowState &state() {
  static WindowState *s = new WindowState;  // never destroyed: threads may end after main
  return *s;
}

// Keeps the readiness fd in step with the queue. Caller holds the mutex.
void mark_nonempty(Queue &q) {
  if (q.fd < 0) return;
  const uint64_t one = 1;
  ssize_t n = write(q.fd, &one, sizeof one);
  (void)n;  // cannot fail short of a counter overflow, which one-per-queue writes never reach
}

void mark_empty(Queue &q) {
  if (q.fd < 0) return;
  uint64_t value;
  ssize_t n = read(q.fd, &value, sizeof value);  // non-blocking; resets the counter to 0
  (void)n;
}

// Drops the messages for hwnd from q. Caller holds the mutex.
void drop_messages_for(Queue &q, Hwnd hwnd) {
  const bool had = !q.messages.empty();
  for (auto it = q.messages.begin(); it != q.messages.end();) {
    it = it->hwnd == hwnd ? q.messages.erase(it) : it + 1;
  }
  if (had && q.messages.empty()) mark_empty(q);
}

// Destroys every window of q and empties it. Caller holds the mutex.
void clear_queue_locked(WindowState &s, const std::shared_ptr<Queue> &q) {
  for (auto it = s.windows.begin(); it != s.windows.end();) {
    it = it->second.owner == q ? s.windows.erase(it) : std::next(it);
  }
  if (!q->messages.empty()) {
    q->messages.clear();
    mark_empty(*q);
  }
}

// The calling thread's queue, made on first use; its destructor runs when the thread ends.
struct ThreadQueue {
  std::shared_ptr<Queue> q;
  ThreadQueue() : q(std::make_shared<Queue>()) { q->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
  ~ThreadQueue() {
    WindowState &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    clear_queue_locked(s, q);
    q->alive = false;
    if (q->fd >= 0) close(q->fd);
    q->fd = -1;
  }
};

std::shared_ptr<Queue> &my_queue() {
  thread_local ThreadQueue tq;
  return tq.q;
}

}  // namespace

Hwnd window_create(const char *class_name, const char *title, WndProc proc, void *user) {
  std::shared_ptr<Queue> q = my_queue();
  WindowState &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  const Hwnd h = s.next_handle++;
  Window &w = s.windows[h];
  w.class_name = class_name ? class_name : "";
  w.title = title ? title : "";
  w.proc = proc;
  w.user = user;
  w.owner = std::move(q);
  return h;
}

void window_destroy(Hwnd hwnd) {
  const std::shared_ptr<Queue> &q = my_queue();
  WindowState &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end() || it->second.owner != q) return;  // unknown, or not ours
  s.windows.erase(it);
  drop_messages_for(*q, hwnd);
}

bool window_exists(Hwnd hwnd) {
  WindowState &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.windows.count(hwnd) != 0;
}

Hwnd window_find(const char *class_name, const char *title) {
  WindowState &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  for (const auto &[h, w] : s.windows) {
    if (class_name != nullptr && w.class_name != class_name) continue;
    if (title != nullptr && w.title != title) continue;
    return h;
  }
  return 0;
}

bool post_message(Hwnd hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  WindowState &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end() || !it->second.owner->alive) return false;
  Queue &q = *it->second.owner;
  const bool was_empty = q.messages.empty();
  q.messages.push_back(Msg{hwnd, msg, wparam, lparam});
  if (was_empty) mark_nonempty(q);
  return true;
}

bool peek_message(Msg *out, bool remove) {
  if (out == nullptr) return false;
  const std::shared_ptr<Queue> &q = my_queue();
  WindowState &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (q->messages.empty()) return false;
  *out = q->messages.front();
  if (remove) {
    q->messages.pop_front();
    if (q->messages.empty()) mark_empty(*q);
  }
  return true;
}

void dispatch_message(const Msg &m) {
  const std::shared_ptr<Queue> &q = my_queue();
  WndProc proc = nullptr;
  void *user = nullptr;
  {
    WindowState &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.windows.find(m.hwnd);
    if (it == s.windows.end() || it->second.owner != q) return;
    proc = it->second.proc;
    user = it->second.user;
  }
  if (proc != nullptr) proc(m.hwnd, m.message, m.wparam, m.lparam, user);
}

int pump_messages() {
  // Only the messages already queued run: a procedure that posts to its own window cannot keep
  // the pump going for ever.
  size_t budget;
  {
    const std::shared_ptr<Queue> &q = my_queue();
    WindowState &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    budget = q->messages.size();
  }
  int ran = 0;
  Msg m;
  while (budget-- > 0 && peek_message(&m, true)) {
    dispatch_message(m);
    ++ran;
  }
  return ran;
}

int message_queue_fd() {
  const std::shared_ptr<Queue> &q = my_queue();
  WindowState &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return q->fd;
}

namespace detail {

void window_reset_calling_thread() {
  const std::shared_ptr<Queue> &q = my_queue();
  WindowState &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  clear_queue_locked(s, q);
}

}  // namespace detail
}  // namespace qp
