// Ports over real pseudo-terminals: names, exclusive use, exact bytes, control strings, settings,
// time-outs and reads to a terminator.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>

#include "line.h"
#include "platform/comport.h"
#include "port.h"
#include "settings.h"

namespace {

using namespace serialmex;
using testline::Line;
using testline::now_ms;

// One line and its port, opened through the COM name.
class PortTest : public ::testing::Test {
 protected:
  Line line{1};
  Handle h = 0;
  Port *p = nullptr;

  void SetUp() override {
    OpenFail why;
    h = port_open_text(line.name, &why);
    ASSERT_NE(h, 0u);
    p = port_find(h);
    ASSERT_NE(p, nullptr);
  }
  void TearDown() override { ports_shutdown(); }

  void set_timeouts(uint32_t interval, uint32_t multiplier, uint32_t constant) {
    p->timeouts.ReadIntervalTimeout = interval;
    p->timeouts.ReadTotalTimeoutMultiplier = multiplier;
    p->timeouts.ReadTotalTimeoutConstant = constant;
  }
};

std::string all_bytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s + "\r\n\n\r";
}

TEST(PortNames, MapToDevicesOrAreRefused) {
  const std::string dir = testline::com_dir();
  struct Case {
    const char *name;
    std::string path;  // empty: refused
  } cases[] = {
      {"COM1", dir + "/COM1"},
      {"com12", dir + "/COM12"},
      {"\\\\.\\COM3", dir + "/COM3"},
      {"COM0", ""},
      {"COM", ""},
      {"COM1x", ""},
      {"COM01", ""},
      {"LPT1", ""},
      {"/dev/null", "/dev/null"},
      {"/tmp/x", ""},
      {"/dev/../tmp", ""},
      {"dev/ttyS0", ""},
  };
  for (const Case &c : cases) {
    std::string why;
    EXPECT_EQ(qp::comport_path(c.name, &why), c.path) << c.name;
    if (c.path.empty()) {
      EXPECT_FALSE(why.empty()) << c.name;
    }
  }
  unsetenv("QUARLO_COM_DIR");
  EXPECT_EQ(qp::comport_path("COM2"), "/dev/ttyS1");
  setenv("QUARLO_COM_DIR", dir.c_str(), 1);
}

// Only terminals open: a link to a plain file neither opens nor changes it, a link to nothing
// creates nothing, and a character device that is no terminal is refused.
TEST(PortNames, OnlyTerminalsOpenAndNothingIsCreated) {
  const std::string dir = testline::com_dir();
  const std::string file = dir + "/plain.txt";
  std::ofstream(file) << "keep me";
  ASSERT_EQ(symlink(file.c_str(), (dir + "/COM7").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/absent").c_str(), (dir + "/COM8").c_str()), 0);
  for (const char *name : {"COM7", "COM8", "COM9", "/dev/null"}) {
    std::string why;
    EXPECT_EQ(qp::comport_open(name, &why), -1) << name;
    EXPECT_FALSE(why.empty()) << name;
  }
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep me");
  struct stat st;
  EXPECT_NE(lstat((dir + "/absent").c_str(), &st), 0);
  unlink((dir + "/COM7").c_str());
  unlink((dir + "/COM8").c_str());
  unlink(file.c_str());
}

TEST_F(PortTest, IsExclusiveUntilClosedAndAbsolutePathsWork) {
  OpenFail why;
  EXPECT_EQ(port_open_text(line.name, &why), 0u);
  EXPECT_EQ(why, OpenFail::open);
  EXPECT_EQ(port_open_text(line.slave, &why), 0u);  // the same device by path
  ASSERT_TRUE(port_close(h));
  const Handle again = port_open_text(line.slave, &why);
  EXPECT_NE(again, 0u);
  EXPECT_NE(again, h);  // handles are not reused
}

// A handle no open port has fails like the call would, and never reaches another port.
TEST_F(PortTest, UnknownHandlesReachNothing) {
  for (double bad :
       {0.0, -1.0, double(h) + 1, 1e300, std::nan(""), double(INFINITY), 4294967296.0 + h}) {
    EXPECT_EQ(port_find(bad), nullptr) << bad;
    EXPECT_FALSE(port_close(bad)) << bad;
  }
  EXPECT_EQ(port_find(h + 0.7), p);  // handles are truncated like every count
  uint32_t written = 0;
  ASSERT_TRUE(port_write(*p, "still open", &written));
  EXPECT_EQ(line.receive(10), "still open");
}

TEST_F(PortTest, BytesPassUnchangedBothWays) {
  const std::string bytes = all_bytes();
  uint32_t written = 0;
  ASSERT_TRUE(port_write(*p, bytes, &written));
  EXPECT_EQ(written, bytes.size());
  EXPECT_EQ(line.receive(bytes.size() + 1, 500), bytes);

  set_timeouts(0, 0, 2000);
  line.send(bytes);
  std::string got;
  ASSERT_TRUE(port_read(*p, static_cast<uint32_t>(bytes.size()), &got));
  EXPECT_EQ(got, bytes);
}

struct ControlCase {
  const char *text;
  speed_t speed;
  uint8_t data, parity, stop;  // ByteSize, Parity, StopBits
  bool rtscts, ixon, ixoff;
  uint32_t dtr, rts;  // fDtrControl, fRtsControl
};

// Each control string, as the far end of the line sees the settings. A pseudo-terminal carries
// no framing (the kernel keeps it at 8 data bits without parity), so data bits and parity are
// read from the port's settings here; DcbToTermios shows their line settings.
TEST(ControlStrings, SetTheLineAsTheFarEndSeesIt) {
  const ControlCase cases[] = {
      {"baud=19200 parity=N data=8 stop=1", B19200, 8, 0, 0, false, false, false, 1, 1},
      {"BAUD=96 PARITY=e DATA=7 STOP=2", B9600, 7, 2, 2, false, false, false, 1, 1},
      {"baud=1200 parity=o data=5 stop=1.5", B1200, 5, 1, 1, false, false, false, 1, 1},
      {"baud=115200 parity=m data=8 xon=on", B115200, 8, 3, 0, false, true, true, 1, 1},
      {"baud=57600 parity=s octs=on rts=hs dtr=off", B57600, 8, 4, 0, true, false, false, 0, 2},
      {"baud=110", B110, 8, 0, 2, false, false, false, 1, 1},
      {"19200,n,8,1", B19200, 8, 0, 0, false, false, false, 1, 1},
      {"96,e,7,1,x", B9600, 7, 2, 0, false, true, true, 1, 1},
      {"38400,o,6,2,p", B38400, 6, 1, 2, true, false, false, 2, 2},
      {"4800", B4800, 8, 0, 0, false, false, false, 1, 1},
  };
  for (const ControlCase &c : cases) {
    Line line(2);
    OpenFail why;
    const Handle h = port_open_text(line.name + ":" + c.text, &why);
    ASSERT_NE(h, 0u) << c.text;
    const termios t = line.seen();
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.text;
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stop != 0) << c.text;
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts) << c.text;
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.ixon) << c.text;
    EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.ixoff) << c.text;
    // Still raw: no byte is translated on the way in or out.
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u) << c.text;
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << c.text;
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << c.text;
    Dcb d;
    ASSERT_TRUE(port_get_state(*port_find(h), &d));
    EXPECT_EQ(d.ByteSize, c.data) << c.text;
    EXPECT_EQ(d.Parity, c.parity) << c.text;
    EXPECT_EQ(d.StopBits, c.stop) << c.text;
    EXPECT_EQ(get_bits(d.flags, kDtrControl, 2), c.dtr) << c.text;
    EXPECT_EQ(get_bits(d.flags, kRtsControl, 2), c.rts) << c.text;
    port_close(h);
  }
}

TEST(ControlStrings, DcbToTermiosFraming) {
  struct Case {
    uint8_t data, parity, stop;
    tcflag_t cflag;  // of CSIZE, PARENB, PARODD, CMSPAR, CSTOPB
  } cases[] = {
      {8, 0, 0, CS8},
      {7, 2, 0, CS7 | PARENB},
      {7, 1, 2, CS7 | PARENB | PARODD | CSTOPB},
      {6, 3, 0, CS6 | PARENB | PARODD | CMSPAR},
      {5, 4, 1, CS5 | PARENB | CMSPAR | CSTOPB},
  };
  for (const Case &c : cases) {
    termios t{};
    t.c_cflag = CS8 | PARENB | PARODD | CMSPAR | CSTOPB | CREAD | CLOCAL;
    Dcb d;
    d.ByteSize = c.data;
    d.Parity = c.parity;
    d.StopBits = c.stop;
    dcb_to_termios(d, &t);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB), c.cflag) << int(c.data);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));  // the rest is kept
  }
}

TEST(ControlStrings, TimeoutSwitchAndMalformedStrings) {
  Line line(2);
  OpenFail why;
  Handle h = port_open_text(line.name + ":baud=9600 to=on", &why);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(port_find(h)->timeouts.WriteTotalTimeoutConstant, 60000u);
  EXPECT_EQ(port_find(h)->timeouts.ReadTotalTimeoutConstant,
            kOpenTimeouts.ReadTotalTimeoutConstant);
  port_close(h);

  for (const char *bad : {"baud=abc", "baud=", "=9600", "parity=x", "data=9", "stop=3",
                          "speed=9600", "baud=9600 rts=tgx", "dtr=tg", "96,q", "96,n,8,1,q",
                          "96,n,8,1,x,1", ",n,8,1", "9600,n,4", "baud=0"}) {
    EXPECT_EQ(port_open_text(line.name + ":" + bad, &why), 0u) << bad;
    EXPECT_EQ(why, OpenFail::control) << bad;
    EXPECT_EQ(port_count(), 0u) << bad;  // closed again, lock released
  }
  // A combination the line cannot carry parses, but the device settings refuse it.
  EXPECT_EQ(port_open_text(line.name + ":baud=9600 data=8 stop=1.5", &why), 0u);
  EXPECT_EQ(why, OpenFail::set_state);
  EXPECT_NE(h = port_open_text(line.name, &why), 0u);
  port_close(h);
}

// The structure read back and written unchanged leaves the line as it was; one changed member
// changes only its setting; members without a Linux counterpart keep their values.
TEST_F(PortTest, SettingsRoundTrip) {
  Dcb d;
  ASSERT_TRUE(port_get_state(*p, &d));
  EXPECT_EQ(d.BaudRate, 9600u);
  const termios before = line.seen();
  ASSERT_TRUE(port_set_state(*p, d));
  termios after = line.seen();
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);

  Dcb faster = d;
  faster.BaudRate = 19200;
  faster.XonLim = 100;
  faster.EofChar = 0xFF;
  set_bits(&faster.flags, kDsrSensitivity, 1, 1);
  set_bits(&faster.flags, kNull, 1, 1);
  ASSERT_TRUE(port_set_state(*p, faster));
  after = line.seen();
  EXPECT_EQ(cfgetospeed(&after), B19200);
  EXPECT_EQ(after.c_cflag & ~CBAUD, before.c_cflag & ~CBAUD);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  Dcb back;
  ASSERT_TRUE(port_get_state(*p, &back));
  EXPECT_EQ(back, faster);

  // A rate without a classic code is carried as a number.
  faster.BaudRate = 12345;
  ASSERT_TRUE(port_set_state(*p, faster));
  ASSERT_TRUE(port_get_state(*p, &back));
  EXPECT_EQ(back.BaudRate, 12345u);

  // Settings the line cannot take change nothing.
  for (auto spoil : {+[](Dcb &x) { x.ByteSize = 9; }, +[](Dcb &x) { x.ByteSize = 4; },
                     +[](Dcb &x) { x.StopBits = 1; }, +[](Dcb &x) { x.Parity = 5; },
                     +[](Dcb &x) { x.BaudRate = 0; }, +[](Dcb &x) { x.StopBits = 3; }}) {
    Dcb bad = back;
    spoil(bad);
    EXPECT_FALSE(port_set_state(*p, bad));
    Dcb still;
    ASSERT_TRUE(port_get_state(*p, &still));
    EXPECT_EQ(still, back);
  }
}

TEST(Fields, ReadSignedCharactersAndStoreLowBits) {
  Dcb d;
  const Field *xon = nullptr, *dtr = nullptr, *lim = nullptr, *baud = nullptr;
  for (const Field &f : kDcbFields) {
    const std::string n = f.name;
    if (n == "XonChar") xon = &f;
    if (n == "fDtrControl") dtr = &f;
    if (n == "XonLim") lim = &f;
    if (n == "BaudRate") baud = &f;
  }
  ASSERT_TRUE(xon && dtr && lim && baud);
  field_set(&d, *xon, 255);
  EXPECT_EQ(field_get(&d, *xon), -1);
  field_set(&d, *xon, -128);
  EXPECT_EQ(d.XonChar, 0x80);
  field_set(&d, *dtr, 7);  // two bits
  EXPECT_EQ(field_get(&d, *dtr), 3);
  EXPECT_EQ(get_bits(d.flags, kDsrSensitivity, 1), 0u);  // the neighbour bit is untouched
  field_set(&d, *lim, 65537);
  EXPECT_EQ(d.XonLim, 1);
  field_set(&d, *baud, -1);
  EXPECT_EQ(field_get(&d, *baud), 4294967295.0);

  Timeouts t;
  field_set(&t, kTimeoutFields[0], -1);
  EXPECT_EQ(t.ReadIntervalTimeout, kMaxDword);
}

// Reads under the time-out rules, with short time-outs.
TEST_F(PortTest, ReadTimeouts) {
  std::string got;
  int64_t t0 = now_ms();
  set_timeouts(0, 0, 60);  // nothing comes: empty after the constant
  ASSERT_TRUE(port_read(*p, 4, &got));
  EXPECT_EQ(got, "");
  EXPECT_GE(now_ms() - t0, 60);

  set_timeouts(0, 20, 0);  // 20 ms per byte asked for
  t0 = now_ms();
  ASSERT_TRUE(port_read(*p, 5, &got));
  EXPECT_GE(now_ms() - t0, 100);

  set_timeouts(40, 0, 20000);  // the interval ends a read long before the total
  line.send("ab");
  t0 = now_ms();
  ASSERT_TRUE(port_read(*p, 10, &got));
  EXPECT_EQ(got, "ab");
  EXPECT_LT(now_ms() - t0, 10000);

  set_timeouts(kMaxDword, 0, 0);  // at once, with what is there
  t0 = now_ms();
  ASSERT_TRUE(port_read(*p, 10, &got));
  EXPECT_EQ(got, "");
  line.send("xyz");
  ASSERT_TRUE(line.input_waiting());
  ASSERT_TRUE(port_read(*p, 10, &got));
  EXPECT_EQ(got, "xyz");
  EXPECT_LT(now_ms() - t0, 10000);

  set_timeouts(kMaxDword, kMaxDword, 80);  // the first byte ends the wait, none ends it late
  t0 = now_ms();
  ASSERT_TRUE(port_read(*p, 10, &got));
  EXPECT_EQ(got, "");
  EXPECT_GE(now_ms() - t0, 80);
  line.send("q");
  ASSERT_TRUE(port_read(*p, 10, &got));
  EXPECT_EQ(got, "q");
}

TEST_F(PortTest, ReadsUpToTheTerminatorAndKeepsTheRest) {
  set_timeouts(0, 0, 100);
  line.send("OK\rMORE\nrest");
  std::string got;
  ASSERT_TRUE(port_read_until(*p, '\r', &got));
  EXPECT_EQ(got, "OK");
  ASSERT_TRUE(port_read_until(*p, '\n', &got));
  EXPECT_EQ(got, "MORE");
  ASSERT_TRUE(port_read_until(*p, '\r', &got));  // no terminator: all bytes after the time-out
  EXPECT_EQ(got, "rest");
  ASSERT_TRUE(port_read_until(*p, '\r', &got));
  EXPECT_EQ(got, "");
  line.send(std::string("\0\xff\r", 3));
  ASSERT_TRUE(port_read_until(*p, '\r', &got));
  EXPECT_EQ(got, std::string("\0\xff", 2));
}

// A device that fails loses nothing already taken: the bytes wait in the receive queue.
TEST_F(PortTest, FailedReadsAndWritesAreReported) {
  set_timeouts(0, 0, 100);
  line.hang_up();
  std::string got;
  EXPECT_FALSE(port_read(*p, 4, &got));
  uint32_t written = 0;
  EXPECT_FALSE(port_write(*p, "x", &written));
}

// Nobody reads the far end: the write stops at its time-out and says how much went out.
TEST_F(PortTest, WriteTimesOutWithTheCountWritten) {
  p->timeouts.WriteTotalTimeoutMultiplier = 0;
  p->timeouts.WriteTotalTimeoutConstant = 50;
  const std::string big(1 << 20, 'w');
  uint32_t written = 0;
  const int64_t t0 = now_ms();
  ASSERT_TRUE(port_write(*p, big, &written));
  EXPECT_GE(now_ms() - t0, 50);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
}

}  // namespace
