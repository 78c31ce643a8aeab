/*
 * Implements the surface's primitives on three clipped writers, span, column and plot, which
 * rectangles, lines and scrolls all end up calling. Every double coordinate passes through toPixel
 * first, so a non-finite one drops the primitive and a huge one is held at the limit. Row access
 * goes through the ring origin org_, which scroll turns instead of copying rows. Equality and
 * framedRgb read through the same mapping, so they do not depend on the ring position.
 */
#include "raster2d.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace scrollplot {

namespace {
// Far beyond any surface yet small enough that differences never overflow.
constexpr double kCoordLimit = 1 << 28;

// Truncates toward zero; false for a non-finite value. Values beyond the limit are held at it,
// which clipping treats the same way.
bool toPixel(double v, long long &out) {
  if (!std::isfinite(v)) return false;
  // Clamping before the cast keeps the conversion to long long defined, and at 2^28 a difference
  // such as x1 - x0 or 2 * err cannot overflow.
  out = static_cast<long long>(std::trunc(std::clamp(v, -kCoordLimit, kCoordLimit)));
  return true;
}
}  // namespace

void Raster2d::resize(int width, int height, Colour fill) {
  w_ = std::max(width, 0);
  h_ = std::max(height, 0);
  // The product is taken in size_t so a large width times height does not overflow int.
  px_.assign(static_cast<size_t>(w_) * h_, fill);
  // An old origin could exceed the new height, so the ring restarts at 0.
  org_ = 0;
  haveCur_ = false;
}

bool Raster2d::operator==(const Raster2d &o) const {
  if (w_ != o.w_ || h_ != o.h_) return false;
  // Rows are compared through row(), because equal surfaces can have different ring origins.
  for (int y = 0; y < h_; ++y)
    if (!std::equal(row(y), row(y) + w_, o.row(y))) return false;
  return true;
}

void Raster2d::span(long long x0, long long x1, long long y, Colour c) {
  if (y < 0 || y >= h_) return;
  x0 = std::max(x0, 0LL);
  x1 = std::min(x1, static_cast<long long>(w_));
  if (x0 >= x1) return;
  Colour *r = row(y);
  std::fill(r + x0, r + x1, c);
}

void Raster2d::column(long long x, long long y0, long long y1, Colour c) {
  if (x < 0 || x >= w_) return;
  y0 = std::max(y0, 0LL);
  y1 = std::min(y1, static_cast<long long>(h_));
  for (long long y = y0; y < y1; ++y) row(y)[x] = c;
}

void Raster2d::plot(long long x, long long y, Colour c) {
  if (x >= 0 && x < w_ && y >= 0 && y < h_) row(y)[x] = c;
}

void Raster2d::fillRect(double left, double top, double right, double bottom, Colour c) {
  long long l, t, r, b;
  if (!toPixel(left, l) || !toPixel(top, t) || !toPixel(right, r) || !toPixel(bottom, b)) return;
  // Rows are clipped here so a rectangle held at the limit loops only over the surface; span clips
  // the columns.
  t = std::max(t, 0LL);
  b = std::min(b, static_cast<long long>(h_));
  for (long long y = t; y < b; ++y) span(l, r, y, c);
}

void Raster2d::moveTo(double x, double y) {
  haveCur_ = toPixel(x, curX_) && toPixel(y, curY_);
}

void Raster2d::lineTo(double x, double y, Colour c) {
  long long x1, y1;
  if (!toPixel(x, x1) || !toPixel(y, y1)) {
    haveCur_ = false;
    return;
  }
  if (haveCur_) {
    long long x0 = curX_, y0 = curY_;
    // The end point is excluded: from (5, 2) to (2, 2) the span is [3, 6), columns 3 to 5.
    if (y0 == y1) {
      if (x1 >= x0)
        span(x0, x1, y0, c);
      else
        span(x1 + 1, x0 + 1, y0, c);
    } else if (x0 == x1) {
      if (y1 >= y0)
        column(x0, y0, y1, c);
      else
        column(x0, y1 + 1, y0 + 1, c);
    } else {
      // A slanted line (the map draws none); steps are bounded by the clipped surface.
      long long dx = std::llabs(x1 - x0), dy = -std::llabs(y1 - y0);
      long long sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1, err = dx + dy;
      long long steps = std::max(dx, -dy);
      long long bound = 2LL * (w_ + h_) + 4;
      // Example: a 100 by 100 surface gives bound 404, so a line of more than 25856 steps is
      // skipped, though the current point still moves.
      if (steps <= bound * 64) {
        for (long long i = 0; i < steps; ++i) {
          plot(x0, y0, c);
          long long e2 = 2 * err;
          if (e2 >= dy) err += dy, x0 += sx;
          if (e2 <= dx) err += dx, y0 += sy;
        }
      }
    }
  }
  // The end point becomes current even when nothing was drawn, so the next lineTo continues from
  // it.
  curX_ = x1;
  curY_ = y1;
  haveCur_ = true;
}

void Raster2d::scroll(long long dx, long long dy, Colour c) {
  if (w_ == 0 || h_ == 0) return;
  // Clamping keeps the absolute shifts within int, and a shift of a whole side uncovers
  // everything.
  dx = std::clamp(dx, -static_cast<long long>(w_), static_cast<long long>(w_));
  dy = std::clamp(dy, -static_cast<long long>(h_), static_cast<long long>(h_));
  int ax = static_cast<int>(std::llabs(dx)), ay = static_cast<int>(std::llabs(dy));
  // Rows: turn the ring (row y now shows what row y - dy showed).
  org_ = ((org_ - dy) % h_ + h_) % h_;
  // Columns: move within every row.
  int keepW = w_ - ax;
  if (dx != 0 && keepW > 0) {
    int srcX = dx < 0 ? ax : 0, dstX = dx > 0 ? ax : 0;
    for (int y = 0; y < h_; ++y) {
      Colour *r = row(y);
      // Source and destination overlap within the row, so memmove is needed.
      std::memmove(r + dstX, r + srcX, sizeof(Colour) * keepW);
    }
  }
  // The uncovered strips.
  if (dy > 0) fillRect(0, 0, w_, ay, c);
  if (dy < 0) fillRect(0, h_ - ay, w_, h_, c);
  if (dx > 0) fillRect(0, 0, ax, h_, c);
  if (dx < 0) fillRect(w_ - ax, 0, w_, h_, c);
}

std::vector<uint8_t> Raster2d::framedRgb() const {
  size_t fh = static_cast<size_t>(h_) + 2, fw = static_cast<size_t>(w_) + 2;
  size_t plane = fh * fw;
  std::vector<uint8_t> out(plane * 3, 0);
  for (int x = 0; x < w_; ++x) {
    // Column-major with the border: w = 2, h = 1 gives fh = 3, and pixel (0, 0) lands at index 4,
    // plane 12 values long.
    size_t colBase = (static_cast<size_t>(x) + 1) * fh + 1;
    for (int y = 0; y < h_; ++y) {
      Colour c = at(x, y);
      size_t i = colBase + y;
      out[i] = static_cast<uint8_t>(c & 0xff);
      out[i + plane] = static_cast<uint8_t>((c >> 8) & 0xff);
      out[i + 2 * plane] = static_cast<uint8_t>((c >> 16) & 0xff);
    }
  }
  return out;
}

}  // namespace scrollplot
