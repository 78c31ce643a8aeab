// The box's SCSI answers: what the fault rules leave of a command reaches the box, which answers it
// by the row of its opcode.
#include <algorithm>
#include <cstring>
#include <optional>

#include "boxsim/inquiry.h"
#include "bus_impl.h"

namespace boxsim {

namespace {

constexpr uint32_t kStartAddress = 0x1000;  // where the application image starts
// Words of the PROM patch area and from the identity area on are not part of an image.
constexpr uint32_t kPatchArea = 0x80000, kPatchAreaEnd = 0x90000, kIdentityArea = 0xC00000;
constexpr size_t kMaxMemoryWords = 1u << 22;       // bound on what one box keeps
constexpr uint8_t kModeWrite = 0, kModeStart = 1;  // WRITE BUFFER modes

// The outcome to end the command with, or nothing when the handler kept the command.
using Handler = std::optional<Outcome> (*)(Bus::Impl &, Box &, std::unique_ptr<Pending> &);

struct OpcodeRow {
  uint8_t opcode;
  Direction data;  // the way data moves when the command moves any (none: it never does)
  bool in_prom;    // accepted while the box runs only its PROM
  Handler handler;
};

std::optional<Outcome> inquiry(Bus::Impl &, Box &b, std::unique_ptr<Pending> &p) {
  const Command &c = p->cmd;
  test_inquiry_seen(b);
  const auto a = inquiry_answer(b.cfg, b.running);
  const uint32_t n = std::min<uint32_t>(uint32_t(a.size()), std::min(c.length, p->capacity));
  if (n && c.data) std::memcpy(c.data, a.data(), n);
  return p->capacity < c.length && p->capacity < a.size() ? short_outcome(n) : good(n);
}

std::optional<Outcome> unit_ready(Bus::Impl &, Box &b, std::unique_ptr<Pending> &p) {
  return (p->cmd.lun != kLunReady || b.running) ? good(0) : kNotReady;
}

std::optional<Outcome> change_definition(Bus::Impl &, Box &, std::unique_ptr<Pending> &) {
  return good(0);
}

// Mode 1 with no data at 0x1000 starts the application once an image was written.
Outcome start_application(Bus::Impl &bus, Box &b, uint32_t addr) {
  if (addr != kStartAddress || !b.image_loaded) return kBadCdbField;
  b.running = true;
  b.status_pending = false;
  b.reports.clear();
  b.settings.clear();
  Port port(&bus, &b);
  b.source->on_application_start(port);
  return good(0);
}

bool counts_as_image(uint8_t page, uint32_t wa) {
  return page == 0 && wa >= kStartAddress && wa < kIdentityArea &&
         !(wa >= kPatchArea && wa < kPatchAreaEnd);
}

std::optional<Outcome> write_buffer(Bus::Impl &bus, Box &b, std::unique_ptr<Pending> &p) {
  const uint8_t *c = p->cmd.cdb.data();
  const uint8_t mode = c[1] & 0x07;
  const uint8_t page = c[2];
  const uint32_t addr = uint32_t(c[3]) << 16 | uint32_t(c[4]) << 8 | c[5];
  const uint32_t nbytes = uint32_t(c[7]) << 8 | c[8];
  if (mode == kModeStart && nbytes == 0) return start_application(bus, b, addr);
  if (mode != kModeWrite) return kBadCdbField;
  if (nbytes > b.cfg.max_block) return status_only(SS_BUFFER_TOO_BIG);
  if (nbytes > p->cmd.length || (nbytes && !p->cmd.data)) return kBadCdbField;
  const uint32_t moved = std::min(nbytes, p->capacity);
  for (uint32_t i = 0; i < moved; i += 4) {
    const uint32_t wa = (addr + i / 4) & 0xFFFFFF;
    const uint32_t key = uint32_t(page) << 24 | wa;
    auto it = b.memory.find(key);
    if (it == b.memory.end() && b.memory.size() >= kMaxMemoryWords) return kOutOfRange;
    uint32_t word = it == b.memory.end() ? 0 : it->second;
    for (uint32_t k = 0; k < 4 && i + k < moved; ++k) {
      word &= ~(0xFFu << (8 * k));
      word |= uint32_t(p->cmd.data[i + k]) << (8 * k);
    }
    b.memory[key] = word;
    if (counts_as_image(page, wa)) b.image_loaded = true;
  }
  return moved < nbytes ? short_outcome(moved) : good(moved);
}

std::optional<Outcome> send(Bus::Impl &bus, Box &b, std::unique_ptr<Pending> &p) {
  const Command &c = p->cmd;
  const uint32_t n = std::min(c.length, p->capacity);
  Outcome o;
  if (c.lun == kLunCommand) {
    o = bus.handle_packet(b, c.data, n);
  } else if (c.lun == kLunSamples) {
    o = bus.handle_sample_block(b, c.data, n);
  } else if (c.lun == kLunTest) {
    o = test_lun_send(bus, b, c.data, n);
  } else {
    DecodedPacket d;
    d.name = "data";
    bus.log_packet(b, c.lun, c.data, n, d);
    o = good(n);
  }
  if (o.status == SS_COMP && n < c.length) o = short_outcome(n);
  return o;
}

std::optional<Outcome> receive(Bus::Impl &bus, Box &b, std::unique_ptr<Pending> &p) {
  if (p->capacity == 0 || !p->cmd.data)
    return p->capacity < p->cmd.length ? short_outcome(0) : good(0);
  bus.post_receive(b, std::move(p));
  return std::nullopt;
}

// In the PROM only INQUIRY, TEST UNIT READY, WRITE BUFFER and CHANGE DEFINITION are accepted.
constexpr OpcodeRow kOpcodes[] = {
    {op::kTestUnitReady, Direction::none, true, &unit_ready},
    {op::kReceive, Direction::in, false, &receive},
    {op::kSend, Direction::out, false, &send},
    {op::kInquiry, Direction::in, true, &inquiry},
    {op::kWriteBuffer, Direction::out, true, &write_buffer},
    {op::kChangeDefinition, Direction::out, true, &change_definition},
};

const OpcodeRow *row_of(uint8_t opcode) {
  for (const OpcodeRow &r : kOpcodes)
    if (r.opcode == opcode) return &r;
  return nullptr;
}

// The packet code of a box command packet (a send on LUN 0), or -1.
int packet_code(const Command &c) {
  if (c.lun == kLunCommand && c.cdb[0] == op::kSend && c.dir == Direction::out && c.data &&
      c.length >= 2)
    return c.data[1];
  return -1;
}

}  // namespace

void Bus::Impl::process(std::unique_ptr<Pending> p) {
  const Command &c = p->cmd;
  p->capacity = c.length;
  const FaultEffects e = apply_faults({c.target, c.lun, c.cdb[0], packet_code(c), false});
  if (e.delay_ms) p->not_before = p->submitted + e.delay_ms;
  if (e.max_bytes) p->capacity = std::min(p->capacity, *e.max_bytes);
  p->ignore_abort = e.ignore_abort;
  Box *b = box(c.target);
  if (b && b->present && e.vanish) vanish(*b);
  if (!b || !b->present) return finish(std::move(p), host_error(HASTAT_SEL_TO));
  if (e.complete) return finish(std::move(p), *e.complete);
  if (e.hang) {
    p->hung = true;
    return park(std::move(p));
  }
  const OpcodeRow *row = row_of(c.cdb[0]);
  if (row == nullptr) return finish(std::move(p), kBadOpcode);
  // Data the SRB declares in the way the opcode does not move it: the box never reads from a
  // data-in buffer nor writes into a data-out one.
  if (row->data != Direction::none && c.length > 0 && c.dir != row->data)
    return finish(std::move(p), host_error(HASTAT_PHASE_ERR));
  if (!b->running && !row->in_prom) return finish(std::move(p), kNotReady);
  if (std::optional<Outcome> o = row->handler(*this, *b, p)) finish(std::move(p), *o);
}

}  // namespace boxsim
