// The waterfall: projection numbers and the cube's outline, the flat-view rule, the view given at
// init, and each drawing style as an exact 10 x 10 frame seen from above ([0 90] with the flat
// view switched off: x to the right, the record axis upward) or from the front ([0 0]: x to the
// right, the level upward, later records behind).
#include <cmath>
#include <random>

#include "fixture.h"
#include "view3d.h"

namespace scrollplot {
namespace {

TEST(Projection, OrthoBoxAndAzimuth) {
  struct Case {
    double az, el, w, h;
  } cases[] = {{-37.5, 30, 0.70106, 0.78354},
               {45, 30, 0.70711, 0.78657},
               {45, -30, 0.70711, 0.78657},  // a negative elevation: the same box
               {0, 90, 0.5, 0.5},
               {0, 0, 0.5, 0.5}};
  for (const Case &c : cases) {
    OrthoBox b = orthoBox(c.az, c.el);
    EXPECT_NEAR(b.w, c.w, 5e-6) << c.az << " " << c.el;
    EXPECT_NEAR(b.h, c.h, 5e-6) << c.az << " " << c.el;
  }
  EXPECT_EQ(wrapAzimuth(180), -180);
  EXPECT_EQ(wrapAzimuth(-190), 170);
  EXPECT_EQ(wrapAzimuth(540), -180);
  EXPECT_EQ(wrapAzimuth(-37.5), -37.5);
}

TEST(Projection, CornersOfTheDefaultViewInA100By80Window) {
  Mat4 mvp = multiply(projectionMatrix(-37.5, 30), modelViewMatrix(-37.5, 30, false));
  std::vector<PixelPt> got;
  for (int k = 0; k < 8; ++k)
    got.push_back(projectCorner(mvp, k & 1, k >> 1 & 1, k >> 2 & 1, 100, 80));
  // (0,0,0) (1,0,0) (0,1,0) (1,1,0) (0,0,1) (1,0,1) (0,1,1) (1,1,1)
  std::vector<PixelPt> expected{{43, 80}, {99, 64}, {0, 59}, {56, 44},
                                {43, 35}, {99, 20}, {0, 15}, {56, 0}};
  EXPECT_EQ(got, expected);
  // The outline leaves out the far bottom corner (1,1,0) and the near top one (0,0,1).
  EXPECT_EQ(cubeOutline(-37.5, 30, false, 100, 80),
            (std::vector<PixelPt>{{0, 15}, {56, 0}, {99, 20}, {99, 64}, {43, 80}, {0, 59}}));
}

// The six corners the display was cut to, by azimuth, for 0 < el <= 90 (corners of the axes'
// box; with a horizontal record axis the cube is turned by 90 degrees onto the same box).
std::vector<PixelPt> tableOutline(double az, double el, int W, int H) {
  static const int t[4][6][3] = {
      {{0, 1, 0}, {0, 0, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {1, 1, 0}},
      {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 0}},
      {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}, {0, 0, 1}, {0, 0, 0}},
      {{1, 1, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}, {1, 0, 1}, {1, 0, 0}}};
  int row = az < -90 ? 0 : az < 0 ? 1 : az < 90 ? 2 : 3;
  Mat4 mvp = multiply(projectionMatrix(az, el), modelViewMatrix(az, el, false));
  std::vector<PixelPt> p;
  for (auto &c : t[row]) p.push_back(projectCorner(mvp, c[0], c[1], c[2], W, H));
  return p;
}

TEST(Projection, HullIsTheCornerTableForPositiveElevationsAndMirrorsNegativeOnes) {
  for (double az : {-180.0, -135.0, -90.0, -60.0, -37.5, -1.0, 0.0, 30.0, 89.0, 90.0, 150.0})
    for (double el : {1.0, 20.0, 30.0, 60.0, 89.0, 90.0}) {
      auto hull = cubeOutline(az, el, false, 100, 80);
      EXPECT_EQ(insideMask(hull, 100, 80), insideMask(tableOutline(az, el, 100, 80), 100, 80))
          << az << " " << el;
      // Seen from below: the box is the same, the outline the same hexagon upside down.
      auto below = cubeOutline(az, -el, false, 100, 80);
      EXPECT_GE(below.size(), 4u) << az << " " << el;
      for (const PixelPt &p : below) EXPECT_TRUE(p.y >= 0 && p.y <= 80 && p.x >= 0 && p.x <= 100);
    }
}

// Frames of 10 x 10 pixels (an 8 x 8 drawing area and its border), the record axis 0..10, X
// points 0..4 over the whole width. '.' background (black), 'g' the cube's grey, 'w' white
// (inverted background), 'R' red (the cursor record: only red inverted), colormap entries 'Y'
// yellow, 'G' green, 'B' blue, 'M' magenta, '?' anything else. The box is a hair wider than
// the cube (1.414213562 < sqrt 2), so the cube's left edge lands in column 0 as its right
// edge does in column 9.
class Waterfall : public ScrollplotFixture {
 protected:
  void SetUp() override {
    ScrollplotFixture::SetUp();
    host.prop(fig, "Colormap") = Value::matrix(4, 3, {1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 1, 1});
    host.prop(ax, "Color") = Value::row({0, 0, 0});
    host.prop(ax, "YLim") = Value::row({0, 10});
    host.prop(ax, "XLim") = Value::row({0, 4});
  }
  std::string frame() {
    Sview &v = view();
    v.renderFrame();
    std::string s;
    for (int y = 0; y < v.frame.height(); ++y) {
      for (int x = 0; x < v.frame.width(); ++x) {
        Colour c = v.frame.at(x, y);
        s += c == 0                    ? '.'
             : c == rgb(128, 128, 128) ? 'g'
             : c == rgb(255, 255, 255) ? 'w'
             : c == rgb(255, 0, 0)     ? 'R'
             : c == rgb(255, 255, 0)   ? 'Y'
             : c == rgb(0, 255, 0)     ? 'G'
             : c == rgb(0, 0, 255)     ? 'B'
             : c == rgb(255, 0, 255)   ? 'M'
                                       : '?';
      }
      s += '\n';
    }
    return s;
  }
  double top(std::vector<Arg> props) {
    ok({"debug", -13, 0});
    double h = init(5, props);
    ok({"set", h, "View", Arg{0, 89}});
    ok({"set", h, "View", Arg{0, 90}});
    return h;
  }
};

TEST_F(Waterfall, FlatViewRuleAndTheViewWrittenBack) {
  double h = init(5);
  EXPECT_FALSE(view().threeD);
  ok({"set", h, "View", Arg{200, 30}});
  EXPECT_TRUE(view().threeD);
  EXPECT_EQ(host.prop(ax, "View").num, (std::vector<double>{-160, 30}));
  ok({"set", h, "View", Arg{0, 90}});
  EXPECT_FALSE(view().threeD);
  ok({"set", h, "View", Arg{0, 89}});
  EXPECT_TRUE(view().threeD);
  ok({"debug", -13, 0});
  ok({"set", h, "View", Arg{0, 90}});
  EXPECT_TRUE(view().threeD);  // the flat view switched off: [0 90] is a waterfall too
  EXPECT_EQ(err({"set", h, "View", Arg{INFINITY, 30}}), "SCROLLPLOT: View must be a 1x2 vector");
  ok({"bits"});
  EXPECT_EQ(host.takePrinted(), "ColorBits = 16, Waterfalls supported in this mode\n");
}

TEST_F(Waterfall, ViewGivenAtInitIsShownAndCutToTheOutline) {
  host.prop(fig, "Color") = Value::row({1, 1, 1});
  init(5, {"View", Arg{-37.5, 30}});
  Sview &v = view();
  EXPECT_TRUE(v.threeD);
  EXPECT_EQ(host.prop(ax, "View").num, (std::vector<double>{-37.5, 30}));
  // The upload is the whole 10 x 10 rectangle: outside the outline the figure's white.
  ok({"redraw", ax});
  const Value &img = host.prop(v.hImage, "CData");
  ASSERT_EQ(img.dims, (std::vector<size_t>{10, 10, 3}));
  EXPECT_EQ(v.outline, cubeOutline(-37.5, 30, false, 10, 10));
  int inside = 0;
  for (size_t x = 0; x < 10; ++x)
    for (size_t y = 0; y < 10; ++y) {
      uint8_t red = img.bytes[x * 10 + y];
      if (!v.outlineMask[y * 10 + x])
        EXPECT_EQ(red, 255) << x << " " << y;
      else
        inside += red == 0;  // the black background (where no edge passes)
    }
  EXPECT_GT(inside, 10);
}

TEST_F(Waterfall, CurvesFromAboveWithTheCursorRecordRedInverted) {
  double h = top({"Solid", "off", "Hidden", "off"});
  ok({"add", h, column({0, 0, 0, 0, 0}), 2.5});
  ok({"add", h, column({1, 1, 1, 1, 1}), 5.5});
  ok({"scroll", h, 2});
  EXPECT_EQ(frame(),
            "g........g\n"
            "g........g\n"
            "g........g\n"
            "g........g\n"
            "gRRRRRRRRg\n"  // record 2 (u 0.55): row 4, the cursor
            "g........g\n"
            "g........g\n"
            "gwwwwwwwwg\n"  // record 1 (u 0.25): row 7
            "g........g\n"
            "gggggggggg\n");  // the cube's near edges
  ok({"debug", -1});
  EXPECT_EQ(host.takePrinted(), "glDepthFunc = 203\n");
}

TEST_F(Waterfall, HiddenLinesSkipTheLastRecordAndTheFirstPoint) {
  double h = top({"Solid", "off"});
  ok({"add", h, column({0, 0, 0, 0, 0}), 2.5});
  ok({"add", h, column({0, 0, 0, 0, 0}), 5.5});
  EXPECT_EQ(frame(),  // width 1.5: two rows, the centres in [y - 1, y + 1)
            "g........g\n"
            "g........g\n"
            "g........g\n"
            "g........g\n"
            "g........g\n"
            "g........g\n"
            "g..wwwwwwg\n"  // from the second point (x = 2.5, a hair right of a centre)
            "g..wwwwwwg\n"
            "g........g\n"
            "gggggggggg\n");
}

TEST_F(Waterfall, HiddenLinesFromTheFrontHideWhatIsBehindAndBelow) {
  ok({"debug", -12, 1});
  double h = init(5, {"Solid", "off", "View", Arg{0, 0}});
  ok({"add", h, column({0.5, 0.5, 0.5, 0.5, 0.5}), 2.5});  // in front, half height
  ok({"add", h, column({0.8, 0.8, 0.3, 0.3, 0.3}), 7.5});  // behind: hidden where lower
  ok({"add", h, column({1, 1, 1, 1, 1}), 9});              // the last record: not drawn
  // Record 2 falls from 0.81 to 0.31 and shows only above record 1's level; both start at the
  // second point (x = 2.5 pixels, a hair right of column 2's centre).
  EXPECT_EQ(frame(),
            "g........g\n"
            "g........g\n"
            "g.w......g\n"
            "g..w.....g\n"
            "g..wwwwwwg\n"  // record 1 at 0.51
            "g........g\n"
            "g........g\n"
            "g........g\n"
            "g........g\n"
            "gggggggggg\n");
}

TEST_F(Waterfall, SmoothSurfaceBetweenRecordsAndFlatBandsAtTheMidpoints) {
  double h = top({});
  ok({"add", h, column({0, 0, 0, 0, 0}), 1.5});
  ok({"add", h, column({0, 0, 0, 0, 0}), 4.5});
  ok({"add", h, column({1, 1, 1, 1, 1}), 6.5});
  std::string smooth = frame();
  // Between records 1 and 2 one colour (yellow, level 0); from 2 to 3 a blend of yellow and
  // magenta; record 3's top edge at level 1 stays in front of the cube's edges (depth less).
  EXPECT_EQ(smooth,
            "g........g\n"
            "g........g\n"
            "g........g\n"  // beyond the last record
            "MMMMMMMMMM\n"
            "g????????g\n"
            "gYYYYYYYYg\n"
            "gYYYYYYYYg\n"
            "gYYYYYYYYg\n"
            "g........g\n"  // record 1 with itself: 0.01 high, covers no centre
            "gggggggggg\n");
  ok({"debug", -5});  // style 0
  EXPECT_EQ(frame(),
            "g........g\n"
            "g........g\n"
            "MMMMMMMMMM\n"  // record 3: u 0.55 to 0.75 (mirrored), corners up to level 1
            "gMMMMMMMMg\n"
            "gYYYYYYYYg\n"  // record 2: u 0.30 to 0.55
            "gYYYYYYYYg\n"
            "gYYYYYYYYg\n"
            "gYYYYYYYYg\n"  // record 1: u 0 (mirrored) to 0.30
            "gYYYYYYYYg\n"
            "gggggggggg\n");
}

// Whole frames of random records in random views, in the hidden-line and both surface styles,
// drawn with column spans and again with the box scan: the same pixels and depths.
TEST_F(Waterfall, RandomFramesAreTheSameWithSpanFillAndBoxScan) {
  std::mt19937 rng(5);
  auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  double big = host.newAxes(fig, {0, 0, 92, 72});
  for (int k = 0; k < 16; ++k) {
    const char *solid = k % 3 == 0 ? "off" : "on";
    ok({"debug", k % 3 == 1 ? -5 : -6});  // surface style 0 or 1
    std::vector<double> x(24);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
    double h = ok({"init", "Parent", big, "XVec", Value::row(x), "Solid", solid, "MinMax",
                   Arg{-1, 1}, "View", Arg{uniform(-180, 180), uniform(-90, 90)}},
                  1)
                   .scalar();
    double y = 0;
    for (int r = 0, n = 2 + static_cast<int>(uniform(0, 20)); r < n; ++r) {
      std::vector<double> z(x.size());
      for (double &v : z) v = uniform(0, 50) < 1 ? NAN : uniform(-1.3, 1.3);
      ok({"addq", h, column(z), y += uniform(0.2, 1.5)});
    }
    Sview &v = *mod().list.back();
    v.renderFrame();
    Raster3d span = v.frame;
    v.frame.spanFill(false);
    v.renderFrame();
    expectSameBuffers(span, v.frame, "frame " + std::to_string(k));
    ok({"close", h});
  }
}

}  // namespace
}  // namespace scrollplot

namespace scrollplot {
namespace {

TEST_F(Waterfall, ScrollingIn3dMovesTheWindowWithoutRounding) {
  double h = init(5, {"View", Arg{-37.5, 30}});
  ok({"add", h, column({0, 0, 0, 0, 0}), 1});
  ok({"debug", 16});
  Value v = ok({"add", h, column({0, 0, 0, 0, 0}), 12.3}, 1);
  EXPECT_NEAR(v.num[0], 2.3, 1e-12);
  EXPECT_NEAR(v.num[1], 12.3, 1e-12);
  ok({"scroll", h, 1});  // back to the first record, limited by the first position
  EXPECT_NEAR(view().viewLo, 1, 1e-12);
  EXPECT_NEAR(view().viewHi, 11, 1e-12);
  ok({"scroll", h, 1});                           // already the cursor: nothing
  ok({"add", h, column({0, 0, 0, 0, 0}), 12.5});  // window [2.5, 12.5]
  ok({"scroll", h, 2});  // 12.3 is past the band, but the window already holds the last record
  std::string printed = host.takePrinted();
  EXPECT_NE(printed.find("MV3d :  getY(1) = 12.300000"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\tNoScroll - above max and limit above last!\n"), std::string::npos);
  ok({"debug", 0});
  ok({"debug", -2});
  EXPECT_NE(host.takePrinted().find("NumThreads = 1"), std::string::npos);
}

}  // namespace
}  // namespace scrollplot
