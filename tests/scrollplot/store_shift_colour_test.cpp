// The record store, the shift logic and the colour mapping as pure functions.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "colour.h"
#include "error.h"
#include "records.h"
#include "shift.h"

namespace scrollplot {
namespace {

Records store(size_t nx, long long channels) {
  Records d;
  d.xvec.assign(nx, 1.0);
  d.channels = channels;
  return d;
}

TEST(RecordStore, GrowsInStepsAndKeepsEveryValueAndYBookkeeping) {
  Records d = store(2, 2);
  const double ys[][2] = {{1, 7}, {2, 3}, {5, 9}, {6, 4}, {8, 5}};
  for (int r = 0; r < 5; ++r) {
    double z[4] = {r + 0.5, r + 1.5, -r - 0.25, 100.0 * r};
    d.append(z, ys[r][0], ys[r][1], 2);
    EXPECT_EQ(d.capacity, (r / 2 + 1) * 2);
  }
  EXPECT_EQ(d.count, 5);
  for (int r = 0; r < 5; ++r) {
    EXPECT_EQ(d.value(r, 0, 0), static_cast<float>(r + 0.5));
    EXPECT_EQ(d.value(r, 0, 1), static_cast<float>(r + 1.5));
    EXPECT_EQ(d.value(r, 1, 0), static_cast<float>(-r - 0.25));
    EXPECT_EQ(d.value(r, 1, 1), static_cast<float>(100.0 * r));
    EXPECT_EQ(d.y1(r), ys[r][0]);
    EXPECT_EQ(d.y2(r), ys[r][1]);
    EXPECT_EQ(d.y3(r), ys[r][1]);
  }
  EXPECT_EQ(d.firstY1, 1);
  EXPECT_EQ(d.lastY1, 8);
  EXPECT_EQ(d.minY2, 3);
  EXPECT_EQ(d.maxY2, 9);
}

TEST(RecordStore, FailedGrowthIsOutOfMemoryAndKeepsTheRecords) {
  Records d = store(1024, 1);
  std::vector<double> z(1024, 2.0);
  d.append(z.data(), 1, 1, 1);
  try {
    d.append(z.data(), 2, 2, 1LL << 40);
    FAIL() << "no error";
  } catch (const Error &e) {
    EXPECT_EQ(e.text, "Out of memory.");
  }
  EXPECT_EQ(d.count, 1);
  EXPECT_EQ(d.capacity, 1);
  EXPECT_EQ(d.value(0, 0, 1023), 2.0f);
}

TEST(RecordStore, RecordNumbersAreFudgedIntoRange) {
  struct Case {
    double irec;
    long long count, index;
    const char *message;
  } cases[] = {
      {1, 3, 0, ""},
      {3.9, 3, 2, ""},
      {0, 3, 0, "irec (-1) is out of range [0 .. 3], fudging\n"},
      {4, 3, 2, "irec (3) is out of range [0 .. 3], fudging\n"},
      {-1e300, 3, 0, "irec (-1000000000000000000) is out of range [0 .. 3], fudging\n"},
      {NAN, 3, 0, "irec (-1) is out of range [0 .. 3], fudging\n"},
      {1, 0, -1, "irec (0) is out of range [0 .. 0], fudging\n"},
  };
  for (const auto &c : cases) {
    std::string msg;
    EXPECT_EQ(fudgeRecord(c.irec, c.count, msg), c.index) << c.irec;
    EXPECT_EQ(msg, c.message) << c.irec;
  }
}

TEST(ShiftTest, BandEdgesAndTheFirstAndLastPositions) {
  struct Case {
    double g, lo, hi, edge, first, last;
    Towards towards;
    double nearEnd;
  } cases[] = {
      {5, 0, 10, 0.8, 0, 20, Towards::None, 0},        // inside the band (1, 9)
      {9.5, 0, 10, 0.8, 0, 20, Towards::Larger, 9},    // past the upper band end
      {9.5, 0, 10, 0.8, 0, 10, Towards::None, 0},      // last position not beyond the window
      {0.5, 0, 10, 0.8, -5, 20, Towards::Smaller, 1},  // past the lower band end
      {0.5, 0, 10, 0.8, 0, 20, Towards::None, 0},      // first position not below the window
      {9.99, 0, 10, 1, 0, 20, Towards::None, 0},       // CurEdge 1: only at the window end
      {10, 0, 10, 1, 0, 20, Towards::Larger, 10},
      {5.01, 0, 10, 0, 0, 20, Towards::Larger, 5},  // CurEdge 0: any move off the centre
      {4.99, 0, 10, 0, -1, 20, Towards::Smaller, 5},
      {9.5, 10, 0, 0.8, 0, 20, Towards::Larger, 9},  // "-y": viewLo above viewHi
      {NAN, 0, 10, 0.8, 0, 20, Towards::None, 0},
  };
  for (const auto &c : cases) {
    ShiftNeed n = shiftTest(c.g, c.lo, c.hi, c.edge, c.first, c.last);
    EXPECT_EQ(n.towards, c.towards) << c.g << " in " << c.lo << ".." << c.hi << " e " << c.edge;
    if (n.towards != Towards::None) {
      EXPECT_DOUBLE_EQ(n.nearEnd, c.nearEnd) << c.g;
    }
  }
}

TEST(Shift2d, AmountsAndBitmapMovesForTheFourDirections) {
  // Window [0, 10] over 10 pixels (1 unit per pixel), records from 0 to 100 unless stated.
  struct Case {
    ScrollDir dir;
    double g, lo, hi, first, last;
    double pixels, move;
    long long dx, dy;
  } cases[] = {
      {ScrollDir::PlusX, 12.5, 0, 10, 0, 100, 3, 3, -3, 0},    // larger: moves left
      {ScrollDir::PlusX, -2, 0, 10, -50, 100, 3, -3, 3, 0},    // smaller: moves right
      {ScrollDir::MinusX, 12.5, 0, 10, 0, 100, 3, 3, 3, 0},    // larger: moves right
      {ScrollDir::MinusX, -2, 0, 10, -50, 100, 3, -3, -3, 0},  // smaller: moves left
      {ScrollDir::PlusY, 12.5, 0, 10, 0, 100, 3, 3, 0, 3},     // top edge: moves down
      {ScrollDir::PlusY, -2, 0, 10, -50, 100, 3, -3, 0, -3},   // bottom edge: moves up
      {ScrollDir::MinusY, 12.5, 10, 0, 0, 100, 3, 3, 0, -3},   // larger = bottom: moves up
      {ScrollDir::MinusY, -2, 10, 0, -50, 100, 3, -3, 0, 3},   // smaller = top: moves down
      // Limited by the last / first position; the vertical axis towards the top gets one more.
      {ScrollDir::PlusX, 30, 0, 10, 0, 11.5, 1, 1, -1, 0},
      {ScrollDir::PlusY, 30, 0, 10, 0, 11.5, 2, 2, 0, 2},
      {ScrollDir::PlusY, -30, 0, 10, -1.5, 100, 1, -1, 0, -1},
      {ScrollDir::MinusY, -30, 10, 0, -1.5, 100, 2, -2, 0, 2},
      // Far away: the window moves the whole way, the bitmap copy is clipped to the surface.
      {ScrollDir::PlusX, 1000, 0, 10, 0, 2000, 991, 991, -10, 0},
  };
  for (const auto &c : cases) {
    ShiftNeed need = shiftTest(c.g, c.lo, c.hi, 1, c.first, c.last);
    Shift2d s = shift2d(c.dir, need, c.g, c.lo, c.hi, c.first, c.last, 10, 10);
    SCOPED_TRACE(testing::Message() << "dir " << static_cast<int>(c.dir) << " g " << c.g);
    EXPECT_EQ(s.pixels, c.pixels);
    EXPECT_DOUBLE_EQ(s.move, c.move);
    EXPECT_EQ(s.dx, c.dx);
    EXPECT_EQ(s.dy, c.dy);
  }
}

TEST(Shift2d, NoShiftWithoutNeedOrWithADegenerateWindow) {
  ShiftNeed larger{Towards::Larger, 10};
  EXPECT_EQ(shift2d(ScrollDir::PlusY, {}, 5, 0, 10, 0, 20, 10, 10).pixels, 0);
  EXPECT_EQ(shift2d(ScrollDir::PlusY, larger, 12, 5, 5, 0, 20, 10, 10).pixels, 0);
  EXPECT_EQ(shift2d(ScrollDir::PlusY, larger, 12, 0, 10, 0, 20, 10, 0).pixels, 0);
  EXPECT_EQ(shift2d(ScrollDir::PlusY, larger, INFINITY, 0, 10, 0, INFINITY, 10, 10).pixels, 0);
}

TEST(Colour, ColormapRowsBecomeColours) {
  auto map = colormapFrom(Value::matrix(2, 3, {0, 1, 0.5, 0.999, 1.5, NAN}));
  ASSERT_TRUE(map);
  EXPECT_EQ((*map)[0], rgb(0, 127, 255));
  EXPECT_EQ((*map)[1], rgb(255, 254, 0));
  EXPECT_FALSE(colormapFrom(Value::matrix(0, 3, {})));  // no rows
  EXPECT_FALSE(colormapFrom(Value::matrix(2, 2, {0, 0, 0, 0})));
  EXPECT_FALSE(colormapFrom(Value::str("abc")));
}

TEST(Colour, LevelsUnderZopAndMinMax) {
  const double pi = std::numbers::pi;
  struct Case {
    double v, x, zop[2], minmax[2], level;
  } cases[] = {
      {0.25, 1, {0, 1}, {0, 1}, 0.25},
      {2, 1, {0, 1}, {0, 1}, 1},                // limited to 1
      {-1, 1, {0, 1}, {0, 1}, 0},               // limited to 0
      {0, 1, {0, 0}, {-1, 1}, 0},               // ln of 0: MinMax(1) before scaling
      {std::exp(0.5), 1, {0, 0}, {0, 1}, 0.5},  // ln
      {3, 1, {0, 2}, {0, 10}, 0.9},             // power q
      {(2 * pi * 2) * (2 * pi * 2) * 0.5, 2, {-1, 1}, {0, 1}, 0.5},  // divided by (2 pi x)^2
      {NAN, 1, {0, 1}, {0, 1}, 0},                                   // not a number gives 0
  };
  for (const auto &c : cases)
    EXPECT_NEAR(levelOf(c.v, c.x, c.zop, c.minmax), c.level, 1e-12) << c.v;
}

TEST(Colour, EntriesAndReversal) {
  std::vector<Colour> map = {1, 2, 3, 4, 5};
  EXPECT_EQ(colourOf(map, 0, false), 1u);
  EXPECT_EQ(colourOf(map, 1, false), 5u);
  EXPECT_EQ(colourOf(map, 0.74, false), 3u);  // trunc(4 x 0.74) = 2
  EXPECT_EQ(colourOf(map, 0, true), 5u);
  EXPECT_EQ(colourOf(map, 0.74, true), 2u);  // trunc(4 x 0.26) = 1
}

}  // namespace
}  // namespace scrollplot
