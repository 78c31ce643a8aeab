// Waits of the transport.
#include "doyield.h"

#include <thread>

#include "platform/clock.h"
#include "platform/window.h"

namespace quarlo {

YieldState g_yield;

// Each counter is stored on its own, so a wait still running on another thread could see a mix of
// old and zeroed values.
void yieldResetForTests() {
  g_yield.waitSeq = 0;
  g_yield.waitEndedSeq = 0;
  g_yield.waitLimit = 0;
  g_yield.waitDeadline = 0;
  g_yield.waitsTimedOut = 0;
  g_yield.messagesHandled = 0;
}

void DoYield() {
  qp::Msg m;
  // At most one message is taken and dispatched per call; messagesHandled counts only those
  // dispatched.
  if (qp::peek_message(&m, true)) {
    qp::dispatch_message(m);
    g_yield.messagesHandled.fetch_add(1, std::memory_order_relaxed);
  }
}

void DoYield2() {
  qp::sleep_ms(1);
}

namespace {

// Spins until done(value) or the deadline; the spinning thread gives up its core now and then so
// that the threads it waits for (the bus's and the transport's worker) can run on a busy machine.
template <typename Read, typename Done>
auto waitFor(Read read, Done done, uint32_t limit, bool yield) -> decltype(read()) {
  // A value that is already final returns before any sequence number, limit or deadline is
  // published.
  if (yield) DoYield();
  auto v = read();
  if (done(v)) return v;  // nothing to wait for: not recorded as a wait
  // With limit 0 the deadline is still computed but never tested, and 0 is published in its place.
  const uint64_t deadline = qp::now_ms() + limit;
  g_yield.waitLimit.store(limit);
  g_yield.waitDeadline.store(limit ? deadline : 0);
  // seq is the count after this wait enters: the third wait gets 3.
  const uint32_t seq = g_yield.waitSeq.fetch_add(1) + 1;
  for (unsigned spins = 0;; ++spins) {
    if (yield) DoYield();
    v = read();
    if (done(v)) break;
    if (limit && qp::now_ms() >= deadline) {
      g_yield.waitsTimedOut.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    // The first 64 passes spin without giving up the core; every later pass yields once.
    if (spins >= 64) std::this_thread::yield();
  }
  // Published on timeout too, so waitEndedSeq equal to waitSeq means no wait is in progress.
  g_yield.waitEndedSeq.store(seq);
  return v;
}

bool nonZero(unsigned v) {
  return v != 0;
}

}  // namespace

uint16_t waitonflag(const DoneFlag *pflag, uint32_t limit) {
  return waitFor([pflag] { return pflag->load(std::memory_order_acquire); }, nonZero, limit, false);
}

uint16_t waitYieldonflag(const DoneFlag *pflag, uint32_t limit) {
  return waitFor([pflag] { return pflag->load(std::memory_order_acquire); }, nonZero, limit, true);
}

uint8_t waitonbyte(const uint8_t *pbyte, uint32_t limit) {
  return waitFor([pbyte] { return loadStatus(pbyte); }, nonZero, limit, false);
}

uint8_t waitonbyte(const DoneFlag *pflag, uint32_t limit) {
  // Only the low byte is tested: a flag of 0x0100 reads as 0 and the wait goes on.
  return waitFor([pflag] { return uint8_t(pflag->load(std::memory_order_acquire)); }, nonZero,
                 limit, false);
}

uint8_t waitYieldonbyte(const uint8_t *pbyte, uint32_t limit) {
  return waitFor([pbyte] { return loadStatus(pbyte); }, nonZero, limit, true);
}

uint8_t waitYieldonbyte(const DoneFlag *pflag, uint32_t limit) {
  return waitFor([pflag] { return uint8_t(pflag->load(std::memory_order_acquire)); }, nonZero,
                 limit, true);
}

bool waitYieldUntil(bool (*done)(void *ctx), void *ctx, uint32_t limit) {
  return waitFor([done, ctx] { return done(ctx); }, [](bool v) { return v; }, limit, true);
}

uint8_t waitYieldonZerobyte(const uint8_t *pbyte, uint32_t limit) {
  // On timeout the last non-zero byte is returned, so callers must compare it with 0 themselves.
  return waitFor([pbyte] { return loadStatus(pbyte); }, [](unsigned v) { return v == 0; }, limit,
                 true);
}

}  // namespace quarlo
