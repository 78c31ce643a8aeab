// One display: a scrolling colour map drawn over one Octave axes. It draws into its own surface
// (Raster2d) and shows it as an image in a hidden overlay axes stacked directly above the user's
// axes (see README.md).
#pragma once

#include <limits>
#include <string>
#include <vector>

#include "raster2d.h"
#include "raster3d.h"
#include "records.h"
#include "shift.h"
#include "value.h"
#include "view3d.h"

namespace scrollplot {

class Host;

// The axes rectangle in pixels of its parent's client area.
struct PixelRect {
  long long left = 0, top = 0, right = 0, bottom = 0;
  long long width() const { return right - left; }
  long long height() const { return bottom - top; }
  bool operator==(const PixelRect &) const = default;
};

class Sview {
 public:
  // ---- identity and the overlay ----
  double hAxis = 0;    // the user's axes; also the display's handle
  double hParent = 0;  // the axes' parent (figure or panel)
  double hFigure = 0;  // the figure holding the axes
  double hOverlay = 0, hImage = 0;
  bool haveOverlay = false;
  PixelRect rect;
  Raster2d bitmap;  // W by H
  Colour background = rgb(255, 255, 255);

  // ---- data: the record store ----
  Records own;
  Sview *referred = nullptr;  // whose records this one shows (Data)
  int refCount = 0;           // displays that refer to this one
  long long allocSize = 1000;
  long long column = 1;
  long long cursorRec = -1;
  double xCurs = -1;  // a whole number; compared with the point index
  int yAxis = 1, xAxis = 0;
  ScrollDir scrollDir = ScrollDir::PlusY;
  double curEdge = 0.8;
  double viewLo = 0, viewHi = 1, limLo = 0, limHi = 1, xLo = 0, xHi = 1;
  double xUnit = 1, yUnit = 1;
  // The limits as the axes held them after our last write (a refused write leaves the user's):
  // a difference at paint time is a change made by the user.
  double recLimSeen[2] = {0, 1}, xLimSeen[2] = {0, 1};
  double zop[2] = {0, 1}, minmax[2] = {0, 1};
  std::vector<Colour> colormap;

  // ---- drawing switches ----
  bool solid = true, hidden = true, visible = true;
  double azimuth = 0, elevation = 90;

  // ---- the waterfall ----
  // On while the 3-D view is shown: the overlay image then shows `frame` (the whole axes
  // rectangle, no border), pixels outside the cube's outline in the figure's colour.
  bool threeD = false;
  bool haveContext = false;  // the context's bookkeeping (made at init)
  long long pixelFormat = 0;
  Raster3d frame;
  std::vector<uint8_t> outlineMask;  // 1 inside the projected cube
  std::vector<PixelPt> outline;
  Colour figureColour = rgb(255, 255, 255);
  // The frame must be rendered again before it is shown. Frames are rendered when the display
  // is uploaded, so they come no faster than uploads.
  bool frameStale = true;

  // ---- showing the surface ----
  bool pending = false;  // the surface changed since the last upload
  double lastUpload = -std::numeric_limits<double>::infinity();
  double lastUploadCost = 0;

  // The records shown: this display's own, or those of the display it refers to.
  const Records &data() const;
  Sview *dataOwner();

  int drawW() const { return bitmap.width(); }
  int drawH() const { return bitmap.height(); }
  // Position of record r on the record axis, and the first and last positions.
  double getY(long long r) const;
  double firstPos() const;
  double lastPos() const;
  const char *recordLimProp() const { return isHorizontal(scrollDir) ? "XLim" : "YLim"; }
  const char *xLimProp() const { return isHorizontal(scrollDir) ? "YLim" : "XLim"; }

  // viewLo <= viewHi, except for "-y" where viewLo >= viewHi.
  void orderWindow();
  // Write the record-axis limits from the window (only while visible; failures are ignored).
  void writeLimits(Host &host);
  void writeXLimits(Host &host);
  bool windowDiffersFromLimits() const;

  // Drawing into the surface.
  Colour pointColour(const Records &d, long long r, size_t i) const;
  void drawRecord(long long r);
  void redraw(Host &host);  // Redraw: writes changed limits, fills, draws every record
  void fullRedrawInto(Raster2d &target) const;  // the surface as a full redraw would leave it
  // Shift for record r with edge fraction e; moves the surface and the window. Returns true if
  // the window moved; old window ends in oldLo/oldHi.
  bool shiftFor(Host &host, long long r, double edge, bool writeLimitsAfter, double &oldLo,
                double &oldHi);
  // Draw the given records plus every record in the part of the window the last shift exposed.
  void drawAfterShift(std::vector<long long> records, bool shifted, double oldLo, double oldHi);

  // Showing the surface: check for user changes, restack, upload.
  void invalidate() {
    pending = true;
    frameStale = true;
  }
  void update(Host &host, bool fromAdd);  // upload if pending (rate-limited when fromAdd)
  void paint(Host &host);                 // the paint path, always uploads
  bool checkUserChanges(Host &host);      // readopt changed limits or a moved axes; true if redrawn
  bool readRect(Host &host, PixelRect &out);
  void setSurfaceSize(const PixelRect &r);
  void setImageVisible(Host &host);

  // The waterfall: view, outline, context bookkeeping, frames.
  enum Redraw3dReason { kMakeVisible = 0, kRedrawReason = 1, kWmPaint = 2 };
  void setView(Host &host, double azimuth, double elevation);
  void set3dRegion(Host &host);
  void initHGLRC(Host &host);
  int restoreRC(Host &host, const char *name);  // 0 already current, 1 made current
  void redraw3d(Host &host, Redraw3dReason reason);
  void renderFrame();  // clear, every record, the cube's edges
  // The frame as Octave image data (rows x columns x 3, column-major) with the outside of the
  // outline in the figure's colour.
  std::vector<uint8_t> frameRgb() const;

  // References (Data).
  void dropData();  // Data 0: drop the reference or free the own records

 private:
  void drawLine(const Records &d, long long r, Raster2d &target) const;
  void drawBand(const Records &d, long long r, Raster2d &target) const;
  void drawRecordInto(const Records &d, long long r, Raster2d &target) const;
  double getYOf(const Records &d, long long r) const;
  double recordPixel(double g, double P) const;
  double xScale(const Records &d, long long r) const;
  void restack(Host &host);
  // 3-D drawing and scrolling.
  bool noScroll(Host &host, long long r, double edge, bool writeLimitsAfter);
  double levelAt(const Records &d, long long r, size_t i) const;
  double normX(const Records &d, long long r, size_t i) const;
  double uOf(const Records &d, long long r) const;
  void drawRecord3d(const Records &d, long long r);
  void drawCurve3d(const Records &d, long long r);
  void drawHidden3d(const Records &d, long long r);
  void drawSurface3d(const Records &d, long long r);
  void drawSurfaceFlat3d(const Records &d, long long r);
  Rgbf lineColour(long long r) const;    // inverted background; the cursor record: red only
  std::vector<Raster3d::Vertex> verts_;  // scratch
};

}  // namespace scrollplot
