// The waterfall: the 3-D view of a display, rendered with Raster3d into the whole axes rectangle.
#include <algorithm>
#include <cmath>
#include <thread>

#include "colour.h"
#include "error.h"
#include "host.h"
#include "module.h"
#include "sview.h"

namespace scrollplot {

namespace {
// Nonzero when any bit of the mask is set in the module's debugFlags, so a mask of several bits
// tests for any of them.
bool trace(long long bit) {
  return (mod().debugFlags & bit) != 0;
}

// Records each distinct calling thread, keeping at most 8 ids; numThreads mirrors how many are
// stored.
void rememberThread() {
  Module &m = mod();
  auto id = std::this_thread::get_id();
  if (m.threads.size() < 8 && std::find(m.threads.begin(), m.threads.end(), id) == m.threads.end())
    m.threads.push_back(id);
  m.numThreads = static_cast<int>(m.threads.size());
}

constexpr Rgbf kGrey{0.5, 0.5, 0.5};
// Number of pixel formats the display offers, for the forced-format arithmetic.
constexpr long long kOfferedFormats = 24;
}  // namespace

// ---- view, outline, context ------------------------------------------------------------------

void Sview::setView(Host &host, double az, double el) {
  // Only the azimuth is wrapped; the elevation is stored as given. Both matrices are loaded even
  // when set3dRegion chooses the flat view.
  azimuth = wrapAzimuth(az);
  elevation = el;
  host.set(hAxis, "View", Value::row({azimuth, elevation}));
  if (threeD) restoreRC(host, "SetView");
  set3dRegion(host);
  frame.matrixMode(Raster3d::Stack::Projection);
  frame.loadMatrix(projectionMatrix(azimuth, elevation));
  frame.matrixMode(Raster3d::Stack::ModelView);
  frame.loadMatrix(modelViewMatrix(azimuth, elevation, isHorizontal(scrollDir)));
  frame.clipPlane(1, 0, 0, 0);
  frame.enableClip(true);
  invalidate();
}

void Sview::set3dRegion(Host &host) {
  // The flat view is used only when the module's flatView is set and the view is exactly [0 90];
  // it returns before any context, frame size or outline work.
  if (mod().flatView != 0 && azimuth == 0 && elevation == 90) {
    threeD = false;
    invalidate();
    return;
  }
  if (!haveContext) initHGLRC(host);
  threeD = true;
  // The frame is 2 pixels larger than the drawing area in each direction, and the outline and mask
  // are rebuilt at that size so that frameRgb can index the mask by frame pixel.
  int W = drawW() + 2, H = drawH() + 2;
  if (frame.width() != W || frame.height() != H) frame.resize(W, H);
  outline = cubeOutline(azimuth, elevation, isHorizontal(scrollDir), W, H);
  outlineMask = insideMask(outline, W, H);
  invalidate();
  if (!trace(kDbgNoRedraw)) redraw(host);
}

void Sview::initHGLRC(Host &host) {
  Module &m = mod();
  m.colourBits = 16;
  pixelFormat = 1;
  double f = m.forcedPixelFormat;
  // NaN, infinity and values that truncate to 0 leave format 1. Otherwise, for example, 3.7 gives
  // 24 + 3 - 24 = 3 and -2.5 gives 2; the clamp keeps the cast to long long in range.
  if (std::isfinite(f) && std::trunc(f) != 0) {
    double t = std::clamp(std::trunc(f), -1e9, 1e9);
    pixelFormat =
        t > 0 ? kOfferedFormats + static_cast<long long>(t) - 24 : -static_cast<long long>(t);
    if (trace(kDbgDiag)) host.print(format("Forcing use of iPixelFormat = %lld.\n", pixelFormat));
  }
  // From here this view is the current one, so the next restoreRC for it returns 0 without
  // counting a switch.
  haveContext = true;
  m.current = this;
  m.reMakeCnt = 0;
  rememberThread();
  frame.depthFunc(Raster3d::kLess);
  frame.clearColour(fromColour(background));
  frame.lineWidth(1.001);
}

// Returns 1 and counts a switch only when another view (or none) was current; redraw3d adds these
// switches to redrawMakeCnt.
int Sview::restoreRC(Host &, const char *) {
  Module &m = mod();
  rememberThread();
  if (m.current == this) return 0;
  ++m.reMakeCnt;
  m.current = this;
  return 1;
}

void Sview::redraw3d(Host &host, Redraw3dReason) {
  Module &m = mod();
  if (restoreRC(host, "Redraw3d") != 0) ++m.redrawMakeCnt;
  ++m.reDrawCnt;
  renderFrame();
}

// ---- drawing ---------------------------------------------------------------------------------

double Sview::levelAt(const Records &d, long long r, size_t i) const {
  // column counts from 1; it is clamped to the channels there are, so 0 selects channel 0 and a
  // column past the end selects the last one. With no channels the clamp bound is still 0.
  long long c = std::clamp(column - 1, 0LL, std::max(d.channels - 1, 0LL));
  return levelOf(d.value(r, c, i), d.xvec[i], zop, minmax);
}

double Sview::normX(const Records &d, long long r, size_t i) const {
  // An empty X range puts every point at 0. With xAxis 2 each X value is first divided by the
  // record's y2.
  double span = xHi - xLo;
  if (span == 0) return 0;
  double x = d.xvec[i];
  if (xAxis == 2) x /= d.y2(r);
  return (x - xLo) / span;
}

double Sview::uOf(const Records &d, long long r) const {
  // Maps the record's position to 0 at viewLo and 1 at viewHi; records outside the visible window
  // fall outside 0..1.
  return (getYOf(d, r) - viewLo) / (viewHi - viewLo);
}

Rgbf Sview::lineColour(long long r) const {
  Rgbf b = fromColour(background);
  // Lines use the inverse of the background; the cursor record inverts only red, so on a black
  // background lines are white and the cursor record is red.
  if (r == cursorRec) return {1 - b.r, b.g, b.b};
  return {1 - b.r, 1 - b.g, 1 - b.b};
}

void Sview::drawRecord3d(const Records &d, long long r) {
  // Records out of range or with no X points draw nothing. Solid selects a surface style by
  // solidStyle3d, otherwise hidden lines, otherwise plain curves.
  if (r < 0 || r >= d.count || d.nx() == 0) return;
  if (solid) {
    if (mod().solidStyle3d == 0)
      drawSurfaceFlat3d(d, r);
    else
      drawSurface3d(d, r);
  } else if (hidden) {
    drawHidden3d(d, r);
  } else {
    drawCurve3d(d, r);
  }
}

void Sview::drawCurve3d(const Records &d, long long r) {
  double u = uOf(d, r);
  // Written as a negated range test so that a NaN position is rejected as well.
  if (!(u >= 0 && u <= 1)) return;
  Rgbf c = lineColour(r);
  frame.depthFunc(Raster3d::kLequal);
  verts_.clear();
  for (size_t i = 0; i < d.nx(); ++i) verts_.push_back({normX(d, r, i), u, levelAt(d, r, i), c});
  frame.draw(Raster3d::Primitive::LineStrip, verts_);
}

void Sview::drawHidden3d(const Records &d, long long r) {
  // The last record draws nothing in this mode. The fill runs from each point's level down to 0,
  // starting at the second X point.
  if (r == d.count - 1) return;
  double u = uOf(d, r);
  if (!(u >= 0 && u <= 1)) return;
  Rgbf bg = fromColour(background);
  size_t n = d.nx();
  verts_.clear();
  for (size_t i = 1; i < n; ++i) {
    double x = normX(d, r, i);
    verts_.push_back({x, u, levelAt(d, r, i), bg});
    verts_.push_back({x, u, 0, bg});
  }
  frame.depthFunc(Raster3d::kLess);
  frame.draw(Raster3d::Primitive::QuadStrip, verts_);
  Rgbf c = lineColour(r);
  // Packs the top vertices into the first half in place: write index k never passes read index 2k,
  // so no top vertex is overwritten before it is read. The 0.01 lift lets the line pass the
  // kLequal depth test over its own fill.
  for (size_t k = 0; k < verts_.size() / 2; ++k) {
    Raster3d::Vertex v = verts_[2 * k];
    v.z += 0.01;
    v.c = c;
    verts_[k] = v;
  }
  verts_.resize(verts_.size() / 2);
  frame.depthFunc(Raster3d::kLequal);
  frame.lineWidth(mod().hiddenLineWidth);
  frame.draw(Raster3d::Primitive::LineStrip, verts_);
  // Back to the 1.001 width that initHGLRC sets.
  frame.lineWidth(1.001);
}

// Style 1: a smooth band from the previous record to this one, one quad per X point.
void Sview::drawSurface3d(const Records &d, long long r) {
  // Record 0 has no previous record, so its band runs from u to u + 0.01 with record 0 on both
  // edges.
  double u = uOf(d, r), u0;
  if (r == 0) {
    u0 = u;
    u += 0.01;
  } else {
    u0 = uOf(d, r - 1);
  }
  if (!(u >= 0 && u0 <= 1)) return;
  long long q = r == 0 ? 0 : r - 1;
  frame.smooth(true);
  verts_.clear();
  auto vert = [&](long long rec, double y, size_t i) {
    // Both edges take X from record r, which matters when xAxis 2 scales X by each record's y2.
    return Raster3d::Vertex{normX(d, r, i), y, levelAt(d, rec, i),
                            fromColour(pointColour(d, rec, i))};
  };
  Raster3d::Vertex prevQ = vert(q, u0, 0), prevR = vert(r, u, 0);
  for (size_t i = 1; i < d.nx(); ++i) {
    Raster3d::Vertex curQ = vert(q, u0, i), curR = vert(r, u, i);
    verts_.insert(verts_.end(), {curQ, curR, prevR, prevQ});
    prevQ = curQ, prevR = curR;
  }
  frame.draw(Raster3d::Primitive::Quads, verts_);
}

// Style 0: the record's band between the midpoints with its neighbours, a flat quad per X cell
// between the X midpoints, each corner at the mean level of the four cells around it.
void Sview::drawSurfaceFlat3d(const Records &d, long long r) {
  double u = uOf(d, r);
  // A missing neighbour mirrors the other one; a lone record is 0.01 wide.
  double below = r > 0 ? uOf(d, r - 1) : r + 1 < d.count ? 2 * u - uOf(d, r + 1) : u - 0.01;
  double above = r + 1 < d.count ? uOf(d, r + 1) : r > 0 ? 2 * u - uOf(d, r - 1) : u + 0.01;
  double lo = (u + below) / 2, hi = (u + above) / 2;
  // The band is dropped only when it lies wholly outside 0..1, or when its edges are NaN.
  if (!(std::max(lo, hi) >= 0 && std::min(lo, hi) <= 1)) return;
  size_t n = d.nx();
  auto clampRec = [&](long long k) { return std::clamp(k, 0LL, d.count - 1); };
  auto lv = [&](long long rec, long long i) {
    // Clamping repeats the edge record or point, so a corner at either end averages duplicated
    // levels.
    return levelAt(d, clampRec(rec), static_cast<size_t>(std::clamp<long long>(i, 0, n - 1)));
  };
  // Corner height between cells i and i + 1 (i from -1) on the side of record r + side.
  auto corner = [&](long long i, long long side) {
    return (lv(r, i) + lv(r, i + 1) + lv(r + side, i) + lv(r + side, i + 1)) / 4;
  };
  frame.smooth(false);
  verts_.clear();
  double left = normX(d, r, 0);
  for (size_t i = 0; i < n; ++i) {
    long long k = static_cast<long long>(i);
    // Each cell spans from the previous midpoint to the next one; the first starts and the last
    // ends at its own X.
    double right = i + 1 < n ? (normX(d, r, i) + normX(d, r, i + 1)) / 2 : normX(d, r, i);
    Rgbf c = fromColour(pointColour(d, r, i));
    verts_.insert(verts_.end(), {{left, lo, corner(k - 1, -1), c},
                                 {right, lo, corner(k, -1), c},
                                 {right, hi, corner(k, 1), c},
                                 {left, hi, corner(k - 1, 1), c}});
    left = right;
  }
  frame.draw(Raster3d::Primitive::Quads, verts_);
}

void Sview::renderFrame() {
  frame.clearColour(fromColour(background));
  frame.clear();
  frame.matrixMode(Raster3d::Stack::ModelView);
  frame.pushMatrix();
  const Records &d = data();
  // Records are drawn in order from 0, then the grey box: the strip traces the bottom square and
  // the top square, and the lines add the three other verticals.
  for (long long r = 0; r < d.count; ++r) drawRecord3d(d, r);
  static const Raster3d::Vertex strip[] = {
      {0, 0, 0, kGrey}, {1, 0, 0, kGrey}, {1, 1, 0, kGrey}, {0, 1, 0, kGrey}, {0, 0, 0, kGrey},
      {0, 0, 1, kGrey}, {1, 0, 1, kGrey}, {1, 1, 1, kGrey}, {0, 1, 1, kGrey}, {0, 0, 1, kGrey}};
  static const Raster3d::Vertex lines[] = {{1, 1, 1, kGrey}, {1, 1, 0, kGrey}, {0, 1, 1, kGrey},
                                           {0, 1, 0, kGrey}, {1, 0, 1, kGrey}, {1, 0, 0, kGrey}};
  frame.draw(Raster3d::Primitive::LineStrip, strip, std::size(strip));
  frame.draw(Raster3d::Primitive::Lines, lines, std::size(lines));
  frame.popMatrix();
  frameStale = false;
}

std::vector<uint8_t> Sview::frameRgb() const {
  size_t W = static_cast<size_t>(frame.width()), H = static_cast<size_t>(frame.height());
  std::vector<uint8_t> out(W * H * 3);
  for (size_t x = 0; x < W; ++x)
    for (size_t y = 0; y < H; ++y) {
      bool in = y * W + x < outlineMask.size() && outlineMask[y * W + x];
      Colour c = in ? frame.at(static_cast<int>(x), static_cast<int>(y)) : figureColour;
      // Output is three planes in turn, first, second and third byte of the colour, each
      // column-major (index x * H + y). Pixels outside the outline take figureColour.
      size_t at = x * H + y;
      out[at] = c & 0xff;
      out[W * H + at] = c >> 8 & 0xff;
      out[2 * W * H + at] = c >> 16 & 0xff;
    }
  return out;
}

// ---- scrolling -------------------------------------------------------------------------------

// The 3-D shift (NoScroll): in record-axis units, without rounding.
bool Sview::noScroll(Host &host, long long r, double edge, bool writeLimitsAfter) {
  double g = getY(r);
  // The band is the inner part of the view; for example, view 0..10 with edge 0.8 gives margin 1
  // and band 1..9. min and max keep this right when viewHi < viewLo.
  double span = viewHi - viewLo, margin = (1 - edge) * span / 2;
  double bandLo = std::min(viewLo + margin, viewHi - margin);
  double bandHi = std::max(viewLo + margin, viewHi - margin);
  double small = std::min(viewLo, viewHi), large = std::max(viewLo, viewHi);
  bool data = trace(kDbgData);
  if (data)
    host.print(format("MV3d :  getY(%lld) = %f, loScroll, hi = %f,%f\n", r, g, bandLo, bandHi));
  double d = 0;
  if (g > bandLo && g < bandHi) {
    if (data) host.print("\tNoScroll - above min and below max!\n");
  } else if (g <= bandLo) {
    if (firstPos() < small)
      d = std::max(g - bandLo, firstPos() - small);
    else if (data)
      host.print("\tNoScroll - <= min and limit <= first!\n");
  } else if (g >= bandHi) {
    // With g = 9.5 and lastPos 10.2, d = min(0.5, 0.2) = 0.2 and the view becomes 0.2..10.2, never
    // passing the last position.
    if (lastPos() > large)
      d = std::min(g - bandHi, lastPos() - large);
    else if (data)
      host.print("\tNoScroll - above max and limit above last!\n");
  }
  // A zero or non-finite shift leaves the view and limits unchanged and returns false.
  if (!(d != 0) || !std::isfinite(d)) return false;
  viewLo += d;
  viewHi += d;
  if (writeLimitsAfter) writeLimits(host);
  if (visible) invalidate();  // Redraw3d(MakeVisible): the frame is rendered when it is shown
  return true;
}

}  // namespace scrollplot
