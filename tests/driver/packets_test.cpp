// Box command packets: the words of every layout, the sample data block, and SendIt's retry,
// report and dump rules against the simulated bus.
#include <string>
#include <vector>

#include "quarlo_packets.h"
#include "transport_fixture.h"

namespace transport_test {
namespace {

using namespace quarlo;

// One expected encoding: a label for failure output, the built packet, and the exact words it must
// put on the wire.
struct Golden {
  const char *name;
  Packet packet;
  std::vector<uint32_t> words;  // what goes on the wire, header included
};

// Takes only the first words() words of the packet's buffer, so anything past the count the header
// declares is never compared; words() includes the header word, as the golden lists do.
std::vector<uint32_t> sent(const Packet &p) {
  return std::vector<uint32_t>(p.w.begin(), p.w.begin() + p.words());
}

TEST(Packets, EveryLayoutGivesItsWords) {
  // Gain values pack two per word with the lower index in the low half, so 1 and 2 give the first
  // data word 0x00020001.
  qCALiGain gain{2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
  // Only two offsets are given; the remaining data words of the packet come out zero, as its
  // golden list shows.
  qCALiOff off{1, {-1, 2}};
  // Sixteen gains 0 to 15 fill eight words, two per word, and the -1 and 5 that follow share the
  // last word as 0x0005FFFF.
  qCALoutput out{1, {}, -1, 5};
  for (int i = 0; i < 16; ++i) out.gain[i] = int16_t(i);
  // Compute pairs pack two per word with the second pair in the high half: one pair gives
  // 0x00000103, two give 0x02040103, and a third pair spills into a fourth word.
  qCompute one{3, {0x0103}, 1};
  qCompute two{3, {0x0103, 0x0204}, 2};
  qCompute three{3, {0x0103, 0x0204, 0x0301}, 3};
  // One first word is shared by the three data requests and by qDataAbort, so all four headers
  // have the same upper half, 0x23A5.
  qDataReqWord0 req{5, true, false, true, 3, true};
  qDataReq dr{req, 1024, 0, 8216, {1, 2}, 2};
  // Channel bytes pack four per word, lowest byte first; eight bytes give two words, and the
  // golden list ends with one zero word after them.
  qDataReq dr8{req, 1, 2, 3, {1, 2, 3, 4, 5, 6, 7, 8}, 8};
  // All 32 channel bytes, 1 to 32, fill eight words, so the header's low byte is 0x0B: eleven
  // words after the header.
  qDataReq dr32{req, 1, 2, 3, {}, 32};
  for (int i = 0; i < 32; ++i) dr32.chansrqd[i] = uint8_t(i + 1);

  const Golden table[] = {
      {"qInpGain",
       build(qInpGain{3, 5, true, false, true, true, -1000, 1}),
       {0xD5031001, 0xFFFFFC18}},
      {"qInpGain bare", build(qInpGain{}), {0x00001000}},
      {"qInpSet",
       build(qInpSet{9, true, 2, true, 3, 0xA, 1024, 0x10000000, 7, 8, 4}),
       {0x2BD91104, 0x400, 0x10000000, 7, 8}},
      {"qTrigger",
       build(qTrigger{2, 9, true, true, -3, true, 0x81000064}),
       {0x7B661201, 0x81000064}},
      {"qOutLevel",
       build(qOutLevel{2, 1000000, -5, 480, 3}),
       {0x02002003, 1000000, 0xFFFFFFFB, 480}},
      {"qOutSine", build(qOutSine{1, 2, 0x1000, 0, 0, 1}), {0x02012101, 0x1000}},
      {"qOutPulse", build(qOutPulse{3, 1, 500}), {0x01032202, 500, 0}},
      {"qOutBurst",
       build(qOutBurst{2, 1, 10, 20, 4, 0x800, 3, 5}),
       {0x01022305, 10, 20, 4, 0x800, 3}},
      {"qOutPhase", build(qOutPhase{0, 2, 0x20000000}), {0x02002401, 0x20000000}},
      {"qCompute 1 pair", build(one), {0x00003002, 3, 0x00000103}},
      {"qCompute 2 pairs", build(two), {0x00003002, 3, 0x02040103}},
      {"qCompute 3 pairs", build(three), {0x00003003, 3, 0x02040103, 0x00000301}},
      {"qProcess",
       build(qProcess{5, true, true, false, true, 2, true, 3, 100, 0x12}),
       {0xF5853102, 100, 0x12}},
      {"qEvent", build(qEvent{8}), {0x00083200}},
      {"qCaptorReq", build(qCaptorReq{0xF, 2, true, 10, 4096}), {0x012F3302, 10, 4096}},
      {"qCaptorCmds", build(qCaptorCmds{4, 0x15, 36000000}), {0x15043401, 36000000}},
      {"RPMreq", build(RPMreq{1, 2, 3, 1.0f}), {0x32013501, 0x3F800000}},
      {"qCALiGain",
       build(gain),
       {0x02004005, 0x00020001, 0x00040003, 0x00060005, 0x00080007, 0x000A0009}},
      {"qCALiOff", build(off), {0x01004105, 0x0002FFFF, 0, 0, 0, 0}},
      {"qCALiDAC", build(qCALiDAC{3, 1, -2, -3, 4}), {0x03004202, 0xFFFE0001, 0x0004FFFD}},
      {"qCALoutput",
       build(out),
       {0x01004309, 0x00010000, 0x00030002, 0x00050004, 0x00070006, 0x00090008, 0x000B000A,
        0x000D000C, 0x000F000E, 0x0005FFFF}},
      {"qCALsave", build(qCALsave{2, true}), {0x00124400}},
      {"user window",
       build(qUserWindow{17, {0.5f, 0.25f, 1.0f}, 3}),
       {0x110B0403, 0x3F000000, 0x3E800000, 0x3F800000}},
      {"tone kernel",
       build(qToneKernel{0, 2, {2.0f, -1.0f}}),
       {0x00100403, 2, 0x40000000, 0xBF800000}},
      {"tone kernel, one value", build(qToneKernel{4, 2, {}}), {0x04100401, 2}},
      {"tone tones", build(qToneTones{5, {100.0f}, 1}), {0x05110401, 0x42C80000}},
      {"step sine", build(qStepSine{10.0f, 0.5f, 20}), {0x00150403, 0x41200000, 0x3F000000, 20}},
      {"tachometer update", build(qTachUpdate{}), {0x00230400}},
      {"state-space start", build(qStateSpaceStart{3, true}), {0x030A0401, 1}},
      {"set date", build(qSetDate{0x386C9A86, 5, 6, 7}), {0x00000404, 0x386C9A86, 5, 6, 7}},
      {"identity", build(qSetIdentity{4711, 4, 8}), {0x00010402, 4711, 0x0804}},
      {"memory word", build(qWriteMem{0x844B3, 0xDEADBEEF}), {0x00040402, 0x844B3, 0xDEADBEEF}},
      {"memory read", build(qSetsrcAddr{0x1040}), {0x00070401, 0x1040}},
      {"qDataReq", build(dr), {0x23A51304, 1024, 0, 8216, 0x00000201}},
      {"qDataReq 8 channel bytes",
       build(dr8),
       {0x23A51306, 1, 2, 3, 0x04030201, 0x08070605, 0x00000000}},
      {"qDataReq 32 channel bytes",
       build(dr32),
       {0x23A5130B, 1, 2, 3, 0x04030201, 0x08070605, 0x0C0B0A09, 0x100F0E0D, 0x14131211, 0x18171615,
        0x1C1B1A19, 0x201F1E1D}},
      {"qDataAbort", build(qDataAbort{req, 8216}), {0x23A51401, 8216}},
      {"qReqStatus immediate, bias", build(qReqStatus{true, true}), {0x00015100}},
      {"qReqStatus queued", build(qReqStatus{}), {0x00005000}},
      {"restore status", build(qHeaderOnly{0x53}), {0x00005300}},
      {"qTSTREC", build(qTSTREC{0, 0, 10, 16, 1, 3}), {0x00000101, 0x0301100A}},
      {"SETBOXES",
       build(SETBOXES{1, 2, false, {{1, 4, 1, 0}, {5, 8, 2, 1}}}),
       {0x02010202, 0x00010401, 0x01020805}},
  };
  // Sizes and words are checked separately, and the word loop stops at the shorter list, so a
  // length mismatch still reports the common words without reading past either vector.
  for (const Golden &g : table) {
    std::vector<uint32_t> got = sent(g.packet);
    EXPECT_EQ(got.size(), g.words.size()) << g.name;
    for (size_t i = 0; i < std::min(got.size(), g.words.size()); ++i) {
      EXPECT_EQ(got[i], g.words[i]) << g.name << " word " << i;
    }
  }
}

TEST(Packets, FieldsAreCutToTheirWidth) {
  // A range code of 0x1F does not reach into `ac`; -16 fills the 5 bits of `Level` only.
  Packet p = build(qInpGain{0xFF, 0x1F, false, false, false, false, 0, 0});
  EXPECT_EQ(p.w[0], 0x0FFF1000u);
  EXPECT_EQ(build(qTrigger{0, 0, false, false, -16, false, 0}).w[0], 0x20001201u);
}

TEST(Packets, SampleBlock) {
  // Samples beyond the 16-bit range saturate: 40000 goes out as 0xFF 0x7F and -40000 as 0x01 0x80,
  // that is -32767, each sample low byte first after an 8-byte head.
  const int32_t samples[] = {40000, -40000, 5, -5};
  // Head bytes as passed: 0x26 at byte 1, 2 at byte 2, the page 0 at byte 3, the sample count 4 in
  // bytes 4 and 5, and -1 as 0xFF 0xFF in bytes 6 and 7.
  const std::vector<uint8_t> expected = {0x01, 0x26, 0x02, 0x00, 0x04, 0x00, 0xFF, 0xFF,
                                         0xFF, 0x7F, 0x01, 0x80, 0x05, 0x00, 0xFB, 0xFF};
  EXPECT_EQ(buildSampleBlock(0x26, 2, 0, -1, samples, 4), expected);
  // The size is 8 head bytes plus 2 per sample: 2 samples give 12.
  const std::vector<uint8_t> source = buildSampleBlock(0x25, 1, 15, 0, samples, 2);
  ASSERT_EQ(source.size(), 12u);
  EXPECT_EQ(source[1], 0x25);
  EXPECT_EQ(source[3], 15);  // the buffer page
  std::vector<int32_t> many(32002);
  EXPECT_TRUE(buildSampleBlock(0x26, 1, 0, 0, samples, 3).empty());  // odd
  // 32002 samples are refused with an empty block, while 32000 are accepted: 8 + 2 * 32000 = 64008
  // bytes.
  EXPECT_TRUE(buildSampleBlock(0x26, 1, 0, 0, many.data(), 32002).empty());
  EXPECT_EQ(buildSampleBlock(0x26, 1, 0, 0, many.data(), 32000).size(), 64008u);
}

// ---- sending ---------------------------------------------------------------------------------

using SendIt_ = Transport;

TEST_F(SendIt_, WithoutHardwareNothingIsSentAndBit2DumpsThePacket) {
  // With m_bNoScsi set no packet reaches a bus, yet SendIt still returns 1 for each one.
  g_dispatch.m_bNoScsi = true;
  // The dump prints each word as four bytes, most significant first, with " : " between words.
  g_dispatch.debug = kDbgPackets;
  EXPECT_EQ(SendIt(1, build(qInpGain{})), 1);
  qCALoutput out{1, {}, -1, 5};
  for (int i = 0; i < 16; ++i) out.gain[i] = int16_t(i);
  EXPECT_EQ(SendIt(1, build(out)), 1);  // wtf 9: the first 6 words
  EXPECT_EQ(printed(),
            "command : 00 00 10 00\n"
            "command : 01 00 43 09 : 00 01 00 00 : 00 03 00 02 : 00 05 00 04 : 00 07 00 06 : "
            "00 09 00 08\n");
}

// One retry case: the fault added to the simulated bus spec, SendIt's expected result, how many
// sends the bus sees, and the exact text printed.
struct RetryCase {
  const char *fault;
  int result;
  uint32_t sends;
  const char *printed;
};

class SendItRetry : public Transport, public ::testing::WithParamInterface<RetryCase> {};

// Errors other than a time-out are tried once more.
TEST_P(SendItRetry, AnErrorIsRepeatedOnce) {
  const RetryCase &c = GetParam();
  // Each case brings up one box at target 1 in the app state and adds its fault, aimed at command
  // code 0x59.
  up(std::string("sim:QA4@1/state=app;") + c.fault);
  // DBmsgs is set in every case; the expected texts include a Target:Lun line for each failure.
  g_args.DBmsgs = true;
  // The result is 1 after a success, including a successful repeat, and the error code, 4 here,
  // when both attempts fail.
  EXPECT_EQ(SendIt(1, build(qHeaderOnly{0x59})), c.result);
  EXPECT_EQ(g_xfer.sendCount, c.sends);
  EXPECT_EQ(printed(), c.printed);
}

// In the first case the fault fires once, so the repeat succeeds after 2 sends; with times=2 and
// with vanish both attempts fail, still 2 sends with no third try, and the result is 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendItRetry,
    ::testing::Values(RetryCase{"fault=complete=4:0:2:4:0x44:0,code=0x59", 1, 2,
                                "SendIcmd failed() - Error 4 ( ) target 1\n"
                                "Target:Lun 1:0 [ 0  2] ERR CHKCOND  (04:44:00)  HARDERROR \n"
                                "   SendIcmd retried successfully!\n"},
                      RetryCase{"fault=complete=4:0x14,code=0x59,times=2", 4, 2,
                                "SendIcmd failed() - Error 4 ( ) target 1\n"
                                "Target:Lun 1:0 [14  0] HASTAT_PHASE_ERR \n"},
                      RetryCase{"fault=vanish,code=0x59", 4, 2,
                                "SendIcmd failed() - Error 4 ( ) target 1\n"
                                "Target:Lun 1:0 [11  0] HASTAT_SEL_TO \n"}));

// A send that runs out, and whose abort the box ignores, is a time-out: reported, not repeated.
TEST_F(SendIt_, ATimeOutIsNotRepeated) {
  // Two faults on command 0x59: the box ignores the abort, and the send hangs.
  up("sim:QA4@1/state=app;fault=ignoreabort,code=0x59;fault=hang,code=0x59");
  // SendIt runs on the client thread because it blocks until the test thread expires its waits.
  client.start([] { return SendIt(1, build(qHeaderOnly{0x59})); });
  // The test thread waits for SendIt's first timed wait, then lets the bus catch up with the
  // hanging send before expiring it.
  ASSERT_TRUE(awaitWait(2000));
  busCaughtUp();  // the send hangs with its abort ignored
  timeOut();
  // Three more timed waits follow the first expiry, and each is expired in turn before SendIt can
  // return.
  for (uint32_t limit : {2000u, 500u, 500u}) {
    ASSERT_TRUE(awaitWait(limit));
    timeOut();
  }
  // A time-out returns 0, and the bus saw a single send, so nothing was repeated; the same message
  // is kept in errmsgmem.
  EXPECT_EQ(client.join(), 0);
  EXPECT_EQ(g_xfer.sendCount, 1u);
  EXPECT_EQ(printed(), "SendIcmd failed() - Error 0 (SCSI time out) target 1\n");
  EXPECT_STREQ(g_args.errmsgmem, "SendIcmd failed() - Error 0 (SCSI time out) target 1\n");
}

TEST_F(SendIt_, APacketLongerThanItsBufferIsRefused) {
  up("sim:QA4@1/state=app");
  // Header low byte 4 means four words after the header, five in all, against a two-word buffer.
  const uint32_t raw[] = {0x00001004, 0};  // the header claims 5 words
  // Both entry points check the header's count against the length given and refuse with kRefused
  // before any send.
  EXPECT_EQ(SendIt(1, raw, 2), kRefused);
  EXPECT_EQ(SendIcmd(1, 0, raw, 2), kRefused);
  EXPECT_EQ(g_xfer.sendCount, 0u);
  EXPECT_EQ(printed(),
            "SendIt: packet header claims 5 words, buffer holds 2\n"
            "SendIcmd: packet header claims 5 words, 2 given\n");
  // Low byte 1 means two words in all, exactly the buffer, so this one is sent.
  const uint32_t fits[] = {0x00005001, 0};
  EXPECT_EQ(SendIt(1, fits, 2), 1);
}

// The last box first; the result is the first box's.
TEST_F(SendIt_, ToAllBoxesFromTheLastDown) {
  // Three boxes at targets 1 to 3; the fault makes each of the three sends fail with error 4, as
  // the three report lines show.
  up("sim:QA4@1/state=app,QA4@2/state=app,QA4@3/state=app;fault=complete=4,op=0x0A,times=0");
  // Box indices 0 to 2 map to targets 1 to 3, so the report order 3, 2, 1 shows the sends going
  // from the last box down.
  g_inst.iFirstBox = 0;
  g_inst.iLastBox = 2;
  g_inst.ID4box[0] = 1;
  g_inst.ID4box[1] = 2;
  g_inst.ID4box[2] = 3;
  EXPECT_EQ(SendIt2All(build(qEvent{1})), SS_ERR);
  EXPECT_EQ(printed(),
            "SendIcmd failed() - Error 4 ( ) target 3\n"
            "SendIcmd failed() - Error 4 ( ) target 2\n"
            "SendIcmd failed() - Error 4 ( ) target 1\n");
}

}  // namespace
}  // namespace transport_test
