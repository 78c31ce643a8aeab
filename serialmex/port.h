// Open ports: the table of handles, reads and writes under the port's time-outs, the device
// control block over termios, and the reader thread of a notified port.
//
// Everything here runs on the caller's thread (Octave's), except each notified port's reader
// thread, which touches only the device's input and the port's receive queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "settings.h"

struct termios;

namespace serialmex {

using Handle = uint32_t;  // 0 is never a port

// Receive queue size of a port whose size was never set, and the output size given with an input
// size alone.
constexpr uint32_t kDefaultInQueue = 4096;
constexpr uint32_t kDefaultOutQueue = 1024;

struct Port {
  Handle handle = 0;
  int fd = -1;
  Dcb dcb;  // the settings last read or written; members Linux has no counterpart for live here
  Timeouts timeouts = kOpenTimeouts;
  bool pseudo =
      false;  // a pseudo-terminal: no wire, so its framing (data bits, parity) is notional
  uint32_t out_queue = kDefaultOutQueue;  // kept for scripts; the kernel sizes its own buffers

  // Shared with the reader thread, under mu: bytes taken from the device and not yet delivered
  // or read. While a reader runs, only the reader takes bytes from the device.
  std::mutex mu;
  std::condition_variable cv;
  std::string rx;
  uint32_t in_queue = kDefaultInQueue;  // the reader stops taking bytes while rx holds this many
  bool reader_on = false;
  bool reader_failed = false;  // the reader's wait or read failed; it has ended
  bool stop = false;

  // The notification (caller's thread only).
  bool notified = false;
  std::string callback;
  uint8_t terminator = 13;  // 0: every byte is a message of its own
  bool failure_reported = false;
  std::thread reader;
  int stop_fd = -1;  // eventfd that wakes the reader's poll for stopping
};

// Opens a port by name (no control string); 0 with the reason in *why on failure. The port
// starts with the open time-outs and the device's current settings.
Handle port_open(const std::string &name, std::string *why);
// Opens a port from the text a script gives: "NAME" or "NAME:control", where the control string
// (see apply_control_string) is applied over the device's settings and the open time-outs. A
// device path may hold colons of its own: when the whole text names an existing file it has no
// control string, otherwise its last colon splits. On failure nothing stays open.
enum class OpenFail { none, open, get_state, control, set_state };
Handle port_open_text(const std::string &text, OpenFail *fail);

// The port of a handle as a script passes it (any double); null when no open port has it.
Port *port_find(double handle);
// Stops the port's notification and closes it; false when no open port has the handle.
bool port_close(double handle);
size_t port_count();

bool port_get_state(Port &p, Dcb *out);
// Writes the line settings that carry d into *t, leaving what d does not name.
void dcb_to_termios(const Dcb &d, ::termios *t);
// False, leaving the port as it was, when the device refuses the settings.
bool port_set_state(Port &p, const Dcb &d);
bool port_set_queues(Port &p, uint32_t in, uint32_t out);

// One read of up to n bytes, ended by the port's time-outs (see README.md). False when the device
// failed; bytes taken before the failure go back to the receive queue.
bool port_read(Port &p, uint32_t n, std::string *out);
// Bytes up to the terminator (dropped), each byte read as a one-byte read; all bytes when a read
// ended with none.
bool port_read_until(Port &p, uint8_t terminator, std::string *out);
// One write of all bytes under the write time-outs; *written tells how many the device took.
bool port_write(Port &p, const std::string &bytes, uint32_t *written);

// Starts a reader thread that owns the port's input; replaces no running notification (stop it
// first). False with a reason when the thread cannot be had.
bool notify_start(Port &p, const std::string &callback, uint8_t terminator, std::string *why);
// Stops the reader cooperatively and joins it. Bytes it has taken stay in the receive queue.
void notify_stop(Port &p);

// What a notified port has to deliver now: messages (lines up to the terminator, single bytes
// without one, or a full queue without terminator), then once the one notice of a failed wait.
enum class Delivery { none, bytes, failure };
Delivery notify_next(Port &p, std::string *bytes);
// How many deliveries notify_next has ready now.
size_t notify_ready(Port &p);

// Every process-wide state of serialmex, in one place.
struct SerialState {
  std::map<Handle, std::unique_ptr<Port>> ports;
  Handle next_handle = 1;
  // The Octave gateway's part.
  bool banner_shown = false;
  bool module_locked = false;
  bool delivering = false;
  std::string hook_id;  // Octave's id of the input-event hook, empty when none is registered
  // The companion program.
  long companion_pid = -1;  // started by this module and not yet collected
  bool companion_used = false;
};
SerialState &serial_state();

// Stops every reader and closes every port.
void ports_shutdown();

}  // namespace serialmex
