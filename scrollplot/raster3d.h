// The waterfall's renderer: a small deterministic rasteriser with exactly the fixed-function
// pipeline the waterfall uses (two matrix stacks, ortho, viewport, colour and depth buffers,
// depth test less / less-or-equal, lines, line strips, quads and quad strips with smooth or flat
// colour, whole-pixel line widths, one clip plane tested per fragment). Pixel rules:
// - window coordinates run right and down from the top-left corner; pixel (c, r) has its centre
//   at (c + 0.5, r + 0.5);
// - a filled polygon covers the pixels whose centres lie inside it; a centre on an edge belongs to
//   one of the two triangles sharing that edge (quads are split along their first diagonal);
// - a line covers, along its major axis, the pixels whose centres lie in [start, end) and, across
//   it, the `width` pixels whose centres lie in [y - width/2, y + width/2);
// - colours are interpolated in floating point and rounded to bytes (round(255 c));
// - flat colour is the colour of the last vertex of each segment or quad;
// - fragments outside the depth range [0, 1], the viewport or the clip plane are dropped.
// Filled polygons are drawn column by column over the rows their edges admit; with depth test
// less, rows whose depth is certainly not less than the buffer's are passed over (a bounded
// interpolation between the exact depths at the span's ends). Every fragment drawn is computed
// exactly as when every centre of the triangle's box is tested, so the pixels do not depend on it.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "raster2d.h"

namespace scrollplot {

struct Rgbf {
  double r = 0, g = 0, b = 0;
};

// Rounds each channel, limited to [0, 1], to a byte.
Colour toColour(const Rgbf &c);
Rgbf fromColour(Colour c);

using Mat4 = std::array<double, 16>;  // column-major

class Raster3d {
 public:
  enum DepthFunc { kLess = 0x201, kLequal = 0x203 };  // the values a context reports
  enum class Primitive { Lines, LineStrip, Quads, QuadStrip };
  enum class Stack { Projection, ModelView };
  struct Vertex {
    double x, y, z;
    Rgbf c;
  };

  Raster3d() { resize(0, 0); }
  // New size (negative sizes count as 0); colours cleared to the clear colour, depth to 1; the
  // viewport becomes the whole buffer.
  void resize(int width, int height);
  int width() const { return w_; }
  int height() const { return h_; }
  Colour at(int x, int y) const { return px_[static_cast<size_t>(y) * w_ + x]; }
  float depthAt(int x, int y) const { return depth_[depthIndex(x, y)]; }

  // Matrices: each operation multiplies the current matrix on the right.
  void matrixMode(Stack s) { cur_ = s == Stack::Projection ? &proj_ : &model_; }
  void loadIdentity();
  void loadMatrix(const Mat4 &m) { cur_->back() = m; }
  void ortho(double l, double r, double b, double t, double n, double f);
  void translate(double x, double y, double z);
  void rotate(double degrees, double x, double y, double z);
  void pushMatrix() { cur_->push_back(cur_->back()); }
  void popMatrix() {
    if (cur_->size() > 1) cur_->pop_back();
  }
  const Mat4 &top(Stack s) const { return (s == Stack::Projection ? proj_ : model_).back(); }

  // Viewport in window coordinates with y up from the bottom edge.
  void viewport(int x, int y, int w, int h);
  void clearColour(const Rgbf &c) { clear_ = toColour(c); }
  void clear();  // colour and depth
  void depthFunc(DepthFunc f) { depthFunc_ = f; }
  DepthFunc depthFunc() const { return depthFunc_; }
  void smooth(bool on) { smooth_ = on; }
  // Width rounded to whole pixels (at least 1, at most 64); a width that is not a positive
  // number is ignored.
  void lineWidth(double w);
  int lineWidthPixels() const { return lineW_; }
  // The plane a x + b y + c z + d >= 0 in object coordinates of the current model view.
  void clipPlane(double a, double b, double c, double d);
  void enableClip(bool on) { clipOn_ = on; }

  // Off: every centre of each triangle's box is tested, the reference the spans are checked
  // against.
  void spanFill(bool on) { spanFill_ = on; }

  void draw(Primitive p, const Vertex *v, size_t n);
  void draw(Primitive p, const std::vector<Vertex> &v) { draw(p, v.data(), v.size()); }

 private:
  struct Win {
    double x, y, z, clip;
    Rgbf c;
  };
  Win toWindow(const Vertex &v) const;
  void line(const Win &a, const Win &b, const Rgbf *flat);
  void triangle(const Win &a, const Win &b, const Win &c, const Rgbf *flat);
  void fragment(long long x, long long y, double z, double clip, const Rgbf &c);
  void mult(const Mat4 &m);

  int w_ = 0, h_ = 0;
  std::vector<Colour> px_;
  std::vector<float> depth_;  // column by column: filled polygons are drawn by columns
  size_t depthIndex(long long x, long long y) const {
    return static_cast<size_t>(x) * h_ + static_cast<size_t>(y);
  }
  std::vector<Mat4> proj_, model_;
  std::vector<Mat4> *cur_ = &model_;
  int vx_ = 0, vy_ = 0, vw_ = 0, vh_ = 0;
  Colour clear_ = 0;
  DepthFunc depthFunc_ = kLess;
  bool smooth_ = true;
  int lineW_ = 1;
  std::array<double, 4> plane_{0, 0, 0, 0};  // in eye coordinates
  bool clipOn_ = false;
  bool spanFill_ = true;
  // Per draw: projection times model view, and the vertices in window coordinates.
  Mat4 mvp_{};
  Mat4 mv_{};
  std::vector<Win> win_;
};

// Matrix helpers (column-major).
Mat4 identity4();
Mat4 multiply(const Mat4 &a, const Mat4 &b);
bool invert(const Mat4 &m, Mat4 &out);
Mat4 orthoMatrix(double l, double r, double b, double t, double n, double f);
Mat4 translation(double x, double y, double z);
Mat4 rotation(double degrees, double x, double y, double z);  // identity for a zero axis

}  // namespace scrollplot
