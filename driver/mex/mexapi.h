// The Octave build's matrix values: Octave's own mxArray and accessors.
#pragma once

#include <mex.h>

typedef mxArray matrix;
