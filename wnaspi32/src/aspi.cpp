// libwnaspi32.so: the ASPI-shaped entry points over the chosen bus backend.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "backend.h"
#include "boxsim/boxsim.h"
#include "platform/event.h"
#include "wnaspi32.h"
#include "wnaspi32/bus_select.h"

#define QASPI_EXPORT __attribute__((visibility("default")))

namespace qaspi {
namespace {

const BackendOps *const kBackends[] = {&kSimBackend};

// Every process-wide state of the library.
struct State {
  std::mutex mu;
  bool opened = false;
  uint64_t generation = 0;
  const BackendOps *ops = nullptr;
  // The backend's context; its deleter closes the backend. Callers hold a copy while they use it.
  std::shared_ptr<void> ctx;
  std::string description;
  std::string error;

  ~State() { close_backend(); }

  void close_backend() {
    std::shared_ptr<void> c;
    {
      std::lock_guard<std::mutex> lk(mu);
      c = std::move(ctx);
      ctx.reset();
      ops = nullptr;
      opened = false;
    }
    // Released outside the lock: closing waits for the backend's thread, whose completion
    // routines may call back into the library.
    c.reset();
  }
};

State &state() {
  static State s;
  return s;
}

std::string resolve_description() {
  if (auto d = boxsim::bus_description_for_tests()) return *d;
  const char *env = std::getenv("QUARLO_BUS");
  if (env && *env) return env;
  return boxsim::kDefaultBusDescription;
}

// Opens the backend when none is open or the description for tests changed. Returns the backend
// and its context with the lock released; null ops when no adapter is offered.
void current(const BackendOps **ops, std::shared_ptr<void> *ctx) {
  State &s = state();
  const uint64_t gen = boxsim::description_generation();
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.opened && s.generation == gen) {
      *ops = s.ops;
      *ctx = s.ctx;
      return;
    }
  }
  s.close_backend();
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.opened) {  // another caller opened it meanwhile
    *ops = s.ops;
    *ctx = s.ctx;
    return;
  }
  s.opened = true;
  s.generation = gen;
  s.description = resolve_description();
  s.error.clear();
  const std::string &d = s.description;
  const size_t colon = d.find(':');
  if (d.size() > 4096) {
    s.error = "bus description longer than 4096 characters";
  } else if (colon == std::string::npos) {
    s.error = "bus description \"" + d + "\" has no scheme (e.g. sim:QA4@1,QA4@2)";
  } else {
    const std::string scheme = d.substr(0, colon);
    const BackendOps *found = nullptr;
    for (const BackendOps *b : kBackends)
      if (scheme == b->scheme) found = b;
    if (!found) {
      std::string known;
      for (const BackendOps *b : kBackends)
        known += std::string(known.empty() ? "" : ", ") + b->scheme;
      s.error = "unknown bus scheme \"" + scheme + "\" (this build knows: " + known + ")";
    } else {
      std::string why;
      void *c = found->open(d.c_str() + colon + 1, &why);
      if (!c) {
        s.error = "bus description \"" + d + "\": " + why;
      } else {
        s.ops = found;
        s.ctx = std::shared_ptr<void>(c, found->close);
      }
    }
  }
  if (!s.error.empty()) std::fprintf(stderr, "libwnaspi32: %s; no host adapter\n", s.error.c_str());
  *ops = s.ops;
  *ctx = s.ctx;
}

void store_status(uint8_t *status, uint8_t value) {
  __atomic_store_n(status, value, __ATOMIC_RELEASE);
}

// Tells the caller that a block ended, as its flags ask: set its event, or call its routine. The
// flags and the routine were read before the status store, after which the block is the caller's.
void notify(uint8_t flags, void *post, void *srb) {
  if (post == nullptr) return;
  if (flags & SRB_EVENT_NOTIFY) {
    qp::event_set(static_cast<qp::Event *>(post));
  } else if (flags & SRB_POSTING) {
    reinterpret_cast<ASPI_POSTPROC>(post)(srb);
  }
}

void complete_exec(void *p, const Completion &c) {
  auto *srb = static_cast<SRB_ExecSCSICmd *>(p);
  // Everything the notification needs is read before the status store: from then on the caller
  // owns the block again.
  const uint8_t flags = srb->SRB_Flags;
  void *const post = srb->SRB_PostProc;
  srb->SRB_HaStat = c.ha_stat;
  srb->SRB_TargStat = c.targ_stat;
  if (c.targ_stat == STATUS_CHKCOND) {
    const size_t n =
        srb->SRB_SenseLen < sizeof srb->SenseArea ? srb->SRB_SenseLen : sizeof srb->SenseArea;
    uint8_t sense[sizeof srb->SenseArea] = {};
    sense[0] = 0x70;  // current error, fixed format
    sense[2] = c.sense_key;
    sense[7] = SENSE_LEN - 8;
    sense[12] = c.asc;
    sense[13] = c.ascq;
    std::memcpy(srb->SenseArea, sense, n);
  }
  if (flags & SRB_ENABLE_RESIDUAL_COUNT)
    srb->SRB_BufLen = c.transferred < srb->SRB_BufLen ? srb->SRB_BufLen - c.transferred : 0;
  store_status(&srb->SRB_Status, c.status);
  notify(flags, post, srb);
}

void complete_reset(void *p, const Completion &c) {
  auto *srb = static_cast<SRB_BusDeviceReset *>(p);
  const uint8_t flags = srb->SRB_Flags;
  void *const post = srb->SRB_PostProc;
  srb->SRB_HaStat = c.ha_stat;
  srb->SRB_TargStat = c.targ_stat;
  store_status(&srb->SRB_Status, c.status);
  notify(flags, post, srb);
}

uint32_t answer(uint8_t *status, uint8_t value) {
  store_status(status, value);
  return value;
}

uint32_t ha_inquiry(const BackendOps *ops, void *ctx, SRB_HAInquiry *srb) {
  if (!ops || srb->SRB_HaId != 0) return answer(&srb->SRB_Status, SS_INVALID_HA);
  AdapterInfo info;
  if (!ops->adapter_info || !ops->adapter_info(ctx, &info))
    return answer(&srb->SRB_Status, SS_INVALID_CMD);
  srb->HA_Count = 1;
  srb->HA_SCSI_ID = info.scsi_id;
  std::memcpy(srb->HA_ManagerId, info.manager, 16);
  std::memcpy(srb->HA_Identifier, info.identifier, 16);
  std::memset(srb->HA_Unique, 0, sizeof srb->HA_Unique);
  srb->HA_Unique[0] = uint8_t(info.align_mask);
  srb->HA_Unique[1] = uint8_t(info.align_mask >> 8);
  srb->HA_Unique[3] = info.max_targets;
  for (int i = 0; i < 4; ++i) srb->HA_Unique[4 + i] = uint8_t(info.max_transfer >> (8 * i));
  return answer(&srb->SRB_Status, SS_COMP);
}

uint32_t execute(const BackendOps *ops, void *ctx, SRB_ExecSCSICmd *srb) {
  if (!ops || srb->SRB_HaId != 0) return answer(&srb->SRB_Status, SS_INVALID_HA);
  if (!ops->execute) return answer(&srb->SRB_Status, SS_INVALID_CMD);
  const uint8_t f = srb->SRB_Flags;
  const bool in = f & SRB_DIR_IN, out = f & SRB_DIR_OUT;
  const uint8_t len = srb->SRB_CDBLen;
  if (srb->SRB_Target > 7 || srb->SRB_Lun > 7 || (in && out) ||
      (len != 6 && len != 10 && len != 12) ||
      (srb->SRB_BufLen > 0 && srb->SRB_BufPointer == nullptr) ||
      ((f & SRB_EVENT_NOTIFY) && (f & SRB_POSTING)) ||
      ((f & SRB_EVENT_NOTIFY) && srb->SRB_PostProc == nullptr))
    return answer(&srb->SRB_Status, SS_INVALID_SRB);
  AdapterInfo info;
  if (ops->adapter_info && ops->adapter_info(ctx, &info)) {
    if (srb->SRB_BufLen > info.max_transfer) return answer(&srb->SRB_Status, SS_BUFFER_TOO_BIG);
    if (srb->SRB_BufLen > 0 && (reinterpret_cast<uintptr_t>(srb->SRB_BufPointer) & info.align_mask))
      return answer(&srb->SRB_Status, SS_BUFFER_ALIGN);
  }
  srb->SRB_HaStat = 0;
  srb->SRB_TargStat = 0;
  store_status(&srb->SRB_Status, SS_PENDING);
  ExecRequest req{srb->SRB_Target,     srb->SRB_Lun,    srb->CDBByte, len, in, out,
                  srb->SRB_BufPointer, srb->SRB_BufLen, srb};
  const uint8_t r = ops->execute(ctx, req, &complete_exec);
  if (r != SS_PENDING) return answer(&srb->SRB_Status, r);
  return SS_PENDING;
}

uint32_t abort_srb(const BackendOps *ops, void *ctx, SRB_Abort *srb) {
  if (!ops || srb->SRB_HaId != 0) return answer(&srb->SRB_Status, SS_INVALID_HA);
  if (!ops->abort) return answer(&srb->SRB_Status, SS_INVALID_CMD);
  if (srb->SRB_ToAbort == nullptr) return answer(&srb->SRB_Status, SS_INVALID_SRB);
  return answer(&srb->SRB_Status, ops->abort(ctx, srb->SRB_ToAbort));
}

uint32_t reset_device(const BackendOps *ops, void *ctx, SRB_BusDeviceReset *srb) {
  if (!ops || srb->SRB_HaId != 0) return answer(&srb->SRB_Status, SS_INVALID_HA);
  if (!ops->reset) return answer(&srb->SRB_Status, SS_INVALID_CMD);
  if (srb->SRB_Target > 7) return answer(&srb->SRB_Status, SS_INVALID_SRB);
  srb->SRB_HaStat = 0;
  srb->SRB_TargStat = 0;
  store_status(&srb->SRB_Status, SS_PENDING);
  const uint8_t r = ops->reset(ctx, srb->SRB_Target, srb, &complete_reset);
  if (r != SS_PENDING) return answer(&srb->SRB_Status, r);
  return SS_PENDING;
}

}  // namespace

QASPI_EXPORT std::string bus_description() {
  std::lock_guard<std::mutex> lk(state().mu);
  return state().description;
}

QASPI_EXPORT std::string bus_error() {
  std::lock_guard<std::mutex> lk(state().mu);
  return state().error;
}

QASPI_EXPORT void reset_for_tests() {
  state().close_backend();
  std::lock_guard<std::mutex> lk(state().mu);
  state().description.clear();
  state().error.clear();
}

}  // namespace qaspi

extern "C" QASPI_EXPORT uint32_t GetASPI32SupportInfo(void) {
  const qaspi::BackendOps *ops;
  std::shared_ptr<void> ctx;
  qaspi::current(&ops, &ctx);
  if (!ops) return uint32_t(SS_FAILED_INIT) << 8;
  return uint32_t(SS_COMP) << 8 | 1u;
}

extern "C" QASPI_EXPORT uint32_t SendASPI32Command(void *p) {
  if (p == nullptr) return SS_INVALID_SRB;
  const qaspi::BackendOps *ops;
  std::shared_ptr<void> holder;
  qaspi::current(&ops, &holder);
  void *ctx = holder.get();
  auto *hdr = static_cast<SRB_Header *>(p);
  switch (hdr->SRB_Cmd) {
    case SC_HA_INQUIRY:
      return qaspi::ha_inquiry(ops, ctx, static_cast<SRB_HAInquiry *>(p));
    case SC_EXEC_SCSI_CMD:
      return qaspi::execute(ops, ctx, static_cast<SRB_ExecSCSICmd *>(p));
    case SC_ABORT_SRB:
      return qaspi::abort_srb(ops, ctx, static_cast<SRB_Abort *>(p));
    case SC_RESET_DEV:
      return qaspi::reset_device(ops, ctx, static_cast<SRB_BusDeviceReset *>(p));
    default:
      return qaspi::answer(&hdr->SRB_Status, SS_INVALID_CMD);
  }
}
