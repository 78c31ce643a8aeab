// The fault soak: seeded rounds of acquisition on the simulated bus, each with random channel
// sets, sizes, functions and serve orders, and one fault rule on one box (a delay, a hang with or
// without an abort that takes, a failed or short receive, a refused request packet, mutated
// headers). After each round every request has either delivered exactly the pattern's values or
// failed with its code (a wrong value is accepted only from a box that mutated its headers), no
// slot, buffer or request id is left taken, and the next round is served.
//
// QUARLO_SOAK_SEED (default 1) and QUARLO_SOAK_ROUNDS (default 200) or QUARLO_SOAK_SECONDS (run
// rounds until that much real time has passed) set the run; `make soak` runs a long one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "boxsim/bus.h"
#include "boxsim/config.h"
#include "data_on_bus.h"
#include "testops.h"

namespace {

using namespace test;

enum class Fault { none, delay, hang, hangStuck, failed, shortRead, refusedPacket, header, count };
const char *const kFaultNames[] = {"none",   "delay", "hang",           "hang+ignoreabort",
                                   "failed", "short", "refused packet", "header"};

uint32_t envNumber(const char *name, uint32_t def) {
  const char *v = getenv(name);
  return v && *v ? uint32_t(strtoul(v, nullptr, 10)) : def;
}

struct Tally {
  int rounds = 0, requests = 0, exact = 0, failed = 0, mutated = 0, aborted = 0, restarts = 0;
  std::map<std::string, int> faults;
};

class Soak : public DataOnBus {
 protected:
  // The slots and requests, for a failure's message.
  std::string slots() {
    std::string out = "\n";
    char line[200];
    for (int id : kBoxIds)
      for (int lun : {1, 4, 5}) {
        snprintf(line, sizeof line, "id %d LUN %d: %zu receives pending\n", id, lun,
                 bus_->pending_receives(uint8_t(id), uint8_t(lun)));
        out += line;
      }
    for (int r = 0; r <= g_inst.LastDataSlot; ++r) {
      const quarlo::DataSlot &s = g_buf.slot[r];
      const quarlo::DataRequest &q = g_buf.req[r];
      snprintf(line, sizeof line,
               "slot %2d: ready %04x Srid %2d lun %d bytes %6u HdrOff %6u kept %d | id %2d: noe %d "
               "func %d chan %x box %d link %d want %u rdy %d\n",
               r, quarlo::readyWord(r), s.Srid, s.Slun, s.SlotNumbytes, s.HdrOff, s.kept, r, q.Dnoe,
               q.Dfunc, q.Dchan, q.Dbox4ID, q.Dlink2NextBox, q.ReqNumbytes, q.ReqDataisRdy);
      out += line;
      if (s.InterBuf && s.SlotNumbytes >= 12) {
        snprintf(line, sizeof line, "   first words %08x %08x %08x\n", quarlo::getLE32(s.InterBuf),
                 quarlo::getLE32(s.InterBuf + 4), quarlo::getLE32(s.InterBuf + 8));
        out += line;
      }
    }
    test::printed().clear();
    quarlo::pinter(1);
    return out + test::printed();
  }

  static constexpr int kBoxIds[2] = {1, 3};
  const std::string kBus = "sim:QA4@1/state=app/answer=1,QA2@3/state=app/answer=1";

  void start() {
    bringUp(kBus, {{1, 4}, {3, 2}});
    for (int id : kBoxIds) bus_->set_data_source(uint8_t(id), boxsim::make_pattern_source());
  }
  // Waits until every receive the bus has ended shows as ended in its ready word (the transport
  // hands completions on from a thread of its own): the driver has no more receives in flight
  // than the bus has commands pending.
  void settle() {
    auto inFlight = [] {
      size_t n = 0;
      for (int r = 0; r <= g_inst.LastDataSlot; ++r)
        n += g_buf.slot[r].InterBuf && quarlo::slotStat(r) == 0;
      return n;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (inFlight() > bus_->pending_commands()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "completions never arrived";
      std::this_thread::yield();
    }
  }
  // Nothing is left taken, apart from what a receive that no abort could take back holds (only
  // when `stuck` receives were made): its slot stays busy (kept, or with its group in place for
  // another abort, together with any slot holding that group's bytes). Returns the number of
  // busy slots.
  int expectNothingTaken(bool stuck) {
    bool outstanding = false, live = false;
    for (int r = 0; r <= g_inst.LastDataSlot; ++r) outstanding |= quarlo::receiveOutstanding(r);
    for (int r = 0; r < quarlo::kNumRequests; ++r) live |= g_buf.req[r].Dnoe != 0;
    EXPECT_TRUE(!live || (stuck && outstanding)) << "a request is left taken" << slots();
    int busy = 0;
    for (int r = 0; r <= g_inst.LastDataSlot; ++r) {
      if (quarlo::slotStat(r) == quarlo::kStatFree && !g_buf.slot[r].kept) continue;
      EXPECT_TRUE(stuck && outstanding) << "slot " << r << " taken" << test::printed() << slots();
      ++busy;
    }
    EXPECT_EQ(quarlo::buffersInUse(), busy);
    return busy;
  }
};

TEST_F(Soak, EveryRequestEndsOnceAndNothingLeaks) {
  const uint32_t seed = envNumber("QUARLO_SOAK_SEED", 1);
  const uint32_t seconds = envNumber("QUARLO_SOAK_SECONDS", 0);
  const uint32_t rounds = envNumber("QUARLO_SOAK_ROUNDS", 200);
  std::mt19937 rng(seed);
  const auto began = std::chrono::steady_clock::now();
  auto more = [&](int done) {
    if (!seconds) return done < int(rounds);
    return std::chrono::steady_clock::now() - began < std::chrono::seconds(seconds);
  };
  const std::pair<int, std::string> funcs[] = {
      {quarlo::kFuncTimei, "timei"},   {quarlo::kFuncTimea, "timea"},
      {quarlo::kFuncAspeci, "aspeci"}, {quarlo::kFuncCspec, "cspec"},
      {quarlo::kFuncXfer, "xfer"},     {quarlo::kFuncFft, "fft"},
      {quarlo::kFuncCoh, "coh"},       {quarlo::kFuncDecimtime, "decimtime"},
  };
  const int luns[] = {1, 4, 5};

  Tally t;
  start();
  for (int round = 0; more(round); ++round) {
    const Fault fault = Fault(rng() % int(Fault::count));
    const int target = kBoxIds[rng() % 2];
    const int lun = luns[rng() % 3];
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " +
                 kFaultNames[int(fault)] + " at id " + std::to_string(target) + " LUN " +
                 std::to_string(lun));
    ++t.faults[kFaultNames[int(fault)]];

    boxsim::ServeOrder order;
    order.kind = boxsim::ServeKind(rng() % 3);  // fifo, lifo, random
    order.seed = rng();
    for (int id : kBoxIds) bus_->set_serve_order(uint8_t(id), order);
    bus_->clear_faults();
    boxsim::FaultRule rule;
    rule.target = target;
    rule.lun = lun;
    rule.skip = rng() % 3;
    rule.times = 1 + rng() % 2;
    switch (fault) {
      case Fault::delay:
        rule.action = boxsim::FaultAction::delay;
        rule.delay_ms = 1 + rng() % 1500;
        break;
      case Fault::hang:
      case Fault::hangStuck:
        rule.action = boxsim::FaultAction::hang;
        break;
      case Fault::failed:
        rule.action = boxsim::FaultAction::complete;
        rule.outcome.status = 4;  // SS_ERR
        rule.outcome.ha_stat = 0x11;
        break;
      case Fault::shortRead:
        rule.action = boxsim::FaultAction::short_transfer;
        rule.bytes = rng() % 64;
        break;
      case Fault::refusedPacket:
        rule.action = boxsim::FaultAction::refuse;
        rule.lun = 0;
        rule.opcode = 0x0A;
        rule.code = 0x13;
        break;
      default:
        break;
    }
    if (fault != Fault::none && fault != Fault::header) {
      ASSERT_TRUE(bus_->add_fault(rule));
    }
    if (fault == Fault::hangStuck) {
      boxsim::FaultRule stuck = rule;
      stuck.action = boxsim::FaultAction::ignore_abort;
      stuck.skip = 0;
      stuck.times = 0;
      ASSERT_TRUE(bus_->add_fault(stuck));
    }
    boxsim::PatternOptions opts;
    if (fault == Fault::header) {
      boxsim::HeaderFault h;
      h.word = int(rng() % 3);
      h.mask = 1u << (rng() % 32);
      h.value = rng();
      h.times = 1;
      opts.faults.push_back(h);
    }
    for (int id : kBoxIds)
      bus_->set_data_source(
          uint8_t(id), boxsim::make_pattern_source(id == target ? opts : boxsim::PatternOptions{}));

    // Whether a request may fail (or, with mutated headers, deliver wrong values): some of its
    // data come from the faulted box on the faulted LUN (any LUN for its packets and headers).
    auto lenient = [&](const Made &m) {
      if (fault == Fault::none || fault == Fault::delay) return false;
      const bool anyLun = fault == Fault::refusedPacket || fault == Fault::header;
      if (!anyLun && quarlo::lunOf(m.func) != lun) return false;
      for (int c : m.chans) {
        int box = 0;
        while (c > g_inst.MaxInChan4box[box]) ++box;
        if (g_inst.ID4box[box] == target) return true;
      }
      return false;
    };

    // The requests: at most two per LUN (see the property test of the data requests).
    std::vector<Made> made;
    int perLun[8] = {};
    for (int k = 1 + int(rng() % 5); k > 0; --k) {
      const auto &[func, name] = funcs[rng() % std::size(funcs)];
      if (++perLun[quarlo::lunOf(func)] > 2) continue;
      const int noe = 1 + int(rng() % 200);
      Made m;
      const double h = randomRequest(rng, func, name, noe, &m);
      ++t.requests;
      if (h < 0) {
        // Refused: out of ids or slots (kept ones), or its packet was refused.
        ASSERT_TRUE(h == -4.0 || fault == Fault::refusedPacket || fault == Fault::hangStuck)
            << h << test::printed();
        ++t.failed;
        continue;
      }
      made.push_back(m);
    }

    // Time passes until every request has ended or the longest delay is long over; then what is
    // left is aborted (only a hung receive may be left).
    std::vector<bool> done(made.size());
    size_t left = made.size();
    for (int step = 0; left > 0 && step < 40; ++step) {
      letBoxesAnswer(step < 5 ? 1 : 100, false);
      ASSERT_NO_FATAL_FAILURE(settle());
      for (size_t i = 0; i < made.size(); ++i) {
        if (done[i]) continue;
        const Made &m = made[i];
        const double rdy = datardy(m.handle);
        if (rdy == 0) continue;
        done[i] = true;
        --left;
        if (rdy < 0) {
          ASSERT_TRUE(lenient(m)) << "request " << m.handle << " failed: " << rdy
                                  << test::printed();
          // A failed group reads as zeros with the overload list [-1] and stays until aborted.
          const Read got = dataget(m.handle, m.noe, int(m.chans.size()));
          ASSERT_EQ(got.ovl, std::vector<double>{-1.0}) << test::printed();
          whileTimePasses(bus_, [&] { return dataabort(m.handle); });
          ++t.failed;
          continue;
        }
        const Read got = dataget(m.handle, m.noe, int(m.chans.size()));
        if (fault == Fault::header && lenient(m)) {
          ++t.mutated;  // a mutated header may make any value of its box wrong
          continue;
        }
        ASSERT_NO_FATAL_FAILURE(expectRead(m, got)) << test::printed();
        ++t.exact;
      }
    }
    for (size_t i = 0; i < made.size(); ++i) {
      if (done[i]) continue;
      ASSERT_TRUE(lenient(made[i]))
          << "request " << made[i].handle << " never ended" << test::printed() << slots();
      // The abort waits for the box on the clock: let time pass meanwhile.
      whileTimePasses(bus_, [&] { return dataabort(made[i].handle); });
      ++t.aborted;
    }
    quarlo::reclaimKeptSlots();
    const int busy = expectNothingTaken(fault == Fault::hangStuck);
    if (::testing::Test::HasFailure()) return;
    test::printed().clear();

    // Receives that cannot be taken back keep their slots until the transport ends: start again.
    if (busy) {
      bus_->clear_faults();
      // Ending the transport waits (on the clock) for what it cannot take back.
      whileTimePasses(bus_, [] {
        quarlo::transportResetForTests();
        return 0;
      });
      boxsim::reset_for_tests();
      qp::platform_reset_for_tests();
      test::resetDriver();
      start();
      ++t.restarts;
    }
    ++t.rounds;
  }
  printf(
      "soak seed %u: %d rounds, %d requests: %d exact, %d failed with their code, %d read from "
      "mutated headers, %d aborted; %d restarts after kept receives\n",
      seed, t.rounds, t.requests, t.exact, t.failed, t.mutated, t.aborted, t.restarts);
  for (const auto &[name, n] : t.faults) printf("  %-18s %d rounds\n", name.c_str(), n);
  EXPECT_GT(t.exact, 0);
}

}  // namespace
