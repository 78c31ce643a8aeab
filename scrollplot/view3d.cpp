/*
 * Holds the projection geometry of the waterfall view. It sizes an orthographic box for an azimuth
 * and elevation and builds the projection and model-view matrices around the unit cube. It then
 * projects the cube's eight corners to pixels, takes their convex hull as the outline, and
 * rasterises that outline into a row-major inside mask.
 */
#include "view3d.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace scrollplot {

namespace {
double rad(double deg) {
  return deg * std::numbers::pi / 180;
}

// Twice the signed area of (o, a, b), in doubles so that no product overflows.
double cross(const PixelPt &o, const PixelPt &a, const PixelPt &b) {
  return static_cast<double>(a.x - o.x) * static_cast<double>(b.y - o.y) -
         static_cast<double>(a.y - o.y) * static_cast<double>(b.x - o.x);
}

// Pixel coordinates stay far inside long long.
long long pixelOf(double v) {
  // Non-finite values map to 0 and others are truncated and clamped to ±1e9.
  if (!std::isfinite(v)) return 0;
  return static_cast<long long>(std::clamp(std::trunc(v), -1e9, 1e9));
}
}  // namespace

// Wraps into [-180, 180): 190 gives -170 and -190 gives 170.
double wrapAzimuth(double az) {
  if (!std::isfinite(az)) return az;
  double a = std::fmod(az + 180, 360);
  if (a < 0) a += 360;
  return a - 180;
}

OrthoBox orthoBox(double azimuth, double elevation) {
  // The azimuth is folded into [0, 90). Example: azimuth 0 at elevation 90 gives w 0.5 and h 0.5,
  // while azimuth 45 widens w to about 0.707.
  double a = std::fmod(azimuth, 90);
  if (a < 0) a += 90;
  double el = rad(elevation);
  OrthoBox b;
  b.w = std::cos(rad(a - 45)) / 1.414213562;
  b.h =
      (std::fabs(std::cos(el)) + std::fabs(std::sin(el)) * (std::sin(rad(a)) + std::cos(rad(a)))) /
      2;
  return b;
}

Mat4 projectionMatrix(double azimuth, double elevation) {
  OrthoBox b = orthoBox(azimuth, elevation);
  // The near and far planes at 1 and 3 bracket a cube centred 2 units in front of the eye.
  return orthoMatrix(-b.w, b.w, -b.h, b.h, 1, 3);
}

Mat4 modelViewMatrix(double azimuth, double elevation, bool horizontalRecordAxis) {
  // Read right to left: centre the cube at the origin, turn it about z by the azimuth, tilt by 90
  // - elevation, then move it 2 units away.
  Mat4 m = translation(0, 0, -2);
  m = multiply(m, rotation(90 - elevation, -1, 0, 0));
  m = multiply(m, rotation(horizontalRecordAxis ? 90 - azimuth : -azimuth, 0, 0, 1));
  return multiply(m, translation(-0.5, -0.5, -0.5));
}

PixelPt projectCorner(const Mat4 &m, double x, double y, double z, int width, int height) {
  double cx = m[0] * x + m[4] * y + m[8] * z + m[12];
  double cy = m[1] * x + m[5] * y + m[9] * z + m[13];
  double cw = m[3] * x + m[7] * y + m[11] * z + m[15];
  // The matrix is column-major. Normalised coordinates -1 to 1 map to 0 to width, and y is flipped
  // so row 0 is at the top.
  return {pixelOf((cx / cw + 1) / 2 * width), pixelOf((1 - cy / cw) / 2 * height)};
}

std::vector<PixelPt> cubeOutline(double azimuth, double elevation, bool horizontalRecordAxis,
                                 int width, int height) {
  Mat4 mvp = multiply(projectionMatrix(azimuth, elevation),
                      modelViewMatrix(azimuth, elevation, horizontalRecordAxis));
  std::vector<PixelPt> p;
  for (int k = 0; k < 8; ++k)
    p.push_back(projectCorner(mvp, k & 1, k >> 1 & 1, k >> 2 & 1, width, height));
  std::sort(p.begin(), p.end(), [](const PixelPt &a, const PixelPt &b) {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
  });
  p.erase(std::unique(p.begin(), p.end()), p.end());
  // With fewer than three distinct points there is no polygon, and the points are returned as they
  // are.
  if (p.size() < 3) return p;
  // Monotone chain; collinear points are dropped.
  std::vector<PixelPt> hull(2 * p.size());
  size_t k = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], p[i]) <= 0) --k;
    hull[k++] = p[i];
  }
  for (size_t i = p.size() - 1, t = k + 1; i-- > 0;) {
    while (k >= t && cross(hull[k - 2], hull[k - 1], p[i]) <= 0) --k;
    hull[k++] = p[i];
  }
  hull.resize(k - 1);
  return hull;
}

std::vector<uint8_t> insideMask(const std::vector<PixelPt> &poly, int width, int height) {
  std::vector<uint8_t> mask(static_cast<size_t>(std::max(width, 0)) * std::max(height, 0), 0);
  size_t n = poly.size();
  if (n < 3) return mask;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      double px = x + 0.5, py = y + 0.5;
      bool pos = false, neg = false;
      for (size_t i = 0; i < n; ++i) {
        const PixelPt &a = poly[i], &b = poly[(i + 1) % n];
        double c = (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
        pos |= c > 0;
        neg |= c < 0;
      }
      // A pixel centre is inside when no edge sees it on the opposite side, so centres on an edge
      // count as inside, whatever the polygon's orientation.
      mask[static_cast<size_t>(y) * width + x] = !(pos && neg);
    }
  return mask;
}

}  // namespace scrollplot
