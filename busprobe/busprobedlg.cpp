// busprobe's dialog: "Start Test" with the seven link tests, "Load", the check boxes and the
// box's test modes (busprobedlg.h). The start-up and "Quit" are in busprobe.cpp.
#include "busprobedlg.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "cloadg.h"
#include "platform/clock.h"
#include "qrlinq.h"
#include "qrlinq_scan.h"
#include "qrlscsi_thread.h"
#include "qrlscsi_xfer.h"
#include "srblist.h"

namespace busprobe {

using quarlo::DoneFlag;

// Indexed by test kind, from 0 to kNumTests - 1.
const char *const kTestNames[kNumTests] = {"inquiry", "multiload",   "recsend", "send",
                                           "receive", "writebuffer", "tur"};

namespace {

// Names of the timing line; the TEST UNIT READY test has none of its own in the original table.
const char *const kTimingNames[kNumTests] = {"Inq", "MultiLoad", "Rcv/Snd", "Snd",
                                             "Rcv", "WB ",       "TUR"};
// Indexed by the clamped mode 0 to 3, like kRecSendDelay.
const char *const kRecSendTexts[4] = {"with Send while Receive", "with No Disconnect",
                                      "with Disconnect", "Huh?"};
// Delay codes of the Rec/Send modes: negative = send while receiving; the fourth mode has none.
constexpr int kRecSendDelay[4] = {-100, 0, 20, 0};
// At most seven receives in the Rec/Send test, on done handles 1 to 7.
constexpr int kMaxRequests = 7;
// 16 << 20 bytes, that is 16 MiB.
constexpr long kMaxTransfer = 16L << 20;  // bytes of one test transfer
// kLinkBlockWord is the first little-endian 32-bit word of a 16-bit ramp 0, 1, ...: bytes 00 00 01
// 00.
constexpr uint32_t kLinkTestWord = 0x0F0F0012, kLinkBlockWord = 0x00010000;
constexpr uint8_t kTestModeTag = 18;
// The status receive uses handle 16, apart from handles 1 to 7 used by receive_test.
constexpr int kTestLun = 2, kStatusLun = 6, kStatusHandle = 16;

// start_test uses the AtStart set when switching into Rec/Send; click_test uses the other.
const std::array<std::string, 4> kRecSendLabels = {"Rec/Send", "No Discon", "Discon", " "};
const std::array<std::string, 4> kRecSendLabelsAtStart = {"Rec&Send", "NoDiscon", "Discon", " "};
const std::array<std::string, 4> kReceiveLabels = {"8 Bit Fifo", "16 Bit Fifo", "8 Bit (opt)",
                                                   "DMA"};

bool running(const quarlo::SCSIidConfig &r) {
  // isrunning values 1 and 2 both count as the application running.
  return r.isrunning == 1 || r.isrunning == 2;
}

uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

std::string fixed_text(const char *s, size_t max) {
  // The field may lack a terminator, so at most max bytes are read.
  return std::string(s, strnlen(s, max));
}

// Done flag of ready-table handle h (1..24).
DoneFlag *handle(int h) {
  return quarlo::gethandleptr(h);
}

uint8_t low_byte(const DoneFlag *f) {
  // The low byte of the done flag. The clean-up treats 0 as still outstanding.
  return uint8_t(f->load(std::memory_order_acquire));
}

}  // namespace

// By default pause sleeps, the clock reads the system time and message boxes print to standard
// error.
Dialog::Dialog()
    : pause(qp::sleep_ms),
      wall_clock([] { return std::time(nullptr); }),
      message_box([](const char *caption, const char *text) {
        std::fprintf(stderr, "%s: %s\n", caption, text);
      }) {}

std::string timing_line(int kind, int mode, long passes, long bytes, uint64_t total_ms) {
  // Passes and bytes are raised to at least 1, so neither divisor is 0. With 10 passes of 100
  // bytes in 25 ms, per_pass_us is 2500 (shown "2.500 ms") and per_byte_ns is 25000 (shown "25.000
  // us").
  const uint64_t n = uint64_t(std::max(passes, 1L));
  const uint64_t per_pass_us = total_ms * 1000 / n;
  const uint64_t per_byte_ns = total_ms * 1000000 / (n * uint64_t(std::max(bytes, 1L)));
  char line[200];
  std::snprintf(line, sizeof line,
                "%s: Md =%d,%4ldx%4db Total =%5ld ms, /frame = %d.%.3d ms, /byte= %d.%.3d us",
                kTimingNames[std::clamp(kind, 0, kNumTests - 1)], mode, passes, int(bytes),
                long(total_ms), int(per_pass_us / 1000), int(per_pass_us % 1000),
                int(per_byte_ns / 1000), int(per_byte_ns % 1000));
  return line;
}

int testWriteBuf(int bytecnt) {
  const int target = quarlo::g_inq.write_target;
  // The length is rounded down to a multiple of 4, so 10 bytes gives 8, and a count of zero or
  // less gives 0.
  const uint32_t len = bytecnt > 0 ? uint32_t(bytecnt) & ~3u : 0;
  std::vector<uint8_t> buf;
  try {
    buf.resize(len);
  } catch (const std::bad_alloc &) {
    log().printf("Write Buffer Test: malloc failed for %d. bytes\n", bytecnt);
    return 1;
  }
  for (uint32_t i = 0; i + 1 < len; i += 2) put16(&buf[i], uint16_t(i / 2));
  const int r = quarlo::writebuf(target, 0, buf.data(), len, 0x888888, -2);
  // writebuf's 1 means success and maps to 0. Any other result is logged and returns 1.
  if (r == 1) return 0;
  const quarlo::SRBstatus &s = quarlo::g_thread.DBlastResult[target & 7][0];
  log().printf("Write Buffer Test failed, status=%x,Host_Status=%x,target_Status=%x\n", r,
               s.host_status, s.target_status);
  // Sense data is logged only when the target status is 2.
  if (s.target_status == 2)
    log().printf(" sense=%x,asc=%x, asq%x\n", s.target_Sense, s.target_AddSense,
                 s.target_AddSenseQual);
  return 1;
}

// ---- fields and check boxes ------------------------------------------------------------------

void Dialog::set_status(const std::string &text, bool failed) {
  status = text;
  // any_failed is never cleared here, so one failure stays recorded.
  if (failed) any_failed = true;
}

int Dialog::current_target() const {
  return last_target_;
}

void Dialog::send_test_mode(int t, uint8_t mode_value, uint8_t param) {
  // Same 8-byte layout the box checks: tag, mode, parameter, then five zero bytes.
  uint8_t packet[8] = {kTestModeTag, mode_value, param, 0, 0, 0, 0, 0};
  quarlo::sendsend(t, kTestLun, packet, sizeof packet, nullptr, 1);
}

void Dialog::set_test_modes() {
  // Nothing is sent while only the PROM runs.
  if (!app_runs_) return;
  const int t = current_target();
  // Mode 6 first turns timing and random off, then the checked states are sent.
  send_test_mode(t, 6, 0);
  send_test_mode(t, timing ? 4 : 3, 0);
  send_test_mode(t, random ? 2 : 1, 0);
}

void Dialog::click_test(int kind) {
  test = std::clamp(kind, 0, kNumTests - 1);
  // Other kinds keep the current labels.
  if (test == kRecSend) mode_labels = kRecSendLabels;
  if (test == kReceive) mode_labels = kReceiveLabels;
}

void Dialog::click_timing(bool on) {
  timing = on;
  send_test_mode(current_target(), on ? 4 : 3, 0);
}

void Dialog::click_random(bool on) {
  random = on;
  if (app_runs_) send_test_mode(current_target(), on ? 2 : 1, 0);
}

void Dialog::inquiry_view(int t) {
  const quarlo::SCSIidConfig &r = quarlo::g_inq.scsiFig[t];
  box_text = app_runs_ ? "quarlo.out " + fixed_text(r.codever, sizeof r.codever)
                       : "Prom " + fixed_text(r.promver, sizeof r.promver);
}

void Dialog::tagged_line(int t) {
  const uint8_t f = quarlo::g_inq.scsiFig[t].isApplionflag;
  // Flag 2 means supported, 1 not supported, and any other value clears the line.
  tagged_text = f == 2   ? "Tagged Queuing is  Supported"
                : f == 1 ? "Tagged Queuing is NOT Supported"
                         : "";
}

void Dialog::last_result(int t, int l) {
  char text[80];
  // Masking with 7 keeps both indexes inside the 8 by 8 result table.
  quarlo::SCSIerrorstring(text, sizeof text, &quarlo::g_thread.DBlastResult[t & 7][l & 7], t, l);
  log().text(text);
}

uint16_t Dialog::next_random() {
  // The same generator as the box's test words. inquiry_pass resets seed_ to 0, matching the box's
  // reset after each INQUIRY, so both sides produce the same sequence.
  seed_ = seed_ * 2437u + 13851u;
  return uint16_t(seed_);
}

// ---- Start Test ------------------------------------------------------------------------------

void Dialog::start_test() {
  if (xfer_size < 1) xfer_size = 100;
  xfer_size = std::min(xfer_size, kMaxTransfer);
  const long limit = repeat;
  // A target outside 0 to kAutoTarget - 1 falls back to 5.
  if (target >= kAutoTarget || target < 0) target = 5;
  const int t = target;
  // A new target is first inquired, then its view, test modes and tagged line are refreshed before
  // the test runs.
  if (t != last_target_) {
    int error = 0;
    last_target_ = t;
    inquiry_pass(t, true, &error);
    inquiry_view(t);
    set_test_modes();
    tagged_line(t);
  }

  const int kind = std::clamp(test, 0, kNumTests - 1);
  // Labels change only when moving into or out of Rec/Send.
  if ((kind == kRecSend) != (last_kind_ == kRecSend))
    mode_labels = kind == kRecSend ? kRecSendLabelsAtStart : kReceiveLabels;
  last_kind_ = kind;
  const int m = std::clamp(mode, 0, 3);
  // The receive mode is sent before the receive passes, and only while the application runs.
  if (kind == kReceive && app_runs_) send_test_mode(t, 5, uint8_t(m));

  set_status("Testing");
  // The inquiry clears these flags, and inquiry_pass sets them again from the reply.
  if (kind == kInquiry) instrument_[t] = needs_download_[t] = false;
  if (kind == kMultiLoad) bad_downloads_ = 0;
  const uint64_t start = qp::now_ms();
  passes = 0;
  int error = 0;
  bool ok = true;
  for (;;) {
    ++passes;
    ok = pass(kind, t, &error);
    // The count is logged at passes 4096, 12288, 20480, ... (every 8192), only for unlimited or
    // very long runs.
    if ((limit == 0 || limit > 30000) && (passes & 0x1FFF) == 0x1000)
      log().printf("Elapsed Count = %ld\n", passes);
    if (!ok || kind == kRecSend) break;  // Rec/Send: one pass whatever the repeat count
    // A limit of 0 runs until a failure or the stop flag.
    if (limit >= 1 && passes >= limit) break;
    if (stop && stop->load()) break;
  }
  const uint64_t total = qp::now_ms() - start;

  char text[200];
  if (!ok && error == kMisCompare) {
    std::snprintf(text, sizeof text, "MisCompare, cnt=%ld", passes);
    set_status(text, true);
  } else if (!ok) {
    std::snprintf(text, sizeof text, "Error %x, cnt=%ld", unsigned(error), passes);
    set_status(text, true);
  } else if (kind == kMultiLoad) {
    std::snprintf(text, sizeof text, "%d Bad downloads of %d", bad_downloads_, int(passes));
    log().printf("%s\n", text);
    set_status(text, bad_downloads_ != 0);
  } else if (kind == kRecSend) {
    std::snprintf(text, sizeof text, "%s (LUNs 1-%d) %s\n",
                  recsend_result_ == 1 ? "Passed" : "Failed", recsend_requests_, kRecSendTexts[m]);
    set_status(text, recsend_result_ != 1);
  } else {
    set_status("Passed");
  }
  // The timing line is logged only when more than one pass ran.
  if (timing && passes > 1)
    log().printf("%s\n", timing_line(kind, m, passes, xfer_size, total).c_str());
  if (kind == kRecSend) recsend_after(t);
  if (report) report(status);
}

bool Dialog::pass(int kind, int t, int *error) {
  switch (kind) {
    case kInquiry:
      return inquiry_pass(t, passes == 1, error);
    case kMultiLoad:
      multiload_pass(t);
      return true;
    case kRecSend:
      recsend_pass(t);
      return true;
    case kSend:
      return send_pass(t, error);
    case kReceive:
      return receive_pass(t, error);
    case kWriteBuffer:
      return writebuffer_pass(t, error);
    default:
      // The remaining kind, Test Unit Ready.
      return unit_ready_pass(t, error);
  }
}

bool Dialog::inquiry_pass(int t, bool first, int *error) {
  seed_ = 0;
  const int r = quarlo::inquire(t, quarlo::g_xfer.HA);
  const quarlo::SCSIidConfig &rec = quarlo::g_inq.scsiFig[t];
  app_runs_ = running(rec);
  needs_download_[t] = !app_runs_;
  instrument_[t] = rec.isApplionflag != 0;
  // The inquiry may change the adaptor; the change is logged and remembered.
  if (quarlo::g_xfer.HA != ha_) {
    log().printf("HostAdapter changed to %d from %d\n", quarlo::g_xfer.HA, ha_);
    ha_ = quarlo::g_xfer.HA;
  }
  // The configuration is printed only on the first pass and only when not timing.
  if (first && !timing) quarlo::pfig(t, true);
  if (r == 1) return true;
  *error = r;
  last_result(t, 0);
  return false;
}

// ---- MultiLoad, Load and the reboot ----------------------------------------------------------

void Dialog::multiload_pass(int t) {
  do_load(t);
  pause(2000);
  // A pass whose load left the application not running counts as a bad download; this includes a
  // target that needed none, since do_load then returns at once.
  if (!app_runs_) ++bad_downloads_;
  reboot(t);
  pause(300);
}

void Dialog::load() {
  const int t = current_target();
  if (!do_load(t))
    std::fprintf(stderr, "busprobe: load: SCSI id %d is no instrument that needs a download\n", t);
  if (report) report(status);
}

bool Dialog::do_load(int t) {
  // Returns false only when the target is no instrument or needs no download. A failed load still
  // returns true.
  if (!instrument_[t] || !needs_download_[t]) return false;
  set_status("Loading");
  const int r = quarlo::loadandgo(image_path.c_str(), t);
  if (r != 0) {
    log().printf("Failed to load %s,error=%x\n", image_path.c_str(), unsigned(r));
    set_status(r == quarlo::kLoadNoImage ? "File not found: [" + image_path + "]" : "Load Failed",
               true);
    return true;
  }
  set_status("Load OK");
  needs_download_[t] = false;
  app_runs_ = true;
  // Both separators are handled, so "c:\\dir\\img.out" and "/dir/img.out" both show "img.out".
  const size_t slash = image_path.find_last_of("\\/");
  box_text = slash == std::string::npos ? image_path : image_path.substr(slash + 1);
  pause(4000);
  set_test_modes();
  return true;
}

void Dialog::reboot(int t) {
  const uint32_t word = 0x00000300;  // bytes 0, 3, 0, 0: restart into the PROM
  // A single 32-bit word sent on LUN 0.
  quarlo::SendIcmd(t, 0, &word, 1);
  needs_download_[t] = true;
  app_runs_ = false;
  set_status("Rebooted");
  box_text = "Prom";
  pause(1000);
  set_test_modes();
}

// ---- Send, Receive, WriteBuffer, Test Unit Ready ---------------------------------------------

bool Dialog::send_pass(int t, int *error) {
  // The size is rounded down to even: 101 becomes 100, while 1 becomes 0 and then 256.
  long size = xfer_size & ~1L;
  if (size <= 0) size = 256;
  // The buffer only grows. When timing, it is not refilled, so earlier contents are sent again.
  if (send_buf_.size() < size_t(size)) send_buf_.resize(size_t(size), 0);  // zeroed as it grows
  if (!timing) {
    // Generator words are used only when random is on and the application runs; otherwise the ramp
    // is sent.
    const bool rnd = random && app_runs_;
    for (long i = 0; i < size / 2; ++i)
      put16(&send_buf_[size_t(2 * i)], rnd ? next_random() : uint16_t(i));
  }
  const int r = quarlo::sendsend(t, kTestLun, send_buf_.data(), uint32_t(size), nullptr, 1);
  if (r == 1) return true;
  *error = r;
  if (!timing) {
    log().printf("Send failed, error=%x\n", unsigned(r));
    last_result(t, kTestLun);
  }
  return false;
}

bool Dialog::receive_pass(int t, int *error) {
  long size = xfer_size & ~1L;
  if (size <= 0) size = 256;
  // The trailing () zero-fills the buffer, and nothrow makes a failed allocation return null.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size_t(size)]());
  if (!buf) {
    log().text("Alloc failed for recbuf\n");
    *error = 2;
    return false;
  }
  // Word 255 (bytes 510 and 511) is preset to 0xA5A5, which stays in place unless the receive
  // overwrites it.
  if (size > 512) put16(&buf[2 * 255], 0xA5A5);
  const int r = quarlo::recrec(t, 0, buf.get(), uint32_t(size), handle(1), 1);
  if (r != 1) {
    *error = r;
    if (!timing) log().printf("Receive(%d.) failed, error=%x\n", int(size), unsigned(r));
    last_result(t, 0);
    return false;
  }
  if (timing) return true;

  const long words = size / 2;
  auto word = [&](long i) { return uint16_t(buf[size_t(2 * i)] | buf[size_t(2 * i + 1)] << 8); };
  const bool rnd = random && app_runs_;
  long bad = -1;
  uint16_t expected_bad = 0;
  // The generator is stepped for every word, even after a mismatch, so seed_ advances by the full
  // word count each pass.
  for (long i = 0; i < words; ++i) {
    const uint16_t expect = rnd ? next_random() : uint16_t(i);
    if (bad < 0 && word(i) != expect) {
      bad = i;
      expected_bad = expect;
    }
  }
  if (bad < 0) return true;
  log().printf("1st compare error *(recbuf+%lx) = %x (expect %x),numwords=%lx,bytes=%lx\n", bad,
               word(bad), expected_bad, words, size);
  // Seven words around the first bad one, as far as the buffer reaches.
  std::string dump;
  char item[16];
  // The window starts 4 words before the bad one, or at the bad word itself when it is among the
  // first four. Bad word 10 shows 6 to 12, and bad word 2 shows 2 to 8.
  const long from = bad < 4 ? bad : bad - 4;
  for (long i = from; i < from + 7 && i < words; ++i) {
    std::snprintf(item, sizeof item, i == bad ? " [%x]" : " %x", word(i));
    dump += item;
  }
  log().printf("%s\n", dump.c_str());
  *error = kMisCompare;
  log().printf("Receive(%d.) failed, error=%x\n", int(size), unsigned(kMisCompare));
  last_result(t, 0);
  return false;
}

bool Dialog::writebuffer_pass(int t, int *error) {
  const long size = xfer_size > 0 ? xfer_size : 256;
  // The write target is set here because testWriteBuf takes its target from g_inq.write_target.
  quarlo::g_inq.write_target = t;  // the test writes to write_target
  const int r = testWriteBuf(int(size));
  if (r == 0) return true;
  *error = r;
  if (!timing) log().printf("WriteBuffer(%d.) Test Failed- Code %x\n", int(size), unsigned(r));
  last_result(t, 0);
  return false;
}

bool Dialog::unit_ready_pass(int t, int *error) {
  // LUN out of 0 to 7 is clamped.
  const int l = std::clamp(lun, 0, 7);
  const int r = quarlo::tstunitrdy(t, l, quarlo::g_xfer.HA, nullptr, 1);
  if (r == 1) return true;
  *error = r;
  if (!timing) log().printf("tstunitrdy(%d:%d) Test Failed- Code %x\n", t, l, unsigned(r));
  last_result(t, l);
  return false;
}

// ---- Rec/Send --------------------------------------------------------------------------------

void Dialog::recsend_pass(int t) {
  if (!app_runs_)
    message_box("ORVN BUSPROBE", "Quarlo.Out should be downloaded before performing this test");
  status_posted_ = false;
  // The 20-byte status receive on LUN 6 is posted only on the first pass with random on, after its
  // done flag is cleared.
  if (random && passes == 1) {
    status_buf_.assign(20, 0);
    DoneFlag *f = handle(kStatusHandle);
    f->store(0);
    const int r = quarlo::ReqData(t, kStatusLun, 20, status_buf_.data(), f);
    status_posted_ = true;
    if (r != 0) log().printf("Initial 'status' receive returns : %x\n", unsigned(r));
  }
  const int m = std::clamp(mode, 0, 3);
  recsend_requests_ = std::clamp(num_reqs, 1, kMaxRequests);
  // Receives start at LUN 1 with 24 bytes. Mode 0's delay of -100 selects send-while-receive.
  recsend_result_ = receive_test(t, 1, 24, kRecSendDelay[m], num_reqs, do_abort_test != 0);
}

void Dialog::recsend_after(int t) {
  // Runs only if pass one posted the status receive.
  if (!random || !status_posted_) return;
  const uint32_t word = 0x00005100;  // report status now
  quarlo::SendIcmd(t, 0, &word, 1);
  DoneFlag *f = handle(kStatusHandle);
  // b is the status receive's done byte: 1 means it completed, 2 aborted, and 0 still outstanding.
  const uint8_t b = quarlo::waitonbyte(f, 200);
  if (b == 2) {
    log().text("Reselection aborted on LUN 6\n");
    set_status("Abort LUN 6", true);
  } else if (b != 0 && b != 1) {
    log().printf("Lun6 (status) message received(%x)\n", b);
  } else if (b == 0) {
    // Still outstanding: an all-zero first word means nothing arrived. The receive is taken back,
    // its buffer is kept when the kill reports 1, and LUN 6 is checked with Test Unit Ready.
    if (le32(status_buf_.data()) == 0) set_status("No Response:LUN 6", true);
    if (quarlo::killReqData(f) == 1) kept_.push_back(std::move(status_buf_));
    quarlo::tstunitrdy(t, kStatusLun, quarlo::g_xfer.HA, nullptr, 1);
  }
  status_buf_.clear();
  status_posted_ = false;
}

int Dialog::receive_test(int t, int first_lun, int bytes, int delay, int n, bool abort_switch) {
  // The byte count is rounded up to a multiple of 8: 20 gives 24, 24 stays 24, and 1 gives 8.
  uint32_t nbytes = (uint32_t(std::max(bytes, 0)) + 3) & ~3u;
  if (nbytes & 4) nbytes += 4;
  const int count = std::clamp(n, 1, kMaxRequests);  // the packet says how many are posted
  // Send-while-receive needs a negative delay and a first LUN other than 0.
  const bool send_while_receive = delay < 0 && first_lun != 0;
  // Word 1 packs the low bytes of |delay|, nbytes, first LUN and count. Delay -100, 24 bytes, LUN
  // 1 and 3 requests give 0x03011864.
  uint32_t packet[2] = {1u | 1u << 8, (uint32_t(std::abs(delay)) & 0xFF) | (nbytes & 0xFF) << 8 |
                                          (uint32_t(first_lun) & 0xFF) << 16 |
                                          uint32_t(count) << 24};
  std::vector<std::vector<uint8_t>> bufs;
  try {
    bufs.assign(size_t(count), std::vector<uint8_t>(nbytes, 0));
  } catch (const std::bad_alloc &) {
    // Allocation failed before anything was posted, so there is nothing to take back.
    return 0x309;
  }
  for (int i = 0; i < count; ++i) handle(i + 1)->store(0);
  int result = 1;
  bool posted = true;  // false when the request could not be sent: nothing to take back

  // Clears the first 4 bytes of buffer i and its flag, then posts the receive on LUN first_lun +
  // i.
  auto post = [&](int i, uint32_t len) {
    std::fill(bufs[size_t(i)].begin(), bufs[size_t(i)].begin() + std::min<size_t>(4, nbytes), 0);
    handle(i + 1)->store(0);
    return quarlo::ReqData(t, first_lun + i, len, bufs[size_t(i)].data(), handle(i + 1));
  };

  if (abort_switch) {
    for (int i = 0; i < count && result == 1; ++i) {
      const int r = post(i, std::min<uint32_t>(16, nbytes));
      if (r != 0 && r != 1) {
        result = r | 0x200;
        break;
      }
      if (quarlo::waitonbyte(handle(i + 1), 2000) == 0 && quarlo::killReqData(handle(i + 1)) == 1)
        result = 0;  // still outstanding: the clean-up keeps its buffer
    }
  }
  // A first LUN of 0 sends no command packet.
  if (result == 1 && first_lun != 0) {
    const int r = quarlo::SendIcmd(t, 0, packet, 2);
    if (r != 1) {
      result = r | 0x100;
      // Leaving posted false skips the clean-up below.
      posted = false;
    } else {
      handle(1)->store(0);
      // With no delay set, the test pauses 100 ms before posting.
      if (delay == 0) pause(100);
    }
  }
  for (int i = 0; i < count && result == 1; ++i) {
    const int r = post(i, nbytes);
    if (r != 0 && r != 1) result = r | 0x200;
  }
  if (result == 1 && send_while_receive) {
    packet[1] &= ~0xFF00u;  // the repeat with byte count 0
    const int r = quarlo::SendIcmd(t, 0, packet, 2);
    if (r != 1) result = r | 0x300;
  }
  if (result == 1) {
    for (int i = 0; i < count; ++i) {
      // The first receive may wait 2000 and each later one 200; the first result other than 1
      // stops the loop.
      result = quarlo::waitonbyte(handle(i + 1), i == 0 ? 2000 : 200);
      if (result != 1) break;
    }
  }
  // Data is checked only for a single request not on LUN 7. LUN 0 expects the ramp word, and any
  // other LUN expects the link-test word.
  if (result == 1 && count == 1 && first_lun != 7) {
    const uint32_t expected = first_lun != 0 ? kLinkTestWord : kLinkBlockWord;
    if (le32(bufs[0].data()) != expected) result = 2;
  }
  // Clean-up: take back every receive still outstanding; a buffer the bus may still write into
  // is kept, never freed.
  if (posted) {
    for (int i = 0; i < count; ++i) {
      // A nonzero low byte means the receive completed, so it is skipped.
      if (low_byte(handle(i + 1)) != 0) continue;
      if (quarlo::killReqData(handle(i + 1)) == 1) kept_.push_back(std::move(bufs[size_t(i)]));
    }
  }
  return result;
}

}  // namespace busprobe
