// The mapping of a stored value to a colour of the figure's colormap.
#pragma once

#include <optional>
#include <vector>

#include "raster2d.h"
#include "value.h"

namespace scrollplot {

// The colormap of an N-by-3 numeric matrix (N >= 1), each channel as trunc(255 x value);
// nothing for any other value.
std::optional<std::vector<Colour>> colormapFrom(const Value &m);

// The level in [0, 1] of value v at X coordinate x under Zop [p q] and MinMax [min max].
double levelOf(double v, double x, const double zop[2], const double minmax[2]);

// The colormap entry for a level, read from the other end when reversed (cursor record and
// cursor column).
Colour colourOf(const std::vector<Colour> &map, double level, bool reversed);

}  // namespace scrollplot
