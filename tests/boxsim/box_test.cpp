// What a box does with downloads, packets, posted receives and its status channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>

#include "sim_fixture.h"

namespace boxsim_test {
namespace {

using boxsim::Direction;

// One WRITE BUFFER against a box in its PROM (largest block 900 bytes), and what it leaves in
// word memory.
struct DownloadCase {
  const char *what;
  uint8_t page, mode;
  uint32_t addr;
  std::vector<uint8_t> data;
  uint32_t cdb_bytes;  // the byte count the CDB claims (0: the data's size)
  uint8_t status;
  std::vector<uint32_t> memory;  // the words read back afterwards, from word read_from on
  uint32_t read_from;
};

class DownloadTable : public SimBus, public ::testing::WithParamInterface<DownloadCase> {};

// Builds a 10-byte WRITE BUFFER CDB by hand: opcode 0x3B, mode in byte 1, page in byte 2, the
// 24-bit word address big-endian in bytes 3 to 5, and a 16-bit byte count in bytes 7 and 8. For
// the PROM patch case, address 0x844B3 becomes bytes 0x08, 0x44, 0xB3.
TEST_P(DownloadTable, LandsInWordMemoryOrIsRefused) {
  const DownloadCase &c = GetParam();
  make("QA4@1/maxblock=900");
  // The count the CDB claims can differ from what is sent. In the last case the CDB claims 8
  // bytes, but only the 4 bytes of one word go out, so the box must refuse it.
  const uint32_t n = c.cdb_bytes ? c.cdb_bytes : uint32_t(c.data.size());
  std::vector<uint8_t> cdb = {0x3B,
                              c.mode,
                              c.page,
                              uint8_t(c.addr >> 16),
                              uint8_t(c.addr >> 8),
                              uint8_t(c.addr),
                              0,
                              uint8_t(n >> 8),
                              uint8_t(n),
                              0};
  // The transfer length and buffer are always the real data, so only the CDB's claim varies
  // between cases.
  SlotPtr s = run(1, 0, cdb, c.data, Direction::out, uint32_t(c.data.size()));
  ASSERT_TRUE(s->done) << c.what;
  EXPECT_EQ(s->o.status, c.status) << c.what;
  // The sense key is checked only for the plain error status; the too-big case has its own status
  // and no sense check.
  if (c.status == SS_ERR) {
    EXPECT_EQ(s->o.sense_key, 0x05) << c.what;
  }
  // Refused cases expect a single zero word at 0x1000, showing that nothing was written. The
  // short-length case reads from 0x1000 so the untouched word before 0x1001 is checked too.
  EXPECT_EQ(bus->read_memory(1, c.page, c.read_from, c.memory.size()), c.memory) << c.what;
  // A download alone, even an accepted one, must never start the application.
  EXPECT_FALSE(bus->app_running(1));
}

// In the short-length case, bytes 0x78 and 0x56 go to word 0x1001 as its low bytes, giving 0x5678,
// while word 0x1000 stays 0. The too-big case sends 904 bytes against the maxblock=900 of the
// fixture.
INSTANTIATE_TEST_SUITE_P(
    Blocks, DownloadTable,
    ::testing::Values(DownloadCase{"words land at their word address",
                                   0,
                                   0,
                                   0x1000,
                                   SimBus::words({1, 2, 3}),
                                   0,
                                   SS_COMP,
                                   {1, 2, 3},
                                   0x1000},
                      DownloadCase{"a length not a multiple of 4 fills the low bytes",
                                   2,
                                   0,
                                   0x1001,
                                   {0x78, 0x56},
                                   0,
                                   SS_COMP,
                                   {0, 0x5678},
                                   0x1000},
                      DownloadCase{"a PROM patch is written like any word",
                                   0,
                                   0,
                                   0x844B3,
                                   SimBus::words({0x00C3FC00}),
                                   0,
                                   SS_COMP,
                                   {0x00C3FC00},
                                   0x844B3},
                      DownloadCase{"a block above the largest one answers 230 and writes nothing",
                                   0,
                                   0,
                                   0x1000,
                                   std::vector<uint8_t>(904, 0xAB),
                                   0,
                                   SS_BUFFER_TOO_BIG,
                                   {0},
                                   0x1000},
                      DownloadCase{"a mode other than write or start",
                                   0,
                                   2,
                                   0x1000,
                                   SimBus::words({1}),
                                   0,
                                   SS_ERR,
                                   {0},
                                   0x1000},
                      DownloadCase{"a CDB that claims more bytes than come with it",
                                   0,
                                   0,
                                   0x1000,
                                   SimBus::words({1}),
                                   8,
                                   SS_ERR,
                                   {0},
                                   0x1000}));

TEST_F(SimBus, StartRunsTheApplicationOnceAnImageIsThere) {
  make("QA4@1");
  // Starting with no image is refused.
  SlotPtr s = start(1);
  EXPECT_EQ(s->o.status, SS_ERR);
  EXPECT_EQ(s->o.sense_key, 0x05);
  // PROM patches and the identity area do not count as an image.
  EXPECT_EQ(write_buffer(1, 0, 0x844B3, words({0x00C3FC00}))->o.status, SS_COMP);
  EXPECT_EQ(write_buffer(1, 0, 0xC00000, words({1}))->o.status, SS_COMP);
  EXPECT_EQ(start(1)->o.status, SS_ERR);
  // Only a write into ordinary word memory, here at 0x1000, makes start succeed.
  EXPECT_EQ(write_buffer(1, 0, 0x1000, words({1, 2}))->o.status, SS_COMP);
  // A start naming any other address is refused, even once an image is present, and leaves the
  // application stopped.
  EXPECT_EQ(start(1, 0x2000)->o.status, SS_ERR);  // the start address is fixed
  EXPECT_FALSE(bus->app_running(1));
  EXPECT_EQ(start(1)->o.status, SS_COMP);
  EXPECT_TRUE(bus->app_running(1));
}

// Without state=app the box is in its PROM. Packets are refused with sense key 0x02 and the
// status-channel receive on LUN 6 is refused too. Unlike the short packet in the next test,
// nothing reaches the packet log.
TEST_F(SimBus, PromRefusesPacketsAndReceives) {
  make("QA4@1");
  SlotPtr p = packet(1, pkt::req_status_now());
  EXPECT_EQ(p->o.status, SS_ERR);
  EXPECT_EQ(p->o.sense_key, 0x02);
  EXPECT_EQ(receive(1, 6, 20)->o.status, SS_ERR);
  EXPECT_TRUE(bus->packet_log().empty());
}

TEST_F(SimBus, PacketsAreDecodedIntoSettingsAndLogged) {
  make("QA4@1/state=app,QA4@2/state=app");
  // The first gain packet is later overwritten by the second for the same channel 2, so settings
  // must keep only the last one.
  packet(1, pkt::inp_gain(2, 3, 100));
  packet(1, pkt::inp_gain(2, 4));  // the same channel again: the later one wins
  packet(2, pkt::trigger(1));
  // A header claiming more words than follow is refused with sense key 0x05, but is still logged
  // as entry 3 with decoded.valid false.
  SlotPtr bad = packet(2, {pkt::header(pkt::code::kInpSet, 4)});  // shorter than its header says
  EXPECT_EQ(bad->o.status, SS_ERR);
  EXPECT_EQ(bad->o.sense_key, 0x05);
  // A hand-built packet is sent with a raw packet-send CDB (opcode 0x0A) on LUN 3. It is logged
  // with lun 3 and is expected to appear in box 2's settings as samples[1/0] with repeat 5.
  std::vector<uint8_t> block = {0x01, 0x26, 0x01, 0x00, 0x02, 0x00, 0x05, 0x00, 1, 0, 2, 0};
  EXPECT_EQ(run(2, 3, cdb6(0x0A, 3, 12), block, Direction::out, 12)->o.status, SS_COMP);

  auto log = bus->packet_log();
  // There are five entries, one per packet call in order, including the refused short one: log[2]
  // is the trigger and log[4] the raw block.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].target, 1);
  EXPECT_EQ(log[0].lun, 0);
  EXPECT_EQ(log[0].bytes.size(), 8u);
  EXPECT_EQ(log[0].decoded.name, "qInpGain");
  EXPECT_EQ(log[2].target, 2);
  EXPECT_EQ(log[2].decoded.field("Source"), 1);
  EXPECT_FALSE(log[3].decoded.valid);
  EXPECT_EQ(log[4].lun, 3);
  EXPECT_EQ(log[4].decoded.code, 0x26);
  auto s1 = bus->settings(1);
  ASSERT_TRUE(s1.count("qInpGain[2]"));
  EXPECT_EQ(s1["qInpGain[2]"].field("vrange"), 4);
  auto s2 = bus->settings(2);
  EXPECT_TRUE(s2.count("qTrigger"));
  // The refused short packet must leave no qInpSet entry in the settings.
  EXPECT_FALSE(s2.count("qInpSet"));
  ASSERT_TRUE(s2.count("samples[1/0]"));
  EXPECT_EQ(s2["samples[1/0]"].field("repeat"), 5);
}

// Data declared in the way its opcode does not move it end in a phase error: the box neither
// writes into the buffer nor takes anything from it.
struct DirectionCase {
  const char *what;
  std::vector<uint8_t> cdb;
  Direction dir;
};

class DirectionMismatch : public SimBus, public ::testing::WithParamInterface<DirectionCase> {};

// The data is a valid status-request word followed by two 0xEEEEEEEE filler words. Comparing the
// buffer afterwards shows the box wrote nothing into it, and the empty packet log and zero memory
// writes show it took nothing from it.
TEST_P(DirectionMismatch, EndsInAPhaseErrorAndMovesNothing) {
  const DirectionCase &c = GetParam();
  make("QA4@1/state=app");
  const std::vector<uint8_t> data = words({pkt::req_status_now()[0], 0xEEEEEEEE, 0xEEEEEEEE});
  SlotPtr s = run(1, 0, c.cdb, data, c.dir, uint32_t(data.size()));
  ASSERT_TRUE(s->done) << c.what;
  EXPECT_EQ(s->o, outcome(SS_ERR, HASTAT_PHASE_ERR)) << c.what;
  EXPECT_EQ(s->buf, data) << c.what;
  EXPECT_TRUE(bus->packet_log().empty()) << c.what;
  EXPECT_EQ(bus->memory_words_written(1), 0u) << c.what;
  // No command may be left queued after a phase error.
  EXPECT_EQ(bus->pending_commands(), 0u) << c.what;
}

// The WRITE BUFFER CDB targets address 0x1000 with a count of 12, matching the 12 bytes of data.
INSTANTIATE_TEST_SUITE_P(
    Commands, DirectionMismatch,
    ::testing::Values(
        DirectionCase{"INQUIRY flagged data out", SimBus::cdb6(0x12, 0, 12), Direction::out},
        DirectionCase{"INQUIRY flagged with no direction", SimBus::cdb6(0x12, 0, 12),
                      Direction::none},
        DirectionCase{"receive on LUN 0 flagged data out", SimBus::cdb6(0x08, 0, 12),
                      Direction::out},
        DirectionCase{"packet send flagged data in", SimBus::cdb6(0x0A, 0, 12), Direction::in},
        DirectionCase{
            "WRITE BUFFER flagged data in", {0x3B, 0, 0, 0, 0x10, 0, 0, 0, 12, 0}, Direction::in}));

// Three receives of 8 bytes on LUN 1, then 24 bytes from the box: which buffer gets which 8.
std::vector<int> serve_three(SimBus &t, std::unique_ptr<boxsim::Bus> &bus) {
  // Byte 1 of the CDB is 0x20, which places LUN 1 in the top three bits as in a 6-byte SCSI CDB.
  // The receives are posted in order 0, 1, 2.
  std::vector<SlotPtr> r;
  for (int i = 0; i < 3; ++i)
    r.push_back(t.submit(1, 1, {0x08, 0x20, 0, 0, 8, 0}, {}, Direction::in, 8));
  // Waiting here ensures all three receives are posted before any data arrives, so the serve order
  // alone decides where each chunk goes.
  bus->wait_idle();
  std::vector<uint8_t> data(24);
  // Chunk k is filled with the byte k, so byte 0 of each receive tells which chunk it got. The
  // result's index is the receive and its value is the chunk.
  for (int k = 0; k < 3; ++k) std::fill(data.begin() + 8 * k, data.begin() + 8 * k + 8, uint8_t(k));
  bus->push_data(1, 1, data);
  bus->wait_idle();
  std::vector<int> chunk_of_receive;
  for (auto &s : r) {
    EXPECT_TRUE(s->done);
    chunk_of_receive.push_back(s->buf[0]);
  }
  return chunk_of_receive;
}

struct OrderCase {
  const char *order;
  std::vector<int> expected;  // chunk landing in receive 0, 1, 2
};

class ServeOrderTable : public SimBus, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ServeOrderTable, ReceivesAreServedInTheBoxsOrder) {
  // The order is passed through the box description, e.g. "QA4@1/state=app/order=lifo".
  make(std::string("QA4@1/state=app/order=") + GetParam().order);
  EXPECT_EQ(serve_three(*this, bus), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Orders, ServeOrderTable,
                         ::testing::Values(OrderCase{"fifo", {0, 1, 2}},
                                           OrderCase{"lifo", {2, 1, 0}},
                                           // index into what is posted: 1 of {0,1,2}, then 0 of
                                           // {0,2}, then 0 of {2}
                                           OrderCase{"script:1.0.0", {1, 0, 2}},
                                           // an index past the end takes the newest
                                           OrderCase{"script:9", {2, 1, 0}}));

// With seed 7, six rounds must each deliver a permutation of the chunks, and at least one round
// must differ from FIFO order.
TEST_F(SimBus, RandomOrderIsAPermutationFixedByItsSeed) {
  make("QA4@1/state=app/order=random:7");
  std::vector<std::vector<int>> runs;
  for (int i = 0; i < 6; ++i) runs.push_back(serve_three(*this, bus));
  for (auto v : runs) {
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v, (std::vector<int>{0, 1, 2}));
  }
  EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [](const std::vector<int> &v) {
    return v != std::vector<int>{0, 1, 2};
  }));
  // Setting the same random order and seed again must replay the same six permutations, so the
  // seed fixes the sequence from that point.
  bus->set_serve_order(1, {boxsim::ServeKind::random, {}, 7});
  std::vector<std::vector<int>> again;
  for (int i = 0; i < 6; ++i) again.push_back(serve_three(*this, bus));
  EXPECT_EQ(again, runs);
}

// Two 8-byte receives on LUN 5 get 12 bytes: a fills with 1 to 8 and completes, while b holds 9 to
// 12. The next 4 bytes complete b with exactly 8 transferred.
TEST_F(SimBus, DataSplitsAcrossReceives) {
  make("QA4@1/state=app");
  SlotPtr a = submit(1, 5, cdb6(0x08, 5, 8), {}, Direction::in, 8);
  SlotPtr b = submit(1, 5, cdb6(0x08, 5, 8), {}, Direction::in, 8);
  bus->wait_idle();
  bus->push_data(1, 5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  bus->wait_idle();
  EXPECT_TRUE(a->done);
  EXPECT_FALSE(b->done);  // holds 4 bytes, waits for 4 more
  EXPECT_EQ(bus->pending_receives(1, 5), 1u);
  bus->push_data(1, 5, {13, 14, 15, 16});
  bus->wait_idle();
  ASSERT_TRUE(b->done);
  EXPECT_EQ(b->o.transferred, 8u);
  EXPECT_EQ(b->buf, (std::vector<uint8_t>{9, 10, 11, 12, 13, 14, 15, 16}));
}

TEST_F(SimBus, StatusChannelQueuedImmediateCancelAndRestore) {
  // bias=3 is what the bias report at the end must carry in bits 8 and up of word 1.
  make("QA4@1/state=app/bias=3");
  // Immediate request: answers at once, a plain block when nothing is queued.
  SlotPtr r = receive(1, 6, 20);
  // A status receive on LUN 6 stays pending until a request packet arrives.
  EXPECT_FALSE(r->done);
  packet(1, pkt::req_status_now());
  ASSERT_TRUE(r->done);
  // With no report queued, the immediate request answers with the plain block, whose word 0 is
  // 0x5100.
  EXPECT_EQ(word(r, 0), 0x5100u);
  // Queued request: the receive waits for a report.
  r = receive(1, 6, 20);
  packet(1, pkt::req_status());
  EXPECT_TRUE(bus->status_request_pending(1));
  EXPECT_FALSE(r->done);
  // The pushed report answers the queued request, and word 1 carries the first data word 0x0301
  // given to make_status_block.
  bus->push_report(1, boxsim::make_status_block(0, 1, 0x9, true, {0x0301, 0, 0, 0}));
  bus->wait_idle();
  ASSERT_TRUE(r->done);
  EXPECT_EQ(word(r, 0), 0x80000000u | 0x9u << 24 | 0x5000u | 1u);
  EXPECT_EQ(word(r, 1), 0x0301u);
  // Cancel: the request's receive ends at once with an empty block; a report stays queued until
  // the channel is restored.
  r = receive(1, 6, 20);
  packet(1, pkt::req_status());
  packet(1, pkt::cancel_status());
  EXPECT_FALSE(bus->status_request_pending(1));
  // Cancelling completes the waiting receive successfully with all five words (20 bytes) zero.
  ASSERT_TRUE(r->done);
  EXPECT_EQ(r->o.status, SS_COMP);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(word(r, i), 0u) << i;
  bus->push_report(1, boxsim::make_status_block(0, 1, 0, false, {0x0401, 0, 0, 0}));
  bus->wait_idle();
  // A report pushed after the cancel is held in the queue rather than delivered.
  EXPECT_EQ(bus->report_queue_size(1), 1u);
  r = receive(1, 6, 20);
  bus->wait_idle();
  // Even a newly posted receive stays pending until the channel is restored.
  EXPECT_FALSE(r->done);
  packet(1, pkt::restore_status());
  ASSERT_TRUE(r->done);
  EXPECT_EQ(word(r, 1), 0x0401u);
  // Asking for the bias queues an event 9 report with the bias state.
  r = receive(1, 6, 20);
  packet(1, pkt::req_status_now(true));
  ASSERT_TRUE(r->done);
  EXPECT_EQ(word(r, 0) & 0xFFFF, 0x5101u);
  // Word 1 is 9 ORed with the bias 3 shifted left by 8, i.e. 0x309.
  EXPECT_EQ(word(r, 1), 9u | 3u << 8);
}

// Reports the box makes of its own accord: overloads, a speed update, any event.
TEST_F(SimBus, OverloadSpeedAndEventReportsAnswerTheStatusRequest) {
  make("QA4@1/state=app/rpm=1500");
  std::vector<std::array<uint32_t, 3>> got;
  // Each call posts a status receive, then a queued request, and records the first three words.
  // The order makes the report already pending answer the request.
  auto next = [&] {
    SlotPtr r = receive(1, 6, 20);
    packet(1, pkt::req_status());
    bus->wait_idle();
    ASSERT_TRUE(r->done);
    got.push_back({word(r, 0), word(r, 1), word(r, 2)});
  };
  // The overload mask 0x5 is expected in the top byte of word 0 (0x05005000).
  bus->report_overloads(1, 0x5);
  next();
  packet(1, pkt::aux_bare(boxsim::aux::kTachUpdate));
  next();
  bus->push_report(1, boxsim::make_event_report(4, 0x12, {7, 8, 9}));
  next();
  // For the event report, word 1 packs the 4 and 0x12 given to make_event_report as 4 | 0x12 << 8,
  // and word 2 is its first value, 7.
  EXPECT_EQ(got,
            (std::vector<std::array<uint32_t, 3>>{{0x05005000u, 0, 0},
                                                  {0x00005002u, 7, std::bit_cast<uint32_t>(25.0f)},
                                                  {0x00005004u, 4u | 0x12u << 8, 7}}));
}

TEST_F(SimBus, CaptureQueriesAnswerOnTheStatusChannel) {
  // dram=512 sets the capture memory, expected back as 512 * 1024 in the size answer.
  make("QA4@1/state=app/dram=512");
  packet(1, pkt::inp_set(3, 2048, 77));
  packet(1, pkt::inp_gain(3, 5));
  packet(1, pkt::capture(boxsim::capture::kGetSize));
  packet(1, pkt::capture(boxsim::capture::kGetInpSet));
  std::vector<uint32_t> kinds;
  // Five queued requests are answered in turn. The kind is bits 8 to 15 of word 0, and the kinds
  // must run 0x54 to 0x58 in that order.
  for (int i = 0; i < 5; ++i) {
    SlotPtr r = receive(1, 6, 20);
    packet(1, pkt::req_status());
    ASSERT_TRUE(r->done);
    kinds.push_back((word(r, 0) >> 8) & 0xFF);
    if (i == 0) {
      EXPECT_EQ(word(r, 1), 512u * 1024u);  // the capture memory in words
    } else if (i == 1) {
      EXPECT_EQ(word(r, 2), 2048u);  // the record size of the input set-up
    } else if (i == 3) {
      EXPECT_EQ(word(r, 1), pkt::inp_gain(3, 5)[0]);  // channel 3's gain word
    }
  }
  EXPECT_EQ(kinds, (std::vector<uint32_t>{0x54, 0x55, 0x56, 0x57, 0x58}));
}

TEST_F(SimBus, MemoryReadBackAndLinkAnswersOnLun0) {
  make("QA4@1");
  // The box stays in its PROM here, so the image must be written and started before the read
  // request is accepted.
  ASSERT_EQ(write_buffer(1, 0, 0x1040, words({0xA, 0xB, 0xC}))->o.status, SS_COMP);
  ASSERT_EQ(start(1)->o.status, SS_COMP);
  packet(1, pkt::read_request(0x1040));
  SlotPtr r = receive(1, 0, 16);
  ASSERT_TRUE(r->done);
  EXPECT_EQ(r->o.transferred, 16u);
  EXPECT_EQ(word(r, 0), 0xAu);
  EXPECT_EQ(word(r, 1), 0xBu);
  EXPECT_EQ(word(r, 2), 0xCu);
  // The read returns 16 bytes, four words: the three written and a zero from the unwritten word at
  // 0x1043.
  EXPECT_EQ(word(r, 3), 0u);
  // A receive on LUN 0 that nothing asked for gets the link block.
  r = receive(1, 0, 24);
  ASSERT_TRUE(r->done);
  // Once the queued read is consumed, another LUN 0 receive gets the link block instead.
  EXPECT_EQ(word(r, 0), 0x00010000u);
}

TEST_F(SimBus, ServicePacketsTooShortForTheirFormAreRefused) {
  // sn=77 lets the test check that a refused identity write left the serial alone.
  make("QA4@1/state=app/sn=77");
  // Header words alone (no words follow): memory read request, memory write, identity write.
  for (uint8_t form :
       {boxsim::aux::kSetSrcAddr, boxsim::aux::kWriteMemory, boxsim::aux::kWriteIdentity}) {
    // A bare header has no words after it. Each of the three forms must end in CHECK CONDITION,
    // not success.
    SlotPtr s = packet(1, pkt::aux_bare(form));
    ASSERT_TRUE(s->done);
    EXPECT_EQ(s->o.status, SS_ERR) << int(form);
    EXPECT_EQ(s->o.targ_stat, STATUS_CHKCOND) << int(form);
  }
  EXPECT_EQ(bus->box_config(1).serial, 77u);
  EXPECT_EQ(bus->memory_words_written(1), 0u);
  // No memory read was queued: a LUN 0 receive gets the link block.
  SlotPtr r = receive(1, 0, 8);
  ASSERT_TRUE(r->done);
  EXPECT_EQ(word(r, 0), 0x00010000u);
}

TEST_F(SimBus, LinkTestAnswersAfterItsDelayOnEachLun) {
  make("QA4@1/state=app");
  // Receives on LUNs 2 and 3 are posted before the link test, so its answer has somewhere to land.
  SlotPtr a = receive(1, 2, 24);
  SlotPtr b = receive(1, 3, 24);
  packet(1, pkt::link_test(5, 24, 2, 2));  // LUNs 2 and 3, after 5 ms
  packet(1, pkt::link_test(5, 0, 2, 2));   // the timing repeat: no answer
  EXPECT_FALSE(a->done);
  // At 4 ms the delay of 5 ms has not passed; one more millisecond completes both receives.
  advance(4);
  EXPECT_FALSE(a->done);
  advance(1);
  ASSERT_TRUE(a->done && b->done);
  EXPECT_EQ(word(a, 0), 0x0F0F0012u);
  EXPECT_EQ(word(b, 0), 0x0F0F0012u);
  // Nothing more was queued by the repeat.
  SlotPtr c = receive(1, 2, 24);
  advance(100);
  // A receive on LUN 2 posted later stays pending through 100 ms, showing the zero-length repeat
  // queued nothing.
  EXPECT_FALSE(c->done);
}

// A data source that counts application starts. Ten milliseconds after each posted receive, it
// sends that many bytes, each equal to the LUN number. It captures the vector by value so the
// scheduled send still has it after the callback returns.
struct Echo : boxsim::DataSource {
  int starts = 0;
  void on_application_start(boxsim::DataPort &) override { ++starts; }
  void on_receive_posted(boxsim::DataPort &port, uint8_t lun, uint32_t bytes) override {
    std::vector<uint8_t> v(bytes, uint8_t(lun));
    EXPECT_EQ(port.posted_bytes(lun), bytes);
    port.schedule(10, [v, lun](boxsim::DataPort &p) { p.send(lun, v.data(), v.size()); });
  }
};

TEST_F(SimBus, DataLunsStayPendingUntilADataSourceAnswers) {
  make("QA4@1");
  // With the default source, a data LUN receive is still pending after 5000 ms.
  bus->set_data_source(1, nullptr);  // the default source
  boot(1);
  SlotPtr r = receive(1, 4, 16);
  advance(5000);
  EXPECT_FALSE(r->done);
  auto echo = std::make_shared<Echo>();
  // The source is only told of a start after the next boot, which is why boot is called again and
  // the start count must be 1.
  bus->set_data_source(1, echo);
  boot(1);
  EXPECT_EQ(echo->starts, 1);
  SlotPtr e = receive(1, 5, 12);
  // The echo is scheduled 10 ms after posting: at 9 ms nothing has arrived, and at 10 ms the
  // twelve bytes of value 5 land.
  advance(9);
  EXPECT_FALSE(e->done);
  advance(1);
  ASSERT_TRUE(e->done);
  EXPECT_EQ(e->buf, std::vector<uint8_t>(12, 5));
}

}  // namespace
}  // namespace boxsim_test
