// The status channel: decoding of status blocks (written by the simulated box's own encoder) into
// the status and capture state, each block decoded once, overloads limited to a box's own inputs,
// the request bookkeeping in polled and notification-driven mode over a recording port, kills,
// the hourly flush, box numbers from callers, and the client notices.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "boxsim/bus.h"
#include "capi_call.h"
#include "platform/clock.h"
#include "platform/reset.h"
#include "platform/window.h"
#include "reqstat.h"
#include "status_group.h"

using boxsim::make_status_block;
using quarlo::g_capture;
using quarlo::g_inst;
using quarlo::g_status;

namespace {

// The scale for gain code 0; each higher code halves it, so codes 1, 2 and 3 give kScale/2, /4 and
// /8 in the gain_codes case.
constexpr float kScale = 0.00043159258f;

// Records what the status channel asks of the transport.
struct FakePort {
  // Each status request word sent, with its box.
  std::vector<std::pair<int, uint32_t>> sends;
  // Each receive posted, with its box and whether a notice was asked for.
  std::vector<std::pair<int, bool>> posts;
  std::vector<int> takeBacks, finishes, inquiries;
  // What send and post report back: send's 1 and post's 0 are success, as the request tests show;
  // setting sendResult to 0 or postResult to 4 makes them fail.
  int sendResult = 1, postResult = 0;
  // Returned by noPosting; when true, statusSlotStat reports no status, and DecodeStatus goes by
  // the slot's pSRBstat byte instead.
  bool noPosting = false;
  quarlo::StatusPort port;

  // Every callback is a captureless lambda that recovers the FakePort from ctx, so the port
  // carries no other state.
  FakePort() {
    port.ctx = this;
    port.send = [](void *c, int box, uint32_t word) {
      auto *f = static_cast<FakePort *>(c);
      f->sends.emplace_back(box, word);
      return f->sendResult;
    };
    // Checks that each receive targets the box's own statbuf with 20 bytes, the size of one status
    // block.
    port.post = [](void *c, int box, uint8_t *buf, uint32_t bytes, bool notify) {
      auto *f = static_cast<FakePort *>(c);
      EXPECT_EQ(buf, g_status.statbuf[box]);
      EXPECT_EQ(bytes, 20u);
      f->posts.emplace_back(box, notify);
      return f->postResult;
    };
    port.takeBack = [](void *c, int box) { static_cast<FakePort *>(c)->takeBacks.push_back(box); };
    port.noPosting = [](void *c) { return static_cast<FakePort *>(c)->noPosting; };
    port.finish = [](void *c, int box) { static_cast<FakePort *>(c)->finishes.push_back(box); };
    port.inquiryData = [](void *c, int box, const uint8_t *) {
      static_cast<FakePort *>(c)->inquiries.push_back(box);
    };
    // Box n is target n+1, which is why box 0's failures name Target 1.
    port.targetOf = [](void *, int box) { return box + 1; };
  }
};

// Reads the record's first four bytes, low byte first; after a decode or a kill they must equal
// kStatusPrimed, the stamp that marks the record as not yet written by the box.
uint32_t word0(int box) {
  const uint8_t *p = g_status.statbuf[box];
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Command code in bits 8 to 15 and the bias wish in bit 16: request(0x51, true) is 0x00015100.
constexpr uint32_t request(uint8_t cmnd, bool bias = false) {
  return uint32_t(cmnd) << 8 | uint32_t(bias) << 16;
}

// A group of boxes with the given input counts, each with its status record on its slot, primed.
class StatusChannel : public test::StatusGroupTest {
 protected:
  // Two boxes of four inputs each, with every send, post, take-back and finish going to the fake
  // port.
  void SetUp() override {
    StatusGroupTest::SetUp();
    layout({4, 4});
    g_status.statusPort = &fake.port;
  }
  std::string &printed() { return test::printed(); }
  FakePort fake;
};

// ---- decoding --------------------------------------------------------------------------------

struct DecodeCase {
  const char *name;
  int box;
  boxsim::StatusBlock block;
  // Checks the state the block must leave behind; it gets the port so a case can look at what was
  // recorded.
  std::function<void(FakePort &)> expect;
};

// The speed word carries the float's raw bits: 12.5f becomes 0x41480000.
uint32_t bitsOf(float f) {
  return std::bit_cast<uint32_t>(f);
}

// Each make_status_block takes the block type, how many data words the decoder may use, the
// overload byte, the done flag and the data words; for type 0x50 the low byte of the first word is
// the event code.
const DecodeCase kDecodeCases[] = {
    {"sync_cable", 0, make_status_block(0x50, 1, 0, false, {0x0301}),
     [](FakePort &) {
       // 0x0301 holds event code 1 in the low byte, 3 in the next byte, and zero in the upper
       // half.
       EXPECT_EQ(g_status.errcode, 1);
       EXPECT_EQ(g_status.errbyte2, 3);
       EXPECT_EQ(g_status.errhiword, 0);
       EXPECT_STREQ(quarlo::geterrorstr(g_status.errcode), "MultiBox Sync Cable Error");
     }},
    {"error_report", 0, make_status_block(0x50, 4, 0, false, {0x12340004, 11, 22, 33}),
     [](FakePort &) {
       // 0x12340004 holds code 4 with 0x1234 as the high word; the three words after it land in
       // lStatReturn.
       EXPECT_EQ(g_status.errcode, 4);
       EXPECT_EQ(g_status.errhiword, 0x1234);
       EXPECT_EQ(g_status.lStatReturn[0], 11u);
       EXPECT_EQ(g_status.lStatReturn[1], 22u);
       EXPECT_EQ(g_status.lStatReturn[2], 33u);
       // Codes without a text of their own read as "Error" and the code plus one: 4 gives Error 5,
       // 5 gives Error 6, 200 gives Error 201.
       EXPECT_STREQ(quarlo::geterrorstr(g_status.errcode), "Error 5");
     }},
    {"speed", 0, make_status_block(0x50, 2, 0, false, {7, bitsOf(12.5f)}),
     [](FakePort &) {
       // Code 7: the second word is the speed as float bits, and the new-speed flag is raised.
       EXPECT_EQ(g_status.l_bNewSpeed, 1);
       EXPECT_EQ(g_status.RPS, 12.5);
     }},
    // Box 1's first input is system channel 5; codes 2, 1, 0, 3 for its four inputs, and a code
    // in the next nibble that belongs to no input of the box.
    {"gain_codes", 1,
     make_status_block(0x50, 1, 0, false, {8 | 2 << 8 | 1 << 12 | 3 << 20 | 5 << 24}),
     [](FakePort &) {
       // Code 8 gives one nibble per input from bit 8: box 1's inputs, channels 5 to 8, get codes
       // 2, 1, 0 and 3, so kScale/4, /2, /1 and /8; the nibble at bit 24 and channels 4 and 9 stay
       // untouched.
       EXPECT_FLOAT_EQ(g_inst.Tscale[5], kScale / 4);
       EXPECT_FLOAT_EQ(g_inst.Tscale[6], kScale / 2);
       EXPECT_FLOAT_EQ(g_inst.Tscale[7], kScale);
       EXPECT_FLOAT_EQ(g_inst.Tscale[8], kScale / 8);
       EXPECT_EQ(g_inst.Tscale[4], 0.0f);
       EXPECT_EQ(g_inst.Tscale[9], 0.0f);
     }},
    {"bias", 0, make_status_block(0x50, 1, 0, false, {9 | 1 << 8}),
     [](FakePort &) { EXPECT_EQ(g_status.BiasDetected, 1); }},
    {"output_microcode", 0, make_status_block(0x50, 1, 0, false, {11}),
     [](FakePort &) { EXPECT_EQ(test::printed(), "Failed to Download Output microcode!\n"); }},
    {"inquiry_data", 1, make_status_block(0x50, 1, 0, false, {12}),
     [](FakePort &f) { EXPECT_EQ(f.inquiries, std::vector<int>{1}); }},
    // Event codes are unsigned: a code above 127 is itself, with a text of its own.
    {"code_above_127", 0, make_status_block(0x50, 1, 0, false, {0xC8}),
     [](FakePort &) {
       EXPECT_EQ(g_status.errcode, 200);
       EXPECT_STREQ(quarlo::geterrorstr(g_status.errcode), "Error 201");
     }},
    {"code_5_text", 0, make_status_block(0x50, 1, 0, false, {5}),
     [](FakePort &) { EXPECT_STREQ(quarlo::geterrorstr(g_status.errcode), "Error 6"); }},
    {"overlap_box0", 0, make_status_block(0x50, 2, 0, false, {13, 0x18123}),
     [](FakePort &) {
       // Code 13 takes the overlap factor and its error flag from the second word, but only for
       // box 0 and only when the block allows two words; from box 1 only the event code is kept.
       EXPECT_EQ(g_status.OverLapFactor, 0x0123);
       EXPECT_EQ(g_status.OverLapError, 1);
     }},
    {"overlap_not_from_box1", 1, make_status_block(0x50, 2, 0, false, {13, 0x18123}),
     [](FakePort &) {
       EXPECT_EQ(g_status.errcode, 13);
       EXPECT_EQ(g_status.OverLapFactor, 0);
       EXPECT_EQ(g_status.OverLapError, 0);
     }},
    {"overlap_needs_two_words", 0, make_status_block(0x50, 1, 0, false, {13, 0x18123}),
     [](FakePort &) { EXPECT_EQ(g_status.OverLapFactor, 0); }},
    {"plain_status", 0, make_status_block(0x51, 0, 0x5, true, {1}),
     [](FakePort &) {
       EXPECT_EQ(g_status.errcode, 0);  // wtf 0: no event report
       // Type 0x51 carries no event, only the done flag and the overload byte, which is kept for
       // the box and counted.
       EXPECT_EQ(g_status.testdone, 1);
       EXPECT_EQ(g_status.lastOvld[0], 0x5);
       EXPECT_EQ(g_status.DBreqstatovldcnt, 1u);
     }},
    {"capture_state", 1, make_status_block(0x53, 4, 0x2, false, {100, 5, 6, 7}),
     [](FakePort &) {
       // Type 0x53 with four words gives buffer size, frames, samples and current samples, plus
       // box 1's overload byte, and clears the box's capture request.
       EXPECT_EQ(g_capture.TCDiscon, 1);
       EXPECT_EQ(g_capture.TCovld[1], 0x2);
       EXPECT_EQ(g_capture.TCframes, 5u);
       EXPECT_EQ(g_capture.TCsamps, 6u);
       EXPECT_EQ(g_capture.TCcursamps, 7u);
       EXPECT_EQ(g_capture.TCbufsizewds, 100u);
       EXPECT_EQ(g_capture.TCbswds[1], 100u);
       EXPECT_EQ(g_status.capreqpending[1], 0);
       EXPECT_EQ(g_status.errcode, 0);
     }},
    {"capture_buffer", 0, make_status_block(0x54, 1, 0x1, false, {200, 9, 9, 9}),
     [](FakePort &) {
       // Type 0x54 with one word takes only the buffer size; frames and overloads are left alone,
       // and the capture request is still cleared.
       EXPECT_EQ(g_capture.TCbswds[0], 200u);
       EXPECT_EQ(g_capture.TCframes, 0u);
       EXPECT_EQ(g_capture.TCovld[0], 0);
       EXPECT_EQ(g_status.capreqpending[0], 0);
     }},
    {"inpset_echo", 0,
     make_status_block(0x55, 3, 0, false, {0x04030201, 0x08070605, 0x0C0B0A09, 0xFFFFFFFF}),
     [](FakePort &) {
       // Type 0x55 copies three words' bytes, lowest first, into TCInpSet 0 to 11; the fourth word
       // lies beyond the count, and TCresp gets bit 0.
       for (int i = 0; i < 12; ++i) EXPECT_EQ(g_capture.TCInpSet[i], i + 1) << i;
       for (int i = 12; i < 20; ++i) EXPECT_EQ(g_capture.TCInpSet[i], 0) << i;
       EXPECT_EQ(g_capture.TCresp, 1);
     }},
    {"gain_echo_inputs_3_4", 0, make_status_block(0x57, 4, 0, false, {1, 2, 3, 4}),
     [](FakePort &) {
       // Type 0x57 fills the third and fourth inputs, two words each at positions 0 and 4; TCresp
       // gets bit 2.
       EXPECT_EQ(g_capture.TCinpGain[2][0], 1);
       EXPECT_EQ(g_capture.TCinpGain[2][4], 2);
       EXPECT_EQ(g_capture.TCinpGain[3][0], 3);
       EXPECT_EQ(g_capture.TCinpGain[3][4], 4);
       EXPECT_EQ(g_capture.TCinpGain[0][0], 0);
       EXPECT_EQ(g_capture.TCresp, 4);
     }},
    {"trigger_echo", 0, make_status_block(0x58, 2, 0, false, {0xA1, 0xB2}),
     [](FakePort &) {
       // Type 0x58 puts two words into TCtrig 0 and 4; TCresp gets bit 3.
       EXPECT_EQ(g_capture.TCtrig[0], 0xA1);
       EXPECT_EQ(g_capture.TCtrig[4], 0xB2);
       EXPECT_EQ(g_capture.TCresp, 8);
     }},
};

// Lets gtest show a case by its name instead of its bytes.
void PrintTo(const DecodeCase &c, std::ostream *os) {
  *os << c.name;
}

class Decode : public StatusChannel, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(Decode, BlockReachesTheStateRecords) {
  const DecodeCase &c = GetParam();
  // Set first so the capture-type cases can show the pending capture request being cleared.
  g_status.capreqpending[c.box] = 1;
  arrive(c.box, c.block);
  quarlo::DecodeStatus(c.box);
  c.expect(fake);
  // Consumed: no request outstanding, the record stamped.
  EXPECT_EQ(quarlo::readyWord(quarlo::statusSlotOf(c.box)), quarlo::kStatNoStatus);
  EXPECT_EQ(word0(c.box), quarlo::kStatusPrimed);
}

INSTANTIATE_TEST_SUITE_P(Table, Decode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StatusChannel, ABlockIsDecodedOnce) {
  fake.sendResult = 0;  // no new request goes out: the last block stays in the record
  arrive(0, make_status_block(0x50, 1, 0x1, true, {1}));
  // The first pass decodes the block that is waiting.
  quarlo::ReqAllStatus(0);
  EXPECT_EQ(g_status.testdone, 1);
  EXPECT_EQ(g_status.errcode, 1);
  g_status.testdone = 0;  // as "capstatus done" and "instatus" clear them
  g_status.errcode = 0;
  // Neither a plain nor a getstati pass decodes the same block again; the overload count stays at
  // 1.
  quarlo::ReqAllStatus(0);
  quarlo::ReqAllStatus(quarlo::kGetstati);
  EXPECT_EQ(g_status.testdone, 0);
  EXPECT_EQ(g_status.errcode, 0);
  EXPECT_EQ(g_status.DBreqstatovldcnt, 1u);

  // A receive reported complete without the box having written the record decodes nothing.
  quarlo::setReadyWord(quarlo::statusSlotOf(0), 1);
  quarlo::DecodeStatus(0);
  EXPECT_EQ(g_status.testdone, 0);
  EXPECT_EQ(g_status.errcode, 0);
}

TEST_F(StatusChannel, NoPostingDecodesFromTheBlockStatusAndFinishesOnce) {
  fake.noPosting = true;
  EXPECT_EQ(quarlo::statusSlotStat(0), quarlo::kStatNoStatus);  // no receive, no status byte
  uint8_t srbStatus = 1;
  // With noPosting, DecodeStatus goes by this byte: it decodes the block in statbuf, calls finish
  // once and clears the pointer, so a second call does nothing.
  quarlo::g_buf.slot[quarlo::statusSlotOf(0)].pSRBstat = &srbStatus;
  std::memcpy(g_status.statbuf[0], make_status_block(0x50, 1, 0, false, {2}).data(), 20);
  quarlo::DecodeStatus(0);
  EXPECT_EQ(g_status.errcode, 2);
  EXPECT_EQ(fake.finishes, std::vector<int>{0});
  EXPECT_EQ(quarlo::g_buf.slot[quarlo::statusSlotOf(0)].pSRBstat, nullptr);
  g_status.errcode = 0;
  quarlo::DecodeStatus(0);
  EXPECT_EQ(g_status.errcode, 0);
  EXPECT_EQ(fake.finishes.size(), 1u);
}

TEST_F(StatusChannel, WithoutReadyTableNothingRuns) {
  // With no ready table a pass still marks the channel started but sends nothing, and decode and
  // kill only print a message.
  quarlo::bindReadyTable(nullptr);
  quarlo::ReqAllStatus(0);
  EXPECT_TRUE(fake.sends.empty());
  EXPECT_TRUE(g_status.StatusStarted);
  quarlo::DecodeStatus(0);
  EXPECT_EQ(printed(), "Drdy NULL in ReqNewstatus\n");
  printed().clear();
  quarlo::KillReqStatus(1);
  EXPECT_EQ(printed(), "KillReqStatus: pthisDrdy null for box 1\n");
}

// ---- overloads -------------------------------------------------------------------------------

struct OvldCase {
  const char *name;
  std::vector<int> inputs;
  std::vector<uint8_t> ovld;
  uint32_t mask;
  std::vector<double> channels;
};

// Each box's overload byte is cut to its own inputs and shifted to its first channel: 0x3 and 0x8
// on two 4-input boxes give 0x83, channels 1, 2 and 8; a 2-input box keeps 0x3 of 0xF, and the
// next box starts at bit 2, so 0x3 | 0x4 = 0x7; six full boxes and 0x8 give 0xFFFFFF | 0x8000000.
const OvldCase kOvldCases[] = {
    {"two_4_input_boxes", {4, 4}, {0x3, 0x8}, 0x83, {1, 2, 8}},
    {"box1_input2", {4, 4}, {0x0, 0x2}, 0x20, {6}},
    // A 2-input box reporting flags for inputs it does not have: they are not moved onto the
    // next box's channels.
    {"two_input_box_flags_masked", {2, 4}, {0xF, 0x1}, 0x7, {1, 2, 3}},
    {"seven_one_input_boxes",
     {1, 1, 1, 1, 1, 1, 1},
     {0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF},
     0x7F,
     {1, 2, 3, 4, 5, 6, 7}},
    {"28_inputs",
     {4, 4, 4, 4, 4, 4, 4},
     {0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0x8},
     0x8FFFFFF,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 28}},
    {"none", {4, 4}, {0, 0}, 0, {}},
};

void PrintTo(const OvldCase &c, std::ostream *os) {
  *os << c.name;
}

class Overloads : public StatusChannel, public ::testing::WithParamInterface<OvldCase> {};

TEST_P(Overloads, LimitedToEachBoxsOwnInputs) {
  const OvldCase &c = GetParam();
  // Replaces the two-box default with the case's boxes.
  layout(c.inputs);
  for (int b = 0; b < int(c.ovld.size()); ++b) {
    arrive(b, make_status_block(0x50, 0, c.ovld[b], false));
    quarlo::DecodeStatus(b);
    // The same byte goes into the decoded status and into TCovld, so getovlinfo must give one mask
    // for argument 1 and for 0.
    g_capture.TCovld[b] = c.ovld[b];
  }
  EXPECT_EQ(quarlo::getovlinfo(1), c.mask);
  EXPECT_EQ(quarlo::getovlinfo(0), c.mask);
  double chans[quarlo::kMaxInChans];
  // Writes 1-based channel numbers and returns their count.
  int n = quarlo::overloadedChannels(chans);
  EXPECT_EQ(std::vector<double>(chans, chans + n), c.channels);
}

INSTANTIATE_TEST_SUITE_P(Table, Overloads, ::testing::ValuesIn(kOvldCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- requests --------------------------------------------------------------------------------

TEST_F(StatusChannel, PolledPassesPostOneRequestPerBoxAndRepostAfterABlock) {
  // Both boxes ask for bias and an immediate request, so the pass sends request(0x51, true) to
  // each; in polled mode the receive is posted without a notice.
  for (int b = 0; b < 2; ++b) quarlo::requestBiasAndImmediate(b);
  quarlo::ReqAllStatus(0);
  using Sends = std::vector<std::pair<int, uint32_t>>;
  using Posts = std::vector<std::pair<int, bool>>;
  EXPECT_EQ(fake.sends, (Sends{{0, request(0x51, true)}, {1, request(0x51, true)}}));
  EXPECT_EQ(fake.posts, (Posts{{0, false}, {1, false}}));
  // A pending request leaves the ready word at 0 and clears the wishes that went out with it; the
  // flush deadline is set as well.
  for (int b = 0; b < 2; ++b) {
    EXPECT_EQ(quarlo::readyWord(quarlo::statusSlotOf(b)), 0);
    EXPECT_EQ(g_status.statreqpending[b], 1);
    EXPECT_EQ(g_status.reqBias[b], 0);
    EXPECT_EQ(g_status.reqstatImmediate[b], 0);
  }
  EXPECT_EQ(g_status.DBreqstatcnt, 2u);
  EXPECT_NE(g_status.StatFlushTicTarget, 0u);

  // Requests outstanding: further passes send nothing; "getstati" marks the next as immediate.
  quarlo::ReqAllStatus(0);
  quarlo::ReqAllStatus(quarlo::kGetstati);
  EXPECT_EQ(fake.sends.size(), 2u);

  // Once box 1's block is there, the next pass decodes it and asks box 1 again, this time without
  // bias; box 0, still waiting, is not asked.
  arrive(1, make_status_block(0x50, 0, 0, false));
  quarlo::ReqAllStatus(0);
  EXPECT_EQ(fake.sends.back(), (std::pair<int, uint32_t>{1, request(0x51)}));
  EXPECT_EQ(fake.posts.size(), 3u);
  EXPECT_EQ(quarlo::readyWord(quarlo::statusSlotOf(1)), 0);
}

TEST_F(StatusChannel, NotifiedModeRepostsFromTheNoticeOnly) {
  // Mode 1 becomes 2 once the receive is posted with a notice.
  g_status.useStatCallBack[0] = g_status.useStatCallBack[1] = 1;
  quarlo::ReqAllStatus(0);
  EXPECT_EQ(fake.posts, (std::vector<std::pair<int, bool>>{{0, true}, {1, true}}));
  EXPECT_EQ(g_status.useStatCallBack[0], 2);

  // The block is there before its notice has run: a "getstati" pass decodes it but does not ask
  // again while the notice is due.
  arrive(0, make_status_block(0x50, 1, 0, false, {1}));
  quarlo::ReqAllStatus(quarlo::kGetstati);
  EXPECT_EQ(g_status.errcode, 1);
  EXPECT_EQ(fake.sends.size(), 2u);

  g_status.errcode = 0;
  // The notice finds the block already decoded, sends the next request, posts a notified receive
  // and counts itself in DBsCBcnt.
  quarlo::StatCallBack(0);
  EXPECT_EQ(g_status.errcode, 0);  // not decoded a second time
  EXPECT_EQ(fake.sends.size(), 3u);
  EXPECT_EQ(fake.posts.back(), (std::pair<int, bool>{0, true}));
  EXPECT_EQ(g_status.useStatCallBack[0], 2);
  EXPECT_EQ(g_status.DBsCBcnt, 1u);

  // A notice while the new request is outstanding posts no second receive into the record.
  quarlo::StatCallBack(0);
  EXPECT_EQ(fake.posts.size(), 3u);
}

TEST_F(StatusChannel, AFailedPostIsRolledBack) {
  g_status.useStatCallBack[0] = 1;
  quarlo::requestBiasAndImmediate(0);
  // The send goes out, but the post fails with 4.
  fake.postResult = 4;
  quarlo::ReqNewstatus(0);
  EXPECT_EQ(printed(), "ReqData Failed for status  Error 4, Target 1\n");
  // The failure rolls back the ready word, the pending flag, the mode and the flush deadline.
  EXPECT_EQ(quarlo::readyWord(quarlo::statusSlotOf(0)), quarlo::kStatNoStatus);
  EXPECT_EQ(g_status.statreqpending[0], 0);
  EXPECT_EQ(g_status.useStatCallBack[0], 1);
  EXPECT_EQ(g_status.StatFlushTicTarget, 0u);
  EXPECT_EQ(g_status.reqBias[0], 0);  // the request with the bias wish did reach the box

  fake.postResult = 0;
  // The next pass posts again and returns the box to mode 2.
  quarlo::ReqAllStatus(0);
  EXPECT_EQ(quarlo::readyWord(quarlo::statusSlotOf(0)), 0);
  EXPECT_EQ(g_status.useStatCallBack[0], 2);
}

TEST_F(StatusChannel, ABiasRequestIsClearedOnlyOnceSent) {
  quarlo::requestBiasAndImmediate(0);
  // A failed send posts nothing and keeps both wishes for the next try; the request counter does
  // not move.
  fake.sendResult = 0;
  quarlo::ReqNewstatus(0);
  EXPECT_TRUE(fake.posts.empty());
  EXPECT_EQ(g_status.reqBias[0], 1);
  EXPECT_EQ(g_status.reqstatImmediate[0], 1);
  EXPECT_EQ(g_status.DBreqstatcnt, 0u);
  EXPECT_EQ(quarlo::readyWord(quarlo::statusSlotOf(0)), quarlo::kStatNoStatus);

  fake.sendResult = 1;
  // Once the send succeeds, the bias bit goes out and the wish is cleared.
  quarlo::ReqNewstatus(0);
  EXPECT_EQ(fake.sends.back(), (std::pair<int, uint32_t>{0, request(0x51, true)}));
  EXPECT_EQ(g_status.reqBias[0], 0);
}

TEST_F(StatusChannel, RestoreAfterADownloadForOutstandingRequests) {
  quarlo::ReqAllStatus(0);
  // Set while both requests are outstanding: the next pass sends the restore request 0x53 to each
  // box.
  g_inst.timeafterload = 1;
  quarlo::ReqAllStatus(0);
  using Sends = std::vector<std::pair<int, uint32_t>>;
  EXPECT_EQ(Sends(fake.sends.begin() + 2, fake.sends.end()),
            (Sends{{0, request(0x53)}, {1, request(0x53)}}));
}

TEST_F(StatusChannel, BoxNumbersOutsideTheGroupAreRefused) {
  // Box 0 gets an undecoded block and box 1 keeps a pending request; every call below uses a box
  // outside the group and must leave both as they are and reach no port callback.
  quarlo::ReqAllStatus(0);
  arrive(0, make_status_block(0x50, 1, 0xF, true, {1}));
  fake.sends.clear();
  fake.posts.clear();
  const std::pair<const char *, std::function<void()>> calls[] = {
      {"StatCallBack(7)", [] { quarlo::StatCallBack(7); }},
      {"StatCallBack(-1)", [] { quarlo::StatCallBack(0xFFFFFFFFu); }},
      {"ReqNewstatus(-1)", [] { quarlo::ReqNewstatus(-1); }},
      {"ReqNewstatus(2)", [] { quarlo::ReqNewstatus(2); }},
      {"ReqNewstatus(7)", [] { quarlo::ReqNewstatus(7); }},
      {"KillReqStatus(2)", [] { quarlo::KillReqStatus(2); }},
      {"KillReqStatus(-3)", [] { quarlo::KillReqStatus(-3); }},
      {"DecodeStatus(99)", [] { quarlo::DecodeStatus(99); }},
      {"ReqandRcvstatus(-1)", [] { quarlo::ReqandRcvstatus(-1); }},
      {"primeStatus(9)", [] { quarlo::primeStatus(9); }},
      {"assignStatusSlot(7)", [] { quarlo::assignStatusSlot(7); }},
  };
  for (const auto &[name, call] : calls) {
    call();
    EXPECT_TRUE(fake.sends.empty()) << name;
    EXPECT_TRUE(fake.posts.empty()) << name;
    EXPECT_TRUE(fake.takeBacks.empty()) << name;
    EXPECT_EQ(quarlo::readyWord(quarlo::statusSlotOf(0)), 1) << name;  // still undecoded
    EXPECT_EQ(quarlo::readyWord(quarlo::statusSlotOf(1)), 0) << name;
    EXPECT_EQ(g_status.testdone, 0) << name;
  }
  // Refused notices are not counted.
  EXPECT_EQ(g_status.DBsCBcnt, 0u);
}

TEST_F(StatusChannel, ANoticeOfABoxOfTheOtherGroupWaitsForThatGroup) {
  g_status.useStatCallBack[1] = 2;
  g_inst.iFirstBox = g_inst.iLastBox = 0;  // box 1 is not selected now
  arrive(1, make_status_block(0x50, 1, 0, false, {1}));
  // Box 1 is in notified mode while the group is box 0 only: its notice drops it to mode 1 and
  // decodes nothing.
  quarlo::StatCallBack(1);
  EXPECT_EQ(g_status.useStatCallBack[1], 1);
  EXPECT_EQ(g_status.errcode, 0);
  g_inst.iFirstBox = g_inst.iLastBox = 1;
  // Once box 1 is selected, a plain pass decodes the waiting block and posts a notified receive.
  quarlo::ReqAllStatus(0);
  EXPECT_EQ(g_status.errcode, 1);
  EXPECT_EQ(fake.posts, (std::vector<std::pair<int, bool>>{{1, true}}));
}

// ---- kill and flush --------------------------------------------------------------------------

TEST_F(StatusChannel, KillTakesTheRequestBackOnce) {
  // Notified box 0, with a pending status request and a pending capture request.
  g_status.useStatCallBack[0] = 1;
  quarlo::ReqAllStatus(0);
  g_status.capreqpending[0] = 1;
  fake.sends.clear();
  // The kill sends request(0x52), takes the receive back, stamps the record again and clears every
  // pending mark, returning the box to mode 1.
  quarlo::KillReqStatus(0);
  EXPECT_EQ(fake.sends, (std::vector<std::pair<int, uint32_t>>{{0, request(0x52)}}));
  EXPECT_EQ(fake.takeBacks, std::vector<int>{0});
  EXPECT_EQ(quarlo::readyWord(quarlo::statusSlotOf(0)), quarlo::kStatNoStatus);
  EXPECT_EQ(word0(0), quarlo::kStatusPrimed);
  EXPECT_EQ(g_status.statreqpending[0], 0);
  EXPECT_EQ(g_status.capreqpending[0], 0);
  EXPECT_EQ(g_status.useStatCallBack[0], 1);
  EXPECT_EQ(g_status.KillStatPending, 0u);
  EXPECT_EQ(g_status.StatFlushTicTarget, 0u);

  quarlo::KillReqStatus(0);  // nothing outstanding any more
  EXPECT_EQ(fake.sends.size(), 1u);
  EXPECT_EQ(fake.takeBacks.size(), 1u);

  // DBnoKillStat skips the kill packet, yet KillAllStatus still takes back box 1's receive,
  // outstanding since the first pass, and stops the channel.
  g_status.DBnoKillStat = true;
  quarlo::KillAllStatus();
  EXPECT_EQ(fake.sends.size(), 1u);  // no kill command, but the receive is taken back
  EXPECT_EQ(fake.takeBacks, (std::vector<int>{0, 1}));
  EXPECT_FALSE(g_status.StatusStarted);
}

TEST_F(StatusChannel, RequestsWithoutAnswerForAnHourAreFlushedAndPostedAgain) {
  // The clock starts at 1000 and moves only by hand; 3600000 ticks is the hour of the test's name.
  qp::manual_clock_install(1000);
  quarlo::ReqAllStatus(0);
  // One tick short of the hour, nothing is flushed and nothing new is sent.
  qp::manual_clock_advance(3600000 - 1);
  quarlo::ReqAllStatus(0);
  EXPECT_EQ(fake.sends.size(), 2u);
  // At the hour both outstanding requests are killed with 0x52, and the channel stops.
  qp::manual_clock_advance(1);
  quarlo::ReqAllStatus(0);
  using Sends = std::vector<std::pair<int, uint32_t>>;
  EXPECT_EQ(Sends(fake.sends.begin() + 2, fake.sends.end()),
            (Sends{{0, request(0x52)}, {1, request(0x52)}}));
  EXPECT_FALSE(g_status.StatusStarted);
  // The following pass starts the channel again and asks each box with the plain 0x50 request, six
  // sends in all.
  quarlo::ReqAllStatus(0);
  EXPECT_EQ(fake.sends.size(), 6u);
  EXPECT_EQ(fake.sends.back().second, request(0x50));
}

// ---- notices ---------------------------------------------------------------------------------

struct Posted {
  uint32_t msg;
  uintptr_t wparam;
  intptr_t lparam;
  bool operator==(const Posted &) const = default;
};

// Window procedure for the test window: each message is appended to the vector passed as user
// data.
void recordMessage(qp::Hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam, void *user) {
  static_cast<std::vector<Posted> *>(user)->push_back({msg, wparam, lparam});
}

// Sets lastcmdarg so error texts name statuscallback, then passes the argument count without the
// leading command name.
void setCallback(test::Call &c, quarlo::NoticeForm form) {
  std::snprintf(quarlo::g_args.lastcmdarg, sizeof quarlo::g_args.lastcmdarg, "statuscallback");
  auto prhs = c.prhs();
  quarlo::SetStatCallback(int(prhs.size()) - 1, prhs.data(), form);
}

TEST_F(StatusChannel, WindowNoticesCarryDoneSpeedAndOverloads) {
  std::vector<Posted> got;
  // Messages reach got only when pump_messages runs.
  qp::Hwnd wnd = qp::window_create("test", "status", recordMessage, &got);
  test::Call c;
  // The window handle goes in as a number, then the message 0x401.
  c.str("statuscallback").num(double(wnd)).num(0x401);
  setCallback(c, quarlo::NoticeForm::window);
  EXPECT_EQ(g_status.useStatCallBack[0], 2);  // notified mode, and asked at once
  EXPECT_EQ(fake.sends.front().second, request(0x51));

  // Box 1's overload 0x3 sits at its first two channels, bits 4 and 5, so the notice's lparam is
  // 0x30.
  arrive(1, make_status_block(0x50, 0, 0x3, false));
  quarlo::StatCallBack(1);
  qp::pump_messages();
  EXPECT_EQ(got, (std::vector<Posted>{{0x401, 0, 0x30}}));

  got.clear();
  // Capture notices go to the same window with 0x402.
  g_status.cbcap.wnd = wnd;
  g_status.cbcap.msg = 0x402;
  g_status.l_bNewSpeed = 1;
  arrive(0, make_status_block(0x50, 0, 0, true));
  quarlo::StatCallBack(0);
  qp::pump_messages();
  // A done block gives the capture notice first, then the status notice, whose lparam still holds
  // box 1's 0x30.
  EXPECT_EQ(got, (std::vector<Posted>{{0x402, 1, 1}, {0x401, 3, 0x30}}));

  // With the window gone, both posts fail and are reported.
  qp::window_destroy(wnd);
  printed().clear();
  quarlo::StatCallBack(0);
  EXPECT_EQ(printed(), "Capstatus Post failed\nStatus Post failed\n");
}

struct Called {
  std::string func, argText;
  int32_t argNum;
  std::vector<double> values;
  bool operator==(const Called &) const = default;
};
std::vector<Called> g_called;

// Notice caller for function notices: records the target's name, text, number and values.
void recordCall(const quarlo::NoticeTarget &t, const double *values, int n) {
  g_called.push_back({t.func, t.argText, t.argNum, std::vector<double>(values, values + n)});
}

TEST_F(StatusChannel, FunctionNoticesListOverloadedChannelsOrReportDone) {
  g_called.clear();
  g_status.noticeCaller = recordCall;
  test::Call c;
  // A function name and a text argument; the number stays 0.
  c.str("statuscallback").str("onStatus").str("rig A");
  setCallback(c, quarlo::NoticeForm::function);

  arrive(1, make_status_block(0x50, 0, 0x2, false));
  quarlo::StatCallBack(1);
  arrive(1, make_status_block(0x50, 0, 0x0, false));
  quarlo::StatCallBack(1);
  // An overload on box 1's second input gives channel 6; no overloads give the single value 0.
  EXPECT_EQ(g_called,
            (std::vector<Called>{{"onStatus", "rig A", 0, {6}}, {"onStatus", "rig A", 0, {0}}}));

  g_called.clear();
  std::snprintf(g_status.cbcap.func, sizeof g_status.cbcap.func, "onDone");
  g_status.cbcap.argNum = 7;
  // The done notice goes to cbcap's function with value 1 and clears testdone.
  arrive(0, make_status_block(0x50, 0, 0x1, true));
  quarlo::StatCallBack(0);
  EXPECT_EQ(g_called, (std::vector<Called>{{"onDone", "", 7, {1}}}));
  EXPECT_EQ(g_status.testdone, 0);
}

TEST_F(StatusChannel, BadCallbackArgumentsChangeNothing) {
  // Requests are outstanding before each try, so a setting that went through would show up in
  // sends.
  quarlo::ReqAllStatus(0);
  fake.sends.clear();
  struct {
    const char *name;
    std::function<void(test::Call &)> args;
    quarlo::NoticeForm form;
    const char *message;
  } cases[] = {
      {"long_name", [](test::Call &c) { c.str(std::string(33, 'f')).num(1); },
       quarlo::NoticeForm::function,
       "Quarlo(statuscallback,...) 2nd argument is longer than 32 characters\n"},
      {"long_text", [](test::Call &c) { c.str("f").str(std::string(40, 'a')); },
       quarlo::NoticeForm::function,
       "Quarlo(statuscallback,...) 3rd argument is longer than 32 characters\n"},
      {"number_out_of_range", [](test::Call &c) { c.str("f").num(2130706433); },
       quarlo::NoticeForm::function,
       "Quarlo(statuscallback,... 2130706433) 3rd argument must be between -2147483647 and "
       "2130706432\n"},
      {"window_name", [](test::Call &c) { c.str("w").num(1); }, quarlo::NoticeForm::window,
       "Quarlo(statuscallback,...) Expect number at 2nd argument\n"},
      {"missing_message", [](test::Call &c) { c.num(5); }, quarlo::NoticeForm::window,
       "Quarlo(statuscallback,...) Too few arguments!\n"},
  };
  // Each case adds its own arguments after statuscallback and must print its message, set badarg
  // and leave cbstat unset; 2130706433 is one above the accepted top of 2130706432.
  for (const auto &k : cases) {
    printed().clear();
    quarlo::g_args.badarg = 0;
    test::Call c;
    c.str("statuscallback");
    k.args(c);
    setCallback(c, k.form);
    EXPECT_EQ(printed(), k.message) << k.name;
    EXPECT_NE(quarlo::g_args.badarg, 0) << k.name;
    EXPECT_TRUE(fake.sends.empty()) << k.name;  // nothing killed, nothing asked
    EXPECT_FALSE(g_status.cbstat.isSet()) << k.name;
  }
}

TEST_F(StatusChannel, CallbackWithoutArgumentsReturnsToTheDefaultMode) {
  // Box 0 in notified mode with a window set.
  g_status.cbstat.wnd = 5;
  g_status.useStatCallBack[0] = 2;
  test::Call c;
  c.str("statuscallback");
  setCallback(c, quarlo::NoticeForm::window);
  EXPECT_FALSE(g_status.cbstat.isSet());
  // Boxes outside the two-box group stay at 1.
  for (int b = 0; b < quarlo::kMaxBoxes; ++b) {
    EXPECT_EQ(g_status.useStatCallBack[b], b < 2 ? 2 : 1) << b;  // posted again, notified
  }
}

}  // namespace

// ---- debug operations and the set-up commands' links -------------------------------------------

namespace {

// Runs the debug command with op code args[0] and the rest as numbers; statusDebugOp must handle
// it, and its result is returned.
double debugOp(std::vector<double> args) {
  test::Call c;
  c.str("debug");
  for (double a : args) c.num(a);
  std::snprintf(quarlo::g_args.lastcmdarg, sizeof quarlo::g_args.lastcmdarg, "debug");
  quarlo::g_args.badarg = 0;
  auto prhs = c.prhs();
  double result = 0;
  EXPECT_TRUE(
      quarlo::statusDebugOp(int(args[0]), 1, nullptr, int(prhs.size()) - 1, prhs.data(), &result));
  return result;
}

TEST_F(StatusChannel, DebugOperationsStopAskAndSwitchTheChannel) {
  quarlo::ReqAllStatus(0);
  fake.sends.clear();
  // -3 with a box outside the group: refused, nothing sent.
  debugOp({-3, 5});
  EXPECT_EQ(printed(), "Quarlo(debug,...) No box with index 5\n");
  // badarg 2 points at the second argument, the box index.
  EXPECT_EQ(quarlo::g_args.badarg, 2);
  EXPECT_TRUE(fake.sends.empty());
  // -3 of box 1 without the kill packet, for that call only.
  debugOp({-3, 1, 1});
  EXPECT_TRUE(fake.sends.empty());
  EXPECT_EQ(fake.takeBacks, std::vector<int>{1});
  EXPECT_FALSE(g_status.DBnoKillStat);
  // -95: box 1 asked again at once.
  debugOp({-95, 1});
  EXPECT_EQ(fake.posts.back(), (std::pair<int, bool>{1, false}));
  // -99 stops the group's channel and keeps it off; -89 lets the next pass ask again.
  debugOp({-99});
  const size_t posted = fake.posts.size();
  quarlo::ReqAllStatus(0);
  // While stopped, a pass posts nothing; after -89, one pass posts to both boxes again.
  EXPECT_EQ(fake.posts.size(), posted);
  debugOp({-89});
  quarlo::ReqAllStatus(0);
  EXPECT_EQ(fake.posts.size(), posted + 2);
  // -71: the speed once, then -1.
  EXPECT_EQ(debugOp({-71}), -1);
  // A speed of 25, decoded by a pass, is reported by -71 only once.
  arrive(0, make_status_block(0x50, 2, 0, false, {7, bitsOf(25.0f)}));
  quarlo::ReqAllStatus(0);
  EXPECT_EQ(debugOp({-71}), 25);
  EXPECT_EQ(debugOp({-71}), -1);
  printed().clear();
  debugOp({-96});
  // -96 prints the channel's counters.
  EXPECT_NE(printed().find("DBreqstatcnt="), std::string::npos);
}

TEST_F(StatusChannel, SetupLinksReadAndMarkTheStatusRecords) {
  // The links the set-up commands use to reach the status records, each called with ctx.
  const quarlo::SetupLinks &l = quarlo::statusSetupLinks();
  g_status.testdone = 1;
  l.clearCaptureDone(l.ctx);
  EXPECT_EQ(g_status.testdone, 0);
  // Box 9 is outside the group and ignored, so box 1 is marked and counted once.
  l.captureRequestSent(l.ctx, 1);
  l.captureRequestSent(l.ctx, 9);  // no such box: nothing
  EXPECT_EQ(g_status.capreqpending[1], 1);
  EXPECT_EQ(g_status.DBcapreqcnt, 1u);
  g_capture.TCresp = 0xF;
  l.inputSetupStale(l.ctx);
  EXPECT_EQ(g_capture.TCresp, 0);
  quarlo::ReqAllStatus(0);
  fake.sends.clear();
  l.stopAllStatus(l.ctx);
  EXPECT_EQ(fake.sends.size(), 2u);    // a kill packet to each box
  EXPECT_EQ(l.abortAllData, nullptr);  // the data requests' own
}

}  // namespace
