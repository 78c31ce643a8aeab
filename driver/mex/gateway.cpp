// The Octave module's entry: quarlo(keyword, ...).
#include <cstdint>

#include "notices.h"
#include "qrlinit.h"
#include "qrlscsi_thread.h"
#include "quarlo.h"
#include "reqstat.h"

// Runs when the module is cleared (`clear quarlo`, `clear all`) or Octave ends: the driver shuts
// down (status and data requests, transport, buffers) and the command mutex is unmapped. It calls
// no Octave function (calling Octave from an exit function at Octave's exit crashes it): the print
// hook, Octave's command window, is dropped first, and so are the client notices, waiting or
// arriving while the shut-down waits. Clearing the module unmaps its code, so the transport's
// worker is joined however long it takes, never left running.
static void atModuleUnload() {
  quarlo::g_args.Printfar = nullptr;
  quarlo::dropNotices();
  quarlo::g_status.noticeCaller = nullptr;
  quarlo::g_thread.workerJoinLimitMs = UINT32_MAX;
  quarlo::lyzerAtExit();
  quarlo::g_args.Printfar = nullptr;
  quarlo::closeCommandMutex();
}

__attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray *plhs[], int nrhs,
                                                        const mxArray *prhs[]) {
  mexAtExit(atModuleUnload);
  if (nrhs < 1) {  // quarlo(): runs the notices waiting for this thread, without the mutex
    quarlo::pumpNotices();
    return;
  }
  quarlo::dispatch(nlhs, plhs, nrhs, prhs);
}
