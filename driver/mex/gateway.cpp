// The Octave module's entry: quarlo(keyword, ...).
#include "quarlo.h"

__attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray *plhs[], int nrhs,
                                                        const mxArray *prhs[]) {
  quarlo::dispatch(nlhs, plhs, nrhs, prhs);
}
