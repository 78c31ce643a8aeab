// Whole SRBs from any bytes through SendASPI32Command against the simulated bus: hostile command
// codes, adapters, directions and notification flags, targets, LUNs, lengths, CDB lengths and CDBs,
// buffers null, misaligned or read-only, blocks sent twice, aborts and resets among them.
//
// The target keeps every block, buffer and event it hands in valid until the block has ended and
// its notification was taken, as include/wnaspi32.h asks of a caller, so that anything the bus
// does wrong is a real fault: a write into a read-only data-out buffer faults, an overrun of a
// data-in buffer is seen by AddressSanitizer, a notification that never comes hangs (libFuzzer's
// time-out), and one too many is counted.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "boxsim/boxsim.h"
#include "fuzz_input.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "wnaspi32.h"
#include "wnaspi32/bus_select.h"

namespace {

constexpr const char *kBus =
    "sim:QA4@1/state=app,QA2a@2,QB1@3/state=app/inq=long/maxblock=64;"
    "fault=delay=50,op=0x12,t=3,times=0;fault=hang,lun=5,times=0;fault=ignoreabort,lun=5,times=0;"
    "fault=short=10,op=0x08,lun=4,times=0;maxxfer=0x2000";
constexpr size_t kMaxBlocks = 4;
constexpr size_t kMaxLength = 0x2400;  // a little over the adapter's largest transfer

// A data buffer of exactly its length: on the heap (overruns are seen by AddressSanitizer), or
// for data going out read-only, ending at a guard page.
struct Buffer {
  uint8_t *data = nullptr;
  uint8_t *map = nullptr;
  size_t map_len = 0;
  std::unique_ptr<uint8_t[]> heap;

  void make(size_t n, bool read_only, FuzzInput &in) {
    if (!read_only) {
      heap.reset(new uint8_t[n ? n : 1]);
      for (size_t i = 0; i < n; ++i) heap[i] = in.byte();
      data = heap.get();
      return;
    }
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t body = (n + page - 1) / page * page;
    map_len = body + page;
    map = static_cast<uint8_t *>(
        mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (map == MAP_FAILED) abort();
    data = map + ((body - n) & ~size_t(3));
    for (size_t i = 0; i < n; ++i) data[i] = in.byte();
    mprotect(map, body, PROT_READ);
    mprotect(map + body, page, PROT_NONE);
  }
  ~Buffer() {
    if (map) munmap(map, map_len);
  }
};

// One block as the caller holds it, with what tells its end.
struct Block {
  union {
    SRB_Header hdr;
    SRB_ExecSCSICmd exec;
    SRB_BusDeviceReset reset;
    SRB_Abort abort;
    SRB_HAInquiry inquiry;
    uint8_t raw[128];
  } srb;
  std::atomic<int> calls{0};
  qp::Event *event = nullptr;
  Buffer buf;
  bool pending = false;   // SendASPI32Command answered SS_PENDING
  bool notified = false;  // a notification is owed (flags ask for one it can give)
  bool by_event = false;
  bool taken = false;  // the notification was taken

  static void post(void *p) { reinterpret_cast<Block *>(p)->calls++; }
};

void settle() {
  if (auto b = boxsim::active_bus()) b->wait_idle();
}

uint8_t status_of(const Block &b) {
  return __atomic_load_n(&b.srb.hdr.SRB_Status, __ATOMIC_ACQUIRE);
}

// Flags, and the routine or event SRB_PostProc names. A careful caller never names an event where
// only a routine is asked for (the other way round, and with both flags, anything goes).
void notification(Block &b, uint8_t flags, uint8_t pick) {
  b.srb.hdr.SRB_Flags = flags;
  const bool ev = flags & SRB_EVENT_NOTIFY, po = flags & SRB_POSTING;
  void *post = reinterpret_cast<void *>(&Block::post);
  if (ev || (!po && (pick & 1))) {
    b.event = qp::event_create(false, false);
    post = b.event;
  }
  if (pick & 4) post = nullptr;
  b.by_event = ev && !po && post;
  b.notified = post && (ev != po);
  if (b.srb.hdr.SRB_Cmd == SC_EXEC_SCSI_CMD) b.srb.exec.SRB_PostProc = post;
  if (b.srb.hdr.SRB_Cmd == SC_RESET_DEV) b.srb.reset.SRB_PostProc = post;
}

void fill_exec(Block &b, FuzzInput &in) {
  SRB_ExecSCSICmd &s = b.srb.exec;
  s.SRB_HaId = in.byte() == 0xFF ? 1 : 0;
  const uint8_t flags = in.byte(), pick = in.byte();
  s.SRB_Target = in.byte() % 10;
  s.SRB_Lun = in.byte() % 9;
  s.SRB_BufLen = in.u16() % (kMaxLength + 1);
  s.SRB_SenseLen = in.byte();
  s.SRB_CDBLen = in.byte() % 16;
  for (uint8_t &c : s.CDBByte) c = in.byte();
  const uint8_t how = in.byte();
  const bool out_only = (flags & SRB_DIR_OUT) && !(flags & SRB_DIR_IN);
  b.buf.make(s.SRB_BufLen, out_only && !(how & 1), in);
  s.SRB_BufPointer = (how & 6) == 6 ? nullptr : b.buf.data + ((how & 6) == 2 ? 1 : 0);
  notification(b, flags, pick);
}

void fill(Block &b, FuzzInput &in, std::array<std::unique_ptr<Block>, kMaxBlocks> &all) {
  std::memset(&b.srb, 0, sizeof b.srb);
  const uint8_t kind = in.byte();
  switch (kind % 8) {
    case 0:
      b.srb.hdr.SRB_Cmd = SC_HA_INQUIRY;
      b.srb.hdr.SRB_HaId = kind >> 7;
      return;
    case 1:
      b.srb.hdr.SRB_Cmd = SC_ABORT_SRB;
      b.srb.abort.SRB_ToAbort = all[(kind >> 3) % kMaxBlocks].get();
      return;
    case 2:
      b.srb.hdr.SRB_Cmd = SC_RESET_DEV;
      b.srb.reset.SRB_Target = in.byte() % 10;
      notification(b, in.byte(), in.byte());
      return;
    case 3:
      b.srb.hdr.SRB_Cmd = kind >> 3;  // any command code
      return;
    default:
      b.srb.hdr.SRB_Cmd = SC_EXEC_SCSI_CMD;
      fill_exec(b, in);
      return;
  }
}

// Takes the block's notification if it has come.
bool told(Block &b) {
  if (!b.notified || b.taken) return true;
  b.taken = b.by_event ? qp::wait_one(b.event, 0) == 0 : b.calls.load() > 0;
  return b.taken;
}

// Ends every pending block the way a careful caller would: time, then abort, then a device reset
// of its target, then closing the bus; then waits for each notification owed.
void end_all(std::array<std::unique_ptr<Block>, kMaxBlocks> &all) {
  settle();
  qp::manual_clock_advance(100);
  settle();
  auto any_pending = [&all] {
    for (auto &b : all)
      if (b && b->pending && status_of(*b) == SS_PENDING) return true;
    return false;
  };
  for (auto &b : all) {
    if (!b || !b->pending || status_of(*b) != SS_PENDING) continue;
    SRB_Abort a{};
    a.SRB_Cmd = SC_ABORT_SRB;
    a.SRB_ToAbort = b.get();
    SendASPI32Command(&a);
    settle();
    if (status_of(*b) != SS_PENDING) continue;
    SRB_BusDeviceReset r{};
    r.SRB_Cmd = SC_RESET_DEV;
    r.SRB_Target = b->srb.exec.SRB_Target;
    if (SendASPI32Command(&r) == SS_PENDING)
      while (__atomic_load_n(&r.SRB_Status, __ATOMIC_ACQUIRE) == SS_PENDING) settle();
  }
  if (any_pending()) qaspi::reset_for_tests();  // closing the bus ends everything
  for (auto &b : all) {
    if (!b || !b->pending) continue;
    while (status_of(*b) == SS_PENDING) std::this_thread::yield();
  }
  for (auto &b : all)
    while (b && !told(*b)) std::this_thread::yield();
  settle();
  for (auto &b : all) {
    if (!b) continue;
    if (b->calls.load() > 1) __builtin_trap();                            // told twice
    if (b->by_event && qp::wait_one(b->event, 0) == 0) __builtin_trap();  // told twice
    if (b->event) qp::event_destroy(b->event);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("QUARLO_BUS", kBus, 1);
  qp::manual_clock_install(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in{data, size};
  std::array<std::unique_ptr<Block>, kMaxBlocks> all;
  const size_t count = 1 + in.byte() % kMaxBlocks;
  for (size_t i = 0; i < count; ++i) {
    auto b = std::make_unique<Block>();
    fill(*b, in, all);
    Block &x = *b;
    all[i] = std::move(b);
    const uint32_t r = SendASPI32Command(&x.srb);
    const bool ends = x.srb.hdr.SRB_Cmd == SC_EXEC_SCSI_CMD || x.srb.hdr.SRB_Cmd == SC_RESET_DEV;
    x.pending = r == SS_PENDING;
    if (!ends || r == SS_ASPI_IS_BUSY) x.notified = false;
    if (!x.pending && r != SS_ASPI_IS_BUSY && status_of(x) != r) __builtin_trap();
    // Ended at once: told before SendASPI32Command returned.
    if (!x.pending && !told(x)) __builtin_trap();
    // A block without notification sent again: refused while pending, and left alone.
    const uint8_t again = in.byte();
    if ((again & 1) && x.pending && !x.notified) {
      const uint32_t r2 = SendASPI32Command(&x.srb);
      if (r2 == SS_ASPI_IS_BUSY && status_of(x) == SS_ASPI_IS_BUSY) __builtin_trap();
      x.pending = r2 == SS_PENDING || r2 == SS_ASPI_IS_BUSY;
    }
  }
  end_all(all);
  return 0;
}
