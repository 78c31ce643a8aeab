// The command dispatcher, the property/value interface, and the creation and destruction of
// displays.
#include "scrollplot.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>

#include "colour.h"
#include "error.h"
#include "module.h"
#include "sview.h"

namespace scrollplot {

// ---- process-wide state --------------------------------------------------------------------

namespace {
Module g_module;
}

Module &mod() {
  return g_module;
}

// Replaces the whole module state with a default Module and touches no host objects. The displays
// still held in the old list are destroyed along with it.
void resetModuleForTests() {
  g_module = Module{};
}

// Formats into a fixed 512-byte buffer. Longer output is cut to 511 characters: if vsnprintf
// reports 600, 511 characters are kept. An encoding error (a negative count) gives an empty
// string.
std::string format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[512];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return {};
  return std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

namespace {

// The position of each name here must match the Command enumerator below, because dispatch turns
// the matched index straight into a command.
const char *const kCommands[] = {"add", "addq", "scroll", "getrec", "redraw", "close",
                                 "set", "init", "ver",    "debug",  "bits"};
enum Command { kAdd, kAddq, kScroll, kGetrec, kRedraw, kClose, kSet, kInit, kVer, kDebug, kBits };

// Printed line by line by cmdDebug when the debug command has no finite scalar argument.
const char *const kUsage[] = {
    "Usage : scrollplot('debug',n);\n   where n is the OR of: \n",
    "\t0\tTurn off debug\n\t1\tPrint obscure debug\n",
    "2\tEcho commands\t4\tPrint debug messages\n",
    "\t512\tSuppress redraws to speed things up\n",
    "Negative values print/set  special info\n",
};

// Printed by the ver command, or returned together with kBuildDate when outputs are asked for.
const char *const kVersion = "1.21";
const char *const kBuildDate = "02-AUG-99 16:51 ";

bool dbg(long long bit) {
  return (mod().debugFlags & bit) != 0;
}

// The module's own string cut: at most n characters.
std::string cut(const std::string &s, size_t n) {
  return s.substr(0, std::min(n, s.size()));
}

// Each char is cast to unsigned char before tolower, so bytes above 127 never reach it as negative
// values.
std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only a string fails. Any text other than "on" (case-insensitive, first 9 characters) counts as
// off, so "ON" gives true and "yes" gives false.
bool onOff(const Value &v, const char *error) {
  if (!v.isChar()) fail(error);
  return lower(cut(v.text, 9)) == "on";
}

double scalarOr(const Value &v, const char *error) {
  if (!v.isScalar()) fail(error);
  return v.scalar();
}

// Linear search by exact equality of axes handles. The first display in the list wins, and nullptr
// means no display uses that handle.
Sview *findView(double h) {
  for (auto &p : mod().list)
    if (p->hAxis == h) return p.get();
  return nullptr;
}

// ---- echo ----------------------------------------------------------------------------------

void appendNumber(std::string &line, double v) {
  // NaN and infinities are written as words because the digit path below needs a finite value.
  if (std::isnan(v)) {
    line += "NaN ";
    return;
  }
  if (std::isinf(v)) {
    line += v < 0 ? "-Inf " : "Inf ";
    return;
  }
  // Prints at most three decimals by splitting the magnitude into whole units and thousandths. For
  // -1.9996: whole 1, frac round(999.6) = 1000, which carries to whole 2, frac 0, giving "-2 ".
  double mag = std::fabs(v);
  double whole = std::floor(mag);
  double frac = std::round((mag - whole) * 1000);
  if (frac >= 1000) {  // the fraction rounded up to a whole unit
    whole += 1;
    frac = 0;
  }
  char digits[400];  // the integer part of the largest double has 309 digits
  snprintf(digits, sizeof digits, "%s%.0f", v < 0 ? "-" : "", whole);
  line += digits;
  if (frac != 0) {
    char dec[8];
    // The thousandths are zero-padded, then trailing zeros are stripped from the last two digits.
    // frac 50 gives "05", so 1.05 prints "1.05"; frac 100 gives "1", so the output is "1.1".
    snprintf(dec, sizeof dec, "%03d", static_cast<int>(frac));
    for (int i = 2; i > 0 && dec[i] == '0'; --i) dec[i] = 0;
    line += ".";
    line += dec;
  }
  line += " ";
}

// ---- destruction ---------------------------------------------------------------------------

void deleteOverlay(Host &host, Sview &sv) {
  // With the skip bit set, the overlay is left alone and haveOverlay stays true. Otherwise the
  // overlay is deleted only if the host reports the handle as still alive, and the flag is cleared
  // in either case.
  if (!sv.haveOverlay || (mod().teardownSkip & kSkipDestroyWindow)) return;
  auto alive = host.call("ishghandle", {Value::real(sv.hOverlay)}, 1);
  if (alive && !alive->empty() && !(*alive)[0].num.empty() && (*alive)[0].num[0] != 0)
    host.call("delete", {Value::real(sv.hOverlay)}, 0);
  sv.haveOverlay = false;
}

// Removes a display from the list and destroys it. Displays that refer to it drop the reference
// first, as with Data 0.
void destroyView(Host &host, Sview *sv) {
  auto &list = mod().list;
  // Displays that refer to this one drop their reference and repaint first, so none is left
  // pointing at a display about to be freed.
  for (auto &other : list) {
    if (other.get() != sv && other->referred == sv) {
      other->dropData();
      other->redraw(host);
    }
  }
  // Releases the reference this display holds, so its owner's refCount stays equal to the number
  // of displays referring to it.
  if (sv->referred) {
    --sv->referred->refCount;
    sv->referred = nullptr;
  }
  // If the display is not in the list, nothing is destroyed.
  auto it = std::find_if(list.begin(), list.end(), [&](auto &p) { return p.get() == sv; });
  if (it == list.end()) return;
  // The display is moved out of the list before erasing, so it stays alive for deleteOverlay and
  // is freed when this function returns.
  std::unique_ptr<Sview> owned = std::move(*it);
  list.erase(it);
  // Clears the module's current pointer so it never names a freed display.
  if (mod().current == owned.get()) mod().current = nullptr;
  deleteOverlay(host, *owned);
}

// A user's axes or an overlay that is gone destroys its display (the window-destroy path).
void checkWindows(Host &host) {
  // All displays are checked with one host call. Each contributes two handles, its axes and its
  // overlay (or its axes twice when it has no overlay), so display k owns answers 2k and 2k+1.
  auto &list = mod().list;
  if (list.empty()) return;
  std::vector<double> handles;
  for (auto &p : list) {
    handles.push_back(p->hAxis);
    handles.push_back(p->haveOverlay ? p->hOverlay : p->hAxis);
  }
  auto alive = host.call("ishghandle", {Value::row(handles)}, 1);
  // A missing reply, or one of the wrong length, destroys nothing.
  if (!alive || alive->empty() || (*alive)[0].num.size() != handles.size()) return;
  std::vector<Sview *> gone;
  for (size_t k = 0; k < list.size(); ++k) {
    const auto &a = (*alive)[0].num;
    if (a[2 * k] == 0 || a[2 * k + 1] == 0) gone.push_back(list[k].get());
  }
  // Destruction waits until the scan is over, because destroyView erases from the list and would
  // shift the indexes the scan relies on.
  for (Sview *sv : gone) destroyView(host, sv);
}

// ---- properties ----------------------------------------------------------------------------

struct InitState {
  // Carries the Parent value out of the init pairs, because hAxis is only chosen after all pairs
  // are applied.
  bool haveParent = false;
  double parent = 0;
};

void applyDirection(Host &host, Sview &sv) {
  // Only the minus directions reverse an axis; for either plus direction both axes are set to
  // normal.
  bool revX = sv.scrollDir == ScrollDir::MinusX, revY = sv.scrollDir == ScrollDir::MinusY;
  if (revX && dbg(kDbgData)) host.print("setting XDir = reverse\n");
  host.set(sv.hAxis, "XDir", Value::str(revX ? "reverse" : "normal"));
  host.set(sv.hAxis, "YDir", Value::str(revY ? "reverse" : "normal"));
  sv.orderWindow();
}

// Only the first and last X values are looked at. [0, 5, 2] gives [0, 2], and an empty vector
// gives [0, 1].
void setXRange(Sview &sv) {
  const auto &x = sv.own.xvec;
  if (x.empty()) {
    sv.xLo = 0, sv.xHi = 1;
  } else {
    sv.xLo = std::min(x.front(), x.back());
    sv.xHi = std::max(x.front(), x.back());
  }
}

// Fails when the figure's Colormap cannot be read or colormapFrom rejects it; the display's
// colormap is left untouched on failure.
void readColormap(Host &host, Sview &sv) {
  auto m = host.get(sv.hFigure, "Colormap");
  std::optional<std::vector<Colour>> map;
  if (m) map = colormapFrom(*m);
  if (!map) fail("Invalid colormap");
  sv.colormap = std::move(*map);
}

// Data := h (non-zero): refer to the display that owns the records h shows.
void setData(Sview &sv, double h) {
  Sview *target = findView(h);
  // Refuses the display itself, and any target whose data already comes from this display, so a
  // reference can never lead back to its own records.
  if (!target || target == &sv || target->dataOwner() == &sv)
    fail("Data value does not refer to a valid scrollplot object");
  // References always go to the display that owns the records. If B refers to A and C is given B,
  // then C refers to A.
  Sview *owner = target->dataOwner();
  // An existing reference is released; otherwise the display's own records are freed, since they
  // will no longer be shown.
  if (sv.referred)
    --sv.referred->refCount;
  else
    sv.own.clearStores();
  sv.referred = owner;
  ++owner->refCount;
  sv.column = target->column;
  sv.cursorRec = -1;
}

// Applies one property; init is null for set. Returns true when it asks for a redraw.
bool applyProperty(Host &host, Sview &sv, const std::string &name, const Value &v,
                   InitState *init) {
  // Names arrive cut to 12 characters by applyPairs and are matched case-insensitively.
  std::string key = lower(name);
  bool atSet = init == nullptr;
  if (key == "scrolldir") {
    static const char *const err = "ScrollDir must be '+x', '-x', '+y' or '-y'";
    if (!v.isChar()) fail(err);
    std::string d = lower(cut(v.text, 9));
    ScrollDir dir;
    if (d == "+x")
      dir = ScrollDir::PlusX;
    else if (d == "-x")
      dir = ScrollDir::MinusX;
    else if (d == "+y")
      dir = ScrollDir::PlusY;
    else if (d == "-y")
      dir = ScrollDir::MinusY;
    else
      fail(err);
    // Giving the current direction again changes nothing and asks for no redraw.
    if (dir == sv.scrollDir) return false;
    sv.scrollDir = dir;
    // At init the direction is applied later by cmdInit, once the axes exist.
    if (atSet && sv.threeD) sv.setView(host, sv.azimuth, sv.elevation);
    if (atSet) applyDirection(host, sv);
    return true;
  }
  // Only accepted at init. At set it falls through to the invalid-name error.
  if (key == "parent" && init) {
    double h = scalarOr(v, "Parent must be a scalar value");
    auto type = host.get(h, "Type");
    if (!type || !type->isChar() || lower(type->text) != "axes")
      fail("Parent must be a valid axis handle");
    init->haveParent = true;
    init->parent = h;
    return false;
  }
  if (key == "xvec") {
    // The value must be a non-empty numeric row or column with every element present.
    if (!v.isNumeric() || v.isEmpty() || v.num.size() != v.numel()) fail("Invalid X vector");
    if (v.rows() != 1 && v.cols() != 1) fail("Invalid X vector");
    // Displays referring to this one read its records laid out by its X length, so X is frozen
    // while refCount is non-zero.
    if (sv.refCount != 0) fail("Cannot change XVector (this sview is being referred to)");
    std::vector<double> x;
    // The copy is made before any state changes, so running out of memory leaves the display as it
    // was.
    try {
      x = v.num;
    } catch (const std::bad_alloc &) {
      fail("Out of memory");
    }
    // At set the stored records are dropped, because their layout depends on the X length.
    if (atSet) {
      if (sv.referred)
        sv.dropData();
      else
        sv.own.clearStores();
      sv.cursorRec = -1;
    }
    sv.own.xvec = std::move(x);
    if (atSet) {
      setXRange(sv);
      sv.writeXLimits(host);
    }
    return true;
  }
  if (key == "allocsize" && init) {
    // Truncated first: 2.7 gives 2, and 0.5 gives 0 and fails. NaN fails the negated test, and
    // very large sizes are capped at 1e15 records.
    double t = std::trunc(scalarOr(v, "AllocSize must be scalar"));
    if (!(t >= 1)) fail("AllocSize must be positive");
    sv.allocSize = static_cast<long long>(std::min(t, 1e15));
    return false;
  }
  if (key == "solid") {
    bool on = onOff(v, "Solid value must be 'on' or 'off'");
    bool changed = on != sv.solid;
    sv.solid = on;
    return changed;
  }
  if (key == "hidden") {
    bool on = onOff(v, "Hidden value must be 'on' or 'off'");
    bool changed = on != sv.hidden;
    sv.hidden = on;
    // Hidden only asks for a redraw in 3D, since the flat view ignores it.
    return changed && sv.threeD;
  }
  if (key == "zop") {
    if (!v.is1x2()) fail("Zop must be a 1x2 vector");
    // Only the first Zop element is truncated to a whole number; the second is kept as given.
    double p = std::trunc(v.num[0]), q = v.num[1];
    bool changed = p != sv.zop[0] || q != sv.zop[1];
    sv.zop[0] = p, sv.zop[1] = q;
    return changed;
  }
  if (key == "minmax") {
    if (!v.is1x2()) fail("MinMax must be a 1x2 vector");
    if (v.num[0] >= v.num[1]) fail("min must be smaller than max");
    bool changed = v.num[0] != sv.minmax[0] || v.num[1] != sv.minmax[1];
    sv.minmax[0] = v.num[0], sv.minmax[1] = v.num[1];
    return changed;
  }
  if (key == "curedge") {
    double e = scalarOr(v, "CurEdge must be scalar");
    // The negated test also rejects NaN.
    if (!(e >= 0 && e <= 1)) fail("CurEdge must be in the interval [0, 1]");
    sv.curEdge = e;
    return false;
  }
  if (key == "yaxis") {
    double t = std::trunc(scalarOr(v, "YAxis must be scalar"));
    // Truncated before the check, so 1.9 counts as 1.
    if (t != 0 && t != 1 && t != 2) fail("YAxis must be 0, 1 or 2");
    bool changed = static_cast<int>(t) != sv.yAxis;
    sv.yAxis = static_cast<int>(t);
    return changed;
  }
  if (key == "xaxis") {
    double t = std::trunc(scalarOr(v, "XAxis must be scalar"));
    if (t != 0 && t != 2) fail("XAxis must be 0 or 2");
    bool changed = static_cast<int>(t) != sv.xAxis;
    sv.xAxis = static_cast<int>(t);
    return changed;
  }
  if (key == "xunit" || key == "yunit") {
    bool isX = key == "xunit";
    double u = scalarOr(v, isX ? "XUnit must be scalar" : "YUnit must be scalar");
    if (!(u > 0)) fail(isX ? "XUnit must be greter than zero." : "YUnit must be greter than zero.");
    double &unit = isX ? sv.xUnit : sv.yUnit;
    bool changed = u != unit;
    unit = u;
    // The axes' limits now stand for other stored values: the next paint takes them anew.
    if (changed && atSet) {
      // NaN compares unequal to everything, so the next paint cannot match the stale limits and
      // reads them again.
      double *seen = isX ? sv.xLimSeen : sv.recLimSeen;
      seen[0] = seen[1] = NAN;
    }
    return changed;
  }
  if (key == "xcurs") {
    double t = std::trunc(scalarOr(v, "XCurs must be scalar"));
    // Truncated, so only whole numbers are stored.
    bool changed = t != sv.xCurs;
    sv.xCurs = t;
    return changed;
  }
  if (key == "channels") {
    double c = scalarOr(v, "Channels must be a scalar value");
    // Must be an integer in [1, 2^53], the range where every integer is exact as a double.
    if (!(c >= 1 && c <= 9007199254740992.0) || c != std::trunc(c))
      fail("Channels must be a positive integer");
    // At set the stored records are dropped, since each record's layout depends on the channel
    // count.
    if (atSet) {
      if (sv.referred)
        sv.dropData();
      else
        sv.own.clearStores();
      sv.cursorRec = -1;
    }
    sv.own.channels = static_cast<long long>(c);
    // A column beyond the new channel count falls back to 1. At init the column is not checked
    // here.
    if (atSet && sv.column > sv.own.channels) sv.column = 1;
    return true;
  }
  if (key == "column") {
    double c = scalarOr(v, "Column must be a scalar value");
    if (!(c >= 1 && c <= 9007199254740992.0) || c != std::trunc(c))
      fail("Column should be a positive integer");
    // Checked against the channels of the records actually shown, which belong to the owner when
    // the display refers to another.
    if (c > static_cast<double>(sv.data().channels)) fail("Column out of range");
    bool changed = static_cast<long long>(c) != sv.column;
    sv.column = static_cast<long long>(c);
    return changed;
  }
  if (key == "data") {
    double h = scalarOr(v, "Data must be a scalar value");
    if (h == 0)
      sv.dropData();
    else
      setData(sv, h);
    return true;
  }
  if (key == "visible") {
    bool on = onOff(v, "Visible value must be 'on' or 'off'");
    // Always returns false: at set it repaints and shows or hides the image itself, and at init
    // the flag is only stored.
    if (on == sv.visible) return false;
    sv.visible = on;
    if (atSet) {
      if (on) sv.redraw(host);
      sv.setImageVisible(host);
    }
    return false;
  }
  if (key == "colormap") {
    // The value given is ignored and the figure's current colormap is read instead. At init,
    // cmdInit reads it once the figure is known.
    if (atSet) readColormap(host, sv);
    return true;
  }
  if (key == "view") {
    // A view that is not finite has no projection (and an infinite azimuth never comes into
    // [-180, 180)): it is refused.
    if (!v.is1x2() || !std::isfinite(v.num[0]) || !std::isfinite(v.num[1]))
      fail("View must be a 1x2 vector");
    // The azimuth is compared after wrapping, so one that wraps to the current azimuth counts as
    // no change.
    double az = wrapAzimuth(v.num[0]), el = v.num[1];
    bool changed = az != sv.azimuth || el != sv.elevation;
    if (!changed) return false;
    // At init the view is applied once the display exists (cmdInit).
    if (atSet)
      sv.setView(host, az, el);
    else
      sv.azimuth = az, sv.elevation = el;
    return true;
  }
  // Any unmatched name ends here, including Parent and AllocSize when used with set.
  fail(format("'%s' is an invalid property name", name.c_str()));
}

// Applies name/value pairs args[first..]; returns whether any asked for a redraw.
bool applyPairs(Host &host, Sview &sv, const std::vector<Value> &args, size_t first,
                InitState *init) {
  // An odd count fails before anything is applied. A later failing pair leaves the earlier pairs
  // applied.
  if ((args.size() - first) % 2 != 0) fail("Arguments must be property/value pairs");
  bool redraw = false;
  for (size_t k = first; k + 1 < args.size(); k += 2) {
    if (!args[k].isChar()) fail("Property name must be a string");
    if (!init && dbg(kDbgRestoreRc)) sv.restoreRC(host, cut(args[k].text, 12).c_str());
    // Uses |= so every pair is applied even after one has already asked for a redraw.
    redraw |= applyProperty(host, sv, cut(args[k].text, 12), args[k + 1], init);
  }
  return redraw;
}

// ---- commands ------------------------------------------------------------------------------

double handleOf(Host &host, double h, const char *prop) {
  // Returns 0 when the property is unreadable or not a scalar; callers treat 0 as "no handle", and
  // 0 is also the root handle.
  auto v = host.get(h, prop);
  if (!v || !v->isScalar()) return 0;
  return v->scalar();
}

double figureOf(Host &host, double h) {
  // Walks up the Parent chain at most 16 levels; 0 when no figure is found.
  for (int depth = 0; depth < 16 && h != 0; ++depth) {
    auto type = host.get(h, "Type");
    if (type && type->isChar() && lower(type->text) == "figure") return h;
    h = handleOf(host, h, "Parent");
  }
  return 0;
}

void createOverlay(Host &host, Sview &sv) {
  auto units = host.get(sv.hAxis, "Units");
  auto pos = host.get(sv.hAxis, "Position");
  if (!units || !pos) fail("Invalid position...");
  // Two pixels are added to the drawing size and the limits are shifted by half a unit, so one
  // axis unit is one pixel. A drawW of 200 gives fw 202 and XLim [0.5, 202.5].
  double fw = sv.drawW() + 2, fh = sv.drawH() + 2;
  auto ov =
      host.call("axes",
                {Value::str("Parent"), Value::real(sv.hParent), Value::str("Units"), *units,
                 Value::str("Position"), *pos, Value::str("Visible"), Value::str("off"),
                 Value::str("HandleVisibility"), Value::str("off"), Value::str("HitTest"),
                 Value::str("off"), Value::str("YDir"), Value::str("reverse"), Value::str("XLim"),
                 Value::row({0.5, fw + 0.5}), Value::str("YLim"), Value::row({0.5, fh + 0.5})},
                1);
  if (!ov || ov->empty() || !(*ov)[0].isScalar()) fail("Could not create the display window");
  sv.hOverlay = (*ov)[0].scalar();
  sv.haveOverlay = true;
  // Creating the overlay axes can make it the current axes, so the user's axes are put back as
  // current.
  if (handleOf(host, sv.hFigure, "CurrentAxes") != sv.hAxis)
    host.set(sv.hFigure, "CurrentAxes", Value::real(sv.hAxis));
  auto img = host.call(
      "image",
      {Value::str("Parent"), Value::real(sv.hOverlay), Value::str("CData"),
       Value::image(static_cast<size_t>(fh), static_cast<size_t>(fw), sv.bitmap.framedRgb()),
       Value::str("XData"), Value::row({1, fw}), Value::str("YData"), Value::row({1, fh}),
       Value::str("Tag"), Value::str("scrollplot"), Value::str("HitTest"), Value::str("off"),
       Value::str("HandleVisibility"), Value::str("off"), Value::str("Visible"),
       Value::str(sv.visible ? "on" : "off")},
      1);
  if (!img || img->empty() || !(*img)[0].isScalar()) fail("Could not create the display window");
  sv.hImage = (*img)[0].scalar();
}

std::vector<Value> cmdInit(Host &host, const std::vector<Value> &args) {
  Module &m = mod();
  // After the first display exists, the initSkip debug mode returns the marker -666 without making
  // a new one.
  if (m.initSkip && m.created) {
    if (dbg(kDbgEcho)) host.print("  ...skipped\n");
    return {Value::real(-666)};
  }
  auto sv = std::make_unique<Sview>();
  InitState init;
  try {
    long long saved = m.debugFlags;
    // The restore-context debug bit is cleared while the init pairs run and restored on both the
    // normal and the failing path.
    m.debugFlags &= ~kDbgRestoreRc;
    try {
      applyPairs(host, *sv, args, 1, &init);
    } catch (...) {
      m.debugFlags = saved;
      throw;
    }
    m.debugFlags = saved;

    // The figure and axes.
    if (init.haveParent) {
      sv->hAxis = init.parent;
    } else {
      // With no Parent given, the current figure and axes are used, each created when missing.
      double fig = handleOf(host, 0, "CurrentFigure");
      if (fig == 0) {
        if (dbg(kDbgDiag)) host.print("Sview: no figure, so creating one..\n");
        host.call("figure", {}, 0);
        fig = handleOf(host, 0, "CurrentFigure");
        if (fig == 0) fail("No current figure...");
      }
      double ax = handleOf(host, fig, "CurrentAxes");
      if (ax == 0) {
        if (dbg(kDbgDiag)) host.print("Sview: no Axis, so creating one..\n");
        host.call("axes", {}, 0);
        ax = handleOf(host, fig, "CurrentAxes");
        if (ax == 0) fail("No current axis");
      }
      sv->hAxis = ax;
    }
    if (dbg(kDbgDiag)) host.print(format("Sview: hAxis = %f\n", sv->hAxis));
    sv->hParent = handleOf(host, sv->hAxis, "Parent");
    sv->hFigure = figureOf(host, sv->hAxis);

    // The X range and the record-axis window.
    setXRange(*sv);
    sv->writeXLimits(host);
    // The axes' record-axis limits are scaled into stored units: limits [0, 10] with a YUnit of
    // 0.5 give 0 to 5. The raw values are kept in recLimSeen so later changes can be noticed.
    if (auto lim = host.get(sv->hAxis, sv->recordLimProp());
        lim && lim->isNumeric() && lim->num.size() == 2) {
      sv->viewLo = sv->limLo = lim->num[0] * sv->yUnit;
      sv->viewHi = sv->limHi = lim->num[1] * sv->yUnit;
      sv->recLimSeen[0] = lim->num[0];
      sv->recLimSeen[1] = lim->num[1];
    }
    applyDirection(host, *sv);

    // Background: the axes' colour (or the figure's when the axes has none).
    for (double h : {sv->hAxis, sv->hFigure}) {
      auto c = host.get(h, "Color");
      if (c && c->isNumeric() && c->num.size() == 3) {
        auto ch = [](double v) {
          // Components are scaled to 0..255 by truncation: 0.5 gives 127, 1.2 gives 255, and -0.1
          // gives 0.
          double c = std::trunc(v * 255);
          return c >= 0 ? static_cast<int>(std::min(c, 255.0)) : 0;  // NaN and below: 0
        };
        sv->background = rgb(ch(c->num[0]), ch(c->num[1]), ch(c->num[2]));
        break;
      }
    }

    // The surface and the overlay that shows it.
    PixelRect r;
    if (!sv->readRect(host, r)) fail("Invalid position...");
    // The surface is sized before the overlay is created, because the overlay and image dimensions
    // come from drawW, drawH and the bitmap.
    sv->setSurfaceSize(r);
    readColormap(host, *sv);
    createOverlay(host, *sv);
    // Outside the waterfall's outline the overlay shows the colour of what holds the axes.
    for (auto [h, prop] : {std::pair{sv->hParent, "Color"},
                           {sv->hParent, "BackgroundColor"},
                           {sv->hFigure, "Color"}}) {
      auto c = host.get(h, prop);
      if (c && c->isNumeric() && c->num.size() == 3) {
        auto ch = [](double v) {
          double c = std::trunc(v * 255);
          return c >= 0 ? static_cast<int>(std::min(c, 255.0)) : 0;
        };
        sv->figureColour = rgb(ch(c->num[0]), ch(c->num[1]), ch(c->num[2]));
        break;
      }
    }
    // The window exists: its context, then the view given at init (applied only now, so that
    // the waterfall it asks for is made).
    sv->initHGLRC(host);
    // The default view (azimuth 0, elevation 90) needs no setView call.
    if (sv->azimuth != 0 || sv->elevation != 90) sv->setView(host, sv->azimuth, sv->elevation);
  } catch (...) {
    if (sv->referred) --sv->referred->refCount;
    sv->referred = nullptr;
    deleteOverlay(host, *sv);
    throw;
  }
  // A reference is taken before the move, because sv is empty afterwards.
  Sview &view = *sv;
  m.list.push_back(std::move(sv));
  if (dbg(kDbgDiag))
    host.print(format("Sview: this = %p, figureHandle =%f, hOverlay =%f\n",
                      static_cast<void *>(&view), view.hFigure, view.hOverlay));
  // A display that refers to another has records from the start, so it is painted at once.
  if (view.referred) view.redraw(host);
  view.invalidate();
  m.created = true;
  // The axes handle is returned; later commands find the display by it.
  return {Value::real(view.hAxis)};
}

struct RecordOut {
  // An index of -1 means no record was found.
  long long index = -1;
  std::vector<Value> outputs;
};

RecordOut getRecord(Host &host, Sview &sv, const std::vector<Value> &args) {
  // The arguments are the command, the handle and the 1-based record number.
  if (args.size() != 3) fail("GetRec requires two arguments");
  if (!args[2].isScalar()) fail("irec must be scalar");
  const Records &d = sv.data();
  std::string message;
  RecordOut out;
  out.index = fudgeRecord(args[2].scalar(), d.count, message);
  if (!message.empty()) host.print(message);
  if (out.index < 0) {
    // With no records, both outputs are empty matrices.
    out.outputs = {Value::empty(), Value::empty()};
    return out;
  }
  size_t nx = d.nx(), ch = static_cast<size_t>(d.channels);
  // The matrix is nx by channels, with channel c in column c and floats widened to double. For nx
  // 3 and 2 channels, z[0..2] holds channel 0 and z[3..5] holds channel 1.
  std::vector<double> z(nx * ch);
  for (size_t c = 0; c < ch; ++c)
    for (size_t i = 0; i < nx; ++i)
      z[c * nx + i] = d.value(out.index, static_cast<long long>(c), i);
  out.outputs = {Value::matrix(nx, ch, std::move(z)),
                 Value::row({d.y1(out.index), d.y2(out.index)})};
  return out;
}

std::vector<Value> cmdAdd(Host &host, Sview &sv, const std::vector<Value> &args, bool isAdd,
                          int nlhs) {
  // Counts the data arguments after the command and the handle. Zero means only draw what is
  // stored.
  size_t nData = args.size() - 2;
  if (sv.referred && nData >= 1) fail("Add disallowed (reference object)");
  if (nData > 2) fail("Add requires 1, 2 or 3 arguments");
  if (sv.data().nx() == 0) fail("No XVec specified");
  if (nData >= 1) {
    Records &d = sv.own;
    const Value &z = args[2];
    // z must be a real matrix of nx rows and one column per channel.
    if (!z.isNumeric() || z.complex || z.dims.size() != 2 || z.rows() != d.nx() ||
        static_cast<long long>(z.cols()) != d.channels || z.num.size() != z.numel())
      fail("Invalid size of z");
    // Without a y argument, the record number is used. With 4 records stored, y1 = y2 = 5.
    double y1 = static_cast<double>(d.count + 1), y2 = y1;
    if (nData == 2) {
      const Value &y = args[3];
      if (!y.isNumeric() || (y.numel() != 1 && y.numel() != 2) || y.num.size() != y.numel())
        fail("Invalid size of y");
      y1 = y.num[0];
      if (y.numel() == 2) {
        y2 = y.num[1];
        if (dbg(kDbgData))
          host.print(format("add speed = %f, time =%f at zRecords = %lld \n", y2, y1, d.count));
      }
    }
    // y1 must be strictly increasing and never NaN; the first record may have any other y1.
    if (std::isnan(y1) || (d.count > 0 && !(y1 > d.lastY1)))
      fail("Y vector must be strictly increasing");
    d.append(z.num.data(), y1, y2, sv.allocSize);
    if (dbg(kDbgData)) host.print(format(" stored as %f\n", d.y3(d.count - 1)));
  }
  // addq stores the record without drawing it.
  if (!isAdd) return {};
  long long count = sv.data().count;
  if (count > 0) {
    double oldLo, oldHi;
    bool shifted = sv.shiftFor(host, count - 1, 1, false, oldLo, oldHi);
    // Redraws the new record with the one before it, or the two before it when solid. With 5
    // records and solid on, records 2, 3 and 4 are drawn.
    long long k = sv.solid && count > 1 ? 2 : 1;
    std::vector<long long> recs;
    for (long long r = count - 1 - k; r < count; ++r) recs.push_back(r);
    sv.drawAfterShift(std::move(recs), shifted, oldLo, oldHi);
  }
  sv.invalidate();
  sv.update(host, true);
  // When an output is asked for, returns the record window [viewLo viewHi] after the shift.
  if (nlhs > 0) return {Value::row({sv.viewLo, sv.viewHi})};
  return {};
}

std::vector<Value> cmdScroll(Host &host, Sview &sv, const std::vector<Value> &args) {
  if (sv.threeD) sv.restoreRC(host, "Scroll");
  // A record number of -1 removes the cursor and repaints the record that had it.
  if (args.size() == 3 && args[2].isScalar() && args[2].scalar() == -1) {
    long long old = sv.cursorRec;
    sv.cursorRec = -1;
    sv.drawAfterShift({old}, false, 0, 0);
    sv.invalidate();
    return {};
  }
  RecordOut rec = getRecord(host, sv, args);
  long long n = rec.index;
  // No records, or the record that already has the cursor: the outputs are returned and nothing is
  // drawn.
  if (n < 0 || n == sv.cursorRec) return rec.outputs;
  long long old = sv.cursorRec;
  sv.cursorRec = n;
  double oldLo, oldHi;
  bool shifted = sv.shiftFor(host, n, sv.curEdge, true, oldLo, oldHi);
  std::vector<long long> recs{old, n};
  // In solid mode the neighbours are redrawn as well.
  if (sv.solid) recs.insert(recs.end(), {n - 1, n + 1});
  sv.drawAfterShift(std::move(recs), shifted, oldLo, oldHi);
  sv.invalidate();
  return rec.outputs;
}

void cmdDebug(Host &host, const std::vector<Value> &args) {
  Module &m = mod();
  if (args.size() < 2 || !args[1].isScalar() || !std::isfinite(args[1].scalar())) {
    for (const char *line : kUsage) host.print(line);
    return;
  }
  double n = std::trunc(args[1].scalar());
  // A non-negative value replaces the debug flags, capped at 2^53.
  if (n >= 0) {
    m.debugFlags = static_cast<long long>(std::min(n, 9007199254740992.0));
    return;
  }
  double v = args.size() > 2 && args[2].isScalar() ? args[2].scalar() : 0;
  // A negative value picks a special action by its magnitude. -3 turns initSkip off, and
  // magnitudes above 1e6 map to 0, which does nothing.
  long long special = -n > 1e6 ? 0 : static_cast<long long>(-n);
  switch (special) {
    case 1:
      // A context that was never drawn with reports its initial function, less.
      host.print(format("glDepthFunc = %x\n",
                        m.current ? static_cast<unsigned>(m.current->frame.depthFunc())
                                  : static_cast<unsigned>(Raster3d::kLess)));
      break;
    case 2:
      host.print(format("NumThreads = %d\n", m.numThreads));
      host.print(format(" reMakeCnt =%lld,reDrawCnt=%lld,redrawfailcnt=%lld,redrawmakecnt=%lld\n",
                        m.reMakeCnt, m.reDrawCnt, m.redrawFailCnt, m.redrawMakeCnt));
      break;
    case 3:
      m.initSkip = false;
      break;
    case 4:
      m.initSkip = true;
      break;
    case 5:
      m.solidStyle3d = 0;
      break;
    case 6:
      m.solidStyle3d = 1;
      break;
    case 7:
      m.drawRecordsIn3dRedraw = true;
      break;
    case 8:
      m.drawRecordsIn3dRedraw = false;
      break;
    case 9:
      m.genericPixelFormat = true;
      break;
    case 10:
      // The teardown skip bits come from the third argument, truncated and clamped; a value that
      // is not finite gives 0.
      m.teardownSkip =
          std::isfinite(v) ? static_cast<long long>(std::clamp(std::trunc(v), -1e15, 1e15)) : 0;
      break;
    case 11:
      m.forcedPixelFormat = v;
      break;
    case 12:
      m.hiddenLineWidth = v;
      break;
    case 13:
      m.flatView = v;
      break;
    default:
      break;
  }
}

// Module-wide commands run without a handle. For commands on a display, target reports the display
// acted on, so dispatch can skip updating it after add.
std::vector<Value> runCommand(Host &host, int cmd, const std::vector<Value> &args, int nlhs,
                              Sview *&target) {
  Module &m = mod();
  switch (cmd) {
    case kInit:
      return cmdInit(host, args);
    case kVer:
      if (nlhs == 0) {
        host.print(format(" +++ %s %s +++\n", kBuildDate, kVersion));
        return {};
      }
      return {Value::str(kBuildDate), Value::str(kVersion)};
    case kDebug:
      cmdDebug(host, args);
      return {};
    case kBits:
      if (nlhs == 0) {
        host.print(format("ColorBits = %d, Waterfalls%s supported in this mode\n", m.colourBits,
                          m.colourBits <= 8 ? " NOT" : ""));
        return {};
      }
      return {Value::real(m.colourBits)};
    default:
      break;
  }
  // Commands on a display: the handle is looked up first and used whatever its sign (Octave's
  // axes handles are negative); an unmatched negative whole number makes the call a no-op.
  if (args.size() < 2 || !args[1].isScalar()) fail("Second arg must be a valid scrollplot handle");
  double h = args[1].scalar();
  Sview *sv = findView(h);
  if (!sv) {
    if (h < 0 && h == std::trunc(h)) {
      if (dbg(kDbgEcho)) host.print("  ...skipped\n");
      return {};
    }
    fail("Second arg must be a valid scrollplot handle");
  }
  target = sv;
  switch (cmd) {
    case kAdd:
      return cmdAdd(host, *sv, args, true, nlhs);
    case kAddq:
      return cmdAdd(host, *sv, args, false, nlhs);
    case kScroll:
      return cmdScroll(host, *sv, args);
    case kGetrec:
      return getRecord(host, *sv, args).outputs;
    case kRedraw:
      if (args.size() > 2) fail("'Redraw' has one argument");
      // Redraw is only called when checkUserChanges returns false.
      if (!sv->checkUserChanges(host)) sv->redraw(host);
      sv->invalidate();
      return {};
    case kClose:
      if (sv->refCount != 0) fail("Can not close referred object");
      // target is cleared before the display is destroyed, so it never names a display no longer
      // in the list.
      target = nullptr;
      destroyView(host, sv);
      return {};
    case kSet: {
      bool redraw = applyPairs(host, *sv, args, 2, nullptr);
      // A single repaint after all pairs, unless the no-redraw debug bit is set.
      if (redraw && !dbg(kDbgNoRedraw)) sv->redraw(host);
      return {};
    }
    default:
      return {};
  }
}

}  // namespace

// Strings are cut to 19 characters. Once the line is past 78 characters, the next string adds "
// ..." and ends the echo. Numbers are written while the line stays at 90 characters or less, in
// brackets when there are several. Other values add only a comma.
std::string echoLine(const std::vector<Value> &args) {
  std::string line = "scrollplot(";
  bool cutShort = false;
  for (const Value &a : args) {
    if (a.isChar()) {
      if (line.size() > 78) {
        line += " ...";
        cutShort = true;
        break;
      }
      line += cut(a.text, 19);
    } else if (a.isNumeric()) {
      size_t count = std::min({std::max(a.rows(), a.cols()), a.numel(), a.num.size()});
      if (count > 1) line += "[";
      for (size_t e = 0; e < count && line.size() <= 90; ++e) appendNumber(line, a.num[e]);
      if (count > 1) line += "]";
    }
    line += ",";
  }
  // The last comma becomes the closing parenthesis; a line cut short keeps its " ..." and gains
  // one.
  if (cutShort)
    line += ")";
  else if (line.back() == ',')
    line.back() = ')';
  else
    line += ")";
  return line;
}

// Errors are returned in the result, never thrown. An unknown command prints a message and returns
// without being marked as failed.
CallResult dispatch(Host &host, const std::vector<Value> &args, int nlhs) {
  CallResult res;
  if (args.empty() || !args[0].isChar()) {
    res.failed = true;
    res.error = "First argument must be a string";
    return res;
  }
  Module &m = mod();
  m.initialised = true;
  // The command name is cut to 119 characters and matched case-insensitively.
  std::string name = lower(cut(args[0].text, 119));
  int cmd = -1;
  for (int k = 0; k < static_cast<int>(std::size(kCommands)); ++k)
    if (name == kCommands[k]) cmd = k;
  if (cmd < 0) {
    host.print(format("Illegal string at argument %d\n", 0));
    return res;
  }
  if (dbg(kDbgEcho)) host.print(echoLine(args) + "\n");
  Sview *target = nullptr;
  try {
    // Displays whose windows are gone are destroyed before the handle lookup, so no command acts
    // on them.
    checkWindows(host);
    res.outputs = runCommand(host, cmd, args, nlhs, target);
    // Show what changed: add has shown its own display already (rate-limited).
    for (auto &p : m.list)
      if (!(cmd == kAdd && p.get() == target)) p->update(host, false);
  } catch (const Error &e) {
    res.failed = true;
    res.error = "SCROLLPLOT: " + e.text;
  } catch (...) {
    res.failed = true;
    res.error = "SCROLLPLOT: Unhandled exception";
  }
  // A failed call returns no outputs, even if some were produced before the error.
  if (res.failed) res.outputs.clear();
  return res;
}

void atExit(Host &host) {
  Module &m = mod();
  for (auto &p : m.list) {
    // Overlays are deleted through evaluated host code, and only while the host still reports the
    // handle as alive.
    if (p->haveOverlay && !(m.teardownSkip & kSkipDestroyWindow))
      host.eval(format("if ishghandle(%.17g), delete(%.17g); end", p->hOverlay, p->hOverlay));
    // References are cut before the list is cleared, which destroys every display.
    p->referred = nullptr;
  }
  m.list.clear();
  m.current = nullptr;
  m.created = false;
  m.initialised = false;
}

}  // namespace scrollplot
