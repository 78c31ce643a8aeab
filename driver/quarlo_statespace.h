// "statespace": downloads a state-space model (A, B, C, D, x0) to the boxes, or starts ("go") and
// stops ("stop") the model running in them. The Octave build has the command; in the C API build
// its row does nothing.
#pragma once

#include "quarlo.h"

namespace quarlo {

// The "statespace" handler (command 37).
void statespaceOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
// What it runs in the Octave build: n arguments after the keyword; result = the packets built and
// sent (0 on error) for a model; "go" and "stop" leave it.
void StateSpace(int n, Args prhs, double *result);

}  // namespace quarlo
