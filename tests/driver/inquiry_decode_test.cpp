// INQUIRY answers decoded into configuration records: the simulated box's answers per model and
// state, the designator position rules, flags, serial numbers, null and failed inquiries, short
// inquiries settled by LUN 7, and the printed record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "boxsim/config.h"
#include "boxsim/inquiry.h"
#include "capi_call.h"
#include "qrlinq.h"

using quarlo::InquiryKind;
using quarlo::SCSIidConfig;

namespace {

SCSIidConfig decode(const uint8_t *a, size_t n = quarlo::kInquiryBytes, SCSIidConfig prev = {}) {
  return quarlo::decodeInquiry(prev, true, a, n).rec;
}

boxsim::BoxConfig box(const std::string &body) {
  boxsim::BusConfig cfg;
  std::string why;
  EXPECT_TRUE(boxsim::parse_sim_description(body, &cfg, &why)) << why;
  for (const auto &b : cfg.boxes)
    if (b) return *b;
  return {};
}

bool same(const SCSIidConfig &a, const SCSIidConfig &b) {
  return a.isSCSIdevice == b.isSCSIdevice && a.isApplionflag == b.isApplionflag &&
         a.isrunning == b.isrunning && a.ModelCode == b.ModelCode && a.serialnum == b.serialnum &&
         a.bw == b.bw && a.inchans == b.inchans && a.outchans == b.outchans &&
         a.sramKw == b.sramKw && a.dramKw == b.dramKw && a.timecodeProms == b.timecodeProms &&
         a.timecodeExe == b.timecodeExe && !memcmp(a.promver, b.promver, 6) &&
         !memcmp(a.codever, b.codever, 6) && a.defaulted == b.defaulted;
}

std::string ver(const char *v) {
  return std::string(v, strnlen(v, 4));
}

// Every box model in each state it can answer from, decoded and compared with what the box was
// configured to be.
TEST(InquiryDecode, SimulatedBoxesPerModelAndState) {
  const struct {
    const char *body;
    bool running;
    InquiryKind kind;
    int isrunning, model;
  } cases[] = {
      {"QA2@1/sn=17/prom=1.02/promtime=5", false, InquiryKind::longForm, 0, 0},
      {"QA2a@1/sn=65535", false, InquiryKind::longForm, 0, 2},
      {"QA4@1/sn=0/sram=32/dram=2048", false, InquiryKind::longForm, 0, 1},
      {"QB1@1/sn=4711", false, InquiryKind::longForm, 0, 3},
      {"QA2@1/sn=17/fw=3.20/fwtime=99", true, InquiryKind::longForm, 2, 0},
      {"QA2a@1/inq=long/prom=1.00", true, InquiryKind::longForm, 2, 2},
      {"QA4@1/inq=long/tagged=1/nd=1", true, InquiryKind::longForm, 2, 1},
      {"QB1@1/inq=short", true, InquiryKind::shortForm, 3, 3},
      {"QA4@1/inq=short/tagged=1", true, InquiryKind::shortForm, 3, 1},
      {"QA2@1/bw=100000/in=3/out=1", false, InquiryKind::longForm, 0, 0},
      {"QA2a@1/bw=96000/in=1/out=2", true, InquiryKind::longForm, 2, 2},
      {"QA4@1/bw=5000/in=0/out=0", false, InquiryKind::longForm, 0, 0},
      {"QA2@1/bw=50000/in=4", true, InquiryKind::longForm, 2, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    const boxsim::BoxConfig b = box(c.body);
    const auto answer = boxsim::inquiry_answer(b, c.running);
    const char state = boxsim::inquiry_state_letter(b, c.running);
    const quarlo::InquiryDecode d = quarlo::decodeInquiry({}, true, answer.data(), answer.size());
    const SCSIidConfig &r = d.rec;
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(r.isApplionflag, b.tagged ? 2 : 1);
    EXPECT_EQ(r.isrunning, c.isrunning);
    EXPECT_EQ(r.ModelCode, c.model);
    // A simulated box has at most 100 kHz; larger designators are in DesignatorPositionRules.
    EXPECT_EQ(r.bw, int32_t(b.bandwidth_hz));
    EXPECT_EQ(r.inchans, b.inputs);
    EXPECT_EQ(r.outchans, b.outputs);
    EXPECT_EQ(std::string(d.text, 28), std::string(reinterpret_cast<const char *>(&answer[8]), 28));
    if (c.kind == InquiryKind::shortForm) {
      // Nothing else is read from a short inquiry.
      EXPECT_EQ(r.isSCSIdevice, 1);
      EXPECT_EQ(r.sramKw, 0);
      EXPECT_EQ(r.serialnum, 0);
      EXPECT_EQ(ver(r.promver), "");
      EXPECT_EQ(ver(r.codever), "");
      continue;
    }
    EXPECT_EQ(r.isSCSIdevice, b.no_disconnect ? 3 : 1);
    EXPECT_EQ(r.serialnum, b.serial);
    EXPECT_EQ(r.sramKw, b.sram_kw);
    EXPECT_EQ(r.dramKw, b.dram_kw);
    const std::string prom(b.prom_version.data(), 4), code(b.code_version.data(), 4);
    const bool showsProm = state == 'B' || state == '_';
    const bool showsCode = state == ' ' || state == '_';
    EXPECT_EQ(ver(r.promver), showsProm ? prom : "");
    EXPECT_EQ(r.timecodeProms, showsProm ? int32_t(b.prom_time) : 0);
    EXPECT_EQ(ver(r.codever), showsCode ? code : "");
    EXPECT_EQ(r.timecodeExe, showsCode ? int32_t(b.code_time) : 0);
    EXPECT_EQ(r.defaulted, 0);
  }
}

// An answer with vendor "ORVN", the state letter and the bytes given from byte 26 on.
std::array<uint8_t, 62> answer(const char *designator, char state = ' ', const char *rev = "3.19",
                               const char *serial = "1234   ") {
  std::array<uint8_t, 62> a{};
  memcpy(&a[8], "ORVN    Quarlo DSA      ", 24);
  memcpy(&a[26], designator, strlen(designator));
  memcpy(&a[32], rev, 4);
  memcpy(&a[36], serial, strlen(serial));
  a[45] = uint8_t(state);
  a[46] = 64;
  a[49] = 4;
  return a;
}

TEST(InquiryDecode, DesignatorPositionRules) {
  const struct {
    const char *designator;  // bytes 26-31
    const char *rev;         // bytes 32-35 (the suffix of a 6-character designator lies here)
    int bw, in, out, model;
  } cases[] = {
      {"30-12a", "3.19", 30000, 1, 2, 2},
      {"30-12A", "3.19", 30000, 1, 2, 2},
      {"20-22 ", "a.19", 20000, 2, 2, 0},
      {"100-31", "3.19", 100000, 3, 1, 0},
      {"100-31", "a.19", 100000, 3, 1, 2},  // the suffix is byte 32
      {"50-42 ", "3.19", 50000, 4, 2, 3},   // 50 kHz is QB1 whatever the inputs
      {"20-42a", "3.19", 20000, 4, 2, 1},   // four inputs is QA4 whatever the suffix
      {"05-21 ", "3.19", 5000, 2, 1, 0},
      {"xx-21 ", "3.19", 20000, 2, 1, 0},  // garbage digits
      {"?"
       "?-21 ",
       "3.19", 20000, 2, 1, 0},
      {"0:-21 ", "3.19", 10000, 2, 1, 0},  // ":" counts as 10
      {"::-21 ", "3.19", 20000, 2, 1, 0},  // 110000 is above 100000
      {"200-21", "3.19", 20000, 2, 1, 0},  // 200000 too
      {"20-92 ", "3.19", 20000, 2, 2, 0},  // 9 inputs become 2
      {"20-4x ", "3.19", 20000, 4, 2, 1},  // outputs out of range become 2
      {"20- 0 ", "3.19", 20000, 2, 0, 0},  // a blank input digit: -16, then 2
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.designator) + " " + c.rev);
    const auto a = answer(c.designator, ' ', c.rev);
    const SCSIidConfig r = decode(a.data());
    EXPECT_EQ(r.bw, c.bw);
    EXPECT_EQ(r.inchans, c.in);
    EXPECT_EQ(r.outchans, c.out);
    EXPECT_EQ(r.ModelCode, c.model);
  }
}

TEST(InquiryDecode, FlagsAndSerialNumbers) {
  const struct {
    const char *serial;  // from byte 36
    char b43, b44, state;
    int serialnum, isSCSIdevice, isApplionflag;
  } cases[] = {
      {"4711   ", ' ', ' ', ' ', 4711, 1, 1}, {"4711   ", ',', '!', ' ', 4711, 3, 2},
      {"4711   ", ',', '!', '*', 0, 1, 2},   // a short inquiry reads neither serial nor "!"
      {"12x4   ", ' ', ' ', 'B', 12, 1, 1},  // reading stops at the first non-digit
      {"65536  ", ' ', ' ', '_', 0, 1, 1},   // kept to 16 bits
      {"70000  ", ' ', ' ', '_', 4464, 1, 1}, {"       ", ' ', ' ', ' ', 0, 1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.serial);
    auto a = answer("20-42 ", c.state, "3.19", c.serial);
    a[43] = uint8_t(c.b43), a[44] = uint8_t(c.b44);
    const SCSIidConfig r = decode(a.data());
    EXPECT_EQ(r.serialnum, c.serialnum);
    EXPECT_EQ(r.isSCSIdevice, c.isSCSIdevice);
    EXPECT_EQ(r.isApplionflag, c.isApplionflag);
  }
  // The state letter at byte 45 ends the longest number a long inquiry can carry.
  auto a = answer("20-42 ", '_', "3.19", "123456789");
  EXPECT_EQ(decode(a.data()).serialnum, 123456789 % 65536);
}

TEST(InquiryDecode, NullFailedAndForeignAnswers) {
  SCSIidConfig instrument = decode(answer("20-42 ", '_', "1.39", "321    ").data());
  ASSERT_EQ(instrument.isApplionflag, 1);
  ASSERT_EQ(instrument.serialnum, 321);

  // Four zero vendor bytes from a known instrument keep its record.
  std::array<uint8_t, 62> null{};
  auto d = quarlo::decodeInquiry(instrument, true, null.data(), null.size());
  EXPECT_EQ(d.kind, InquiryKind::null);
  EXPECT_EQ(d.rec.serialnum, 321);
  EXPECT_EQ(d.rec.isApplionflag, 1);
  EXPECT_EQ(d.rec.isrunning, 2);

  // From any other device it is a device that is no instrument.
  d = quarlo::decodeInquiry({}, true, null.data(), null.size());
  EXPECT_EQ(d.kind, InquiryKind::device);
  EXPECT_EQ(d.rec.isSCSIdevice, 1);
  EXPECT_EQ(d.rec.isApplionflag, 0);

  // Another vendor: the instrument fields are cleared.
  auto disk = answer("20-42 ", '_');
  memcpy(&disk[8], "ACME", 4);
  d = quarlo::decodeInquiry(instrument, true, disk.data(), disk.size());
  EXPECT_EQ(d.kind, InquiryKind::device);
  EXPECT_EQ(d.rec.isSCSIdevice, 1);
  EXPECT_EQ(d.rec.isApplionflag, 0);
  EXPECT_EQ(d.rec.isrunning, 0);
  EXPECT_EQ(d.rec.ModelCode, 0);
  EXPECT_EQ(d.rec.timecodeExe, 0);
  EXPECT_EQ(ver(d.rec.promver), "");
  EXPECT_EQ(ver(d.rec.codever), "");

  // An inquiry that did not complete, or timed out, leaves nothing of the record.
  d = quarlo::decodeInquiry(instrument, false, disk.data(), disk.size());
  EXPECT_EQ(d.kind, InquiryKind::failed);
  EXPECT_TRUE(same(d.rec, SCSIidConfig{}));
  quarlo::inqResetForTests();
  quarlo::g_inq.scsiFig[2] = instrument;
  quarlo::inquiryTimedOut(2);
  EXPECT_EQ(quarlo::g_inq.scsiFig[2].serialnum, 0);
  EXPECT_EQ(quarlo::g_inq.scsiFig[2].isSCSIdevice, 0);
  EXPECT_EQ(quarlo::g_inq.scsiFig[2].bw, 0);

  // A short transfer: the bytes that did not come count as zero.
  const auto full = answer("20-42 ", '_', "1.39", "321    ");
  const SCSIidConfig cut = decode(full.data(), 46);
  EXPECT_EQ(cut.isrunning, 2);
  EXPECT_EQ(cut.sramKw, 0);
  EXPECT_EQ(cut.dramKw, 0);
  EXPECT_EQ(decode(nullptr, 0).isApplionflag, 0);
}

TEST(InquiryDecode, ShortInquiriesAreSettledByLun7) {
  const auto shortAnswer = answer("50-21 ", '*');
  const SCSIidConfig fresh = decode(shortAnswer.data());
  ASSERT_EQ(fresh.isrunning, 3);

  // Ready: running, with the assumed values marked as assumed.
  SCSIidConfig r = quarlo::settleShortInquiry(fresh, true);
  EXPECT_EQ(r.isrunning, 2);
  EXPECT_EQ(r.defaulted, 1);
  EXPECT_EQ(r.sramKw, 60);
  EXPECT_EQ(r.dramKw, 768);
  EXPECT_EQ(r.serialnum, 1234);
  EXPECT_EQ(ver(r.promver), "1.39");
  EXPECT_EQ(ver(r.codever), "3.19");
  EXPECT_EQ(r.timecodeProms, 0x386C9A86);
  EXPECT_EQ(r.timecodeExe, 0x386C9A86);
  EXPECT_EQ(r.ModelCode, 3);

  EXPECT_EQ(quarlo::settleShortInquiry(fresh, false).isrunning, 0);

  // A record that knows its memory from an earlier long inquiry keeps what the box reported.
  const SCSIidConfig fromProm = decode(answer("50-21 ", 'B', "1.02", "77     ").data());
  r = quarlo::settleShortInquiry(decode(shortAnswer.data(), 62, fromProm), true);
  EXPECT_EQ(r.isrunning, 2);
  EXPECT_EQ(r.defaulted, 0);
  EXPECT_EQ(r.serialnum, 77);
  EXPECT_EQ(ver(r.promver), "1.02");

  // Long inquiries and non-instruments are not touched.
  const SCSIidConfig longForm = decode(answer("50-21 ", ' ').data());
  EXPECT_TRUE(same(longForm, quarlo::settleShortInquiry(longForm, false)));
  EXPECT_TRUE(same(SCSIidConfig{}, quarlo::settleShortInquiry(SCSIidConfig{}, true)));

  // A later long inquiry reports real values: the mark goes.
  const SCSIidConfig after =
      decode(answer("50-21 ", '_').data(), 62, quarlo::settleShortInquiry(fresh, true));
  EXPECT_EQ(after.defaulted, 0);
  EXPECT_EQ(after.sramKw, 64);
}

class InquiryRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetDriver();
    quarlo::inqResetForTests();
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(InquiryRecords, CompletionFillsTheRecordOfItsTarget) {
  const auto a = answer("20-42 ", '*');
  quarlo::inquiryDone(4, 1, a.data(), a.size());
  EXPECT_TRUE(quarlo::g_inq.ShortenedInquiry);
  EXPECT_EQ(quarlo::g_inq.scsiFig[4].isrunning, 3);
  EXPECT_EQ(std::string(quarlo::g_inq.scsiInqText[4]), "ORVN    Quarlo DSA20-42 3.19");
  quarlo::settleInquiry(4, true);
  EXPECT_EQ(quarlo::g_inq.scsiFig[4].isrunning, 2);

  std::array<uint8_t, 62> null{};
  quarlo::inquiryDone(4, 1, null.data(), null.size());
  EXPECT_EQ(quarlo::g_inq.nullInquiries, 1);
  EXPECT_EQ(quarlo::g_inq.scsiFig[4].isApplionflag, 1);
  quarlo::inquiryDone(4, 4, a.data(), a.size());  // ended in error
  EXPECT_EQ(quarlo::g_inq.scsiFig[4].isApplionflag, 0);

  // Ids outside 0-7 are ignored.
  quarlo::inquiryDone(8, 1, a.data(), a.size());
  quarlo::inquiryDone(-1, 1, a.data(), a.size());
  quarlo::inquiryTimedOut(9);
  quarlo::settleInquiry(-3, true);
}

TEST_F(InquiryRecords, PrintedRecord) {
  auto a = answer("20-42 ", '_', "1.39", "321    ");
  a[44] = '!';
  for (int i = 0; i < 4; ++i) a[50 + i] = uint8_t(0x386C9A86u >> (8 * i));
  memcpy(&a[54], "3.19", 4);
  for (int i = 0; i < 4; ++i) a[58 + i] = uint8_t(0x386C9A87u >> (8 * i));
  quarlo::inquiryDone(1, 1, a.data(), a.size());
  quarlo::pfig(1, true);
  EXPECT_EQ(test::printed(),
            "\nscsiFig[1]: isSCSI=3,isApp =1 isrunning=2\n"
            "SN =321, bw=20000,in=4,out=2,sramKw=64.,dramKw=1024.\n"
            " NDBoot Prom : V1.39 Fri Dec 31 11:59:02 1999\n"
            "Quarlo.out: V3.19 Fri Dec 31 11:59:03 1999\n");
  test::printed().clear();
  quarlo::pfig(1, false);
  EXPECT_EQ(test::printed().substr(0, 10), "SN 321  ND");
  test::printed().clear();
  quarlo::pfig(0, false);  // no instrument: nothing
  quarlo::pfig(9, true);
  EXPECT_EQ(test::printed(), "");
  quarlo::pfig(0, true);
  EXPECT_EQ(test::printed(), "\nscsiFig[0]: isSCSI=0,isApp =0 isrunning=0\n");
}

TEST_F(InquiryRecords, WriteTargetAndVersion) {
  // write_target 5 holds nothing: it moves to the first instrument among ids 0-6.
  const auto a = answer("20-42 ", ' ', "3.21");
  quarlo::inquiryDone(6, 1, a.data(), a.size());
  quarlo::inquiryDone(3, 1, a.data(), a.size());
  quarlo::setWtarget();
  EXPECT_EQ(quarlo::g_inq.write_target, 3);
  EXPECT_STREQ(quarlo::getQrlVerString(), "3.21");
  quarlo::g_inq.write_target = 6;
  quarlo::setWtarget();
  EXPECT_EQ(quarlo::g_inq.write_target, 6);
  // Id 7 is never chosen.
  quarlo::inqResetForTests();
  quarlo::inquiryDone(7, 1, a.data(), a.size());
  quarlo::setWtarget();
  EXPECT_EQ(quarlo::g_inq.write_target, 5);
  EXPECT_STREQ(quarlo::getQrlVerString(), "");
}

}  // namespace
