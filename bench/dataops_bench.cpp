// The data path's speed: conversion of each element format beside memcpy of the same bytes;
// assembly of a group over 1 to 7 boxes beside one box; "datareq" to "dataget" through the C API
// against a simulated box that answers at once, beside memcpy of the delivered bytes.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boxsim/boxsim.h"
#include "boxsim/pattern.h"
#include "dataops.h"
#include "qrlinit.h"
#include "qrlinit_engine.h"
#include "qrlscsi_thread.h"
#include "quarlo.h"
#include "quarlo_setup.h"

namespace {

using quarlo::g_buf;
using quarlo::g_inst;

// Each request covers the four inputs of one box, so every block count and byte count below is
// four per box.
constexpr int kChans = 4;

struct Format {
  const char *name;
  int func;
};
// Benchmark names paired with the function code each format is requested with; the element type
// then comes from quarlo::dataTypeOf(func).
const Format kFormats[] = {{"int16", quarlo::kFuncTimei},
                           {"cint16", quarlo::kFuncZoomTimei},
                           {"float", quarlo::kFuncTimea},
                           {"cfloat", quarlo::kFuncFft}};

// A group of `boxes` boxes of four inputs, tables as initialisation leaves them, no transport.
void group(int boxes) {
  // Resets first so that tables and slots left by an earlier benchmark do not leak into this one.
  quarlo::resetForTests();
  g_inst.nBoxes = boxes;
  g_inst.nIn = 4 * boxes;
  g_inst.iFirstBox = 0;
  g_inst.iLastBox = boxes - 1;
  for (int b = 0; b < boxes; ++b) {
    // Box b owns the input channels from 4b up to 4b + 4, matching the channels that place() gives
    // its request.
    g_inst.BaseInChan4box[b] = 4 * b;
    g_inst.MaxInChan4box[b] = 4 * b + 4;
    g_inst.ID4box[b] = b;
  }
  g_inst.LastDataSlot = 15 - boxes;
  // Tscale is indexed from 1 up to nIn, so entry 0 keeps whatever resetForTests left in it.
  for (int c = 1; c <= g_inst.nIn; ++c) g_inst.Tscale[c] = 10.0f / 23170;
  for (float &x : g_buf.Dscale) x = 1.0f;
  // Binds the private ready table before ReInitBufferFlags runs, so the flags are cleared in the
  // table that setReadyWord in place() later marks.
  quarlo::bindReadyTable(quarlo::privateReadyTable());
  quarlo::ReInitBufferFlags();
}

// Request r of box b (channels 4b+1..4b+4) with its blocks complete in its own slot.
void place(int r, int b, int func, int noe, bool base, uint32_t groupMask, int next, int spare) {
  quarlo::DataRequest &q = g_buf.req[r];
  // Starts from a default request so that no field from an earlier request carries over.
  q = quarlo::DataRequest{};
  q.Dnoe = noe;
  q.Dfunc = int16_t(func);
  q.DataType = uint8_t(quarlo::dataTypeOf(func));
  q.l_lBytesPerFunc = quarlo::bytesPerFunc(noe, q.DataType);
  // The request's size covers all four channels, e.g. 4 × bytesPerFunc(noe, type).
  q.ReqNumbytes = uint32_t(kChans * q.l_lBytesPerFunc);
  q.ReqDataisRdy = quarlo::kReqNotReady;
  q.Dslot = uint8_t(r);
  q.DtargetID = int8_t(b);
  q.Dbox4ID = int8_t(b);
  q.Dlink2NextBox = int8_t(next);
  // Only the group's first request carries the mask of all the group's channels; the requests that
  // follow it get 0.
  q.Dchan = base ? groupMask : 0;
  // The pattern blocks are built from the same id, function, element count and channels as the
  // request, so they are the bytes a simulated box would answer it with.
  boxsim::PatternRequest p;
  p.id = r;
  p.func = func;
  p.noe = uint32_t(noe);
  for (int c = 1; c <= kChans; ++c) p.chans.push_back(4 * b + c);
  std::vector<uint8_t> bytes = boxsim::pattern_blocks(p);
  // Zero bytes are appended after the blocks, which makes the slot larger than the request by
  // `spare` bytes.
  bytes.resize(bytes.size() + size_t(spare));
  quarlo::DataSlot &s = g_buf.slot[r];
  s.InterBuf = quarlo::allocbuf(uint32_t(bytes.size()), &s.InterBufRM);
  memcpy(s.InterBuf, bytes.data(), bytes.size());
  s.SlotNumbytes = uint32_t(bytes.size());
  // Reading starts at the front of the slot.
  s.HdrOff = 0;
  s.Srid = uint8_t(r);
  s.Slun = 5;
  // Marks slot r ready, so that findslots treats its blocks as arrived.
  quarlo::setReadyWord(r, 1);
}

void placeGroup(int boxes, int func, int noe, int spare = 0) {
  // Sets one bit per channel, so 2 boxes give 0xFF and 7 boxes give 28 bits. The >= 32 branch
  // avoids shifting a 32-bit value by 32.
  const uint32_t mask = boxes * 4 >= 32 ? ~0u : (1u << (4 * boxes)) - 1;
  for (int b = 0; b < boxes; ++b)
    place(b, b, func, noe, b == 0, mask, b + 1 < boxes ? b + 1 : -1, spare);
}

constexpr int kNoe = 16384;

void convertMemcpy(benchmark::State &state, int func) {
  const size_t bytes = size_t(kChans) * quarlo::bytesPerFunc(kNoe, quarlo::dataTypeOf(func));
  std::vector<uint8_t> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.SetLabel("baseline");
}

// memcpy of as many bytes as the doubles form writes (8 per value, twice for a complex format):
// what moving the output alone costs, beside the baseline of the input bytes.
void convertMemcpyOut(benchmark::State &state, int func) {
  const int type = quarlo::dataTypeOf(func);
  // A complex type (1 or 3) writes a real and an imaginary double per value: 4 × 16384 × 8 × 2 =
  // 1,048,576 bytes, and a real type writes half that.
  const size_t bytes = size_t(kChans) * kNoe * 8 * (type == 1 || type == 3 ? 2 : 1);
  std::vector<uint8_t> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void convertToDouble(benchmark::State &state, int func, bool capi) {
  group(1);
  const int type = quarlo::dataTypeOf(func);
  const size_t bytes = size_t(kChans) * quarlo::bytesPerFunc(kNoe, type);
  std::vector<double> re(size_t(kNoe) * kChans), im(size_t(kNoe) * kChans);
  // The slot holds a little more than the request, so a read keeps it: each pass only winds the
  // request and the slot back.
  placeGroup(1, func, kNoe, 64);
  double r = 0;
  // findslots runs once, outside the timed loop; if it fails, the benchmark is skipped.
  if (quarlo::findslots(0, &r) != quarlo::kReqReady) state.SkipWithError("not ready");
  // The snapshot is taken after findslots, so each restore brings back a request that has already
  // been found ready, without timing findslots again.
  const quarlo::DataRequest saved = g_buf.req[0];
  for (auto _ : state) {
    g_buf.req[0] = saved;
    g_buf.slot[0].HdrOff = 0;
    quarlo::DataDest d;
    d.capi = capi;
    d.re = re.data();
    // Only the complex types get an imaginary destination, which matches the doubling in
    // convertMemcpyOut.
    d.im = (type == 1 || type == 3) ? im.data() : nullptr;
    if (!quarlo::ToDouble(0, &d)) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  // Counts the input bytes, so the figure compares directly with convert/memcpy for the same
  // format.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  quarlo::resetForTests();
}

void findslotsBoxes(benchmark::State &state, int boxes) {
  group(boxes);
  // Requests of only 64 elements keep copying small, so the time goes mostly to assembling the
  // group.
  placeGroup(boxes, quarlo::kFuncTimea, 64);
  for (auto _ : state) {
    double r = 0;
    // Nothing is restored between passes; the loop relies on findslots reporting the same group
    // ready each time and stops at the first pass where it does not.
    if (quarlo::findslots(0, &r) != quarlo::kReqReady) {
      state.SkipWithError("not ready");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  // Counts one item per block, which is four per box, e.g. 28 for 7 boxes.
  state.SetItemsProcessed(int64_t(state.iterations()) * boxes * kChans);  // blocks
  if (boxes == 1) state.SetLabel("baseline");
  quarlo::resetForTests();
}

// ---- end to end ------------------------------------------------------------------------------

matrix numMatrix(double *v, int rows, int cols) {
  // The matrix points at the caller's storage; the value-initialisation zeroes every field that is
  // not set here.
  matrix m{};
  m.dim[0] = rows;
  m.dim[1] = cols;
  m.pr = v;
  return m;
}
matrix strMatrix(const char *s) {
  matrix m{};
  m.dmode = 1;
  m.dim[0] = 1;
  m.dim[1] = int(strlen(s));
  m.pr = const_cast<char *>(s);
  return m;
}

void endToEnd(benchmark::State &state) {
  const int noe = int(state.range(0));
  // The name is built once per process and includes the pid, so concurrent benchmark processes do
  // not share the mutex.
  static std::string mutexName = "/QuarloDLL-bench-" + std::to_string(getpid());
  setenv("QUARLO_MUTEX_NAME", mutexName.c_str(), 1);
  quarlo::resetForTests();
  // Both variables are set before initASPI, because the bus description is read when the transport
  // loads the bus library.
  setenv("QUARLO_BUS", "sim:QA4@1/state=app;data=pattern", 1);
  if (quarlo::initASPI() != 1) {
    state.SkipWithError("no simulated bus");
    return;
  }
  g_inst.nBoxes = 1;
  g_inst.nIn = 4;
  g_inst.iFirstBox = g_inst.iLastBox = 0;
  g_inst.MaxInChan4box[0] = 4;
  g_inst.ID4box[0] = 1;
  g_inst.IOinitDone[0] = 1;
  g_inst.LastDataSlot = 14;
  // The mask 0xF enables channels 1 to 4, the single box's four inputs.
  quarlo::g_setup.lEnableChannelMask = 0xF;
  // Unlike group(), this uses the engine's ready table, because here the data arrives through the
  // transport.
  quarlo::engineUseReadyTable();
  quarlo::ReInitBufferFlags();

  double chans[kChans] = {1, 2, 3, 4};
  double noeArg = noe, handle = 0, result = 0;
  std::vector<double> re(size_t(noe) * kChans), ovl(28), seq(2);
  for (auto _ : state) {
    matrix req[4] = {strMatrix("datareq"), numMatrix(&noeArg, 1, 1), numMatrix(chans, 1, kChans),
                     strMatrix("timea")};
    matrix *reqArgs[4] = {&req[0], &req[1], &req[2], &req[3]};
    matrix res = numMatrix(&result, 1, 1);
    matrix *out1[1] = {&res};
    quarlo::dispatch(1, out1, 4, reqArgs);
    handle = result;
    // A negative handle means datareq failed, and the benchmark stops.
    if (handle < 0) {
      state.SkipWithError("datareq failed");
      break;
    }
    matrix rdy[2] = {strMatrix("datardy"), numMatrix(&handle, 1, 1)};
    matrix *rdyArgs[2] = {&rdy[0], &rdy[1]};
    // Polls datardy until it reports a nonzero result; the simulated box answers at once, so the
    // loop is short.
    do {
      quarlo::dispatch(1, out1, 2, rdyArgs);
    } while (result == 0);
    matrix get[2] = {strMatrix("dataget"), numMatrix(&handle, 1, 1)};
    matrix *getArgs[2] = {&get[0], &get[1]};
    matrix o0 = numMatrix(re.data(), noe, kChans), o1 = numMatrix(ovl.data(), 1, 28);
    matrix *outs[2] = {&o0, &o1};
    quarlo::dispatch(2, outs, 2, getArgs);
  }
  // Uses the same formula as endToEndMemcpy, e.g. 16384 × 4 × 4 = 262,144 bytes per request, so
  // the two figures can be compared directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * noe * kChans * 4);
  state.SetItemsProcessed(int64_t(state.iterations()));  // requests
  quarlo::resetForTests();
  // Both layers are reset, so the next benchmark starts with no bus open.
  boxsim::reset_for_tests();
}

void endToEndMemcpy(benchmark::State &state) {
  const size_t bytes = size_t(state.range(0)) * kChans * 4;
  std::vector<uint8_t> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.SetLabel("baseline");
}

int registerAll() {
  for (const Format &f : kFormats) {
    benchmark::RegisterBenchmark((std::string("convert/memcpy/") + f.name).c_str(),
                                 [f](benchmark::State &s) { convertMemcpy(s, f.func); });
    benchmark::RegisterBenchmark((std::string("convert/memcpy-doubles-out/") + f.name).c_str(),
                                 [f](benchmark::State &s) { convertMemcpyOut(s, f.func); });
    benchmark::RegisterBenchmark((std::string("convert/ToDouble-doubles/") + f.name).c_str(),
                                 [f](benchmark::State &s) { convertToDouble(s, f.func, false); });
    benchmark::RegisterBenchmark((std::string("convert/ToDouble-capi/") + f.name).c_str(),
                                 [f](benchmark::State &s) { convertToDouble(s, f.func, true); });
  }
  for (int boxes = 1; boxes <= 7; ++boxes)
    benchmark::RegisterBenchmark(
        boxes == 1 ? "findslots/one-box" : ("findslots/boxes/" + std::to_string(boxes)).c_str(),
        [boxes](benchmark::State &s) { findslotsBoxes(s, boxes); });
  for (int noe : {1024, 16384}) {
    // Real time is used because the work runs on the bus and transport threads, and this thread's
    // CPU time would leave it out.
    benchmark::RegisterBenchmark("endtoend/memcpy", endToEndMemcpy)->Arg(noe)->UseRealTime();
    benchmark::RegisterBenchmark("endtoend/datareq-dataget", endToEnd)->Arg(noe)->UseRealTime();
  }
  return 0;
}
// Registration runs during static initialisation, before BENCHMARK_MAIN parses the command line.
const int registered = registerAll();

}  // namespace
BENCHMARK_MAIN();
