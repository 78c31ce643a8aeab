// The Octave module's entry: quarlo(keyword, ...).
#include <cstdint>

#include "qrlinit.h"
#include "qrlscsi_thread.h"
#include "quarlo.h"
#include "reqstat.h"

// Runs when the module is cleared (`clear quarlo`) or Octave ends: the driver shuts down (status
// and data requests, transport, buffers) and the command mutex is unmapped. It calls no Octave
// function (Octave's exit handlers must not): the print hook, Octave's command window, is dropped
// first, and so are the status notices to Octave functions. Clearing the module unmaps its code, so
// the transport's worker is joined however long it takes, never left running.
static void atModuleUnload() {
  quarlo::g_args.Printfar = nullptr;
  // A status block that arrives while the requests are stopped must not call the client's
  // function either.
  quarlo::g_status.noticeCaller = nullptr;
  quarlo::g_thread.workerJoinLimitMs = UINT32_MAX;
  quarlo::lyzerAtExit();
  quarlo::g_args.Printfar = nullptr;
  quarlo::closeCommandMutex();
}

__attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray *plhs[], int nrhs,
                                                        const mxArray *prhs[]) {
  mexAtExit(atModuleUnload);
  quarlo::dispatch(nlhs, plhs, nrhs, prhs);
}
