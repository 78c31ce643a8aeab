// A group of boxes on the status channel, for tests that hand crafted status blocks to it: each box
// with its input count, its status record on its slot, primed; a block arrives as the transport's
// completion leaves it (the record first, then the ready word). The port is the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boxsim/bus.h"
#include "capi_call.h"
#include "platform/reset.h"
#include "reqstat.h"

namespace test {

class StatusGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetDriver();
    quarlo::bufResetForTests();
    quarlo::bindReadyTable(quarlo::privateReadyTable());
    quarlo::ReInitBufferFlags();
  }
  void TearDown() override {
    quarlo::bufResetForTests();
    quarlo::statusResetForTests();
    qp::platform_reset_for_tests();
  }
  static void layout(const std::vector<int> &inputs) {
    int n = 0;
    for (int b = 0; b < int(inputs.size()); ++b) {
      quarlo::g_inst.BaseInChan4box[b] = n;
      n += inputs[b];
      quarlo::g_inst.MaxInChan4box[b] = n;
      quarlo::assignStatusSlot(b);
      quarlo::primeStatus(b);
    }
    quarlo::g_inst.nIn = n;
    quarlo::g_inst.nBoxes = int(inputs.size());
    quarlo::g_inst.iFirstBox = 0;
    quarlo::g_inst.iLastBox = int(inputs.size()) - 1;
  }
  static void arrive(int box, const boxsim::StatusBlock &blk) {
    std::memcpy(quarlo::g_status.statbuf[box], blk.data(), blk.size());
    quarlo::setReadyWord(quarlo::statusSlotOf(box), 1);
  }
};

}  // namespace test
