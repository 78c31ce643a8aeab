// The sg backend over the fake SCSI generic driver: discovery from sysfs, the mapping of the
// kernel's answers, the order of effects, queueing beyond the kernel's queue, the kernel's error
// paths (EAGAIN, EINTR, ENODEV, short reads), abort, device reset and close.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>

#include "aspi_fixture.h"
#include "fake_sg.h"

namespace aspi_test {
namespace {

using ::testing::HasSubstr;

// Waits (real time, bounded) until the block has a final status.
::testing::AssertionResult ends(const void *srb) {
  // The poll runs in real time every 200 µs for up to 10 s, apart from the manual clock. It
  // therefore only helps when the block does not wait for the clock.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (status_of(srb) != SS_PENDING) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return ::testing::AssertionFailure() << "the block never ended";
}

class Sg : public Aspi {
 protected:
  // A simulated bus whose boxes the fake kernel serves; devices are added by each test.
  void boxes(const std::string &sim_body) {
    std::string why;
    bus_ = boxsim::open_bus(sim_body, &why);
    ASSERT_TRUE(bus_) << why;
    kernel_ = std::make_shared<fake_sg::FakeKernel>(bus_);
    qaspi::set_sg_sys_for_tests(kernel_);
  }
  fake_sg::FakeKernel &kernel() { return *kernel_; }
  // Opens the backend; what it said on standard error.
  std::string open(const std::string &description = "sg:") {
    use(description);
    ::testing::internal::CaptureStderr();
    // The first call opens the backend, so its discovery messages land in the captured text.
    GetASPI32SupportInfo();
    return ::testing::internal::GetCapturedStderr();
  }
  void TearDown() override {
    Aspi::TearDown();  // closes the backend first
    // The seam is removed only after the backend has closed, so no backend call reaches a released
    // kernel.
    qaspi::set_sg_sys_for_tests(nullptr);
    bus_.reset();
  }
  // Moves the manual clock in steps until the block ended (queued requests start their box
  // delays when the kernel takes them).
  ::testing::AssertionResult ends_with_clock(const void *srb, uint64_t step_ms) {
    // The clock moves in up to 200 steps. Each step is followed by a short real sleep so backend
    // threads can hand the kernel the next queued request; ends() then allows 10 s more.
    for (int i = 0; i < 200 && status_of(srb) == SS_PENDING; ++i) {
      advance(step_ms);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return ends(srb);
  }
  // The inquiry is a 62-byte INQUIRY to LUN 0 of the given adapter and target.
  static SRB_ExecSCSICmd inquiry(uint8_t ha, uint8_t target, uint8_t *buf) {
    SRB_ExecSCSICmd s = exec(target, 0, 0x12, buf, 62, SRB_DIR_IN);
    s.SRB_HaId = ha;
    return s;
  }

  std::shared_ptr<boxsim::Bus> bus_;
  std::shared_ptr<fake_sg::FakeKernel> kernel_;
};

// ---- discovery ---------------------------------------------------------------------------------

struct Dev {
  const char *name;
  // The four numbers are host, channel, target and LUN, in the order add_device takes them.
  int hctl[4];
  bool permitted = true;
};

struct DiscoveryCase {
  const char *label;
  std::vector<Dev> devices;
  const char *description;
  int adapters;
  std::vector<std::array<int, 3>> reach;   // ha, target, lun answering INQUIRY
  std::vector<std::array<int, 3>> absent;  // ha, target, lun ending in selection time-out
  const char *said;                        // on standard error ("" = nothing)
};

class Discovery : public Sg, public ::testing::WithParamInterface<DiscoveryCase> {};

// Boxes sit at targets 1-3, but only the case's devices are visible to the backend. Every case
// also lists sg99 without an address. An adapter number equal to the count must be refused with
// SS_INVALID_HA.
TEST_P(Discovery, AdaptersAndTargetsFromSysfs) {
  const DiscoveryCase &c = GetParam();
  boxes("QA4@1,QA4@2,QA4@3");
  for (const Dev &d : c.devices)
    kernel().add_device(d.name, d.hctl[0], d.hctl[1], d.hctl[2], d.hctl[3], d.permitted);
  kernel().add_unaddressed("sg99");
  const std::string said = open(c.description);
  // The expected answer is (SS_COMP << 8) | adapters; the low byte is the adapter count.
  EXPECT_EQ(GetASPI32SupportInfo(), uint32_t(SS_COMP) << 8 | uint32_t(c.adapters));
  if (*c.said) {
    EXPECT_THAT(said, HasSubstr(c.said));
  }
  uint8_t buf[62];
  for (auto [ha, t, lun] : c.reach) {
    SRB_ExecSCSICmd s = inquiry(uint8_t(ha), uint8_t(t), buf);
    s.SRB_Lun = uint8_t(lun);
    SendASPI32Command(&s);
    ASSERT_TRUE(ends(&s));
    EXPECT_EQ(status_of(&s), SS_COMP) << ha << ":" << t << ":" << lun;
  }
  for (auto [ha, t, lun] : c.absent) {
    SRB_ExecSCSICmd s = inquiry(uint8_t(ha), uint8_t(t), buf);
    s.SRB_Lun = uint8_t(lun);
    SendASPI32Command(&s);
    ASSERT_TRUE(ends(&s));
    EXPECT_EQ(status_of(&s), SS_ERR) << ha << ":" << t << ":" << lun;
    EXPECT_EQ(s.SRB_HaStat, HASTAT_SEL_TO);
  }
  SRB_ExecSCSICmd beyond = inquiry(uint8_t(c.adapters), 1, buf);
  EXPECT_EQ(SendASPI32Command(&beyond), uint32_t(SS_INVALID_HA));
}

// In "two", host 2 becomes adapter 0 and host 5 becomes adapter 1, so target 1 answers on adapter
// 0 and target 2 on adapter 1. In "gaps", target 9 is dropped. In "listed", only /dev/sg1 (host 1)
// is used, so it becomes adapter 0.
INSTANTIATE_TEST_SUITE_P(
    Sysfs, Discovery,
    ::testing::Values(DiscoveryCase{"one",
                                    {{"sg0", {0, 0, 1, 0}}, {"sg1", {0, 0, 1, 6}}},
                                    "sg:",
                                    1,
                                    {{0, 1, 0}, {0, 1, 6}},
                                    {{0, 2, 0}, {0, 1, 7}},
                                    "sg99: no SCSI address"},
                      // Adapters in host order, whatever the order of the devices' names.
                      DiscoveryCase{"two",
                                    {{"sg0", {5, 0, 2, 0}}, {"sg1", {2, 0, 1, 0}}},
                                    "sg:",
                                    2,
                                    {{0, 1, 0}, {1, 2, 0}},
                                    {{0, 2, 0}, {1, 1, 0}},
                                    ""},
                      DiscoveryCase{
                          "gaps",
                          {{"sg3", {0, 0, 1, 0}}, {"sg12", {0, 0, 3, 0}}, {"sg7", {0, 0, 9, 0}}},
                          "sg:",
                          1,
                          {{0, 1, 0}, {0, 3, 0}},
                          {{0, 2, 0}},
                          "/dev/sg7: target 9 LUN 0 lies outside 0-7"},
                      DiscoveryCase{"no permission",
                                    {{"sg0", {0, 0, 1, 0}, false}, {"sg1", {0, 0, 2, 0}}},
                                    "sg:",
                                    1,
                                    {{0, 2, 0}},
                                    {{0, 1, 0}},
                                    "cannot open /dev/sg0: Permission denied"},
                      DiscoveryCase{"listed",
                                    {{"sg0", {0, 0, 1, 0}}, {"sg1", {1, 0, 2, 0}}},
                                    "sg:/dev/sg1",
                                    1,
                                    {{0, 2, 0}},
                                    {{0, 1, 0}},
                                    ""}),
    [](const auto &info) {
      // Labels become test names, with every non-alphanumeric byte replaced; "no permission"
      // becomes "no_permission".
      std::string n = info.param.label;
      for (char &ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Host 4 is the only adapter, numbered 0. The identifier is padded with spaces to 16 bytes.
// HA_Unique bytes 4-6 hold, low byte first, the largest transfer: 256 sectors times 512 bytes,
// 131072.
TEST_F(Sg, AdapterInquiryAndRefusedLists) {
  boxes("QA4@1");
  kernel().add_device("sg0", 4, 0, 1, 0);
  kernel().set_max_sectors(4, 256);
  open();
  SRB_HAInquiry h;
  std::memset(&h, 0, sizeof h);
  h.SRB_Cmd = SC_HA_INQUIRY;
  ASSERT_EQ(SendASPI32Command(&h), uint32_t(SS_COMP));
  EXPECT_EQ(h.HA_Count, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(h.HA_Identifier), 16), "Linux sg 4      ");
  EXPECT_EQ(h.HA_Unique[4] | h.HA_Unique[5] << 8 | h.HA_Unique[6] << 16, 256 * 512);

  // Each rejected description fails the whole initialisation: SS_FAILED_INIT and zero adapters.
  for (const char *bad : {"sg:/dev/sda", "sg:/tmp/sg0", "sg:/dev/sg0,", "sg:/dev/sgx"}) {
    open(bad);
    EXPECT_EQ(GetASPI32SupportInfo(), uint32_t(SS_FAILED_INIT) << 8) << bad;
    EXPECT_THAT(qaspi::bus_error(), HasSubstr("is not a device /dev/sgN")) << bad;
  }
}

// ---- the kernel's answers ----------------------------------------------------------------------

struct MappingCase {
  qaspi::SgAnswer answer;
  std::vector<uint8_t> sense;
  qaspi::Outcome want;
};

// sg_outcome turns one answer into a final status, host status, target status, sense key, ASC,
// ASCQ and a transferred count. The count is the length minus resid: 62 - 12 = 50. A negative
// resid counts as none (62), and a resid beyond the length gives 0.
TEST(SgOutcome, TheMappingTable) {
  using namespace qaspi::sg_code;
  // In fixed-format sense (0x70) the key is at byte 2 and ASC/ASCQ at bytes 12-13. In descriptor
  // format (0x72) they are at bytes 1, 2 and 3. A fixed block cut short after its key yields that
  // key with zero ASC/ASCQ.
  const std::vector<uint8_t> fixed = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x01};
  const std::vector<uint8_t> descriptor = {0x72, 0x06, 0x29, 0x02};
  // DID_ERROR with 6 of 8 bytes left is an underrun with 2 transferred. With nothing left, or
  // everything left, it becomes a phase error. Driver sense with good status and no sense still
  // completes.
  const MappingCase cases[] = {
      {{0, kDidOk, kDriverOk, 0, 62}, {}, {SS_COMP, HASTAT_OK, 0, 0, 0, 0, 62}},
      {{0, kDidOk, kDriverOk, 12, 62}, {}, {SS_COMP, HASTAT_OK, 0, 0, 0, 0, 50}},
      {{0, kDidOk, kDriverOk, -5, 62}, {}, {SS_COMP, HASTAT_OK, 0, 0, 0, 0, 62}},  // bad resid
      {{0, kDidOk, kDriverOk, 900, 62}, {}, {SS_COMP, HASTAT_OK, 0, 0, 0, 0, 0}},
      {{0, kDidNoConnect, 0, 62, 62}, {}, {SS_ERR, HASTAT_SEL_TO, 0, 0, 0, 0, 0}},
      {{0, kDidBusBusy, 0, 0, 0}, {}, {SS_ERR, HASTAT_SEL_TO, 0, 0, 0, 0, 0}},
      {{0, kDidTimeOut, 0, 0, 0}, {}, {SS_ERR, HASTAT_SEL_TO, 0, 0, 0, 0, 0}},
      {{0, kDidBadTarget, 0, 0, 0}, {}, {SS_ERR, HASTAT_SEL_TO, 0, 0, 0, 0, 0}},
      {{0, kDidAbort, 0, 8, 8}, {}, {SS_ABORTED, HASTAT_OK, 0, 0, 0, 0, 0}},
      {{0, kDidReset, 0, 8, 8}, {}, {SS_ABORTED, HASTAT_OK, 0, 0, 0, 0, 0}},
      {{0, kDidError, 0, 6, 8}, {}, {SS_ERR, HASTAT_DO_DU, 0, 0, 0, 0, 2}},
      {{0, kDidError, 0, 0, 8}, {}, {SS_ERR, HASTAT_PHASE_ERR, 0, 0, 0, 0, 8}},
      {{0, kDidError, 0, 8, 8}, {}, {SS_ERR, HASTAT_PHASE_ERR, 0, 0, 0, 0, 0}},
      {{0, kDidParity, 0, 0, 8}, {}, {SS_ERR, HASTAT_PHASE_ERR, 0, 0, 0, 0, 8}},
      {{0, 0x0B, 0, 0, 0}, {}, {SS_ERR, HASTAT_PHASE_ERR, 0, 0, 0, 0, 0}},
      {{2, kDidOk, kDriverSense, 0, 0}, fixed, {SS_ERR, HASTAT_OK, 2, 5, 0x24, 1, 0}},
      {{2, kDidOk, kDriverSense, 0, 0}, descriptor, {SS_ERR, HASTAT_OK, 2, 6, 0x29, 2, 0}},
      {{2, kDidOk, kDriverSense, 0, 0}, {0x70, 0, 0x03}, {SS_ERR, HASTAT_OK, 2, 3, 0, 0, 0}},
      {{2, kDidOk, kDriverOk, 0, 0}, {}, {SS_ERR, HASTAT_OK, 2, 0, 0, 0, 0}},  // no sense
      {{8, kDidOk, kDriverOk, 0, 0}, {}, {SS_ERR, HASTAT_OK, STATUS_BUSY, 0, 0, 0, 0}},
      {{0x18, kDidOk, kDriverOk, 0, 0}, {}, {SS_ERR, HASTAT_OK, 0x18, 0, 0, 0, 0}},
      {{0, kDidOk, kDriverTimeout, 0, 0}, {}, {SS_ERR, HASTAT_SEL_TO, 0, 0, 0, 0, 0}},
      {{0, kDidOk, kDriverError, 0, 4}, {}, {SS_ERR, HASTAT_PHASE_ERR, 0, 0, 0, 0, 4}},
      {{0, kDidOk, kDriverSense, 0, 4}, {}, {SS_COMP, HASTAT_OK, 0, 0, 0, 0, 4}},
  };
  for (const MappingCase &c : cases) {
    qaspi::SgAnswer a = c.answer;
    // The answer points into the case's vector, which outlives the call; sb_len_wr is that
    // vector's size.
    a.sense = c.sense.data();
    a.sb_len_wr = uint8_t(c.sense.size());
    EXPECT_EQ(qaspi::sg_outcome(a), c.want)
        << "status " << int(a.status) << " host " << a.host_status << " driver " << a.driver_status
        << " resid " << a.resid;
  }
}

// ---- order of effects, sense, data ------------------------------------------------------------

struct Seen {
  SRB_ExecSCSICmd srb;  // first: the routine gets its address
  std::atomic<int> calls{0};
  // The value 0xFF stays until the routine has run.
  uint8_t status_at_call = 0xFF;
  uint8_t first_byte_at_call = 0;
  static void post(void *p) {
    auto *s = static_cast<Seen *>(p);
    s->status_at_call = status_of(&s->srb).value;
    // The routine reads the caller's buffer from inside the notification, which proves the data
    // was copied out before the routine ran.
    s->first_byte_at_call = s->srb.SRB_BufPointer[8];
    s->calls++;
  }
};

TEST_F(Sg, DataAndStatusComeBeforeTheNotificationOnceEach) {
  boxes("QA4@1");
  kernel().add_device("sg0", 0, 0, 1, 0);
  kernel().add_device("sg1", 0, 0, 1, 7);
  open();
  uint8_t inq[62] = {};
  Seen seen;
  seen.srb =
      exec(1, 0, 0x12, inq, 62, SRB_DIR_IN | SRB_POSTING, reinterpret_cast<void *>(&Seen::post));
  ASSERT_EQ(SendASPI32Command(&seen.srb), uint32_t(SS_PENDING));
  ASSERT_TRUE(ends(&seen.srb));
  ASSERT_TRUE(ends(&seen.srb));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.calls == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(seen.calls.load(), 1);
  EXPECT_EQ(seen.status_at_call, SS_COMP);
  EXPECT_EQ(seen.first_byte_at_call, 'O');  // "ORVN" at byte 8
  EXPECT_EQ(std::string(reinterpret_cast<char *>(inq + 8), 4), "ORVN");

  // A box in its PROM is not ready on LUN 7: CHECK CONDITION with its sense.
  qp::Event *ev = event();
  // TEST UNIT READY carries no data and goes to LUN 7, served by sg1.
  SRB_ExecSCSICmd tur = exec(1, 7, 0x00, nullptr, 0, SRB_EVENT_NOTIFY, ev);
  ASSERT_EQ(SendASPI32Command(&tur), uint32_t(SS_PENDING));
  ASSERT_EQ(qp::wait_one(ev, qp::kInfinite), 0);
  EXPECT_EQ(status_of(&tur), SS_ERR);
  // The sense data arrives in SenseArea in fixed format: key 2 at byte 2, with ASC/ASCQ 4/1 at
  // bytes 12-13.
  EXPECT_EQ(tur.SRB_TargStat, STATUS_CHKCOND);
  EXPECT_EQ(tur.SenseArea[2], 2);
  EXPECT_EQ(tur.SenseArea[12], 4);
  EXPECT_EQ(tur.SenseArea[13], 1);
}

TEST_F(Sg, ATransferTheKernelCannotTakeIsRefusedWithItsSize) {
  // The refuse fault makes the kernel turn down this WRITE(6) at write(). The backend must end the
  // block with SS_BUFFER_TOO_BIG rather than retry it.
  boxes("QA4@1/state=app;fault=refuse,lun=1,op=0x0A");
  kernel().add_device("sg0", 0, 0, 1, 1);
  open();
  uint8_t data[16] = {};
  SRB_ExecSCSICmd s = exec(1, 1, 0x0A, data, 16, SRB_DIR_OUT);
  SendASPI32Command(&s);
  ASSERT_TRUE(ends(&s));
  EXPECT_EQ(status_of(&s), SS_BUFFER_TOO_BIG);
}

// ---- queueing, the kernel's error paths -------------------------------------------------------

TEST_F(Sg, RequestsBeyondTheKernelsQueueWaitInTheBackend) {
  // Each READ(6) on LUN 0 takes 100 ms of manual clock. With 3 * SG_MAX_QUEUE + 2 sent at once,
  // the backend must hold the surplus and pass requests on only as read() frees slots.
  boxes("QA4@1/state=app;fault=delay=100,lun=0,op=0x08,times=0");
  kernel().add_device("sg0", 0, 0, 1, 0);
  open();
  constexpr int kCount = 3 * SG_MAX_QUEUE + 2;
  std::vector<std::array<uint8_t, 8>> bufs(kCount);
  std::vector<SRB_ExecSCSICmd> srbs;
  srbs.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    srbs.push_back(exec(1, 0, 0x08, bufs[size_t(i)].data(), 8, SRB_DIR_IN));
    ASSERT_EQ(SendASPI32Command(&srbs.back()), uint32_t(SS_PENDING)) << i;
  }
  for (auto &s : srbs) {
    // A box delay starts only when the kernel takes the request, so each block needs its own clock
    // steps.
    ASSERT_TRUE(ends_with_clock(&s, 100));
    EXPECT_EQ(status_of(&s), SS_COMP);
  }
  // The queue was filled to the kernel's limit but never beyond it, since no write met EDOM.
  EXPECT_EQ(kernel().max_queued(), int(SG_MAX_QUEUE));
  EXPECT_EQ(kernel().refused_full(), 0);
}

struct KernelHiccup {
  const char *label;
  int write_err, write_times, read_err, read_times;
};

TEST_F(Sg, HiccupsOfTheKernelLoseNoRequest) {
  // Each case makes the next few write() or read() calls fail with the given errno; the EDOM case
  // here is injected, not the one a full queue produces. The backend must retry and still end the
  // INQUIRY with its data.
  const KernelHiccup cases[] = {{"write EAGAIN", EAGAIN, 3, 0, 0},
                                {"write EDOM", EDOM, 2, 0, 0},
                                {"write EINTR", EINTR, 2, 0, 0},
                                {"read EINTR", 0, 0, EINTR, 3},
                                {"read EAGAIN", 0, 0, EAGAIN, 2}};
  boxes("QA4@1");
  kernel().add_device("sg0", 0, 0, 1, 0);
  open();
  for (const KernelHiccup &c : cases) {
    // A count of 0 leaves that side working normally.
    kernel().fail_writes(c.write_err, c.write_times);
    kernel().fail_reads(c.read_err, c.read_times);
    uint8_t inq[62] = {};
    SRB_ExecSCSICmd s = exec(1, 0, 0x12, inq, 62, SRB_DIR_IN);
    ASSERT_EQ(SendASPI32Command(&s), uint32_t(SS_PENDING)) << c.label;
    ASSERT_TRUE(ends(&s)) << c.label;
    EXPECT_EQ(status_of(&s), SS_COMP) << c.label;
    EXPECT_EQ(inq[8], 'O') << c.label;
  }
}

TEST_F(Sg, AVanishedBoxEndsEveryRequestOfItsTargetInSelectionTimeOut) {
  // The hang fault on target 1 LUN 1 keeps its READ with the kernel until the box vanishes. Per
  // the fake, the kernel then answers DID_NO_CONNECT, and ENODEV afterwards.
  boxes("QA4@1/state=app,QA4@2/state=app;fault=hang,t=1,lun=1,times=0");
  kernel().add_device("sg0", 0, 0, 1, 0);
  kernel().add_device("sg1", 0, 0, 1, 1);
  kernel().add_device("sg2", 0, 0, 2, 0);
  open();
  uint8_t buf[8];
  SRB_ExecSCSICmd hung = exec(1, 1, 0x08, buf, 8, SRB_DIR_IN);
  ASSERT_EQ(SendASPI32Command(&hung), uint32_t(SS_PENDING));
  bus_->wait_idle();
  // Removing box 1 ends the held request, and later requests to either LUN of that target, with
  // selection time-out. Target 2 keeps working.
  bus_->set_present(1, false);
  ASSERT_TRUE(ends(&hung));
  EXPECT_EQ(status_of(&hung), SS_ERR);
  EXPECT_EQ(hung.SRB_HaStat, HASTAT_SEL_TO);
  for (uint8_t lun : {0, 1}) {  // every LUN of the target, later
    SRB_ExecSCSICmd later = exec(1, lun, 0x12, buf, 8, SRB_DIR_IN);
    SendASPI32Command(&later);
    ASSERT_TRUE(ends(&later));
    EXPECT_EQ(later.SRB_HaStat, HASTAT_SEL_TO);
  }
  SRB_ExecSCSICmd other = exec(2, 0, 0x12, buf, 8, SRB_DIR_IN);  // the rest of the bus works
  SendASPI32Command(&other);
  ASSERT_TRUE(ends(&other));
  EXPECT_EQ(status_of(&other), SS_COMP);
}

// A hang on LUN 1 keeps a request outstanding on sg1. A short read then spoils sg0's answer to the
// next INQUIRY. The backend gives up on the whole target: both the new block and the hung one end
// with selection time-out, and a message names /dev/sg0.
TEST_F(Sg, AnAnswerThatCannotBeReadWholeDropsItsTarget) {
  boxes("QA4@1;fault=hang,lun=1");
  kernel().add_device("sg0", 0, 0, 1, 0);
  kernel().add_device("sg1", 0, 0, 1, 1);
  open();
  uint8_t buf[62];
  SRB_ExecSCSICmd hung = exec(1, 1, 0x12, buf, 62, SRB_DIR_IN);
  ASSERT_EQ(SendASPI32Command(&hung), uint32_t(SS_PENDING));
  kernel().short_reads(1);
  ::testing::internal::CaptureStderr();
  SRB_ExecSCSICmd s = exec(1, 0, 0x12, buf, 62, SRB_DIR_IN);
  SendASPI32Command(&s);
  ASSERT_TRUE(ends(&s));
  ASSERT_TRUE(ends(&hung));  // nothing waits for an answer that cannot come
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("/dev/sg0: short answer from the SCSI generic driver"));
  EXPECT_EQ(s.SRB_HaStat, HASTAT_SEL_TO);
  EXPECT_EQ(hung.SRB_HaStat, HASTAT_SEL_TO);
}

// ---- abort, reset, close -----------------------------------------------------------------------

TEST_F(Sg, AnAbortEndsTheBlockAndTheKernelNeverWritesIntoItsBuffer) {
  // With a 1000 ms delay the kernel still holds the READ when the abort arrives. The abort ends
  // the block at once, and a second abort of the ended block answers SS_ABORT_FAIL.
  boxes("QA4@1/state=app;fault=delay=1000,lun=0,op=0x08,times=0");
  kernel().add_device("sg0", 0, 0, 1, 0);
  open();
  std::array<uint8_t, 8> buf;
  buf.fill(0xEE);
  SRB_ExecSCSICmd s = exec(1, 0, 0x08, buf.data(), 8, SRB_DIR_IN);
  ASSERT_EQ(SendASPI32Command(&s), uint32_t(SS_PENDING));
  SRB_Abort a = abort_of(&s);
  EXPECT_EQ(SendASPI32Command(&a), uint32_t(SS_COMP));
  ASSERT_TRUE(ends(&s));
  EXPECT_EQ(status_of(&s), SS_ABORTED);
  SRB_Abort again = abort_of(&s);
  EXPECT_EQ(SendASPI32Command(&again), uint32_t(SS_ABORT_FAIL));

  // The box answers later: its link block lands in the backend's buffer, not in the caller's.
  advance(1000);
  uint8_t inq[62];
  SRB_ExecSCSICmd next = exec(1, 0, 0x12, inq, 62, SRB_DIR_IN);
  // Sending another request and waiting for it gives the backend time to take the late answer of
  // the aborted one.
  SendASPI32Command(&next);
  ASSERT_TRUE(ends(&next));
  // Every byte still holds the fill value 0xEE.
  for (uint8_t b : buf) EXPECT_EQ(b, 0xEE);
}

// Hung READs fill the kernel's queue. The last block stays in the backend, and aborting it ends it
// without the kernel while the first stays pending. Closing the library then ends every block and
// closes every descriptor.
TEST_F(Sg, AnAbortOfARequestStillQueuedInTheBackend) {
  boxes("QA4@1/state=app;fault=hang,lun=0,op=0x08,times=0");
  kernel().add_device("sg0", 0, 0, 1, 0);
  open();
  std::vector<std::array<uint8_t, 8>> bufs(SG_MAX_QUEUE + 1);
  std::vector<SRB_ExecSCSICmd> srbs;
  srbs.reserve(bufs.size());
  for (auto &b : bufs) {
    srbs.push_back(exec(1, 0, 0x08, b.data(), 8, SRB_DIR_IN));
    ASSERT_EQ(SendASPI32Command(&srbs.back()), uint32_t(SS_PENDING));
  }
  SRB_Abort a = abort_of(&srbs.back());  // never reached the kernel
  EXPECT_EQ(SendASPI32Command(&a), uint32_t(SS_COMP));
  ASSERT_TRUE(ends(&srbs.back()));
  EXPECT_EQ(status_of(&srbs.back()), SS_ABORTED);
  EXPECT_EQ(status_of(&srbs.front()), SS_PENDING);
  qaspi::reset_for_tests();  // closing ends every block still pending
  for (auto &s : srbs) EXPECT_NE(status_of(&s), SS_PENDING);
  EXPECT_EQ(kernel().open_descriptors(), 0);
}

TEST_F(Sg, DeviceResetEndsTheTargetsCommands) {
  // Target 2 ignores reset, so its device reset is expected to end SS_ERR. Target 4 has no device
  // and ends with selection time-out. Only targets 1 and 2 reach the kernel's reset, which is why
  // two resets are counted.
  boxes("QA4@1/state=app,QA4@2/state=app;fault=ignorereset,t=2");
  kernel().add_device("sg0", 0, 0, 1, 0);
  kernel().add_device("sg1", 0, 0, 1, 2);
  kernel().add_device("sg2", 0, 0, 2, 0);
  open();
  uint8_t buf[8];
  // The held READ is on target 1, LUN 2 (sg1), so the reset of target 1 must end it aborted.
  SRB_ExecSCSICmd held = exec(1, 2, 0x08, buf, 8, SRB_DIR_IN);  // a data receive: no answer
  ASSERT_EQ(SendASPI32Command(&held), uint32_t(SS_PENDING));
  struct Case {
    uint8_t target;
    uint8_t status;
    uint8_t ha_stat;
  };
  for (const Case &c :
       {Case{1, SS_COMP, HASTAT_OK}, Case{2, SS_ERR, HASTAT_OK}, Case{4, SS_ERR, HASTAT_SEL_TO}}) {
    // The counter is static so the captureless lambda, passed as a function pointer, can reach it;
    // it is zeroed for each case.
    static std::atomic<int> calls;  // a routine that only counts
    calls = 0;
    SRB_BusDeviceReset r =
        device_reset(c.target, SRB_POSTING, reinterpret_cast<void *>(+[](void *) { calls++; }));
    ASSERT_EQ(SendASPI32Command(&r), uint32_t(SS_PENDING));
    ASSERT_TRUE(ends(&r));
    EXPECT_EQ(status_of(&r), c.status) << int(c.target);
    EXPECT_EQ(r.SRB_HaStat, c.ha_stat) << int(c.target);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(calls.load(), 1);
  }
  ASSERT_TRUE(ends(&held));
  EXPECT_EQ(status_of(&held), SS_ABORTED);
  EXPECT_EQ(kernel().resets(), 2);
}

}  // namespace
}  // namespace aspi_test
