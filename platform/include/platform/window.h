// Hidden message windows: the stand-in for the host platform's message-only windows.
//
// A window belongs to the thread that created it; each thread has one message queue for all its
// windows. Any thread may post (message, wparam, lparam) to a window by handle; only the owner
// thread's pump runs the window's procedure. Handles are small integers, never pointers: posting to
// a destroyed or unknown handle fails cleanly.
#pragma once

#include <cstdint>

namespace qp {

using Hwnd = uintptr_t;  // 0 = no window

using WndProc = void (*)(Hwnd hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam, void *user);

struct Msg {
  Hwnd hwnd;
  uint32_t message;
  uintptr_t wparam;
  intptr_t lparam;
};

// Creates a window owned by the calling thread. class_name and title are kept for lookups.
Hwnd window_create(const char *class_name, const char *title, WndProc proc, void *user);
// Destroys the window; messages still queued for it are dropped. Owner thread only.
void window_destroy(Hwnd hwnd);
bool window_exists(Hwnd hwnd);
// Finds a window by class name and title (either may be null to match any); 0 when none.
Hwnd window_find(const char *class_name, const char *title);

// Queues a message for the window's owner thread. False when the window does not exist.
bool post_message(Hwnd hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam);

// Takes the oldest message of the calling thread's queue into *out (removing it when remove is
// true); false when the queue is empty. Never blocks.
bool peek_message(Msg *out, bool remove);
// Runs the procedure of the message's window (when it still exists). Owner thread only.
void dispatch_message(const Msg &m);
// Dispatches every message queued for the calling thread; returns how many ran.
int pump_messages();
// A file descriptor that is readable while the calling thread's queue holds a message, for
// poll/select loops. Owned by the platform layer; valid until the thread ends.
int message_queue_fd();

}  // namespace qp
