// The sim backend: the simulated host adapter of boxsim/.
#include <cstring>
#include <memory>

#include "backend.h"
#include "boxsim/boxsim.h"
#include "wnaspi32.h"

namespace qaspi {
namespace {

struct SimContext {
  std::shared_ptr<boxsim::Bus> bus;
};

SimContext *sim(void *ctx) {
  return static_cast<SimContext *>(ctx);
}

Completion to_completion(const boxsim::Outcome &o) {
  Completion c;
  c.status = o.status;
  c.ha_stat = o.ha_stat;
  c.targ_stat = o.targ_stat;
  c.sense_key = o.sense_key;
  c.asc = o.asc;
  c.ascq = o.ascq;
  c.transferred = o.transferred;
  return c;
}

void *sim_open(const char *body, std::string *why) {
  auto bus = boxsim::open_bus(body, why);
  if (!bus) return nullptr;
  return new SimContext{std::move(bus)};
}

void sim_close(void *ctx) {
  boxsim::close_bus(sim(ctx)->bus);
  delete sim(ctx);
}

bool sim_adapter_info(void *ctx, AdapterInfo *out) {
  out->scsi_id = boxsim::kAdapterId;
  std::memcpy(out->manager, "ASPI for Linux  ", 16);
  std::memcpy(out->identifier, "Quarlo sim bus  ", 16);
  out->align_mask = sim(ctx)->bus->align_mask();
  out->max_targets = 8;
  out->max_transfer = sim(ctx)->bus->max_transfer();
  return true;
}

uint8_t sim_execute(void *ctx, const ExecRequest &req, CompleteFn complete) {
  boxsim::Command c;
  c.target = req.target;
  c.lun = req.lun;
  std::memcpy(c.cdb.data(), req.cdb, req.cdb_len < 16 ? req.cdb_len : 16);
  c.cdb_len = req.cdb_len;
  c.dir = req.data_in    ? boxsim::Direction::in
          : req.data_out ? boxsim::Direction::out
                         : boxsim::Direction::none;
  c.data = req.data;
  c.length = req.length;
  c.key = req.srb;
  c.done = [srb = req.srb, complete](const boxsim::Outcome &o) { complete(srb, to_completion(o)); };
  return sim(ctx)->bus->submit(std::move(c)) ? SS_PENDING : SS_NO_ASPI;
}

uint8_t sim_abort(void *ctx, void *srb) {
  return sim(ctx)->bus->abort(srb) ? SS_COMP : SS_ABORT_FAIL;
}

uint8_t sim_reset(void *ctx, uint8_t target, void *srb, CompleteFn complete) {
  bool queued = sim(ctx)->bus->reset_device(
      target, [srb, complete](const boxsim::Outcome &o) { complete(srb, to_completion(o)); });
  return queued ? SS_PENDING : SS_NO_ASPI;
}

}  // namespace

const BackendOps kSimBackend = {
    "sim", &sim_open, &sim_close, &sim_adapter_info, &sim_execute, &sim_abort, &sim_reset,
};

}  // namespace qaspi
