// The exports of the C API libraries.
#include "quarlo.h"

extern "C" {

QUARLO_API void mexFunction(int nlhs, matrix **plhs, int nrhs, matrix **prhs) {
  quarlo::dispatch(nlhs, plhs, nrhs, const_cast<const matrix *const *>(prhs));
}

QUARLO_API void initPrintf(QuarloPrintf routine) {
  quarlo::g_args.Printfar = routine;
}

QUARLO_API void setInitPrintf(QuarloPrintf routine) {
  quarlo::g_args.Printfar = routine;
}

QUARLO_API void GetLastQuarloString(char **text) {
  if (!text) return;
  static char none[] = "No Error";
  *text = quarlo::g_args.errmsgmem[0] ? quarlo::g_args.errmsgmem : none;
}

}  // extern "C"
