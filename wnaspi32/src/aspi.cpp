// libwnaspi32.so: the ASPI-shaped entry points over the chosen bus backend, and the completion and
// notification of every SRB (the contract is stated in include/wnaspi32.h).
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/event.h"
#include "select.h"
#include "wnaspi32.h"

namespace qaspi {
namespace {

constexpr uint8_t kMaxTarget = 7;  // SCSI ids 0..7 on the adapter
constexpr uint8_t kMaxLun = 7;     // LUNs 0..7 of a target

// How the caller asked to hear of the end of a block, as it stood when the block was sent.
struct Notice {
  uint8_t flags = 0;
  void *post = nullptr;
};

// The blocks accepted and not yet ended (their final SRB_Status not yet stored), with the notice
// each was sent with.
struct InFlight {
  std::mutex mu;
  std::unordered_map<const void *, Notice> blocks;
};

InFlight &in_flight() {
  static InFlight f;  // made before the bus state (see select.h), so destroyed after it
  return f;
}

// False when the block is still in flight: it is then left alone.
bool take_in(const void *srb, const Notice &n) {
  InFlight &f = in_flight();
  std::lock_guard<std::mutex> lk(f.mu);
  return f.blocks.emplace(srb, n).second;
}

// Stores the final status of a block and lets it go in one step, so that a block sent again
// either finds it still in flight or finds its status written. Returns the block's notice.
Notice end_block(const void *srb, uint8_t *status, uint8_t value) {
  InFlight &f = in_flight();
  std::lock_guard<std::mutex> lk(f.mu);
  Notice n;
  if (auto it = f.blocks.find(srb); it != f.blocks.end()) {
    n = it->second;
    f.blocks.erase(it);
  }
  __atomic_store_n(status, value, __ATOMIC_RELEASE);
  return n;
}

// Tells the caller that a block ended, as its flags ask: set its event, or call its routine. A
// block that asks for both is refused and cannot be told (which of the two is SRB_PostProc?).
void notify(const Notice &n, void *srb) {
  const bool event = n.flags & SRB_EVENT_NOTIFY, posting = n.flags & SRB_POSTING;
  if (n.post == nullptr || (event && posting)) return;
  if (event) {
    qp::event_set(static_cast<qp::Event *>(n.post));
  } else if (posting) {
    reinterpret_cast<ASPI_POSTPROC>(n.post)(srb);
  }
}

// Whether SRB_HaId names a host adapter of the open backend.
bool valid_ha(Backend *b, uint8_t ha) {
  return b && ha < (b->ops->adapter_count ? b->ops->adapter_count(*b) : 1);
}

// Ends a block that was taken in without reaching the backend, or that the backend refused.
uint32_t end_at_once(void *srb, uint8_t *status, uint8_t value) {
  notify(end_block(srb, status, value), srb);
  return value;
}

// Answers a block that is never taken in (adapter inquiry, abort, unknown commands).
uint32_t answer(uint8_t *status, uint8_t value) {
  __atomic_store_n(status, value, __ATOMIC_RELEASE);
  return value;
}

void complete_exec(void *p, const Outcome &o) {
  auto *srb = static_cast<SRB_ExecSCSICmd *>(p);
  srb->SRB_HaStat = o.ha_stat;
  srb->SRB_TargStat = o.targ_stat;
  if (o.targ_stat == STATUS_CHKCOND) {
    const size_t n =
        srb->SRB_SenseLen < sizeof srb->SenseArea ? srb->SRB_SenseLen : sizeof srb->SenseArea;
    uint8_t sense[sizeof srb->SenseArea] = {};
    sense[0] = 0x70;  // current error, fixed format
    sense[2] = o.sense_key;
    sense[7] = SENSE_LEN - 8;
    sense[12] = o.asc;
    sense[13] = o.ascq;
    std::memcpy(srb->SenseArea, sense, n);
  }
  if (srb->SRB_Flags & SRB_ENABLE_RESIDUAL_COUNT)
    srb->SRB_BufLen = o.transferred < srb->SRB_BufLen ? srb->SRB_BufLen - o.transferred : 0;
  notify(end_block(srb, &srb->SRB_Status, o.status), srb);
}

void complete_reset(void *p, const Outcome &o) {
  auto *srb = static_cast<SRB_BusDeviceReset *>(p);
  srb->SRB_HaStat = o.ha_stat;
  srb->SRB_TargStat = o.targ_stat;
  notify(end_block(srb, &srb->SRB_Status, o.status), srb);
}

uint32_t ha_inquiry(Backend *b, SRB_HAInquiry *srb) {
  if (!valid_ha(b, srb->SRB_HaId)) return answer(&srb->SRB_Status, SS_INVALID_HA);
  AdapterInfo info;
  if (!b->ops->adapter_info || !b->ops->adapter_info(*b, srb->SRB_HaId, &info))
    return answer(&srb->SRB_Status, SS_INVALID_CMD);
  srb->HA_Count = b->ops->adapter_count ? b->ops->adapter_count(*b) : 1;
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

// Why an execute cannot be sent as it stands (the status to end it with), or 0.
uint8_t refusal(Backend *b, const SRB_ExecSCSICmd &srb) {
  if (!valid_ha(b, srb.SRB_HaId)) return SS_INVALID_HA;
  if (!b->ops->execute) return SS_INVALID_CMD;
  const uint8_t f = srb.SRB_Flags;
  const uint8_t len = srb.SRB_CDBLen;
  if (srb.SRB_Target > kMaxTarget || srb.SRB_Lun > kMaxLun ||
      ((f & SRB_DIR_IN) && (f & SRB_DIR_OUT)) || (len != 6 && len != 10 && len != 12) ||
      (srb.SRB_BufLen > 0 && srb.SRB_BufPointer == nullptr) ||
      ((f & SRB_EVENT_NOTIFY) && (f & SRB_POSTING)) ||
      ((f & SRB_EVENT_NOTIFY) && srb.SRB_PostProc == nullptr))
    return SS_INVALID_SRB;
  AdapterInfo info;
  if (b->ops->adapter_info && b->ops->adapter_info(*b, srb.SRB_HaId, &info)) {
    if (srb.SRB_BufLen > info.max_transfer) return SS_BUFFER_TOO_BIG;
    if (srb.SRB_BufLen > 0 && (reinterpret_cast<uintptr_t>(srb.SRB_BufPointer) & info.align_mask))
      return SS_BUFFER_ALIGN;
  }
  return 0;
}

uint32_t execute(Backend *b, SRB_ExecSCSICmd *srb) {
  if (!take_in(srb, Notice{srb->SRB_Flags, srb->SRB_PostProc})) return SS_ASPI_IS_BUSY;
  if (const uint8_t r = refusal(b, *srb)) return end_at_once(srb, &srb->SRB_Status, r);
  srb->SRB_HaStat = 0;
  srb->SRB_TargStat = 0;
  __atomic_store_n(&srb->SRB_Status, uint8_t(SS_PENDING), __ATOMIC_RELEASE);
  const uint8_t f = srb->SRB_Flags;
  const ExecRequest req{srb->SRB_HaId,         srb->SRB_Target,
                        srb->SRB_Lun,          srb->CDBByte,
                        srb->SRB_CDBLen,       bool(f & SRB_DIR_IN),
                        bool(f & SRB_DIR_OUT), srb->SRB_BufPointer,
                        srb->SRB_BufLen,       srb};
  const uint8_t r = b->ops->execute(*b, req, &complete_exec);
  if (r != SS_PENDING) return end_at_once(srb, &srb->SRB_Status, r);
  return SS_PENDING;
}

uint32_t abort_srb(Backend *b, SRB_Abort *srb) {
  if (!valid_ha(b, srb->SRB_HaId)) return answer(&srb->SRB_Status, SS_INVALID_HA);
  if (!b->ops->abort) return answer(&srb->SRB_Status, SS_INVALID_CMD);
  if (srb->SRB_ToAbort == nullptr) return answer(&srb->SRB_Status, SS_INVALID_SRB);
  return answer(&srb->SRB_Status, b->ops->abort(*b, srb->SRB_ToAbort));
}

uint32_t reset_device(Backend *b, SRB_BusDeviceReset *srb) {
  if (!take_in(srb, Notice{srb->SRB_Flags, srb->SRB_PostProc})) return SS_ASPI_IS_BUSY;
  if (!valid_ha(b, srb->SRB_HaId)) return end_at_once(srb, &srb->SRB_Status, SS_INVALID_HA);
  if (!b->ops->reset) return end_at_once(srb, &srb->SRB_Status, SS_INVALID_CMD);
  if (srb->SRB_Target > kMaxTarget) return end_at_once(srb, &srb->SRB_Status, SS_INVALID_SRB);
  srb->SRB_HaStat = 0;
  srb->SRB_TargStat = 0;
  __atomic_store_n(&srb->SRB_Status, uint8_t(SS_PENDING), __ATOMIC_RELEASE);
  const uint8_t r = b->ops->reset(*b, srb->SRB_HaId, srb->SRB_Target, srb, &complete_reset);
  if (r != SS_PENDING) return end_at_once(srb, &srb->SRB_Status, r);
  return SS_PENDING;
}

}  // namespace

void make_in_flight() {
  in_flight();
}

}  // namespace qaspi

extern "C" QUARLO_API uint32_t GetASPI32SupportInfo(void) {
  const std::shared_ptr<qaspi::Backend> b = qaspi::current_backend();
  if (!b) return uint32_t(SS_FAILED_INIT) << 8;
  return uint32_t(SS_COMP) << 8 | (b->ops->adapter_count ? b->ops->adapter_count(*b) : 1u);
}

extern "C" QUARLO_API uint32_t SendASPI32Command(void *p) {
  if (p == nullptr) return SS_INVALID_SRB;
  // Held for the call: the backend stays open while this command reaches it.
  const std::shared_ptr<qaspi::Backend> b = qaspi::current_backend();
  auto *hdr = static_cast<SRB_Header *>(p);
  switch (hdr->SRB_Cmd) {
    case SC_HA_INQUIRY:
      return qaspi::ha_inquiry(b.get(), static_cast<SRB_HAInquiry *>(p));
    case SC_EXEC_SCSI_CMD:
      return qaspi::execute(b.get(), static_cast<SRB_ExecSCSICmd *>(p));
    case SC_ABORT_SRB:
      return qaspi::abort_srb(b.get(), static_cast<SRB_Abort *>(p));
    case SC_RESET_DEV:
      return qaspi::reset_device(b.get(), static_cast<SRB_BusDeviceReset *>(p));
    default:
      return qaspi::answer(&hdr->SRB_Status, SS_INVALID_CMD);
  }
}
