// Loading the bus library by name.
#include <gtest/gtest.h>

#include "capi_call.h"
#include "wnaspi32/bus_select.h"

namespace {

// A library that cannot be loaded gives -4 and leaves no handle or entry point behind. Nothing is
// printed.
TEST(AspiBinding, AnAbsentLibraryGivesNoAdaptersQuietly) {
  test::resetDriver();
  EXPECT_EQ(quarlo::aspiLoad("libwnaspi32-not-installed.so"), -4);
  EXPECT_EQ(quarlo::g_aspi.lib, nullptr);
  EXPECT_EQ(quarlo::g_aspi.SendASPI32Command, nullptr);
  EXPECT_EQ(test::printed(), "");  // the message is for a library that is there but not ready
}

TEST(AspiBinding, TheSimulatedBusOffersOneAdapter) {
  test::resetDriver();
  // The simulated bus with two QA4 boxes gives aspiLoad one adapter. Unloading and resetting
  // afterwards lets later tests load anew.
  qaspi::set_bus_description_for_tests("sim:QA4@1,QA4@2");
  EXPECT_EQ(quarlo::aspiLoad(), 1);
  EXPECT_NE(quarlo::g_aspi.SendASPI32Command, nullptr);
  EXPECT_EQ(test::printed(), "");
  quarlo::aspiUnload();
  qaspi::reset_for_tests();
}

// A library that loads but finds no usable adapter is unloaded again. It returns -4, and unlike an
// absent library it prints a message.
TEST(AspiBinding, ALibraryWithoutAnAdapterIsUnloaded) {
  test::resetDriver();
  qaspi::set_bus_description_for_tests("sim:QA9@1");
  EXPECT_EQ(quarlo::aspiLoad(), -4);
  EXPECT_EQ(quarlo::g_aspi.lib, nullptr);
  EXPECT_EQ(test::printed(), "\nASPI for Win32 is not initialized!!\n");
  qaspi::reset_for_tests();
}

TEST(AspiBinding, IoinitWithoutABusRunsWithoutHardware) {
  test::resetDriver();
  quarlo::g_inst.DLLinitDone = true;  // the transport start already answered:
  quarlo::g_inst.haveINITed = -4;     // no usable bus library
  test::Call c;
  c.str("ioinit").str("quarlo.out");
  // The "ioinit" call returns 0, prints the start's code -4, sets m_bNoScsi and marks the main
  // group with -1.
  EXPECT_EQ(c.run(), 0);
  EXPECT_EQ(test::printed(), "SCSI host adapter can't be initialized.(-4)  \n");
  EXPECT_TRUE(quarlo::g_dispatch.m_bNoScsi);
  EXPECT_EQ(quarlo::g_inst.IOinitDone[0], -1);
}

}  // namespace
