// What boxes answer about themselves: INQUIRY answers of any length into configuration records,
// and 20-byte status blocks through the status channel's decoding into the status and capture
// state, for a group of 1 to 7 boxes of 1 to 4 inputs, with box numbers as any caller gives them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_input.h"
#include "qrlinit.h"
#include "qrlinq.h"
#include "quarlo.h"
#include "reqstat.h"

namespace {

int silent(const char *, ...) {
  return 0;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The transport as the status channel sees it: every send and post succeeds at once.
quarlo::StatusPort makePort() {
  quarlo::StatusPort p;
  p.send = [](void *, int, uint32_t) { return 1; };
  p.post = [](void *, int, uint8_t *, uint32_t, bool) { return 0; };
  p.takeBack = [](void *, int) {};
  p.inquiryData = [](void *, int, const uint8_t *) {};
  p.targetOf = [](void *, int box) { return box + 1; };
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace quarlo;
  static const StatusPort port = makePort();
  FuzzInput in{data, size};
  resetForTests();
  g_args.Printfar = silent;
  g_args.DBmsgs = in.byte() & 1;
  bindReadyTable(privateReadyTable());
  ReInitBufferFlags();

  const int boxes = 1 + in.byte() % kMaxBoxes;
  int n = 0;
  for (int b = 0; b < boxes; ++b) {
    g_inst.BaseInChan4box[b] = n;
    n += 1 + in.byte() % 4;
    g_inst.MaxInChan4box[b] = n;
    assignStatusSlot(b);
    primeStatus(b);
  }
  g_inst.nIn = n;
  g_inst.nBoxes = boxes;
  g_inst.iFirstBox = 0;
  g_inst.iLastBox = boxes - 1;
  g_status.statusPort = &port;

  SCSIidConfig rec{};
  while (in.left) {
    const uint8_t what = in.byte();
    if (what & 0x80) {
      // An INQUIRY answer of up to 62 bytes, decoded on top of the previous record.
      uint8_t answer[kInquiryBytes];
      const size_t len = in.byte() % (kInquiryBytes + 1);
      for (size_t i = 0; i < len; ++i) answer[i] = in.byte();
      const InquiryDecode d = decodeInquiry(rec, what & 1, answer, len);
      check(memchr(d.text, 0, sizeof d.text) != nullptr);
      rec = d.kind == InquiryKind::shortForm ? settleShortInquiry(d.rec, what & 2) : d.rec;
      continue;
    }
    // A status block for box (what % 8), then the channel's call for a box number as given.
    const int box = what % 8;
    if (box < boxes) {
      for (uint8_t &x : g_status.statbuf[box]) x = in.byte();
      setReadyWord(statusSlotOf(box), (what & 0x40) ? 4 : 1);
    }
    const int asked = (what & 0x20) ? int(int8_t(in.byte())) : box;
    if (what & 0x10)
      DecodeStatus(asked);
    else
      ReqNewstatus(asked);
  }

  const uint32_t mask = getovlinfo(1) | getovlinfo(0);
  check(n >= 32 || (mask >> n) == 0);
  double ovl[kMaxInChans];
  const int novl = overloadedChannels(ovl);
  check(novl >= 0 && novl <= kMaxInChans);
  check(geterrorstr(g_status.errcode) != nullptr);
  KillAllStatus();
  bufResetForTests();
  statusResetForTests();
  return 0;
}
