// LUN 0 and LUN 6 of a box: the command packets it decodes into its settings, its status channel,
// link tests and capture answers; and the sample blocks of LUN 3.
#include <algorithm>
#include <cstring>

#include "bus_impl.h"
#include "platform/clock.h"

namespace boxsim {

StatusBlock make_status_block(uint8_t cmnd, uint8_t wtf, uint8_t ovld, bool test_done,
                              std::array<uint32_t, 4> words) {
  StatusBlock b{};
  put_le32(&b[0], uint32_t(wtf) | uint32_t(cmnd) << 8 | uint32_t(ovld & 0xF) << 24 |
                      (test_done ? 1u << 31 : 0u));
  for (int i = 0; i < 4; ++i) put_le32(&b[4 + 4 * i], words[i]);
  return b;
}

namespace {

constexpr size_t kMaxLogEntries = 100000;
constexpr size_t kMaxReports = 4096;
constexpr size_t kMaxMemoryReads = 64;
constexpr size_t kMaxMemoryWords = 1u << 22;
constexpr uint32_t kMaxLinkLuns = 6;
constexpr uint8_t kCmndByte = 1;  // byte of a status block that holds its code

// Up to n words of the packet kept under a settings key, from word `from` on; zeros for the rest.
std::array<uint32_t, 4> words_of(const Box &b, const std::string &key, size_t from, size_t n) {
  std::array<uint32_t, 4> w{};
  auto it = b.settings.find(key);
  if (it != b.settings.end())
    for (size_t i = 0; i < n && from + i < it->second.words.size(); ++i)
      w[i] = it->second.words[from + i];
  return w;
}

}  // namespace

void Bus::Impl::log_packet(Box &b, uint8_t lun, const uint8_t *data, size_t n, DecodedPacket d) {
  if (log.size() >= kMaxLogEntries) log.erase(log.begin(), log.begin() + kMaxLogEntries / 10);
  PacketLogEntry e;
  e.target = b.id;
  e.lun = lun;
  if (data && n) e.bytes.assign(data, data + n);
  e.decoded = std::move(d);
  e.time_ms = qp::now_ms();
  log.push_back(std::move(e));
}

// ---- LUN 6: the status channel ---------------------------------------------------------------

// An armed request takes the oldest queued report.
void Bus::Impl::release_status(Box &b) {
  if (!b.status_pending || b.reports.empty()) return;
  StatusBlock blk = b.reports.front();
  b.reports.pop_front();
  if (blk[kCmndByte] == 0) blk[kCmndByte] = code::kReqStatus;
  b.status_pending = false;
  queue_bytes(b, kLunStatus, std::vector<uint8_t>(blk.begin(), blk.end()));
  serve(b, kLunStatus);
}

// The kill (0x52) ends the armed request at once: the receive the host holds for it gets an
// empty block (20 zero bytes, nothing to report), so the host's take-back finds it ended. Queued
// reports stay for the next request.
void Bus::Impl::cancel_status(Box &b) {
  if (!b.status_pending) return;
  b.status_pending = false;
  if (b.luns[kLunStatus].receives.empty()) return;
  queue_bytes(b, kLunStatus, std::vector<uint8_t>(sizeof(StatusBlock), 0));
  serve(b, kLunStatus);
}

void Bus::Impl::push_report_locked(Box &b, const StatusBlock &blk) {
  if (b.reports.size() >= kMaxReports) b.reports.pop_front();
  b.reports.push_back(blk);
  release_status(b);
}

namespace {

void status_packet(Bus::Impl &bus, Box &b, const DecodedPacket &d) {
  switch (d.code) {
    case code::kReqStatus:
    case code::kReqStatusNow:
      if (d.get(field::kReqBias).value_or(0))
        bus.push_report_locked(
            b, make_status_block(0, 1, 0, false,
                                 {answer::kBiasEvent | uint32_t(b.cfg.bias) << 8, 0, 0, 0}));
      b.status_pending = true;
      if (d.code == code::kReqStatusNow && b.reports.empty())
        b.reports.push_back(make_status_block(code::kReqStatusNow, 0, 0, false));
      if (d.code == code::kReqStatusNow && b.reports.front()[kCmndByte] == 0)
        b.reports.front()[kCmndByte] = code::kReqStatusNow;
      bus.release_status(b);
      break;
    case code::kCancelStatus:
      bus.cancel_status(b);
      break;
    case code::kRestoreStatus:
      b.status_pending = true;
      bus.release_status(b);
      break;
    default:
      break;
  }
}

// Queues the blocks as status reports `capture` ms from now.
void report_after_capture_time(Bus::Impl &bus, Box &b, std::vector<StatusBlock> blocks) {
  if (b.cfg.capture_ms == 0) {
    for (const StatusBlock &blk : blocks) bus.push_report_locked(b, blk);
    return;
  }
  Bus::Impl *i = &bus;
  const uint8_t t = b.id;
  bus.schedule(b.cfg.capture_ms, [i, t, blocks = std::move(blocks)] {
    if (Box *x = i->box(t); x && x->present)
      for (const StatusBlock &blk : blocks) i->push_report_locked(*x, blk);
  });
}

// A capture request (0x33): the capture ends `capture` ms later, reported as a plain status
// block with testDone.
void capture_request(Bus::Impl &bus, Box &b) {
  report_after_capture_time(bus, b, {make_status_block(code::kReqStatus, 0, 0, true)});
}

// Capture queries queue their answers as status reports, `capture` ms after the query. The
// capture state answer tells the buffer size and the frame count of the last capture request.
void capture_answer(Bus::Impl &bus, Box &b, const DecodedPacket &d) {
  const int64_t func = d.get(field::kCapFunc).value_or(-1);
  const uint32_t size_words = uint32_t(b.cfg.dram_kw) * 1024u;
  std::vector<StatusBlock> answers;
  if (func == capture::kGetSize) {
    answers.push_back(make_status_block(answer::kCaptureSize, 1, 0, false, {size_words, 0, 0, 0}));
  } else if (func == capture::kGetStat) {
    const uint32_t frames = words_of(b, settings_key_of(code::kCaptorReq), 1, 1)[0];
    answers.push_back(
        make_status_block(answer::kCaptureStat, 4, 0, false, {size_words, frames, 0, 0}));
  } else if (func == capture::kGetInpSet) {  // the input set-up, gains and trigger
    answers.push_back(make_status_block(answer::kInputSetup, 3, 0, false,
                                        words_of(b, settings_key_of(code::kInpSet), 0, 3)));
    for (int pair = 0; pair < 2; ++pair) {
      std::array<uint32_t, 4> w{};
      for (int k = 0; k < 2; ++k) {
        auto g = words_of(b, settings_key_of(code::kInpGain, 2 * pair + k + 1), 0, 2);
        w[2 * k] = g[0];
        w[2 * k + 1] = g[1];
      }
      answers.push_back(make_status_block(uint8_t(answer::kGains12 + pair), 4, 0, false, w));
    }
    answers.push_back(make_status_block(answer::kTriggerSetup, 2, 0, false,
                                        words_of(b, settings_key_of(code::kTrigger), 0, 2)));
  }
  if (!answers.empty()) report_after_capture_time(bus, b, std::move(answers));
}

// ---- LUN 0: link tests and service packets ---------------------------------------------------

// Answers `spare1` receives of `bytes` bytes on LUNs `lun`... after `wait10tics` ms.
void link_test(Bus::Impl &bus, Box &b, const DecodedPacket &d) {
  const uint32_t bytes = uint32_t(d.get(field::kLinkBytes).value_or(0));
  const uint32_t first = uint32_t(d.get(field::kLinkFirstLun).value_or(0));
  uint32_t count = uint32_t(d.get(field::kLinkLunCount).value_or(1));
  if (bytes == 0 || first >= kLuns) return;  // the repeated request of the timing form: no answer
  count = std::clamp<uint32_t>(count, 1, kMaxLinkLuns);
  count = std::min<uint32_t>(count, kLuns - first);
  // The delay is counted in tens of box ticks; a box tick is 100 microseconds.
  const uint32_t delay = uint32_t(d.get(field::kLinkWait).value_or(0));
  const uint8_t t = b.id;
  Bus::Impl *i = &bus;
  bus.schedule(delay, [i, t, bytes, first, count] {
    Box *x = i->box(t);
    if (!x || !x->present) return;
    for (uint32_t j = 0; j < count; ++j) {
      const uint8_t lun = uint8_t(first + j);
      std::vector<uint8_t> blk(bytes);
      uint8_t w[4];
      put_le32(w, lun == kLunCommand ? kLinkBlockWord : kLinkTestWord);
      std::memcpy(blk.data(), w, std::min<size_t>(4, blk.size()));
      i->queue_bytes(*x, lun, std::move(blk));
      i->serve(*x, lun);
    }
  });
}

// The service forms carry their operands in the words after the header; a packet that announces
// fewer words than its form needs is refused and changes nothing.
bool aux_packet(Bus::Impl &bus, Box &b, const DecodedPacket &d) {
  if (d.cmd2 == aux::kSetSrcAddr) {
    const auto src = d.get(field::kSrcAddr);
    if (!src) return false;
    if (b.memory_reads.size() < kMaxMemoryReads) b.memory_reads.push_back(uint32_t(*src));
    bus.serve(b, kLunCommand);
  } else if (d.cmd2 == aux::kWriteMemory) {
    const auto addr = d.get(field::kMemAddr), value = d.get(field::kMemValue);
    if (!addr || !value) return false;
    const uint32_t a = uint32_t(*addr) & 0xFFFFFF;
    if (b.memory.size() < kMaxMemoryWords || b.memory.count(a)) b.memory[a] = uint32_t(*value);
  } else if (d.cmd2 == aux::kTachUpdate) {
    bus.report_speed(b);
  } else if (d.cmd2 == aux::kWriteIdentity) {
    const auto sn = d.get(field::kSerial);
    if (!sn) return false;
    b.cfg.serial = uint16_t(*sn);
  }
  return true;
}

}  // namespace

Outcome Bus::Impl::handle_packet(Box &b, const uint8_t *data, uint32_t n) {
  DecodedPacket d = decode_packet(data, n);
  const bool too_short = d.words.size() < ((d.words.empty() ? 0 : d.words[0] & 0xFF) + 1);
  log_packet(b, kLunCommand, data, n, d);
  if (d.words.empty() || too_short) return kBadParameter;
  if (d.known) b.settings[d.settings_key()] = d;
  apply_setup(b.setup, d);
  switch (d.code) {
    case code::kLinkTest:
      link_test(*this, b, d);
      break;
    case code::kRestart:  // reboot into the PROM (test_mode.h)
      reboot_to_prom(b);
      break;
    case code::kAuxiliary:
      if (!aux_packet(*this, b, d)) return kBadParameter;
      break;
    case code::kCaptorReq:
      capture_request(*this, b);
      break;
    case code::kCaptorCmds:
      capture_answer(*this, b, d);
      break;
    default:
      status_packet(*this, b, d);
      break;
  }
  Port port(this, &b);
  b.source->on_packet(port, d);
  return good(n);
}

// ---- LUN 3: sample blocks --------------------------------------------------------------------

Outcome Bus::Impl::handle_sample_block(Box &b, const uint8_t *data, uint32_t n) {
  DecodedPacket d = decode_sample_block(data, n);
  log_packet(b, kLunSamples, data, n, d);
  if (!d.valid) return kBadParameter;
  b.settings[d.settings_key()] = d;
  Port port(this, &b);
  b.source->on_packet(port, d);
  return good(n);
}

}  // namespace boxsim
