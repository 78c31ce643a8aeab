// Paced writes through both paths: in this process and through the companion cwatch95.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "line.h"
#include "paced.h"
#include "port.h"
#include "protocol.h"

namespace {

using namespace serialmex;
using testline::Line;
using testline::now_ms;

// The companion's socket lives in a runtime folder of this test program's own.
class PacedTest : public ::testing::Test {
 protected:
  Line line{10};

  static void SetUpTestSuite() { testline::runtime_dir(); }
  void TearDown() override {
    companion_stop();
    ports_shutdown();
  }

  using Writer = Paced (*)(const std::string &, const std::string &, uint32_t);

  // Three bytes with 100 ms between them take at least 200 ms and arrive unchanged.
  void paces(Writer write, const char *path) {
    const std::string bytes("\0\r\xff", 3);
    const int64_t t0 = now_ms();
    ASSERT_EQ(write(line.name, bytes, 100), Paced::done);
    const int64_t took = now_ms() - t0;
    EXPECT_GE(took, 200);
    EXPECT_EQ(line.receive(3), bytes);
    std::printf("paced write, %s: 3 bytes, 100 ms pause: %lld ms\n", path,
                static_cast<long long>(took));
  }
};

TEST_F(PacedTest, InProcessPaces) {
  paces(paced_write_local, "in process");
}

TEST_F(PacedTest, CompanionPacesAndIsStoppedAtTheEnd) {
  paces(paced_write_companion, "companion (first, with start)");
  const long pid = serial_state().companion_pid;
  ASSERT_GT(pid, 0);
  paces(paced_write_companion, "companion (running)");
  EXPECT_EQ(serial_state().companion_pid, pid);  // one companion serves every request
  companion_stop();
  EXPECT_EQ(serial_state().companion_pid, -1);
  EXPECT_NE(kill(static_cast<pid_t>(pid), 0), 0);  // ended and collected
  struct stat st;
  EXPECT_NE(stat(cwatch95::socket_path().c_str(), &st), 0);  // and its socket is gone
}

// A port in use (open here, for exclusive use) is refused on both paths.
TEST_F(PacedTest, PortInUseIsRefusedOnBothPaths) {
  OpenFail why;
  const Handle h = port_open_text(line.name, &why);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(paced_write_local(line.name, "abc", 0), Paced::open_failed);
  EXPECT_EQ(paced_write_companion(line.name, "abc", 0), Paced::open_failed);
  EXPECT_EQ(paced_write_companion("NOT-A-PORT", "abc", 0), Paced::open_failed);
  port_close(h);
  EXPECT_EQ(paced_write_companion(line.name, "abc", 0), Paced::done);
  EXPECT_EQ(line.receive(3), "abc");
}

// Data longer than one request go as several, in order.
TEST_F(PacedTest, LongDataTakeSeveralRequests) {
  std::string bytes;
  for (size_t i = 0; i < cwatch95::kMaxBytes + 10; ++i) bytes.push_back(char(i * 7));
  std::string got;
  std::thread reader([&] { got = line.receive(bytes.size(), 20000); });
  EXPECT_EQ(paced_write_companion(line.name, bytes, 0), Paced::done);
  reader.join();
  EXPECT_EQ(got, bytes);
}

}  // namespace
