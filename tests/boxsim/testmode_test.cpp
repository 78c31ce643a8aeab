// The box's link-test modes: the idle LUN 0 answer, test-mode packets on LUN 2, the pseudo-random
// words, and the reboot into the PROM.
#include <cstdint>
#include <vector>

#include "sim_fixture.h"

namespace boxsim_test {
namespace {

// The generator as the service program's manual gives it.
std::vector<uint16_t> generator_words(size_t n, uint32_t x = 0) {
  std::vector<uint16_t> w;
  for (size_t i = 0; i < n; ++i) {
    x = x * 2437u + 13851u;
    w.push_back(uint16_t(x));
  }
  return w;
}

class TestModeBox : public SimBus {
 protected:
  SlotPtr test_mode(uint8_t mode, uint8_t param = 0) {
    return run(1, 2, cdb6(0x0A, 2, 8), {18, mode, param, 0, 0, 0, 0, 0}, boxsim::Direction::out, 8);
  }
  static std::vector<uint16_t> halfwords(const SlotPtr &s) {
    std::vector<uint16_t> w;
    for (size_t i = 0; i + 1 < s->buf.size(); i += 2)
      w.push_back(uint16_t(s->buf[i] | s->buf[i + 1] << 8));
    return w;
  }
};

TEST_F(TestModeBox, IdleLun0AnswerIsARampOrTheGeneratorsWords) {
  make("QA4@1/state=app");
  SlotPtr r = receive(1, 0, 1000);
  ASSERT_TRUE(r->done);
  EXPECT_EQ(word(r, 0), 0x00010000u);
  std::vector<uint16_t> ramp(500);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint16_t(i);
  EXPECT_EQ(halfwords(r), ramp);

  // Random on: receives continue the generator; an INQUIRY starts it afresh; random off: ramp.
  ASSERT_EQ(test_mode(2)->o.status, SS_COMP);
  r = receive(1, 0, 8);
  SlotPtr r2 = receive(1, 0, 4);
  const auto g = generator_words(6);
  EXPECT_EQ(halfwords(r), std::vector<uint16_t>(g.begin(), g.begin() + 4));
  EXPECT_EQ(halfwords(r2), std::vector<uint16_t>(g.begin() + 4, g.end()));
  inquiry(1);
  EXPECT_EQ(halfwords(receive(1, 0, 4)), std::vector<uint16_t>(g.begin(), g.begin() + 2));
  ASSERT_EQ(test_mode(1)->o.status, SS_COMP);
  EXPECT_EQ(word(receive(1, 0, 4), 0), 0x00010000u);
}

TEST_F(TestModeBox, RandomTestDataOnLun2KeepsTheGeneratorInStep) {
  make("QA4@1/state=app");
  test_mode(2);
  std::vector<uint8_t> data(6, 0);  // three words: the box steps past three generator words
  SlotPtr s = run(1, 2, cdb6(0x0A, 2, 6), data, boxsim::Direction::out, 6);
  EXPECT_EQ(s->o.status, SS_COMP);
  // Eight bytes of data that start like a test-mode packet: four more words, random stays on.
  run(1, 2, cdb6(0x0A, 2, 8), {18, 1, 0, 0, 0, 0, 0, 1}, boxsim::Direction::out, 8);
  const auto g = generator_words(8);
  EXPECT_EQ(halfwords(receive(1, 0, 2)), std::vector<uint16_t>{g[7]});
  // The test-mode packets and the data are in the packet log under their names.
  std::vector<std::string> names;
  for (const auto &e : bus->packet_log())
    if (e.lun == 2) names.push_back(e.decoded.name);
  EXPECT_EQ(names, (std::vector<std::string>{"testmode", "data", "data"}));
}

TEST_F(TestModeBox, TestModePacketsNeedTheApplication) {
  make("QA4@1");
  SlotPtr s = test_mode(4);
  EXPECT_EQ(s->o.status, SS_ERR);
  EXPECT_EQ(s->o.sense_key, 0x02);
}

TEST_F(TestModeBox, RebootPacketReturnsToThePromAndNeedsANewDownload) {
  make("QA4@1");
  boot(1);
  SlotPtr pending = receive(1, 2, 24);  // nothing answers LUN 2: it stays posted
  ASSERT_FALSE(pending->done);
  ASSERT_EQ(packet(1, {pkt::header(boxsim::code::kRestart, 0)})->o.status, SS_COMP);
  EXPECT_FALSE(bus->app_running(1));
  EXPECT_FALSE(pending->done);
  EXPECT_EQ(bus->pending_receives(1, 2), 1u);
  EXPECT_EQ(unit_ready(1, 7)->o.status, SS_ERR);  // LUN 7: the application does not run
  EXPECT_EQ(start(1)->o.status, SS_ERR);          // the old image does not start again
  boot(1);
  EXPECT_TRUE(bus->app_running(1));
}

}  // namespace
}  // namespace boxsim_test
