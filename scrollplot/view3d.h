// The waterfall's projection as pure functions: the orthographic box and model view of a view
// [azimuth elevation], the cube's corners projected to window pixels, and the outline the
// display is cut to.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "raster3d.h"

namespace scrollplot {

// Azimuth brought into [-180, 180).
double wrapAzimuth(double az);

// Half width w and half height h of the orthographic box. h uses |cos el| and |sin el|, so a
// negative elevation gives the same box as the positive one.
struct OrthoBox {
  double w = 0, h = 0;
};
OrthoBox orthoBox(double azimuth, double elevation);

// Projection (ortho -w..w, -h..h, near 1, far 3) and model view (translate 0 0 -2, rotate
// 90 - el about -x, rotate about z by 90 - az for a horizontal record axis or -az for a vertical
// one, translate -0.5 -0.5 -0.5) of the unit cube: x along X, y along the record axis, z = level.
Mat4 projectionMatrix(double azimuth, double elevation);
Mat4 modelViewMatrix(double azimuth, double elevation, bool horizontalRecordAxis);

struct PixelPt {
  long long x = 0, y = 0;
  bool operator==(const PixelPt &) const = default;
};

// Corner (x, y, z) of the unit cube in window pixels of a width x height window: column
// trunc((ndc_x + 1) / 2 x width), row trunc((1 - ndc_y) / 2 x height).
PixelPt projectCorner(const Mat4 &mvp, double x, double y, double z, int width, int height);

// The outline: the convex hull of the 8 projected corners (no repeated or collinear points).
std::vector<PixelPt> cubeOutline(double azimuth, double elevation, bool horizontalRecordAxis,
                                 int width, int height);

// Per pixel of a width x height window, 1 where its centre lies inside or on the convex polygon.
std::vector<uint8_t> insideMask(const std::vector<PixelPt> &poly, int width, int height);

}  // namespace scrollplot
