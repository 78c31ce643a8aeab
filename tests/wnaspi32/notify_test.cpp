// The notification contract of include/wnaspi32.h under load: every block ends once and is told
// once, from several threads at once, with aborts racing completions, with a block sent again
// while pending, and when the bus closes from its own thread or from two threads at once.
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <thread>

#include "aspi_fixture.h"

namespace aspi_test {
namespace {

// The bus is shut down before anything is sent, so SendASPI32Command refuses synchronously with
// SS_NO_ASPI. The test expects a refused block to be told like any ended block: its event is set,
// and the posting routine of the device reset runs exactly once.
TEST_F(Aspi, AShutDownBusEndsNewBlocksAtOnceAndTellsThem) {
  use("sim:QA4@1");
  bus()->shutdown();
  qp::Event *ev = event();
  uint8_t inq[62] = {};
  SRB_ExecSCSICmd s = exec(1, 0, 0x12, inq, 62, SRB_DIR_IN | SRB_EVENT_NOTIFY, ev);
  EXPECT_EQ(SendASPI32Command(&s), uint32_t(SS_NO_ASPI));
  EXPECT_TRUE(qp::event_is_set(ev));
  static std::atomic<int> resets{0};
  // The unary + turns the captureless lambda into a plain function pointer, which is why the
  // counter must be static. It is zeroed after the block is built and before it is sent, so only
  // the send's call is counted.
  SRB_BusDeviceReset r =
      device_reset(1, SRB_POSTING, reinterpret_cast<void *>(+[](void *) { resets++; }));
  resets = 0;
  EXPECT_EQ(SendASPI32Command(&r), uint32_t(SS_NO_ASPI));
  EXPECT_EQ(status_of(&r), SS_NO_ASPI);
  EXPECT_EQ(resets.load(), 1);
}

// Two hundred rounds alternate between targets 1 and 2 (1 + i % 2). Each round creates an event,
// waits on it and destroys it at once. Any notification that touched the event after the wait
// returned would use a destroyed event.
TEST_F(Aspi, AWaiterMayDestroyItsEventAsSoonAsTheWaitReturns) {
  use("sim:QA4@1,QA4@2");
  uint8_t inq[62];
  for (int i = 0; i < 200; ++i) {
    qp::Event *ev = qp::event_create(false, false);
    SRB_ExecSCSICmd s =
        exec(uint8_t(1 + i % 2), 0, 0x12, inq, 62, SRB_DIR_IN | SRB_EVENT_NOTIFY, ev);
    ASSERT_EQ(SendASPI32Command(&s), uint32_t(SS_PENDING));
    if (i % 2) {  // a caller that polls the status still takes the event before it goes
      while (status_of(&s) == SS_PENDING) std::this_thread::yield();
    }
    // In odd rounds the status is already final here, yet the event must still come, because it is
    // set after the status.
    ASSERT_EQ(qp::wait_one(ev, qp::kInfinite), 0);
    qp::event_destroy(ev);
    ASSERT_EQ(status_of(&s), SS_COMP);
    ASSERT_EQ(inq[45], 'B');
  }
}

// The hang fault on LUN 6 keeps command 0x08 pending until it is aborted, so the block is
// certainly still pending when it is sent a second time.
TEST_F(Aspi, ABlockSentAgainWhilePendingIsRefusedAndEndsOnce) {
  use("sim:QA4@1/state=app;fault=hang,lun=6,times=0");
  uint8_t st[20] = {};
  CountedSrb r;
  r.srb = exec(1, 6, 0x08, st, 20, SRB_DIR_IN | SRB_POSTING,
               reinterpret_cast<void *>(&CountedSrb::post));
  ASSERT_EQ(SendASPI32Command(&r.srb), uint32_t(SS_PENDING));
  // The second send is refused with SS_ASPI_IS_BUSY. It must not disturb the first: the status
  // stays pending and the bus still holds only one command.
  EXPECT_EQ(SendASPI32Command(&r.srb), uint32_t(SS_ASPI_IS_BUSY));
  settle();
  EXPECT_EQ(status_of(&r.srb), SS_PENDING);  // left alone
  EXPECT_EQ(bus()->pending_commands(), 1u);
  SRB_Abort ab = abort_of(&r.srb);
  EXPECT_EQ(SendASPI32Command(&ab), uint32_t(SS_COMP));
  settle();
  EXPECT_EQ(status_of(&r.srb), SS_ABORTED);
  // Aborting ends the block once, so the posting routine has run a single time.
  EXPECT_EQ(r.calls.load(), 1);
  // Once it has ended, the block may go again.
  EXPECT_EQ(SendASPI32Command(&r.srb), uint32_t(SS_PENDING));
  // The resent block is aborted in turn. The call count reaching 2 shows that each send was told
  // exactly once.
  EXPECT_EQ(SendASPI32Command(&ab), uint32_t(SS_COMP));
  settle();
  EXPECT_EQ(r.calls.load(), 2);
}

// Eight threads each run 250 rounds of three blocks (INQUIRY, TEST UNIT READY on LUN 7, WRITE
// BUFFER) on two targets. Each thread reuses one event for all 750 blocks, so a missing
// notification hangs a wait, and an extra one leaves the event set at the end.
TEST_F(Aspi, SeveralThreadsSendAtOnce) {
  use("sim:QA4@1/state=app,QA4@2/state=app");
  auto b = bus();
  constexpr int kThreads = 8, kRounds = 250;
  std::atomic<int> failures{0};
  auto worker = [&](int n) {
    qp::Event *ev = qp::event_create(false, false);
    // Even-numbered threads use target 1, odd-numbered threads use target 2.
    const uint8_t target = uint8_t(1 + n % 2);
    // A failure is counted if the send does not go pending, if the wait fails, or if the final
    // status is not the expected one.
    auto run = [&](SRB_ExecSCSICmd &s, uint8_t want) {
      if (SendASPI32Command(&s) != SS_PENDING || qp::wait_one(ev, qp::kInfinite) != 0 ||
          status_of(&s) != want)
        failures++;
    };
    for (int i = 0; i < kRounds; ++i) {
      uint8_t inq[62] = {};
      SRB_ExecSCSICmd q = exec(target, 0, 0x12, inq, 62, SRB_DIR_IN | SRB_EVENT_NOTIFY, ev);
      run(q, SS_COMP);
      if (inq[45] != ' ') failures++;
      SRB_ExecSCSICmd t = exec(target, 7, 0x00, nullptr, 0, SRB_DIR_IN | SRB_EVENT_NOTIFY, ev);
      run(t, SS_COMP);
      // A word of its own in box memory: WRITE BUFFER to page n, word i.
      uint32_t word = uint32_t(n << 16 | i);
      SRB_ExecSCSICmd w = exec(target, 0, 0x3B, reinterpret_cast<uint8_t *>(&word), 4,
                               SRB_DIR_OUT | SRB_EVENT_NOTIFY, ev);
      // The CDB length is set to 10 to match the ten bytes copied next.
      w.SRB_CDBLen = 10;
      // Byte 2 selects page n, bytes 4-5 carry i high byte first, and byte 8 is the length, 4.
      const uint8_t cdb[10] = {0x3B, 0, uint8_t(n), 0, uint8_t(i >> 8), uint8_t(i), 0, 0, 4, 0};
      std::memcpy(w.CDBByte, cdb, sizeof cdb);
      run(w, SS_COMP);
    }
    if (qp::event_is_set(ev)) failures++;  // no notification beyond one per block
    qp::event_destroy(ev);
  };
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) threads.emplace_back(worker, n);
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int n = 0; n < kThreads; ++n) {
    // Threads that share a target write different pages, so a lost or misdirected write shows up
    // as a mismatched word.
    auto words = b->read_memory(uint8_t(1 + n % 2), uint8_t(n), 0, kRounds);
    for (int i = 0; i < kRounds; ++i) ASSERT_EQ(words[i], uint32_t(n << 16 | i)) << n << "/" << i;
  }
}

TEST_F(Aspi, AnAbortRacingTheCompletionEndsTheBlockOnce) {
  // Every INQUIRY is delayed 10 ms on the manual clock. The completion therefore waits for the
  // clock advance, which runs on another thread while the abort is sent.
  use("sim:QA4@1;fault=delay=10,op=0x12,times=0");
  bus();
  uint8_t inq[62];
  int aborted = 0;
  for (int i = 0; i < 300; ++i) {
    CountedSrb s;
    s.srb = exec(1, 0, 0x12, inq, 62, SRB_DIR_IN | SRB_POSTING,
                 reinterpret_cast<void *>(&CountedSrb::post));
    ASSERT_EQ(SendASPI32Command(&s.srb), uint32_t(SS_PENDING));
    settle();
    // The clock moves on a separate thread, so either the completion or the abort may win.
    std::thread clock([] { qp::manual_clock_advance(10); });
    SRB_Abort ab = abort_of(&s.srb);
    const uint32_t answer = SendASPI32Command(&ab);
    clock.join();
    settle();
    ASSERT_EQ(s.calls.load(), 1) << i;
    // Accepted exactly when it ended aborted.
    ASSERT_EQ(status_of(&s.srb), answer == SS_COMP ? SS_ABORTED : SS_COMP) << i;
    // The count of rounds the abort won is only recorded; the test passes whatever its value.
    aborted += answer == SS_COMP;
  }
  RecordProperty("aborted", aborted);
}

// A page the process may read but not write.
struct ReadOnlyPage {
  size_t size = size_t(sysconf(_SC_PAGESIZE));
  // The page is mapped read-only, so any write into it would fault the process. The test checks
  // the mapping against MAP_FAILED before using it, and the destructor unmaps only a mapping that
  // succeeded.
  void *mem = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ~ReadOnlyPage() {
    if (mem != MAP_FAILED) munmap(mem, size);
  }
};

// INQUIRY returns data, but the block declares SRB_DIR_OUT over a read-only page. The expected
// outcome is SS_ERR with HASTAT_PHASE_ERR and no crash, which shows nothing was written into the
// page.
TEST_F(Aspi, DataInDeclaredOutNeverReachesTheBuffer) {
  use("sim:QA4@1");
  ReadOnlyPage page;
  ASSERT_NE(page.mem, MAP_FAILED);
  SRB_ExecSCSICmd s = exec(1, 0, 0x12, static_cast<uint8_t *>(page.mem), 62, SRB_DIR_OUT);
  ASSERT_EQ(SendASPI32Command(&s), uint32_t(SS_PENDING));
  settle();
  EXPECT_EQ(status_of(&s), SS_ERR);
  EXPECT_EQ(s.SRB_HaStat, HASTAT_PHASE_ERR);
}

// A posting routine that changes the bus description and sends on: the library closes the old
// bus from that bus's own thread.
struct Switch {
  uint8_t inq[62];
  SRB_ExecSCSICmd next;
  // The answer is kept plus one, so that 0 can mean the posting routine has not sent yet.
  std::atomic<uint32_t> sent{0};
} g_switch;

void switch_bus(void *) {
  // This runs inside the posting routine, on the thread of the bus that is being replaced.
  qaspi::set_bus_description_for_tests("sim:QB1@3");
  g_switch.sent = SendASPI32Command(&g_switch.next) + 1;
}

// The first posting routine switches to a bus with one box at target 3 and sends the next block
// there. The waiting block, which has no notification, must then end SS_ABORTED when the old bus
// closes, while the next block completes on the new bus.
TEST_F(Aspi, ABusClosedFromItsOwnThreadGoesQuietly) {
  use("sim:QA4@1/state=app");
  uint8_t st[20] = {};
  SRB_ExecSCSICmd waiting = exec(1, 1, 0x08, st, 20, SRB_DIR_IN);  // ends when its bus goes
  ASSERT_EQ(SendASPI32Command(&waiting), uint32_t(SS_PENDING));
  uint8_t inq[62] = {};
  SRB_ExecSCSICmd first =
      exec(1, 0, 0x12, inq, 62, SRB_DIR_IN | SRB_POSTING, reinterpret_cast<void *>(&switch_bus));
  g_switch.next = exec(3, 0, 0x12, g_switch.inq, 62, SRB_DIR_IN);
  g_switch.sent = 0;
  ASSERT_EQ(SendASPI32Command(&first), uint32_t(SS_PENDING));
  while (g_switch.sent.load() == 0) std::this_thread::yield();
  // The send made from the old bus's thread went pending on the new bus.
  EXPECT_EQ(g_switch.sent.load(), uint32_t(SS_PENDING) + 1);
  while (status_of(&g_switch.next) == SS_PENDING || status_of(&waiting) == SS_PENDING)
    std::this_thread::yield();
  EXPECT_EQ(status_of(&g_switch.next), SS_COMP);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(g_switch.inq + 26), 2), "50");
  EXPECT_EQ(status_of(&waiting), SS_ABORTED);
  EXPECT_EQ(qaspi::bus_description(), "sim:QB1@3");
}

// Each of twenty rounds leaves one command pending on LUN 2. Two threads then reset the library
// and the simulator at the same moment, and the block must end aborted, told once.
TEST_F(Aspi, TwoThreadsCloseTheBusAtOnce) {
  for (int round = 0; round < 20; ++round) {
    use("sim:QA4@1/state=app");
    std::array<uint8_t, 16> buf{};
    CountedSrb r;
    r.srb = exec(1, 2, 0x08, buf.data(), 16, SRB_DIR_IN | SRB_POSTING,
                 reinterpret_cast<void *>(&CountedSrb::post));
    ASSERT_EQ(SendASPI32Command(&r.srb), uint32_t(SS_PENDING));
    std::atomic<int> ready{0};
    // This is a two-party barrier: each thread counts itself in and spins until both have arrived,
    // so the two resets start together.
    auto go = [&ready] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread a([&] {
      go();
      qaspi::reset_for_tests();
    });
    std::thread b([&] {
      go();
      boxsim::reset_for_tests();
    });
    a.join();
    b.join();
    ASSERT_EQ(r.calls.load(), 1) << round;
    ASSERT_EQ(status_of(&r.srb), SS_ABORTED) << round;
  }
}

// The three descriptions hold a control byte, an escape byte and a two-byte UTF-8 sequence, and
// each fails to open. Every byte printed to standard error or kept in bus_error must be printable
// ASCII or a newline.
TEST_F(Aspi, DescriptionsAreEchoedEscaped) {
  for (const char *d : {"sim:QA4@1\x01", "QA4\x1B[2J", "sim:QA4@1/sn=\xC3\xA9"}) {
    use(d);
    ::testing::internal::CaptureStderr();
    // The status sits in bits 8-15 of the answer, with the adapter count in the low byte.
    EXPECT_NE(GetASPI32SupportInfo() >> 8, uint32_t(SS_COMP));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    for (const std::string &text : {printed, qaspi::bus_error()})
      for (unsigned char ch : text)
        EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F))
            << "byte " << int(ch) << " in " << text;
  }
  // The text checked here is from the last description only: it must name the problem and show
  // both bytes as escapes.
  EXPECT_NE(qaspi::bus_error().find("non-ASCII byte"), std::string::npos) << qaspi::bus_error();
  EXPECT_NE(qaspi::bus_error().find("sn=\\xC3\\xA9"), std::string::npos) << qaspi::bus_error();
}

}  // namespace
}  // namespace aspi_test
