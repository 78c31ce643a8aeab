// busprobe's dialog: its fields, the start-up, "Start Test" with the seven link tests, "Load" and
// "Quit". The command line (main.cpp) drives it as a user drives the dialog's controls; tests
// drive it directly.
//
// The dialog talks to the box through the driver's transport, box discovery and loader, with its
// own print hook (the log). Pauses go through `pause`, which tests replace so that waits of
// seconds pass at once on the manual clock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "busprobe.h"

namespace busprobe {

enum TestKind : int {
  kInquiry = 0,
  kMultiLoad = 1,
  kRecSend = 2,
  kSend = 3,
  kReceive = 4,
  kWriteBuffer = 5,
  kTestUnitReady = 6,
};
constexpr int kNumTests = 7;
constexpr int kAutoTarget = 8;  // the list's "Auto"; "Start Test" turns it into 5
constexpr int kMisCompare = 1638;

// The test kinds by their command-line names, in radio-button order.
extern const char *const kTestNames[kNumTests];

class Dialog {
 public:
  // ---- the controls --------------------------------------------------------------------------
  int target = 5;                   // 1008: 0..6, or kAutoTarget
  long xfer_size = 100;             // 1009
  long repeat = 6;                  // 1010: 0 repeats without end
  bool timing = false;              // 1011
  bool random = false;              // 1012
  int mode = 0;                     // 1013-1016: the selected receive mode
  int test = kInquiry;              // 1000-1006
  int lun = 0;                      // 1023
  std::string image_path;           // 1022
  std::string status = "untested";  // 1020
  std::string box_text = "pROM";    // 1021
  std::string tagged_text;          // 1024
  std::string os_text;              // 1025
  std::array<std::string, 4> mode_labels = {"Rec/Send", "No Discon", "Discon", " "};

  // ---- what else the program keeps ------------------------------------------------------------
  int num_reqs = 1;         // NUMREQS
  int do_abort_test = 0;    // DoAbortTest
  bool any_failed = false;  // a test loop or a load ended in a failure (the exit status)
  long passes = 0;          // passes of the last test loop
  std::function<void(uint32_t)> pause;              // default: qp::sleep_ms
  std::function<std::time_t()> wall_clock;          // default: time()
  std::function<void(const std::string &)> report;  // each status line at the end of an action
  std::function<void(const char *caption, const char *text)> message_box;  // default: stderr
  std::atomic<bool> *stop = nullptr;  // when set, ends a test loop after the current pass

  Dialog();

  // Part of start-up up to the test: settings, registry, log, transport, discovery. Returns
  // false after "No ASPI Driver Available" (the program then ends: quit() has run).
  bool startup(const Settings &s);
  // "Start Test": one test loop with the fields as they stand.
  void start_test();
  // "Load": downloads the firmware into the target when it is an instrument that needs it.
  void load();
  // "Quit": shuts the transport down and closes the log.
  void quit();

  // Clicking a test's radio button, a check box.
  void click_test(int kind);
  void click_timing(bool on);
  void click_random(bool on);

  // For tests: what the program knows of a target.
  bool app_runs() const { return app_runs_; }
  int bad_downloads() const { return bad_downloads_; }
  bool needs_download(int t) const { return t >= 0 && t < 8 && needs_download_[t]; }

 private:
  void set_status(const std::string &text, bool failed = false);
  void set_test_modes();
  void send_test_mode(int t, uint8_t mode, uint8_t param);
  void inquiry_view(int t);
  void tagged_line(int t);
  int current_target() const;
  bool pass(int kind, int t, int *error);
  bool inquiry_pass(int t, bool first, int *error);
  void multiload_pass(int t);
  bool send_pass(int t, int *error);
  bool receive_pass(int t, int *error);
  bool writebuffer_pass(int t, int *error);
  bool unit_ready_pass(int t, int *error);
  void recsend_pass(int t);
  void recsend_after(int t);
  int receive_test(int t, int first_lun, int bytes, int delay, int n, bool abort_switch);
  bool do_load(int t);
  void reboot(int t);
  void last_result(int t, int l);
  uint16_t next_random();

  int last_target_ = 5;  // the target of the last inquiry pass
  int last_kind_ = kInquiry;
  int ha_ = 0;
  bool instrument_[8] = {};
  bool needs_download_[8] = {};
  bool app_runs_ = false;
  int bad_downloads_ = 0;
  uint32_t seed_ = 0;
  int recsend_result_ = 0;
  int recsend_requests_ = 1;
  std::vector<uint8_t> send_buf_;  // zeroed once when it grows
  std::vector<uint8_t> status_buf_;
  bool status_posted_ = false;
  // Buffers of receives that could not be taken back: the bus may still write into them.
  std::vector<std::vector<uint8_t>> kept_;
};

// The timing line of a test loop (without its newline): name, mode, passes, bytes, total ms.
std::string timing_line(int kind, int mode, long passes, long bytes, uint64_t total_ms);
// testWriteBuf of the debug operations: a WRITE BUFFER of bytecnt (rounded down to a multiple of
// 4) bytes of 16-bit values 0, 1, 2, ... to write_target, page -2, word address 0x888888.
// 0 passed, 1 failed.
int testWriteBuf(int bytecnt);

}  // namespace busprobe
