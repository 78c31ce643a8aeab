// Waits of the transport: spinning and yielding waits on a done flag or a status byte, and one
// pass of the calling thread's window messages.
//
// A done flag is a 16-bit word written by the transport's worker thread (a release store) and read
// here with acquire loads; a status byte is the SRB_Status of a request block, written by the bus
// library the same way. Every deadline is measured on qp::now_ms(), so a test's manual clock
// drives it. The yielding forms run one DoYield before each test of the value, so a completion
// routine posted to the notification window may run inside the wait.
#pragma once

#include <atomic>
#include <cstdint>

namespace quarlo {

using DoneFlag = std::atomic<uint16_t>;

// Each waits until the value is non-zero (waitYieldonZerobyte: zero) or limit ms have passed
// (limit 0: no end), and returns the value at the end. The byte forms on a done flag watch its
// low byte.
uint16_t waitonflag(const DoneFlag *pflag, uint32_t limit);
uint16_t waitYieldonflag(const DoneFlag *pflag, uint32_t limit);
uint8_t waitonbyte(const uint8_t *pbyte, uint32_t limit);
uint8_t waitonbyte(const DoneFlag *pflag, uint32_t limit);
uint8_t waitYieldonbyte(const uint8_t *pbyte, uint32_t limit);
uint8_t waitYieldonbyte(const DoneFlag *pflag, uint32_t limit);
uint8_t waitYieldonZerobyte(const uint8_t *pbyte, uint32_t limit);

// Handles the calling thread's messages (one DoYield before each test) until done() holds or limit
// ms have passed (limit 0: no end); returns whether it holds. Recorded as a wait like the others.
bool waitYieldUntil(bool (*done)(void *ctx), void *ctx, uint32_t limit);

// One pass of message handling on the calling thread: takes the oldest message of its windows, if
// any, and runs its window's procedure.
void DoYield();
// A pause of 1 ms.
void DoYield2();

// Reads a status byte that another thread publishes with a release store.
inline uint8_t loadStatus(const uint8_t *p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

// The record of the wait in progress, kept for diagnostics and for tests that drive the manual
// clock: a wait publishes its limit and deadline, then its sequence number; on leaving it
// publishes that number as ended. Only one thread (the client's) waits at a time.
struct YieldState {
  std::atomic<uint32_t> waitSeq{0};       // waits entered so far
  std::atomic<uint32_t> waitEndedSeq{0};  // the last wait that ended
  std::atomic<uint32_t> waitLimit{0};     // limit of the latest wait, ms
  std::atomic<uint64_t> waitDeadline{0};  // its deadline on qp::now_ms()
  std::atomic<uint32_t> waitsTimedOut{0};
  std::atomic<uint32_t> messagesHandled{0};  // by DoYield
};
extern YieldState g_yield;
void yieldResetForTests();

}  // namespace quarlo
