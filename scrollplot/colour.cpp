/*
 * Turns an N-by-3 matrix into a colormap, scales a stored value to a level in [0, 1], and picks
 * the colormap entry for that level; channels and indices truncate, with NaN clamped to the low
 * end.
 */
#include "colour.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace scrollplot {

namespace {
int channel(double v) {
  double c = std::trunc(255 * v);
  if (!(c >= 0)) return 0;  // negative or NaN
  return c > 255 ? 255 : static_cast<int>(c);
}
}  // namespace

std::optional<std::vector<Colour>> colormapFrom(const Value &m) {
  if (!m.isNumeric() || m.dims.size() != 2 || m.cols() != 3 || m.rows() == 0 ||
      m.num.size() != m.numel())
    return std::nullopt;
  size_t n = m.rows();
  std::vector<Colour> map(n);
  for (size_t k = 0; k < n; ++k)
    map[k] = rgb(channel(m.num[k]), channel(m.num[k + n]), channel(m.num[k + 2 * n]));
  return map;
}

double levelOf(double v, double x, const double zop[2], const double minmax[2]) {
  double p = zop[0], q = zop[1];
  if (p != 0) v *= std::pow(2 * std::numbers::pi * x, 2 * p);
  if (q == 0) {
    v = v > 0 ? std::log(v) : minmax[0];
  } else if (q != 1) {
    v = std::pow(v, q);
  }
  double level = (v - minmax[0]) / (minmax[1] - minmax[0]);
  if (std::isnan(level)) return 0;
  return std::clamp(level, 0.0, 1.0);
}

Colour colourOf(const std::vector<Colour> &map, double level, bool reversed) {
  if (map.empty()) return 0;
  double f = reversed ? 1 - level : level;
  // With 5 entries, level 0.99 gives trunc(4 x 0.99) = 3; only level 1 reaches the last entry.
  double k = std::trunc(static_cast<double>(map.size() - 1) * f);
  if (!(k >= 0)) k = 0;
  size_t idx = std::min(static_cast<size_t>(k), map.size() - 1);
  return map[idx];
}

}  // namespace scrollplot
