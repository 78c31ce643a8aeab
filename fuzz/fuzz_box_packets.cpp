// Any bytes as the command packets a box decodes: through the decoder alone, then sent on LUN 0
// (and as sample blocks on LUN 3) to a running box whose status channel (LUN 6) and LUN 0 have
// receives posted, so status requests, capture queries, memory reads and link tests all answer.
//
// Input: records of [flags][length][bytes]; flags bit 0 sends the record on LUN 3, bit 1 posts
// a fresh LUN 6 receive first. The first byte sizes the LUN 0 receive.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "boxsim/bus.h"
#include "boxsim/config.h"
#include "boxsim/packets.h"
#include "platform/clock.h"

namespace {

constexpr uint8_t kBox = 1;

struct Receive {
  std::vector<uint8_t> buf;
  bool done = false;
};

std::unique_ptr<boxsim::Bus> g_bus;

void fresh_bus() {
  g_bus.reset();
  boxsim::BusConfig cfg;
  std::string why;
  if (!boxsim::parse_sim_description("QA4@1/state=app/bias=5,QA2a@2/state=app", &cfg, &why))
    __builtin_trap();
  g_bus = std::make_unique<boxsim::Bus>(cfg);
}

// Sends bytes with a CDB of the given opcode; the command ends or stays pending (receives).
std::shared_ptr<Receive> command(uint8_t op, uint8_t lun, std::vector<uint8_t> bytes,
                                 boxsim::Direction dir) {
  auto r = std::make_shared<Receive>();
  r->buf = std::move(bytes);
  boxsim::Command c;
  c.target = kBox;
  c.lun = lun;
  const uint32_t n = uint32_t(r->buf.size());
  c.cdb = {op, uint8_t(lun << 5), 0, uint8_t(n >> 8), uint8_t(n), 0};
  c.dir = dir;
  c.data = r->buf.empty() ? nullptr : r->buf.data();
  c.length = n;
  c.key = r.get();
  c.done = [r](const boxsim::Outcome &) { r->done = true; };
  if (!g_bus->submit(std::move(c))) __builtin_trap();
  return r;
}

void check_decoder(const uint8_t *data, size_t size) {
  const boxsim::DecodedPacket d = boxsim::decode_packet(data, size);
  if (d.words.size() > size / 4) __builtin_trap();
  if (d.valid && (d.words.empty() || d.words.size() != (d.words[0] & 0xFF) + 1u)) __builtin_trap();
  if (d.valid && d.settings_key().empty()) __builtin_trap();
  const boxsim::DecodedPacket s = boxsim::decode_sample_block(data, size);
  if (s.valid && size < 8) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qp::manual_clock_install(0);
  fresh_bus();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  check_decoder(data, size);
  if (size == 0) return 0;
  std::vector<std::shared_ptr<Receive>> kept;  // alive until every command has ended
  kept.push_back(command(0x08, 0, std::vector<uint8_t>(4 + data[0] % 61), boxsim::Direction::in));
  kept.push_back(command(0x08, 6, std::vector<uint8_t>(20), boxsim::Direction::in));
  size_t at = 1;
  while (at + 2 <= size) {
    const uint8_t flags = data[at];
    const size_t n = std::min<size_t>(data[at + 1], size - at - 2);
    std::vector<uint8_t> bytes(data + at + 2, data + at + 2 + n);
    at += 2 + n;
    if (flags & 2)
      kept.push_back(command(0x08, 6, std::vector<uint8_t>(20), boxsim::Direction::in));
    kept.push_back(command(0x0A, (flags & 1) ? 3 : 0, std::move(bytes), boxsim::Direction::out));
  }
  // Link tests answer after at most 255 ms; then a device reset ends what is still pending and
  // empties the box's queues (it runs after every command submitted before it).
  qp::manual_clock_advance(300);
  g_bus->reset_device(kBox, nullptr);
  g_bus->wait_idle();
  for (const auto &r : kept)
    if (!r->done) __builtin_trap();
  g_bus->clear_packet_log();
  if (g_bus->memory_words_written(kBox) > 100000) fresh_bus();
  return 0;
}
