// The sim backend: the simulated host adapter of boxsim/.
#include <cstring>
#include <memory>

#include "backend.h"
#include "boxsim/boxsim.h"

namespace qaspi {

struct SimBackend : Backend {
  std::shared_ptr<boxsim::Bus> bus;
};

namespace {

SimBackend &sim(Backend &b) {
  return static_cast<SimBackend &>(b);
}

// Declared ahead because kSimOps needs its address and sim_open in turn stores &kSimOps in each
// backend it makes.
Backend *sim_open(std::string_view body, std::string *why);

void sim_close(Backend *b) {
  auto *s = static_cast<SimBackend *>(b);
  boxsim::close_bus(s->bus);
  delete s;
}

uint8_t sim_adapter_count(Backend &) {
  return 1;
}

// The adapter index is ignored, as sim_adapter_count reports a single adapter; each text field
// gets exactly 16 bytes with no terminator.
bool sim_adapter_info(Backend &b, uint8_t, AdapterInfo *out) {
  out->scsi_id = boxsim::kAdapterId;
  std::memcpy(out->manager, "ASPI for Linux  ", 16);
  std::memcpy(out->identifier, "Quarlo sim bus  ", 16);
  out->align_mask = sim(b).bus->align_mask();
  out->max_targets = boxsim::kTargets;
  out->max_transfer = sim(b).bus->max_transfer();
  return true;
}

uint8_t sim_execute(Backend &b, const ExecRequest &req, CompleteFn complete) {
  boxsim::Command c;
  c.target = req.target;
  c.lun = req.lun;
  std::memcpy(c.cdb.data(), req.cdb, req.cdb_len < c.cdb.size() ? req.cdb_len : c.cdb.size());
  c.cdb_len = req.cdb_len;
  // When both flags are set, data_in wins and the command reads into the buffer.
  c.dir = req.data_in    ? boxsim::Direction::in
          : req.data_out ? boxsim::Direction::out
                         : boxsim::Direction::none;
  c.data = req.data;
  c.length = req.length;
  // Keying the command by its SRB lets sim_abort find it later with that same pointer.
  c.key = req.srb;
  // The lambda captures the SRB and the completion routine by value, so they outlive this call
  // until the bus reports the outcome.
  c.done = [srb = req.srb, complete](const Outcome &o) { complete(srb, o); };
  // SS_PENDING means the outcome arrives only through complete.
  return sim(b).bus->submit(std::move(c)) ? SS_PENDING : SS_NO_ASPI;
}

uint8_t sim_abort(Backend &b, const void *srb) {
  return sim(b).bus->abort(srb) ? SS_COMP : SS_ABORT_FAIL;
}

uint8_t sim_reset(Backend &b, uint8_t, uint8_t target, void *srb, CompleteFn complete) {
  const bool queued =
      sim(b).bus->reset_device(target, [srb, complete](const Outcome &o) { complete(srb, o); });
  return queued ? SS_PENDING : SS_NO_ASPI;
}

const BackendOps kSimOps = {
    .open = &sim_open,
    .close = &sim_close,
    .adapter_count = &sim_adapter_count,
    .adapter_info = &sim_adapter_info,
    .execute = &sim_execute,
    .abort = &sim_abort,
    .reset = &sim_reset,
};

// On refusal, open_bus has already filled why, and no backend is allocated.
Backend *sim_open(std::string_view body, std::string *why) {
  auto bus = boxsim::open_bus(body, why);
  if (!bus) return nullptr;
  auto *s = new SimBackend;
  s->ops = &kSimOps;
  s->bus = std::move(bus);
  return s;
}

}  // namespace

const BackendDescriptor kSimDescriptor = {.scheme = "sim", .ops = &kSimOps};

}  // namespace qaspi
