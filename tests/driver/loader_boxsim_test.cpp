// The loader against simulated boxes: the build's firmware image starts a box, and the box's
// memory holds every word the image's description gives. The port here plays the transport:
// INQUIRY (settled with TEST UNIT READY on LUN 7), WRITE BUFFER and the start command, waited for.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "boxsim/bus.h"
#include "boxsim/config.h"
#include "loader_fixture.h"

namespace {

// Wraps a simulated bus and a loader port whose callbacks turn each loader request into one SCSI
// command on that bus and block until it completes. The port's context points at this object, so
// it must stay where it was built while the loader holds the port.
class SimBox {
 public:
  explicit SimBox(const std::string &body) {
    boxsim::BusConfig cfg;
    std::string why;
    // A description that fails to parse fails the test, but the bus is still built from whatever
    // the config then holds.
    EXPECT_TRUE(boxsim::parse_sim_description(body, &cfg, &why)) << why;
    bus = std::make_unique<boxsim::Bus>(cfg);
    port.ctx = this;
    port.inquire = [](void *c, int t) { return static_cast<SimBox *>(c)->inquire(uint8_t(t)); };
    // The bytes are copied because the command takes a writable buffer; the page travels as the
    // buffer id, the address and length in the CDB.
    port.write = [](void *c, int t, const uint8_t *bytes, uint32_t n, uint32_t a, uint8_t page) {
      std::vector<uint8_t> data(bytes, bytes + n);
      return static_cast<SimBox *>(c)->run(uint8_t(t), 0, writeBuffer(0, page, a, n), 10, &data);
    };
    // The start is WRITE BUFFER mode 1 with no data, addressed like a block write.
    port.start = [](void *c, int t, uint32_t a) {
      return static_cast<SimBox *>(c)->run(uint8_t(t), 0, writeBuffer(1, 0, a, 0), 10, nullptr);
    };
  }

  // Builds a 10-byte WRITE BUFFER CDB (opcode 0x3B) in a 16-byte array whose tail stays zero. The
  // address fills bytes 3 to 5 high byte first and the length bytes 7 and 8: for a = 0x012345 and
  // n = 900, bytes 3 to 5 are 0x01, 0x23, 0x45 and bytes 7 and 8 are 0x03, 0x84.
  static std::array<uint8_t, 16> writeBuffer(uint8_t mode, uint8_t page, uint32_t a, uint32_t n) {
    return {
        0x3B,       mode, page, uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a), 0, uint8_t(n >> 8),
        uint8_t(n), 0};
  }

  // Returns the SCSI status the bus reports, or 2 when the bus refuses the command. A command
  // without data is sent with no direction.
  int run(uint8_t target, uint8_t lun, std::array<uint8_t, 16> cdb, uint8_t cdbLen,
          std::vector<uint8_t> *data, boxsim::Direction dir = boxsim::Direction::out) {
    std::promise<uint8_t> status;
    boxsim::Command c;
    c.target = target;
    c.lun = lun;
    c.cdb = cdb;
    c.cdb_len = cdbLen;
    c.dir = data ? dir : boxsim::Direction::none;
    c.data = data ? data->data() : nullptr;
    c.length = data ? uint32_t(data->size()) : 0;
    c.key = &status;
    // The callback holds the stack promise by reference; the blocking get below keeps the promise
    // alive until it fires.
    c.done = [&status](const boxsim::Outcome &o) { status.set_value(o.status); };
    if (!bus->submit(std::move(c))) return 2;
    return status.get_future().get();
  }

  // Sends INQUIRY and hands its status and answer to inquiryDone. If that leaves an application
  // box with isrunning 3, TEST UNIT READY on LUN 7 (7 << 5 in byte 1) settles it, counted as good
  // when its status is 1. Returns the INQUIRY status.
  int inquire(uint8_t t) {
    std::vector<uint8_t> answer(quarlo::kInquiryBytes);
    const int st =
        run(t, 0, {0x12, 0, 0, 0, uint8_t(answer.size()), 0}, 6, &answer, boxsim::Direction::in);
    quarlo::inquiryDone(t, uint8_t(st), answer.data(), answer.size());
    if (quarlo::g_inq.scsiFig[t].isApplionflag && quarlo::g_inq.scsiFig[t].isrunning == 3)
      quarlo::settleInquiry(t, run(t, 7, {0x00, 7 << 5, 0, 0, 0, 0}, 6, nullptr) == 1);
    return st;
  }

  std::unique_ptr<boxsim::Bus> bus;
  quarlo::LoaderPort port;
};

// Reads the whole file in 4 KB chunks; a missing file fails the test and gives an empty text.
std::string firmwareDescription() {
  FILE *f = fopen(QUARLO_FIRMWARE_DESC, "rb");
  EXPECT_TRUE(f);
  std::string text;
  char buf[4096];
  for (size_t n; f && (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  if (f) fclose(f);
  return text;
}

class LoaderOnSimulatedBox : public ::testing::Test {
 protected:
  void SetUp() override { test::resetLoader(nullptr); }
  // Every word the description gives, as the box at target holds it.
  void expectImageIn(SimBox &sim, uint8_t target) {
    for (const auto &[key, word] : test::expectedMemory(test::describe(firmwareDescription()))) {
      const auto got = sim.bus->read_memory(target, key.first, key.second, 1);
      ASSERT_EQ(got.size(), 1u);
      ASSERT_EQ(got[0], word) << "page " << int(key.first) << " word " << std::hex << key.second;
    }
  }
};

// Only box 1 is loaded; box 2 must stay in its PROM. A small maximum block or that PROM version
// each changes what the loader prints.
TEST_F(LoaderOnSimulatedBox, TheFirmwareImageStartsTheBoxItIsLoadedInto) {
  const struct {
    const char *bus;
    const char *printed;
  } cases[] = {
      {"QA4@1,QA4@2", ""},
      {"QA4@1/maxblock=900,QA4@2", "\nReducing TransferSize"},
      {"QA4@1/prom=1.02,QA4@2", "!"},
      {"QB1@1/state=prom,QA4@2", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bus);
    // Resets the loader without a recording box, so the port is attached by hand to this case's
    // box.
    test::resetLoader(nullptr);
    SimBox sim(c.bus);
    quarlo::g_load.port = &sim.port;
    ASSERT_EQ(quarlo::loadandgo(QUARLO_FIRMWARE, 1), quarlo::kLoadStarted)
        << quarlo::g_load.lastImageError;
    EXPECT_EQ(test::printed(), c.printed);
    EXPECT_TRUE(sim.bus->app_running(1));
    EXPECT_FALSE(sim.bus->app_running(2));
    expectImageIn(sim, 1);
    // Once started, the box answers as a running application and is not loaded again.
    EXPECT_EQ(quarlo::loadandgo(QUARLO_FIRMWARE, 1), quarlo::kLoadRunning);
    EXPECT_EQ(quarlo::g_inq.scsiFig[1].isrunning, 2);
  }
}

// Checks words loadandgo writes outside the image for this PROM version.
TEST_F(LoaderOnSimulatedBox, ThePatchesOfPromVersion102) {
  SimBox sim("QA4@1/prom=1.02");
  quarlo::g_load.port = &sim.port;
  ASSERT_EQ(quarlo::loadandgo(QUARLO_FIRMWARE, 1), quarlo::kLoadStarted);
  EXPECT_EQ(sim.bus->read_memory(1, 0, 0x844B3, 1), std::vector<uint32_t>{0x00C3FC00});
  const auto patch = sim.bus->read_memory(1, 0, 0x810AC, 20);
  EXPECT_EQ(patch.front(), 0x600010B7u);
  EXPECT_EQ(patch[18], 0x60001109u);
  EXPECT_EQ(patch[19], 0u);
}

// Each refusal or early stop must leave box 1 running exactly as it was before the call.
TEST_F(LoaderOnSimulatedBox, BoxesThatCannotBeLoaded) {
  const struct {
    const char *bus;
    int result;
  } cases[] = {
      {"QA4@2", quarlo::kLoadNoInstrument},                 // no box at id 1
      {"QA4@1/maxblock=512", quarlo::kLoadWriteFailed},     // refuses even 900-byte blocks
      {"QA4@1/state=app", quarlo::kLoadRunning},            // plain inquiry
      {"QA4@1/state=app/inq=short", quarlo::kLoadRunning},  // settled by LUN 7
      {"QA4@1;fault=complete=4,op=0x3B,skip=3", quarlo::kLoadWriteFailed},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bus);
    test::resetLoader(nullptr);
    SimBox sim(c.bus);
    quarlo::g_load.port = &sim.port;
    // Taken before the call, so a box that was already running counts as unchanged.
    const bool wasRunning = sim.bus->app_running(1);
    EXPECT_EQ(quarlo::loadandgo(QUARLO_FIRMWARE, 1), c.result);
    EXPECT_EQ(sim.bus->app_running(1), wasRunning);
  }
}

}  // namespace
