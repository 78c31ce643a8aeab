#include "raster3d.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace scrollplot {

namespace {
uint32_t toByte(double v) {
  if (!(v > 0)) return 0;  // NaN too
  if (v >= 1) return 255;
  return static_cast<uint32_t>(std::lround(v * 255));
}

// Whether a triangle edge that passes exactly through a pixel centre owns it. Antisymmetric, so
// of two triangles sharing an edge (traversed in opposite directions) exactly one owns it.
bool ownsEdge(double dx, double dy) {
  return dy < 0 || (dy == 0 && dx > 0);
}

// Limits a pixel range to [0, n) before it becomes an integer.
long long clampPixel(double v, long long n) {
  return static_cast<long long>(std::clamp(v, -1.0, static_cast<double>(n)));
}

// A triangle edge from p to q. Its value at a point is evaluated from the edge's
// lexicographically smaller end, so that the two triangles sharing an edge (traversed in opposite
// directions) get exactly opposite values: a centre on it belongs to one only.
struct Edge {
  double sx, sy, dx, dy;  // the smaller end, and the other end minus it (dx >= 0)
  bool negate, owns;
  Edge(double px, double py, double qx, double qy)
      : negate(qx < px || (qx == px && qy < py)), owns(ownsEdge(qx - px, qy - py)) {
    sx = negate ? qx : px, sy = negate ? qy : py;
    dx = (negate ? px : qx) - sx, dy = (negate ? py : qy) - sy;
  }
  double at(double x, double y) const {
    double v = dx * (y - sy) - dy * (x - sx);
    return negate ? -v : v;
  }
  bool admits(double e) const { return !(e < 0) && !(e == 0 && !owns); }
  // Narrows the rows [lo, hi] of the column through px to those whose centres the edge admits,
  // for finite values. Down a column the value never decreases (dx >= 0 and rounding is
  // monotone), or never increases when negated, so the admitted rows run from a boundary to the
  // bottom or from the top to a boundary. The boundary is estimated where the edge crosses the
  // column and settled with the exact test.
  bool rows(double px, long long &lo, long long &hi) const {
    auto admitted = [&](long long y) { return admits(at(px, y + 0.5)); };
    if (lo > hi) return false;
    if (!(dx > 0)) {  // parallel to the column: the same in every row
      if (!admitted(lo)) hi = lo - 1;
      return lo <= hi;
    }
    double cross = std::ceil(sy + dy * (px - sx) / dx - 0.5);
    long long g = static_cast<long long>(
        std::clamp(cross, static_cast<double>(lo), static_cast<double>(hi + 1)));
    if (!negate) {  // admitted from the boundary down: find the first row
      while (g > lo && admitted(g - 1)) --g;
      while (g <= hi && !admitted(g)) ++g;
      lo = g;
    } else {  // admitted down to the boundary: find the last row
      long long t = g - 1;
      while (t < hi && admitted(t + 1)) ++t;
      while (t >= lo && !admitted(t)) --t;
      hi = t;
    }
    return lo <= hi;
  }
};
}  // namespace

Colour toColour(const Rgbf &c) {
  return toByte(c.r) | toByte(c.g) << 8 | toByte(c.b) << 16;
}

Rgbf fromColour(Colour c) {
  return {(c & 0xff) / 255.0, (c >> 8 & 0xff) / 255.0, (c >> 16 & 0xff) / 255.0};
}

Mat4 identity4() {
  return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

Mat4 multiply(const Mat4 &a, const Mat4 &b) {
  Mat4 m{};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += a[k * 4 + r] * b[c * 4 + k];
      m[c * 4 + r] = s;
    }
  return m;
}

bool invert(const Mat4 &m, Mat4 &out) {
  // Gauss-Jordan elimination with partial pivoting on [m | I], rows of the row-major form.
  double a[4][8];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      a[r][c] = m[c * 4 + r];
      a[r][c + 4] = r == c ? 1 : 0;
    }
  for (int c = 0; c < 4; ++c) {
    int p = c;
    for (int r = c + 1; r < 4; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    if (!(std::fabs(a[p][c]) > 0)) return false;
    if (p != c)
      for (int k = 0; k < 8; ++k) std::swap(a[p][k], a[c][k]);
    double d = a[c][c];
    for (int k = 0; k < 8; ++k) a[c][k] /= d;
    for (int r = 0; r < 4; ++r)
      if (r != c) {
        double f = a[r][c];
        for (int k = 0; k < 8; ++k) a[r][k] -= f * a[c][k];
      }
  }
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out[c * 4 + r] = a[r][c + 4];
  return true;
}

void Raster3d::resize(int width, int height) {
  w_ = std::max(width, 0);
  h_ = std::max(height, 0);
  px_.assign(static_cast<size_t>(w_) * h_, clear_);
  depth_.assign(static_cast<size_t>(w_) * h_, 1.0f);
  if (proj_.empty()) proj_.push_back(identity4());
  if (model_.empty()) model_.push_back(identity4());
  viewport(0, 0, w_, h_);
}

void Raster3d::loadIdentity() {
  cur_->back() = identity4();
}

void Raster3d::mult(const Mat4 &m) {
  cur_->back() = multiply(cur_->back(), m);
}

Mat4 orthoMatrix(double l, double r, double b, double t, double n, double f) {
  Mat4 m = identity4();
  m[0] = 2 / (r - l);
  m[5] = 2 / (t - b);
  m[10] = -2 / (f - n);
  m[12] = -(r + l) / (r - l);
  m[13] = -(t + b) / (t - b);
  m[14] = -(f + n) / (f - n);
  return m;
}

Mat4 translation(double x, double y, double z) {
  Mat4 m = identity4();
  m[12] = x, m[13] = y, m[14] = z;
  return m;
}

Mat4 rotation(double degrees, double x, double y, double z) {
  Mat4 m = identity4();
  double len = std::sqrt(x * x + y * y + z * z);
  if (!(len > 0)) return m;
  x /= len, y /= len, z /= len;
  double a = degrees * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a), k = 1 - c;
  m[0] = x * x * k + c, m[4] = x * y * k - z * s, m[8] = x * z * k + y * s;
  m[1] = y * x * k + z * s, m[5] = y * y * k + c, m[9] = y * z * k - x * s;
  m[2] = x * z * k - y * s, m[6] = y * z * k + x * s, m[10] = z * z * k + c;
  return m;
}

void Raster3d::ortho(double l, double r, double b, double t, double n, double f) {
  mult(orthoMatrix(l, r, b, t, n, f));
}

void Raster3d::translate(double x, double y, double z) {
  mult(translation(x, y, z));
}

void Raster3d::rotate(double degrees, double x, double y, double z) {
  mult(rotation(degrees, x, y, z));
}

void Raster3d::viewport(int x, int y, int w, int h) {
  vx_ = x, vy_ = y, vw_ = std::max(w, 0), vh_ = std::max(h, 0);
}

void Raster3d::clear() {
  std::fill(px_.begin(), px_.end(), clear_);
  std::fill(depth_.begin(), depth_.end(), 1.0f);
}

void Raster3d::lineWidth(double w) {
  if (!(w > 0)) return;
  lineW_ = static_cast<int>(std::clamp(std::round(w), 1.0, 64.0));
}

void Raster3d::clipPlane(double a, double b, double c, double d) {
  Mat4 inv;
  if (!invert(model_.back(), inv)) return;
  const double p[4] = {a, b, c, d};
  for (int j = 0; j < 4; ++j) {
    double s = 0;
    for (int i = 0; i < 4; ++i) s += p[i] * inv[j * 4 + i];
    plane_[j] = s;
  }
}

Raster3d::Win Raster3d::toWindow(const Vertex &v) const {
  const Mat4 &m = mvp_;
  double cx = m[0] * v.x + m[4] * v.y + m[8] * v.z + m[12];
  double cy = m[1] * v.x + m[5] * v.y + m[9] * v.z + m[13];
  double cz = m[2] * v.x + m[6] * v.y + m[10] * v.z + m[14];
  double cw = m[3] * v.x + m[7] * v.y + m[11] * v.z + m[15];
  Win o;
  o.x = vx_ + (cx / cw + 1) / 2 * vw_;
  o.y = h_ - (vy_ + (cy / cw + 1) / 2 * vh_);
  o.z = (cz / cw + 1) / 2;
  o.clip = 0;
  if (clipOn_) {
    const Mat4 &e = mv_;
    double ex = e[0] * v.x + e[4] * v.y + e[8] * v.z + e[12];
    double ey = e[1] * v.x + e[5] * v.y + e[9] * v.z + e[13];
    double ez = e[2] * v.x + e[6] * v.y + e[10] * v.z + e[14];
    double ew = e[3] * v.x + e[7] * v.y + e[11] * v.z + e[15];
    o.clip = plane_[0] * ex + plane_[1] * ey + plane_[2] * ez + plane_[3] * ew;
  }
  o.c = v.c;
  return o;
}

void Raster3d::fragment(long long x, long long y, double z, double clip, const Rgbf &c) {
  long long top = static_cast<long long>(h_) - vy_ - vh_;
  if (x < vx_ || x >= vx_ + vw_ || y < top || y >= top + vh_) return;
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
  if (!(z >= 0 && z <= 1) || (clipOn_ && !(clip >= 0))) return;
  float d = static_cast<float>(z);
  float &depth = depth_[depthIndex(x, y)];
  if (depthFunc_ == kLess ? !(d < depth) : !(d <= depth)) return;
  depth = d;
  px_[static_cast<size_t>(y) * w_ + static_cast<size_t>(x)] = toColour(c);
}

void Raster3d::line(const Win &a, const Win &b, const Rgbf *flat) {
  double dx = b.x - a.x, dy = b.y - a.y;
  if (!std::isfinite(dx) || !std::isfinite(dy) || (dx == 0 && dy == 0)) return;
  bool xMajor = std::fabs(dx) >= std::fabs(dy);
  double a0 = xMajor ? a.x : a.y, b0 = xMajor ? b.x : b.y;
  double a1 = xMajor ? a.y : a.x, d1 = xMajor ? dy : dx;
  double d0 = b0 - a0;
  long long n = xMajor ? w_ : h_;
  // Centres in [a0, b0) going up, (b0, a0] going down.
  long long first, last;
  if (d0 > 0) {
    first = clampPixel(std::ceil(a0 - 0.5), n);
    last = clampPixel(std::ceil(b0 - 0.5) - 1, n);
  } else {
    first = clampPixel(std::floor(b0 - 0.5) + 1, n);
    last = clampPixel(std::floor(a0 - 0.5), n);
  }
  double half = lineW_ / 2.0;
  for (long long p = std::max(first, 0LL); p <= std::min(last, n - 1); ++p) {
    double t = (p + 0.5 - a0) / d0;
    double across = a1 + t * d1;
    double z = a.z + t * (b.z - a.z), clip = a.clip + t * (b.clip - a.clip);
    Rgbf c = flat ? *flat
                  : Rgbf{a.c.r + t * (b.c.r - a.c.r), a.c.g + t * (b.c.g - a.c.g),
                         a.c.b + t * (b.c.b - a.c.b)};
    double q0 = std::ceil(across - half - 0.5);
    if (!std::isfinite(q0) || std::fabs(q0) > 1e9) continue;
    for (long long q = static_cast<long long>(q0), e = q + lineW_; q < e; ++q) {
      if (xMajor)
        fragment(p, q, z, clip, c);
      else
        fragment(q, p, z, clip, c);
    }
  }
}

void Raster3d::triangle(const Win &a, const Win &b0, const Win &c0, const Rgbf *flat) {
  // Most of a waterfall's triangles are narrower than a pixel and hold no centre.
  if (!(std::ceil(std::min({a.x, b0.x, c0.x}) - 0.5) <=
        std::floor(std::max({a.x, b0.x, c0.x}) - 0.5)))
    return;
  double area = Edge(a.x, a.y, b0.x, b0.y).at(c0.x, c0.y);
  if (!(area != 0) || !std::isfinite(area)) return;
  const Win &b = area > 0 ? b0 : c0;
  const Win &c = area > 0 ? c0 : b0;
  area = std::fabs(area);
  // The box of covered centres, limited to the viewport and the buffer.
  long long top = static_cast<long long>(h_) - vy_ - vh_;
  long long left = std::max<long long>(vx_, 0), right = std::min<long long>(vx_ + vw_, w_) - 1;
  long long upper = std::max<long long>(top, 0), lower = std::min<long long>(top + vh_, h_) - 1;
  double xLo = std::min({a.x, b.x, c.x}), xHi = std::max({a.x, b.x, c.x});
  double yLo = std::min({a.y, b.y, c.y}), yHi = std::max({a.y, b.y, c.y});
  long long x0 = std::max(clampPixel(std::ceil(xLo - 0.5), w_), left);
  long long x1 = std::min(clampPixel(std::floor(xHi - 0.5), w_), right);
  long long y0 = std::max(clampPixel(std::ceil(yLo - 0.5), h_), upper);
  long long y1 = std::min(clampPixel(std::floor(yHi - 0.5), h_), lower);
  if (x0 > x1 || y0 > y1) return;
  const Edge ab(a.x, a.y, b.x, b.y), bc(b.x, b.y, c.x, c.y), ca(c.x, c.y, a.x, a.y);
  Colour flatColour = flat ? toColour(*flat) : 0;
  // The depth at a centre from its barycentric weights.
  auto depthOf = [&](double px, double py, double &la, double &lb, double &lc) {
    la = bc.at(px, py) / area, lb = ca.at(px, py) / area, lc = ab.at(px, py) / area;
    return la * a.z + lb * b.z + lc * c.z;
  };
  auto shade = [&](long long x, long long y) {
    double px = x + 0.5, py = y + 0.5;
    if (!ab.admits(ab.at(px, py)) || !bc.admits(bc.at(px, py)) || !ca.admits(ca.at(px, py))) return;
    double la, lb, lc;
    double z = depthOf(px, py, la, lb, lc);
    if (!(z >= 0 && z <= 1)) return;
    if (clipOn_ && !(la * a.clip + lb * b.clip + lc * c.clip >= 0)) return;
    float d = static_cast<float>(z);
    float &depth = depth_[depthIndex(x, y)];
    if (depthFunc_ == kLess ? !(d < depth) : !(d <= depth)) return;
    depth = d;
    px_[static_cast<size_t>(y) * w_ + static_cast<size_t>(x)] =
        flat ? flatColour
             : toColour({la * a.c.r + lb * b.c.r + lc * c.c.r, la * a.c.g + lb * b.c.g + lc * c.c.g,
                         la * a.c.b + lb * b.c.b + lc * c.c.b});
  };
  // Far outside the buffer the edge arithmetic could overflow, and the spans below rely on it
  // being finite: such triangles are tested at every centre of their box.
  constexpr double kFar = 1e7;
  if (!spanFill_ || !(std::fabs(xLo) <= kFar && std::fabs(xHi) <= kFar && std::fabs(yLo) <= kFar &&
                      std::fabs(yHi) <= kFar)) {
    for (long long y = y0; y <= y1; ++y)
      for (long long x = x0; x <= x1; ++x) shade(x, y);
    return;
  }
  // Column by column over the rows the edges admit. With the depth test less, a row whose depth
  // is certainly not less than the buffer's is passed over without its weights: the depth of a
  // column's rows is interpolated between the exact depths at the span's ends and compared with
  // a margin that covers the rounding of both. Bounds (u = 2^-53): an edge value is within
  // 4u / (1 - 4u) x 2 (box width x box height) < edgeErr of the exact edge function, so each
  // weight (|weight| <= 2 where all edges admit, the area >= 8 edgeErr) is within
  // 3 edgeErr / area + 3u of the exact one, and a depth within (3 (that) + 1e-14) zMax of the
  // plane through the corners; the interpolation and the comparison round by less than
  // 1e-14 (zMax + 1). Rounding to float keeps a depth that is not less not less.
  double edgeErr = 2e-15 * (xHi - xLo) * (yHi - yLo);
  double zMax = std::max({std::fabs(a.z), std::fabs(b.z), std::fabs(c.z)});
  bool cull = depthFunc_ == kLess && std::isfinite(zMax) && area > 8 * edgeErr;
  double zErr = (3 * (3 * edgeErr / area + 3 * 0x1p-53) + 1e-14) * zMax;
  double margin = 2 * zErr + 1e-14 * (zMax + 1);
  for (long long x = x0; x <= x1; ++x) {
    double px = x + 0.5;
    long long lo = y0, hi = y1;
    if (!ab.rows(px, lo, hi) || !bc.rows(px, lo, hi) || !ca.rows(px, lo, hi)) continue;
    if (!cull || lo == hi) {
      for (long long y = lo; y <= hi; ++y) shade(x, y);
      continue;
    }
    double la, lb, lc;
    double zTop = depthOf(px, lo + 0.5, la, lb, lc), zBottom = depthOf(px, hi + 0.5, la, lb, lc);
    double step = (zBottom - zTop) / static_cast<double>(hi - lo);
    double base = zTop - margin;
    const float *depth = depth_.data() + depthIndex(x, lo);
    for (long long k = 0; k <= hi - lo; ++k)
      if (base + step * static_cast<double>(k) < depth[k]) shade(x, lo + k);
  }
}

void Raster3d::draw(Primitive p, const Vertex *v, size_t n) {
  if (w_ == 0 || h_ == 0 || n == 0) return;
  mv_ = model_.back();
  mvp_ = multiply(proj_.back(), mv_);
  std::vector<Win> &win = win_;
  win.resize(n);
  for (size_t k = 0; k < n; ++k) win[k] = toWindow(v[k]);
  auto col = [&](size_t k) { return smooth_ ? nullptr : &win[k].c; };
  switch (p) {
    case Primitive::Lines:
      for (size_t k = 0; k + 1 < n; k += 2) line(win[k], win[k + 1], col(k + 1));
      break;
    case Primitive::LineStrip:
      for (size_t k = 0; k + 1 < n; ++k) line(win[k], win[k + 1], col(k + 1));
      break;
    case Primitive::Quads:
      for (size_t k = 0; k + 3 < n; k += 4) {
        triangle(win[k], win[k + 1], win[k + 2], col(k + 3));
        triangle(win[k], win[k + 2], win[k + 3], col(k + 3));
      }
      break;
    case Primitive::QuadStrip:
      for (size_t k = 0; k + 3 < n; k += 2) {
        triangle(win[k], win[k + 1], win[k + 3], col(k + 3));
        triangle(win[k], win[k + 3], win[k + 2], col(k + 3));
      }
      break;
  }
}

}  // namespace scrollplot
