// The state of the C API's exports (cqrlif): one record, one reset. The exports run one call at a
// time under `lock`; each call fills argument matrices of its own and hands them to `dispatch`
// (the dispatcher; tests put a recorder in its place).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "quarloc.h"

namespace quarlo {

using DispatchFn = void (*)(int nlhs, matrix *plhs[], int nrhs, matrix *prhs[]);

struct CapiState {
  std::recursive_mutex lock;          // held by every export from marshalling to return
  DispatchFn dispatch = nullptr;      // null: the driver's dispatcher
  std::atomic<int32_t> initcount{0};  // references of QuarloIOinit, dropped by ExitQuarlo
  int32_t initedOnce = 0;             // calls of initOneTime that prepared the matrices
  int32_t dummy[4] = {};              // DummyCall's values
  char quarlover[5] = {};             // GetQuarlover's answer
};
extern CapiState g_capi;
void capiResetForTests();

// References (interlocked): AddRef adds one; Release returns -1 when none is held, else drops one
// and returns what is left.
int32_t AddRef();
int32_t Release();

// The driver's shut-down (lyzerAtExit) when the driver is up; never twice.
void capiShutDown();

// The notification windows (cqrlif_notice.cpp): true for a window made by QuarloCreateWindow.
bool isClientWindow(uintptr_t hwnd);

}  // namespace quarlo
