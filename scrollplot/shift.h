// Scrolling of the record-axis window [viewLo, viewHi] as pure functions: when a record at
// position g must move the window, and by how much in the 2-D map.
#pragma once

namespace scrollplot {

enum class ScrollDir { PlusX = 0, MinusX = 1, PlusY = 2, MinusY = 3 };

inline bool isHorizontal(ScrollDir d) {
  return d == ScrollDir::PlusX || d == ScrollDir::MinusX;
}

// Towards which positions (by value) the window has to move.
enum class Towards { None, Smaller, Larger };

struct ShiftNeed {
  Towards towards = Towards::None;
  double nearEnd = 0;  // the band end that g passed
};

// The shift test for position g with edge fraction e, the window [viewLo, viewHi], and the first
// and last record positions.
ShiftNeed shiftTest(double g, double viewLo, double viewHi, double edge, double firstPos,
                    double lastPos);

struct Shift2d {
  double pixels = 0;  // s, a whole number of pixels (0: no shift)
  double move = 0;    // signed change of both viewLo and viewHi
  long long dx = 0;   // bitmap move in columns (positive: right), clipped to the surface
  long long dy = 0;   // bitmap move in rows (positive: down), clipped to the surface
};

// The 2-D shift for a need found by shiftTest: W and H are the drawing extents.
Shift2d shift2d(ScrollDir dir, const ShiftNeed &need, double g, double viewLo, double viewHi,
                double firstPos, double lastPos, int W, int H);

}  // namespace scrollplot
