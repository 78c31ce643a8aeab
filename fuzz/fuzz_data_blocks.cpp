// Data blocks as the boxes send them, through slot assembly and conversion. The input picks up to
// three requests (function, size, channels), the order their blocks arrive in, bytes of the stream
// to change (headers included), where the stream is cut into the requests' slots and how each
// receive ended; then every request is assembled and, when ready, converted into storage of
// exactly the size the request returns, in either output form.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "boxsim/pattern.h"
#include "dataops.h"
#include "fuzz_input.h"
#include "qrlinit.h"
#include "quarlo.h"

namespace {

int silent(const char *, ...) {
  return 0;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Req {
  int func = 0, noe = 0, nchans = 0;
  uint32_t mask = 0;
  std::vector<uint8_t> blocks;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace quarlo;
  FuzzInput in{data, size};
  resetForTests();
  g_args.Printfar = silent;
  g_inst.nBoxes = 1;
  g_inst.nIn = 4;
  g_inst.iFirstBox = g_inst.iLastBox = 0;
  g_inst.MaxInChan4box[0] = 4;
  g_inst.ID4box[0] = 1;
  g_inst.LastDataSlot = 14;
  for (int c = 1; c <= 4; ++c) g_inst.Tscale[c] = 10.0f / 23170;
  bindReadyTable(privateReadyTable());
  ReInitBufferFlags();

  // The requests (ids and slots 0..n-1) and the stream of their blocks in the order chosen.
  const int n = 1 + in.byte() % 3;
  Req reqs[3];
  std::vector<uint8_t> stream;
  std::vector<size_t> starts;
  for (int r = 0; r < n; ++r) {
    Req &q = reqs[r];
    q.func = in.byte() % kNumDataFuncs;
    q.noe = 1 + in.byte() % 24;
    q.mask = in.byte() & 0xF;
    if (!q.mask) q.mask = 1;
    boxsim::PatternRequest p;
    p.id = r;
    p.func = q.func;
    p.noe = uint32_t(q.noe);
    for (int c = 0; c < 4; ++c)
      if (q.mask >> c & 1) {
        p.chans.push_back(c + 1);
        if (isTwoChannel(q.func)) p.refs.push_back(1);
      }
    q.nchans = int(p.chans.size());
    q.blocks = boxsim::pattern_blocks(p);
  }
  const uint8_t order = in.byte();
  for (int k = 0; k < n; ++k) {
    const Req &q = reqs[(k + order) % n];
    stream.insert(stream.end(), q.blocks.begin(), q.blocks.end());
  }
  if (stream.empty()) return 0;
  for (int m = in.byte() % 8; m > 0; --m) {
    const size_t at = in.u16() % stream.size();
    stream[at] ^= in.byte();
  }

  // Cut the stream into one piece per request slot; an extra cut may drop the end.
  std::vector<size_t> cuts{0};
  for (int r = 1; r < n; ++r) cuts.push_back(in.u16() % (stream.size() + 1));
  cuts.push_back(stream.size() - (in.byte() % 4 == 0 ? in.byte() % (stream.size() + 1) : 0));
  for (size_t i = 1; i < cuts.size(); ++i)
    if (cuts[i] < cuts[i - 1]) cuts[i] = cuts[i - 1];

  for (int r = 0; r < n; ++r) {
    const Req &q = reqs[r];
    DataRequest &d = g_buf.req[r];
    d = DataRequest{};
    d.Dnoe = q.noe;
    d.Dfunc = int16_t(q.func);
    d.DataType = uint8_t(dataTypeOf(q.func));
    d.l_lBytesPerFunc = bytesPerFunc(q.noe, d.DataType);
    d.ReqNumbytes = uint32_t(q.nchans * d.l_lBytesPerFunc);
    d.ReqDataisRdy = kReqNotReady;
    d.Dslot = uint8_t(r);
    d.DtargetID = 1;
    d.Dlink2NextBox = -1;
    d.Dchan = q.mask;
    const size_t bytes = cuts[r + 1] - cuts[r];
    DataSlot &s = g_buf.slot[r];
    s.Srid = uint8_t(r);
    s.Slun = uint8_t(lunOf(q.func));
    s.HdrOff = 0;
    s.SlotNumbytes = uint32_t(bytes);
    if (bytes) {
      s.InterBuf = allocbuf(uint32_t(bytes), &s.InterBufRM);
      check(s.InterBuf != nullptr);
      memcpy(s.InterBuf, stream.data() + cuts[r], bytes);
    }
    const uint8_t how = in.byte() % 8;
    setReadyWord(r, how == 0 ? 0 : how == 1 ? 4 : 1);
  }

  for (int r = 0; r < n; ++r) {
    double result = 0;
    if (findslots(r, &result) != kReqReady) continue;
    const DataRequest &d = g_buf.req[r];
    const size_t values = size_t(d.Dnoe) * size_t(groupChannels(r));
    check(values == size_t(reqs[r].noe) * size_t(reqs[r].nchans));
    const bool complex = d.DataType == 1 || d.DataType == 3;
    std::vector<double> re(values), im(complex ? values : 0);
    DataDest dest;
    dest.capi = in.byte() & 1;
    dest.re = re.data();  // 8 bytes per value holds either form
    dest.im = complex ? im.data() : nullptr;
    for (float &x : g_buf.Dscale) x = 1.0f;
    ToDouble(r, &dest);
    check(dest.novl >= 0 && dest.novl <= kMaxInChans);
    check(dest.nhdrs >= 0 && dest.nhdrs <= kMaxInChans);
  }
  bufResetForTests();
  return 0;
}
