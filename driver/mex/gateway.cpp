// The Octave module's entry: quarlo(keyword, ...).
#include "quarlo.h"

// Runs when the module is cleared (`clear quarlo`) or Octave ends. The driver's full shut-down
// comes here with the bring-up; for now the command mutex is unmapped, so reloading the module
// does not leave one mapping behind per load.
static void atModuleUnload() {
  quarlo::closeCommandMutex();
}

__attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray *plhs[], int nrhs,
                                                        const mxArray *prhs[]) {
  mexAtExit(atModuleUnload);
  quarlo::dispatch(nlhs, plhs, nrhs, prhs);
}
