// libwnaspi32.so through its two entry points, with the sim backend behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "aspi_fixture.h"

namespace aspi_test {
namespace {

TEST_F(Aspi, SupportInfoAndAdapterInquiry) {
  use("sim:QA4@1,QA4@2");
  EXPECT_EQ(GetASPI32SupportInfo(), 0x0101u);
  SRB_HAInquiry ha;
  std::memset(&ha, 0, sizeof ha);
  ha.SRB_Cmd = SC_HA_INQUIRY;
  ASSERT_EQ(SendASPI32Command(&ha), uint32_t(SS_COMP));
  EXPECT_EQ(ha.SRB_Status, SS_COMP);
  EXPECT_EQ(ha.HA_Count, 1);
  EXPECT_EQ(ha.HA_SCSI_ID, 7);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(ha.HA_ManagerId), 16), "ASPI for Linux  ");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(ha.HA_Identifier), 16), "Quarlo sim bus  ");
  EXPECT_EQ(ha.HA_Unique[0] | ha.HA_Unique[1] << 8, 0x0003);
  EXPECT_EQ(ha.HA_Unique[3], 8);
  EXPECT_EQ(uint32_t(ha.HA_Unique[4] | ha.HA_Unique[5] << 8 | ha.HA_Unique[6] << 16 |
                     ha.HA_Unique[7] << 24),
            0x10000u);
  ha.SRB_HaId = 1;
  EXPECT_EQ(SendASPI32Command(&ha), uint32_t(SS_INVALID_HA));
}

// What the post routine saw when it ran.
struct Seen {
  std::atomic<int> calls{0};
  uint8_t status = 0, ha = 0, byte8 = 0;
  std::thread::id thread;
} g_seen;

void record(void *p) {
  auto *s = static_cast<SRB_ExecSCSICmd *>(p);
  g_seen.status = status_of(s).value;
  g_seen.ha = s->SRB_HaStat;
  g_seen.byte8 = s->SRB_BufPointer[8];
  g_seen.thread = std::this_thread::get_id();
  g_seen.calls++;
}

TEST_F(Aspi, ExecuteIsPendingAtOnceAndCompletesOnTheBusThreadInOrder) {
  use("sim:QA4@1;fault=delay=3000,op=0x12,times=0");
  g_seen.calls = 0;
  uint8_t inq[62] = {};
  // Posting: the routine runs on the bus's thread, after data, host status and status.
  SRB_ExecSCSICmd a =
      exec(1, 0, 0x12, inq, 62, SRB_DIR_IN | SRB_POSTING, reinterpret_cast<void *>(&record));
  ASSERT_EQ(SendASPI32Command(&a), uint32_t(SS_PENDING));
  advance(2999);
  EXPECT_EQ(status_of(&a), SS_PENDING);
  EXPECT_EQ(g_seen.calls.load(), 0);
  advance(1);
  ASSERT_EQ(g_seen.calls.load(), 1);
  EXPECT_EQ(g_seen.status, SS_COMP);
  EXPECT_EQ(g_seen.ha, HASTAT_OK);
  EXPECT_EQ(g_seen.byte8, 'O');
  EXPECT_NE(g_seen.thread, std::this_thread::get_id());

  // Event notification: a waiter woken by the event finds the status already written.
  qp::Event *ev = event();
  uint8_t inq2[62] = {};
  SRB_ExecSCSICmd b = exec(1, 0, 0x12, inq2, 62, SRB_DIR_IN | SRB_EVENT_NOTIFY, ev);
  std::atomic<int> status_at_wake{-1};
  std::thread waiter([&] {
    if (qp::wait_one(ev, qp::kInfinite) == 0) status_at_wake = status_of(&b).value;
  });
  ASSERT_EQ(SendASPI32Command(&b), uint32_t(SS_PENDING));
  advance(3000);
  waiter.join();
  EXPECT_EQ(status_at_wake.load(), SS_COMP);
  EXPECT_EQ(inq2[45], 'B');

  // Neither flag: the caller polls SRB_Status.
  uint8_t inq3[62] = {};
  SRB_ExecSCSICmd c = exec(1, 0, 0x12, inq3, 62, SRB_DIR_IN);
  ASSERT_EQ(SendASPI32Command(&c), uint32_t(SS_PENDING));
  EXPECT_EQ(status_of(&c), SS_PENDING);
  advance(3000);
  EXPECT_EQ(status_of(&c), SS_COMP);
}

TEST_F(Aspi, CheckConditionFillsSenseAndResidualCount) {
  use("sim:QA4@1");
  SRB_ExecSCSICmd t = exec(1, 7, 0x00, nullptr, 0, SRB_DIR_IN);
  ASSERT_EQ(SendASPI32Command(&t), uint32_t(SS_PENDING));
  settle();
  EXPECT_EQ(status_of(&t), SS_ERR);
  EXPECT_EQ(t.SRB_TargStat, STATUS_CHKCOND);
  EXPECT_EQ(t.SenseArea[2], 0x02);
  EXPECT_EQ(t.SenseArea[12], 0x04);
  EXPECT_EQ(t.SenseArea[13], 0x01);
  uint8_t buf[100] = {};
  SRB_ExecSCSICmd r = exec(1, 0, 0x12, buf, 100, SRB_DIR_IN | SRB_ENABLE_RESIDUAL_COUNT);
  ASSERT_EQ(SendASPI32Command(&r), uint32_t(SS_PENDING));
  settle();
  EXPECT_EQ(status_of(&r), SS_COMP);
  EXPECT_EQ(r.SRB_BufLen, 100u - 62u);
}

TEST_F(Aspi, AbortEndsAPendingCommandWithItsEvent) {
  use("sim:QA4@1/state=app;fault=hang,lun=6");
  qp::Event *ev = event(true);
  uint8_t st[20] = {};
  SRB_ExecSCSICmd r = exec(1, 6, 0x08, st, 20, SRB_DIR_IN | SRB_EVENT_NOTIFY, ev);
  ASSERT_EQ(SendASPI32Command(&r), uint32_t(SS_PENDING));
  advance(60000);
  EXPECT_EQ(status_of(&r), SS_PENDING);
  SRB_Abort ab;
  std::memset(&ab, 0, sizeof ab);
  ab.SRB_Cmd = SC_ABORT_SRB;
  ab.SRB_ToAbort = &r;
  EXPECT_EQ(SendASPI32Command(&ab), uint32_t(SS_COMP));
  EXPECT_EQ(status_of(&ab), SS_COMP);
  settle();
  EXPECT_TRUE(qp::event_is_set(ev));
  EXPECT_EQ(status_of(&r), SS_ABORTED);
  // Nothing pending under that block any more.
  EXPECT_EQ(SendASPI32Command(&ab), uint32_t(SS_ABORT_FAIL));
  ab.SRB_ToAbort = nullptr;
  EXPECT_EQ(SendASPI32Command(&ab), uint32_t(SS_INVALID_SRB));
}

std::atomic<int> g_resets{0};
void count_reset(void *) {
  g_resets++;
}

TEST_F(Aspi, DeviceResetEndsTheTargetsCommands) {
  use("sim:QA4@1/state=app");
  g_resets = 0;
  uint8_t buf[8] = {};
  SRB_ExecSCSICmd r = exec(1, 1, 0x08, buf, 8, SRB_DIR_IN);  // a data LUN: stays pending
  ASSERT_EQ(SendASPI32Command(&r), uint32_t(SS_PENDING));
  settle();
  SRB_BusDeviceReset rs;
  std::memset(&rs, 0, sizeof rs);
  rs.SRB_Cmd = SC_RESET_DEV;
  rs.SRB_Target = 1;
  rs.SRB_PostProc = reinterpret_cast<void *>(&count_reset);  // no posting flag: not called
  ASSERT_EQ(SendASPI32Command(&rs), uint32_t(SS_PENDING));
  settle();
  EXPECT_EQ(status_of(&rs), SS_COMP);
  EXPECT_EQ(status_of(&r), SS_ABORTED);
  EXPECT_EQ(g_resets.load(), 0);
  // An id without a box: selection time-out; with the posting flag the routine runs.
  std::memset(&rs, 0, sizeof rs);
  rs.SRB_Cmd = SC_RESET_DEV;
  rs.SRB_Flags = SRB_POSTING;
  rs.SRB_Target = 5;
  rs.SRB_PostProc = reinterpret_cast<void *>(&count_reset);
  ASSERT_EQ(SendASPI32Command(&rs), uint32_t(SS_PENDING));
  settle();
  EXPECT_EQ(status_of(&rs), SS_ERR);
  EXPECT_EQ(rs.SRB_HaStat, HASTAT_SEL_TO);
  EXPECT_EQ(g_resets.load(), 1);
}

// An execute that cannot be sent as it stands: answered at once with its final status, and
// notified before SendASPI32Command returns, unless its notification fields are what is wrong.
struct BadSrb {
  const char *what;
  void (*spoil)(SRB_ExecSCSICmd &);
  uint8_t status;
  bool notified;
};

class BadRequest : public Aspi, public ::testing::WithParamInterface<BadSrb> {};

alignas(16) uint8_t g_buf[0x10008];

TEST_P(BadRequest, IsAnsweredAtOnceAndNotified) {
  const BadSrb &c = GetParam();
  use("sim:QA4@1");
  for (uint8_t how : {SRB_EVENT_NOTIFY, SRB_POSTING}) {
    qp::Event *ev = event();
    CountedSrb s;
    s.srb = exec(1, 0, 0x12, g_buf, 62, SRB_DIR_IN | how,
                 how == SRB_POSTING ? reinterpret_cast<void *>(&CountedSrb::post) : ev);
    c.spoil(s.srb);
    EXPECT_EQ(status_text(uint8_t(SendASPI32Command(&s.srb))), status_text(c.status)) << c.what;
    EXPECT_EQ(status_of(&s.srb), c.status) << c.what;
    const bool notified = how == SRB_POSTING ? s.calls.load() == 1 : qp::event_is_set(ev);
    EXPECT_EQ(notified, c.notified) << c.what << (how == SRB_POSTING ? " (posting)" : " (event)");
    settle();
    EXPECT_LE(s.calls.load(), 1) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadRequest,
    ::testing::Values(
        BadSrb{"adapter 1", [](SRB_ExecSCSICmd &s) { s.SRB_HaId = 1; }, SS_INVALID_HA, true},
        BadSrb{"target 8", [](SRB_ExecSCSICmd &s) { s.SRB_Target = 8; }, SS_INVALID_SRB, true},
        BadSrb{"LUN 8", [](SRB_ExecSCSICmd &s) { s.SRB_Lun = 8; }, SS_INVALID_SRB, true},
        BadSrb{"CDB of 7", [](SRB_ExecSCSICmd &s) { s.SRB_CDBLen = 7; }, SS_INVALID_SRB, true},
        BadSrb{"both directions", [](SRB_ExecSCSICmd &s) { s.SRB_Flags |= SRB_DIR_OUT; },
               SS_INVALID_SRB, true},
        BadSrb{"no buffer", [](SRB_ExecSCSICmd &s) { s.SRB_BufPointer = nullptr; }, SS_INVALID_SRB,
               true},
        BadSrb{"too big for the adapter", [](SRB_ExecSCSICmd &s) { s.SRB_BufLen = 0x10001; },
               SS_BUFFER_TOO_BIG, true},
        BadSrb{"misaligned", [](SRB_ExecSCSICmd &s) { s.SRB_BufPointer = g_buf + 1; },
               SS_BUFFER_ALIGN, true},
        BadSrb{"event flag without an event",
               [](SRB_ExecSCSICmd &s) {
                 s.SRB_Flags = SRB_DIR_IN | SRB_EVENT_NOTIFY;
                 s.SRB_PostProc = nullptr;
               },
               SS_INVALID_SRB, false},
        BadSrb{"both notifications",
               [](SRB_ExecSCSICmd &s) { s.SRB_Flags |= SRB_EVENT_NOTIFY | SRB_POSTING; },
               SS_INVALID_SRB, false},
        BadSrb{"unknown command", [](SRB_ExecSCSICmd &s) { s.SRB_Cmd = 0x77; }, SS_INVALID_CMD,
               false},
        BadSrb{"device type query", [](SRB_ExecSCSICmd &s) { s.SRB_Cmd = SC_GET_DEV_TYPE; },
               SS_INVALID_CMD, false}));

TEST_F(Aspi, NullBlockIsRefused) {
  EXPECT_EQ(SendASPI32Command(nullptr), uint32_t(SS_INVALID_SRB));
}

struct Description {
  const char *text;
  const char *error;  // empty: accepted
};

class BusDescription : public Aspi, public ::testing::WithParamInterface<Description> {};

TEST_P(BusDescription, ChoosesABackendOrOffersNoAdapter) {
  use(GetParam().text);
  const uint32_t info = GetASPI32SupportInfo();
  const std::string err = GetParam().error;
  SRB_HAInquiry ha;
  std::memset(&ha, 0, sizeof ha);
  ha.SRB_Cmd = SC_HA_INQUIRY;
  if (err.empty()) {
    EXPECT_EQ(info, 0x0101u);
    EXPECT_EQ(qaspi::bus_error(), "");
    EXPECT_EQ(SendASPI32Command(&ha), uint32_t(SS_COMP));
  } else {
    EXPECT_NE((info >> 8) & 0xFF, uint32_t(SS_COMP));
    EXPECT_EQ(info & 0xFF, 0u);
    EXPECT_NE(qaspi::bus_error().find(err), std::string::npos) << qaspi::bus_error();
    EXPECT_EQ(SendASPI32Command(&ha), uint32_t(SS_INVALID_HA));
    uint8_t b[62];
    SRB_ExecSCSICmd s = exec(1, 0, 0x12, b, 62, SRB_DIR_IN);
    EXPECT_EQ(SendASPI32Command(&s), uint32_t(SS_INVALID_HA));
    EXPECT_EQ(boxsim::active_bus(), nullptr);
  }
  EXPECT_EQ(qaspi::bus_description(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BusDescription,
    ::testing::Values(Description{"sim:QB1@4", ""}, Description{"sim:", ""},
                      Description{"sim:QA2@0,QA2a@1,QA4@2,QB1@3,QA4@4,QA4@5,QA4@6", ""},
                      Description{"sgx:/dev/sg0", "unknown bus scheme \"sgx\""},
                      Description{"SIM:QA4@1", "unknown bus scheme \"SIM\""},
                      Description{"QA4@1", "has no scheme"},
                      Description{"sim:QA4@1,QA4@1", "two boxes at SCSI id 1"},
                      Description{"sim:QA4@8", "bad SCSI id"}));

TEST_F(Aspi, DescriptionFromTheEnvironmentAndTheDefault) {
  EXPECT_EQ(GetASPI32SupportInfo(), 0x0101u);
  EXPECT_EQ(qaspi::bus_description(), "sim:QA4@1,QA4@2");
  auto b = boxsim::active_bus();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->has_box(1) && b->has_box(2) && !b->has_box(3));
  EXPECT_EQ(b->box_config(2).inputs, 4);
  qaspi::reset_for_tests();
  setenv("QUARLO_BUS", "sim:QA2@3", 1);
  EXPECT_EQ(GetASPI32SupportInfo(), 0x0101u);
  EXPECT_EQ(qaspi::bus_description(), "sim:QA2@3");
  ASSERT_TRUE(boxsim::active_bus());
  EXPECT_TRUE(boxsim::active_bus()->has_box(3));
}

TEST_F(Aspi, TestsReachTheBusTheLibraryCreated) {
  use("sim:QA4@2/state=app");
  auto b = bus();
  ASSERT_TRUE(b);
  // A status request through the library, answered by a report a test puts in the box.
  uint32_t pkt = 0x5000;
  SRB_ExecSCSICmd send = exec(2, 0, 0x0A, reinterpret_cast<uint8_t *>(&pkt), 4, SRB_DIR_OUT);
  uint8_t st[20] = {};
  SRB_ExecSCSICmd recv = exec(2, 6, 0x08, st, 20, SRB_DIR_IN);
  ASSERT_EQ(SendASPI32Command(&recv), uint32_t(SS_PENDING));
  ASSERT_EQ(SendASPI32Command(&send), uint32_t(SS_PENDING));
  settle();
  EXPECT_EQ(status_of(&send), SS_COMP);
  EXPECT_EQ(status_of(&recv), SS_PENDING);
  ASSERT_EQ(b->packet_log().size(), 1u);
  EXPECT_EQ(b->packet_log()[0].decoded.code, 0x50);
  b->push_report(2, boxsim::make_status_block(0, 0, 0x5, false));
  settle();
  EXPECT_EQ(status_of(&recv), SS_COMP);
  EXPECT_EQ(st[1], 0x50);
  EXPECT_EQ(st[3], 0x05);
}

}  // namespace
}  // namespace aspi_test
