// The off-screen surface of the 2-D map: W by H pixels of 0x00BBGGRR colours, drawn with the few
// primitives the map needs, with the rules of the window system it was first written for:
// rectangles exclude their right and bottom edges, a line excludes its end point, everything is
// clipped to the surface. Coordinates arrive as doubles and are truncated toward zero; a
// primitive with a non-finite coordinate is skipped. Rows are kept as a ring, so a vertical
// scroll moves no pixels: it turns the ring and fills the uncovered strip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace scrollplot {

using Colour = uint32_t;  // 0x00BBGGRR

constexpr Colour rgb(int r, int g, int b) {
  return static_cast<Colour>(r & 0xff) | static_cast<Colour>(g & 0xff) << 8 |
         static_cast<Colour>(b & 0xff) << 16;
}

class Raster2d {
 public:
  Raster2d() = default;
  Raster2d(int width, int height, Colour fill) { resize(width, height, fill); }

  // New size (negative sizes count as 0), every pixel set to fill.
  void resize(int width, int height, Colour fill);
  int width() const { return w_; }
  int height() const { return h_; }
  Colour at(int x, int y) const { return row(y)[x]; }
  bool operator==(const Raster2d &o) const;

  void fillRect(double left, double top, double right, double bottom, Colour c);
  void moveTo(double x, double y);
  void lineTo(double x, double y, Colour c);
  // Moves the contents by dx columns (positive: right) and dy rows (positive: down) and fills the
  // uncovered strips with c.
  void scroll(long long dx, long long dy, Colour c);

  // The surface framed by a one-pixel black border, as Octave image data: uint8, (H + 2) rows by
  // (W + 2) columns by 3 planes, column-major.
  std::vector<uint8_t> framedRgb() const;

 private:
  void span(long long x0, long long x1, long long y, Colour c);    // row y, columns [x0, x1)
  void column(long long x, long long y0, long long y1, Colour c);  // column x, rows [y0, y1)
  void plot(long long x, long long y, Colour c);
  Colour *row(long long y) { return &px_[static_cast<size_t>((y + org_) % h_) * w_]; }
  const Colour *row(long long y) const { return &px_[static_cast<size_t>((y + org_) % h_) * w_]; }

  int w_ = 0, h_ = 0;
  long long org_ = 0;  // ring position of row 0
  std::vector<Colour> px_;
  bool haveCur_ = false;
  long long curX_ = 0, curY_ = 0;
};

}  // namespace scrollplot
