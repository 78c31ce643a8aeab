// The module's process-wide state in one place: the list of live displays, the debug flags and
// switches, the created flag. resetModuleForTests() puts it back as loaded.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "sview.h"

namespace scrollplot {

// Bits of debugFlags.
enum : long long {
  kDbgTrace = 1,
  kDbgEcho = 2,
  kDbgDiag = 4,
  kDbgRestoreRc = 8,
  kDbgData = 16,
  kDbgNoRedraw = 512,
};

struct Module {
  std::vector<std::unique_ptr<Sview>> list;  // sviewList, in creation order
  long long debugFlags = 1024;
  bool initialised = false;
  bool created = false;
  bool initSkip = false;
  // Switches kept for the waterfall view (set through the debug command).
  int solidStyle3d = 1;
  bool drawRecordsIn3dRedraw = false;
  bool genericPixelFormat = false;
  long long teardownSkip = 0;
  double forcedPixelFormat = 4;
  double hiddenLineWidth = 1.5;
  double flatView = 1;
  int colourBits = 0;  // recorded colour depth: 0 until the first context is made
  long long reMakeCnt = 0, reDrawCnt = 0, redrawFailCnt = 0, redrawMakeCnt = 0;
  int numThreads = 0;
  std::vector<std::thread::id> threads;  // distinct threads that made a context current (<= 8)
  Sview *current = nullptr;              // whose context is current
};

Module &mod();
void resetModuleForTests();

// Teardown-skip bit: leave the overlay in place when a display is destroyed.
constexpr long long kSkipDestroyWindow = 32;

}  // namespace scrollplot
