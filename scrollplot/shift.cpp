#include "shift.h"

#include <algorithm>
#include <cmath>

namespace scrollplot {

ShiftNeed shiftTest(double g, double viewLo, double viewHi, double edge, double firstPos,
                    double lastPos) {
  double span = viewHi - viewLo;
  double margin = (1 - edge) * span / 2;
  double a = viewLo + margin, b = viewHi - margin;
  double bandLo = std::min(a, b), bandHi = std::max(a, b);
  double small = std::min(viewLo, viewHi), large = std::max(viewLo, viewHi);
  if (g > bandLo && g < bandHi) return {};
  if (g <= bandLo) {
    if (firstPos < small) return {Towards::Smaller, bandLo};
    return {};
  }
  if (g >= bandHi) {
    if (lastPos > large) return {Towards::Larger, bandHi};
  }
  return {};
}

Shift2d shift2d(ScrollDir dir, const ShiftNeed &need, double g, double viewLo, double viewHi,
                double firstPos, double lastPos, int W, int H) {
  Shift2d out;
  bool horizontal = isHorizontal(dir);
  double P = horizontal ? W : H;
  double span = viewHi - viewLo;
  double aspan = std::fabs(span);
  if (need.towards == Towards::None || P <= 0 || !(aspan > 0) || !std::isfinite(span)) return out;

  bool larger = need.towards == Towards::Larger;
  double s = std::trunc(std::fabs(g - need.nearEnd) * P / aspan + 1);
  double small = std::min(viewLo, viewHi), large = std::max(viewLo, viewHi);
  // The new window must not pass the first or last position. Towards the top of the drawing
  // (the viewHi side) of a vertical record axis one pixel more is allowed.
  bool towardsTop = !horizontal && (larger == (span > 0));
  double extra = towardsTop ? 1 : 0;
  if (larger) {
    if (large + s * aspan / P > lastPos)
      s = std::trunc(std::fabs(large - lastPos) * P / aspan) + extra;
  } else {
    if (small - s * aspan / P < firstPos)
      s = std::trunc(std::fabs(small - firstPos) * P / aspan) + extra;
  }
  if (!std::isfinite(s) || s <= 0) return out;

  out.pixels = s;
  out.move = (larger ? 1 : -1) * s * aspan / P;
  // Content moves against the window: by s pixels, clipped to the surface.
  long long sp = static_cast<long long>(std::min(s, P));
  long long sign = larger ? 1 : -1;
  switch (dir) {
    case ScrollDir::PlusX:
      out.dx = -sign * sp;
      break;
    case ScrollDir::MinusX:
      out.dx = sign * sp;
      break;
    default:
      out.dy = (span > 0 ? sign : -sign) * sp;
      break;
  }
  return out;
}

}  // namespace scrollplot
