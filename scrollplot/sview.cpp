/*
 * Implements one display's drawing, scrolling and upload. Record positions come from `data()`,
 * which follows `referred` links, and are mapped through the window [viewLo, viewHi] onto the
 * record axis of the 2-D surface. Each record is drawn as a polyline or as filled cells.
 * `shiftFor` moves the surface and the window through `shiftTest`/`shift2d` and hands the old
 * window ends to `drawAfterShift`, which redraws the exposed strip. `redraw` and
 * `checkUserChanges` call `invalidate`. `update`/`paint` then upload the surface as the overlay
 * image's CData and clear `pending`.
 */
#include "sview.h"

#include <algorithm>
#include <cmath>

#include "colour.h"
#include "error.h"
#include "host.h"
#include "module.h"

namespace scrollplot {

namespace {
// True when the given bit is set in the module's debug flags.
bool trace(long long bit) {
  return (mod().debugFlags & bit) != 0;
}

// Largest surface, in pixels, that the module will make.
constexpr double kMaxSurfacePixels = 64.0 * 1024 * 1024;

// Two numbers of a limit property.
bool readPair(Host &host, double h, const char *prop, double out[2]) {
  // On false, out is left untouched: the property is missing, is not numeric, or does not have
  // exactly two elements.
  auto v = host.get(h, prop);
  if (!v || !v->isNumeric() || v->num.size() != 2) return false;
  out[0] = v->num[0];
  out[1] = v->num[1];
  return true;
}

// The pixel position [left bottom width height] of an object, read with Units set to pixels.
bool pixelPosition(Host &host, double h, double pos[4]) {
  // Units is switched to pixels only for the Position read and is restored before validation, so a
  // rejected reading still leaves the user's Units in place. Any coordinate that is not finite or
  // exceeds 1e8 in magnitude rejects the whole position.
  auto units = host.get(h, "Units");
  if (!units) return false;
  host.set(h, "Units", Value::str("pixels"));
  auto p = host.get(h, "Position");
  host.set(h, "Units", *units);
  if (!p || !p->isNumeric() || p->num.size() != 4) return false;
  for (int k = 0; k < 4; ++k) {
    if (!std::isfinite(p->num[k]) || std::fabs(p->num[k]) > 1e8) return false;
    pos[k] = p->num[k];
  }
  return true;
}
}  // namespace

// Follows `referred` links until it reaches a display with none, and returns that display's own
// records.
const Records &Sview::data() const {
  const Sview *s = this;
  while (s->referred) s = s->referred;
  return s->own;
}

Sview *Sview::dataOwner() {
  Sview *s = this;
  while (s->referred) s = s->referred;
  return s;
}

// yAxis 0 uses the 1-based record number (r = 0 gives 1), yAxis 2 uses y3, and every other value
// uses y1.
double Sview::getYOf(const Records &d, long long r) const {
  switch (yAxis) {
    case 0:
      return static_cast<double>(r + 1);
    case 2:
      return d.y3(r);
    default:
      return d.y1(r);
  }
}

double Sview::getY(long long r) const {
  return getYOf(data(), r);
}

// These are the window bounds that scrolling may not pass: with yAxis 0 the positions run from 1
// to the record count.
double Sview::firstPos() const {
  const Records &d = data();
  return yAxis == 0 ? 1 : yAxis == 2 ? d.minY2 : d.firstY1;
}

double Sview::lastPos() const {
  const Records &d = data();
  return yAxis == 0 ? static_cast<double>(d.count) : yAxis == 2 ? d.maxY2 : d.lastY1;
}

void Sview::orderWindow() {
  // Example: for "-y" a window of viewLo 0, viewHi 10 becomes 10, 0; every other direction wants
  // viewLo <= viewHi.
  bool down = scrollDir == ScrollDir::MinusY;
  if (down ? viewLo < viewHi : viewLo > viewHi) std::swap(viewLo, viewHi);
}

bool Sview::windowDiffersFromLimits() const {
  bool down = scrollDir == ScrollDir::MinusY;
  // The axes limits are always ascending, so for "-y" the low limit is viewHi.
  double lo = down ? viewHi : viewLo, hi = down ? viewLo : viewHi;
  return lo != limLo || hi != limHi;
}

void Sview::writeLimits(Host &host) {
  if (!visible) return;
  bool down = scrollDir == ScrollDir::MinusY;
  // The window is kept in data units and the axes in user units: limLo 200 with yUnit 100 writes
  // 2.
  limLo = down ? viewHi : viewLo;
  limHi = down ? viewLo : viewHi;
  host.set(hAxis, recordLimProp(), Value::row({limLo / yUnit, limHi / yUnit}));
  // The axes' own reading is kept as the baseline for later user-change checks. If it cannot be
  // read, the written values are assumed.
  if (!readPair(host, hAxis, recordLimProp(), recLimSeen))
    recLimSeen[0] = limLo / yUnit, recLimSeen[1] = limHi / yUnit;
}

void Sview::writeXLimits(Host &host) {
  host.set(hAxis, xLimProp(), Value::row({xLo / xUnit, xHi / xUnit}));
  if (!readPair(host, hAxis, xLimProp(), xLimSeen))
    xLimSeen[0] = xLo / xUnit, xLimSeen[1] = xHi / xUnit;
}

// ---- drawing ---------------------------------------------------------------------------------

double Sview::recordPixel(double g, double P) const {
  // PlusX puts viewLo at pixel 0, MinusX puts viewHi there, and vertical directions put viewLo at
  // the bottom row. Example: window [0, 10], P 100, g 2.5 gives 25, 75 and 75.
  double span = viewHi - viewLo;
  switch (scrollDir) {
    case ScrollDir::PlusX:
      return P * (g - viewLo) / span;
    case ScrollDir::MinusX:
      return P * (viewHi - g) / span;
    default:
      return P - P * (g - viewLo) / span;
  }
}

// Pixels per X unit along the cross axis: the surface height when scrolling is horizontal, the
// width otherwise. With xAxis 2 the scale is per record, divided by y2(r).
double Sview::xScale(const Records &d, long long r) const {
  double span = xHi - xLo;
  if (span == 0) return 0;  // a zero X span draws at the origin
  double px = isHorizontal(scrollDir) ? drawH() : drawW();
  double scale = px / span;
  if (xAxis == 2) scale /= d.y2(r);
  return scale;
}

Colour Sview::pointColour(const Records &d, long long r, size_t i) const {
  // column is 1-based and clamped into the channel range: column 5 with 3 channels reads channel
  // index 2.
  long long c = std::clamp(column - 1, 0LL, std::max(d.channels - 1, 0LL));
  double level = levelOf(d.value(r, c, i), d.xvec[i], zop, minmax);
  // Points of the cursor record, and points whose index equals xCurs, use the reversed colour.
  bool reversed = r == cursorRec || static_cast<double>(i) == xCurs;
  return colourOf(colormap, level, reversed);
}

void Sview::drawLine(const Records &d, long long r, Raster2d &target) const {
  double span = viewHi - viewLo;
  size_t n = d.nx();
  if (!(std::fabs(span) > 0) || n == 0) return;
  double g = getYOf(d, r);
  // Records up to one pixel outside the window are still drawn, so a line cut by truncation at the
  // edge is not lost.
  double slack = std::fabs(span) / drawW();
  if (g < std::min(viewLo, viewHi) - slack || g > std::max(viewLo, viewHi) + slack) return;
  bool horizontal = isHorizontal(scrollDir);
  double H = drawH();
  double rp = recordPixel(g, horizontal ? drawW() : drawH());
  double sc = xScale(d, r);
  auto xp = [&](size_t i) { return sc == 0 ? 0.0 : (d.xvec[i] - xLo) * sc; };
  auto to = [&](double x, bool move, Colour c) {
    // Horizontal scrolling puts the record at column rp and the cross value at H - x, rising
    // upwards. Vertical scrolling puts it at row rp and column x.
    double px = horizontal ? rp : x, py = horizontal ? H - x : rp;
    if (move)
      target.moveTo(px, py);
    else
      target.lineTo(px, py, c);
  };
  // A segment that starts and ends on the same pixel draws nothing: its colour is not needed.
  auto pixel = [&](double x) { return std::trunc(horizontal ? H - x : x); };
  // The line runs through the midpoints between successive points, and each segment takes the
  // colour of the point it leaves. The final segment reaches one pixel past the last point.
  double prev = xp(0), at = pixel(prev);
  to(prev, true, 0);
  for (size_t i = 0; i + 1 < n; ++i) {
    double next = xp(i + 1), mid = (prev + next) / 2, end = pixel(mid);
    to(mid, false, end == at ? 0 : pointColour(d, r, i));
    at = end;
    prev = next;
  }
  to(prev + 1, false, pointColour(d, r, n - 1));
}

void Sview::drawBand(const Records &d, long long r, Raster2d &target) const {
  double span = viewHi - viewLo;
  size_t n = d.nx();
  bool horizontal = isHorizontal(scrollDir);
  double P = horizontal ? drawW() : drawH();
  if (!(std::fabs(span) > 0) || n == 0 || P <= 0) return;
  double g = getYOf(d, r);
  // Example: with span 10 and P 100 a missing neighbour lies 0.4 beyond, so an end record's band
  // reaches 0.2 (two pixels) to that side.
  double beyond = 4 * std::fabs(span) / P;  // a missing neighbour lies 4 pixels beyond
  double prev = r > 0 ? getYOf(d, r - 1) : g - beyond;
  double next = r + 1 < d.count ? getYOf(d, r + 1) : g + beyond;
  // The band runs halfway to each neighbour: positions 4, 5 and 7 give record 5 the extent [4.5,
  // 6].
  double e1 = (g + prev) / 2, e2 = (g + next) / 2;
  if (std::max(e1, e2) < std::min(viewLo, viewHi) || std::min(e1, e2) > std::max(viewLo, viewHi))
    return;
  // Band ends are scaled over P + 1 pixels, unlike lines, which use P.
  double p1 = recordPixel(e1, P + 1), p2 = recordPixel(e2, P + 1);
  double a = std::min(p1, p2), b = std::max(p1, p2);
  double H = drawH();
  double sc = xScale(d, r);
  auto xp = [&](size_t i) { return sc == 0 ? 0.0 : (d.xvec[i] - xLo) * sc; };
  double cur = xp(0), lowMid = cur;
  // Point i fills from the midpoint with its previous point to the midpoint with its next. The
  // first cell starts at point 0 and the last ends at point n - 1.
  for (size_t i = 0; i < n; ++i) {
    double nxt = i + 1 < n ? xp(i + 1) : cur;
    double highMid = i + 1 < n ? (cur + nxt) / 2 : cur;
    double lo = std::min(lowMid, highMid), hi = std::max(lowMid, highMid);
    // A cell narrower than a pixel may fill nothing: its colour is not needed then.
    bool empty =
        horizontal ? std::trunc(H - hi) == std::trunc(H - lo) : std::trunc(lo) == std::trunc(hi);
    if (!empty) {
      Colour c = pointColour(d, r, i);
      if (horizontal)
        target.fillRect(a, H - hi, b, H - lo, c);
      else
        target.fillRect(lo, a, hi, b, c);
    }
    lowMid = highMid;
    cur = nxt;
  }
}

void Sview::drawRecordInto(const Records &d, long long r, Raster2d &target) const {
  // Out-of-range records are ignored, which lets callers pass neighbours such as -1 or count
  // without checks.
  if (r < 0 || r >= d.count) return;
  if (solid)
    drawBand(d, r, target);
  else
    drawLine(d, r, target);
}

void Sview::drawRecord(long long r) {
  if (!visible || threeD) return;  // a waterfall frame is rendered whole
  drawRecordInto(data(), r, bitmap);
}

void Sview::fullRedrawInto(Raster2d &target) const {
  // Records are drawn in index order over the background, so a later record overdraws an earlier
  // one where they overlap.
  target.fillRect(0, 0, target.width(), target.height(), background);
  const Records &d = data();
  for (long long r = 0; r < d.count; ++r) drawRecordInto(d, r, target);
}

void Sview::redraw(Host &host) {
  if (!visible) return;
  // In 3-D the frame is rendered when the display is shown next; with the redundant draw asked
  // for (special 7) it is rendered here as well.
  bool render3dNow = threeD && mod().drawRecordsIn3dRedraw;
  if (render3dNow)
    redraw3d(host, kRedrawReason);
  else if (trace(kDbgTrace))
    host.print("Inten Redraw\n");
  // The window is normalised before comparing it with the limits, so only a real change writes the
  // axes. In 3-D the surface is only cleared.
  orderWindow();
  if (windowDiffersFromLimits()) writeLimits(host);
  if (trace(kDbgTrace)) host.print(" redraw, before FillRect\n");
  if (threeD)
    bitmap.fillRect(0, 0, bitmap.width(), bitmap.height(), background);
  else
    fullRedrawInto(bitmap);
  // Marks the surface pending and the 3-D frame stale; the upload happens later in update or
  // paint.
  invalidate();
}

// ---- scrolling -------------------------------------------------------------------------------

bool Sview::shiftFor(Host &host, long long r, double edge, bool writeLimitsAfter, double &oldLo,
                     double &oldHi) {
  // The old ends are stored before any early return, so a caller that gets false still sees the
  // unchanged window.
  oldLo = viewLo;
  oldHi = viewHi;
  const Records &d = data();
  if (r < 0 || r >= d.count) return false;
  if (threeD) return noScroll(host, r, edge, writeLimitsAfter);
  double g = getY(r);
  ShiftNeed need = shiftTest(g, viewLo, viewHi, edge, firstPos(), lastPos());
  Shift2d sh = shift2d(scrollDir, need, g, viewLo, viewHi, firstPos(), lastPos(), drawW(), drawH());
  // A zero shift covers no need, an empty or non-finite window, a zero extent, and a window
  // already at the first or last position.
  if (sh.pixels == 0) return false;
  // The surface moves first and the uncovered strip is filled with the background. drawAfterShift
  // then redraws the records that fall in it.
  if (visible) bitmap.scroll(sh.dx, sh.dy, background);
  viewLo += sh.move;
  viewHi += sh.move;
  if (trace(kDbgTrace)) host.print(" Scroll, before UpdateWindow *****\n");
  if (writeLimitsAfter) writeLimits(host);
  return true;
}

void Sview::drawAfterShift(std::vector<long long> records, bool shifted, double oldLo,
                           double oldHi) {
  // When no shift happened, only the given records are drawn.
  if (!visible || threeD) return;
  const Records &d = data();
  if (shifted && d.count > 0) {
    bool horizontal = isHorizontal(scrollDir);
    double P = horizontal ? drawW() : drawH();
    double unit = std::fabs(viewHi - viewLo) / std::max(P, 1.0);
    double newSmall = std::min(viewLo, viewHi), newLarge = std::max(viewLo, viewHi);
    double oldSmall = std::min(oldLo, oldHi), oldLarge = std::max(oldLo, oldHi);
    double a, b;
    // The exposed strip is the part of the new window outside the old one. Example: old [0, 10]
    // and new [3, 13] expose [10, 13]; with P 100 the unit is 0.1, so the widened strip is [9.8,
    // 13.2].
    if (newLarge > oldLarge) {
      a = std::max(oldLarge, newSmall), b = newLarge;
    } else {
      a = newSmall, b = std::min(oldSmall, newLarge);
    }
    // Records whose lines or bands reach into the exposed strip, one pixel of slack either side
    // for truncation, and the nearest record beyond it on each side.
    a -= 2 * unit;
    b += 2 * unit;
    // Only here are positions taken as nondecreasing, so a binary search finds the first record at
    // or past a.
    if (yAxis != 2) {
      // Positions rise with the record number.
      long long lo = 0, hi = d.count;
      while (lo < hi) {
        long long mid = lo + (hi - lo) / 2;
        if (getYOf(d, mid) < a)
          lo = mid + 1;
        else
          hi = mid;
      }
      long long first = lo, end = lo;
      for (; end < d.count && getYOf(d, end) <= b; ++end) records.push_back(end);
      // The nearest record on each side is added; first - 1 can be -1 and end can be count, both
      // skipped when drawn.
      records.push_back(first - 1);
      records.push_back(end);
    } else {
      // For yAxis 2, a linear scan collects the strip and keeps the closest position below and
      // above it.
      long long below = -1, above = -1;
      double belowPos = 0, abovePos = 0;
      for (long long r = 0; r < d.count; ++r) {
        double g = getYOf(d, r);
        if (g >= a && g <= b) {
          records.push_back(r);
        } else if (g < a && (below < 0 || g > belowPos)) {
          below = r, belowPos = g;
        } else if (g > b && (above < 0 || g < abovePos)) {
          above = r, abovePos = g;
        }
      }
      records.push_back(below);
      records.push_back(above);
    }
  }
  // Sorting and removing duplicates draws each record once, in index order.
  std::sort(records.begin(), records.end());
  records.erase(std::unique(records.begin(), records.end()), records.end());
  for (long long r : records) drawRecord(r);
}

// ---- showing the surface -----------------------------------------------------------------

bool Sview::readRect(Host &host, PixelRect &out) {
  // The rectangle is measured from the parent's top: bottom = parent height - trunc(y). Example:
  // position [10.7 20.2 100.5 50.9] in a parent 400 high gives left 9, right 110, bottom 380, top
  // 329.
  double p[4], parent[4];
  if (!pixelPosition(host, hAxis, p) || !pixelPosition(host, hParent, parent)) return false;
  double hc = parent[3];
  double left = std::trunc(p[0]) - 1;
  double right = left + (std::trunc(p[0] + p[2]) - std::trunc(p[0]));
  double bottom = hc - std::trunc(p[1]);
  double top = bottom - (std::trunc(p[1] + p[3]) - std::trunc(p[1]));
  out = {static_cast<long long>(left), static_cast<long long>(top), static_cast<long long>(right),
         static_cast<long long>(bottom)};
  return true;
}

void Sview::setSurfaceSize(const PixelRect &r) {
  // The surface is the rectangle less two pixels in each dimension, kept for the one-pixel border
  // of the uploaded image. A 100 by 50 rectangle gives 98 by 48.
  double w = std::max<double>(static_cast<double>(r.width()) - 2, 0);
  double h = std::max<double>(static_cast<double>(r.height()) - 2, 0);
  // The size check runs before rect is updated, so a refused size keeps the previous rectangle.
  if ((w + 2) * (h + 2) > kMaxSurfacePixels) fail("Out of memory.");
  rect = r;
  bitmap.resize(static_cast<int>(w), static_cast<int>(h), background);
}

void Sview::setImageVisible(Host &host) {
  if (haveOverlay) host.set(hImage, "Visible", Value::str(visible ? "on" : "off"));
}

bool Sview::checkUserChanges(Host &host) {
  double rec[2], xl[2];
  // A limit change takes precedence: the window is readopted and redrawn, and the rectangle is not
  // checked until the next call.
  if (readPair(host, hAxis, recordLimProp(), rec) && readPair(host, hAxis, xLimProp(), xl) &&
      (rec[0] != recLimSeen[0] || rec[1] != recLimSeen[1] || xl[0] != xLimSeen[0] ||
       xl[1] != xLimSeen[1])) {
    if (trace(kDbgTrace)) host.print("wmPaint, before 1st redraw\n");
    limLo = yUnit * rec[0];
    limHi = yUnit * rec[1];
    viewLo = limLo;
    viewHi = limHi;
    if (scrollDir == ScrollDir::MinusY) {
      std::swap(viewLo, viewHi);
      if (trace(kDbgData))
        host.print(format("Inverting : bitmapMin = %f, Max = %f\n", viewLo, viewHi));
    }
    xLo = xUnit * xl[0];
    xHi = xUnit * xl[1];
    std::copy(rec, rec + 2, recLimSeen);
    std::copy(xl, xl + 2, xLimSeen);
    redraw(host);
    return true;
  }
  PixelRect r;
  // A moved or resized axes resizes the surface and realigns the overlay on the user's axes.
  if (readRect(host, r) && !(r == rect)) {
    if (threeD) restoreRC(host, "wmsize");
    setSurfaceSize(r);
    if (haveOverlay) {
      if (auto units = host.get(hAxis, "Units")) host.set(hOverlay, "Units", *units);
      if (auto pos = host.get(hAxis, "Position")) host.set(hOverlay, "Position", *pos);
      double fw = drawW() + 2, fh = drawH() + 2;
      // The 0.5 offsets centre each image pixel on a whole coordinate, so the fw by fh image,
      // border included, fills the overlay exactly.
      host.set(hOverlay, "XLim", Value::row({0.5, fw + 0.5}));
      host.set(hOverlay, "YLim", Value::row({0.5, fh + 0.5}));
      host.set(hImage, "XData", Value::row({1, fw}));
      host.set(hImage, "YData", Value::row({1, fh}));
    }
    if (threeD) set3dRegion(host);
    redraw(host);
    return true;
  }
  return false;
}

void Sview::restack(Host &host) {
  // The overlay is moved directly in front of the user's axes in the parent's child list, and
  // nothing changes when it is already there.
  auto kids = host.call("allchild", {Value::real(hParent)}, 1);
  if (!kids || kids->empty() || !(*kids)[0].isNumeric()) return;
  std::vector<double> order = (*kids)[0].num;
  auto iov = std::find(order.begin(), order.end(), hOverlay);
  auto iua = std::find(order.begin(), order.end(), hAxis);
  if (iov == order.end() || iua == order.end() || iov + 1 == iua) return;
  // Octave accepts a new child order only over children with visible handles: show every
  // handle for the moment, reorder, then put each visibility back.
  Value all = Value::matrix(order.size(), 1, order);
  auto vis = host.call("get", {all, Value::str("HandleVisibility")}, 1);
  if (!vis || vis->empty()) return;
  std::vector<std::string> was(order.size());
  const Value &v = (*vis)[0];
  for (size_t k = 0; k < order.size(); ++k) {
    // The visibility reading is either a cell holding one string per child or a single string
    // shared by all.
    if (v.kind == Value::Kind::Cell && k < v.cells.size())
      was[k] = v.cells[k].text;
    else if (v.isChar())
      was[k] = v.text;
  }
  host.call("set", {all, Value::str("HandleVisibility"), Value::str("on")}, 0);
  std::vector<double> next;
  for (double h : order)
    if (h != hOverlay) {
      if (h == hAxis) next.push_back(hOverlay);
      next.push_back(h);
    }
  host.set(hParent, "Children", Value::matrix(next.size(), 1, next));
  for (size_t k = 0; k < order.size(); ++k)
    if (was[k] != "on") host.set(order[k], "HandleVisibility", Value::str(was[k]));
}

void Sview::paint(Host &host) {
  double t0 = host.now();
  // Limit and rectangle changes are only picked up while visible.
  if (visible) checkUserChanges(host);
  if (haveOverlay && visible) {
    restack(host);
    if (threeD && frameStale) redraw3d(host, kWmPaint);
    // The uploaded image is (H + 2) rows by (W + 2) columns, matching the surface plus its border.
    host.set(hImage, "CData",
             Value::image(static_cast<size_t>(drawH()) + 2, static_cast<size_t>(drawW()) + 2,
                          threeD ? frameRgb() : bitmap.framedRgb()));
    host.call("drawnow", {Value::str("expose")}, 0);
  }
  // The pending flag and timing are updated even when nothing was uploaded, so a hidden display
  // does not keep retrying.
  pending = false;
  lastUpload = host.now();
  lastUploadCost = lastUpload - t0;
}

void Sview::update(Host &host, bool fromAdd) {
  if (!pending) return;
  // Uploads from adding records wait at least 40 units of host.now, or twice the last upload's
  // cost: a 30-unit upload makes the next wait 60.
  if (fromAdd && host.now() - lastUpload < std::max(40.0, 2 * lastUploadCost)) return;
  paint(host);
}

void Sview::dropData() {
  // Dropping a reference lowers the referred display's count; only an owner frees its stores.
  if (referred) {
    --referred->refCount;
    referred = nullptr;
  } else {
    own.clearStores();
  }
  cursorRec = -1;
}

}  // namespace scrollplot
