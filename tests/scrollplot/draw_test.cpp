// Exact 8 x 8 pictures of lines, bands, the cursor record and the cursor column, and the
// property that incremental drawing after any adds and scrolls equals a full redraw.
#include <random>

#include "fixture.h"

namespace scrollplot {
namespace {

// Colormap entries 1..4 (red channel only) print as 'a'..'d'; the black background as '.'.
std::string picture(const Raster2d &r) {
  std::string s;
  for (int y = 0; y < r.height(); ++y) {
    for (int x = 0; x < r.width(); ++x) {
      Colour c = r.at(x, y);
      s += c == 0 ? '.' : static_cast<char>('a' + (c & 0xff) - 1);
    }
    s += '\n';
  }
  return s;
}

class Drawing : public ScrollplotFixture {
 protected:
  void SetUp() override {
    ScrollplotFixture::SetUp();
    host.prop(fig, "Colormap") =
        Value::matrix(4, 3, {1.5 / 255, 2.5 / 255, 3.5 / 255, 4.5 / 255, 0, 0, 0, 0, 0, 0, 0, 0});
    host.prop(ax, "Color") = Value::row({0, 0, 0});
    host.prop(ax, "YLim") = Value::row({0, 8});  // one record-axis unit per pixel
    host.prop(ax, "XLim") = Value::row({0, 8});
  }
  std::string draw() { return picture(view().bitmap); }
};

const Value kRising = column({0, 0.34, 0.67, 1});  // levels to entries a b c d
const Value kFalling = column({1, 0.67, 0.34, 0});

TEST_F(Drawing, LinesAlongXWithMidpointsAndTheLastPointPlusOne) {
  double h = init(4, {"Solid", "off"});
  ok({"add", h, kRising, 1});
  ok({"add", h, kFalling, 3});
  ok({"add", h, kRising, 8});    // at the top edge: row 0
  ok({"add", h, kRising, 8.5});  // half a pixel above: inside the skip slack, shifts by one
  EXPECT_EQ(view().viewLo, 1);
  EXPECT_EQ(draw(),  // the window is [1, 9]: the record at 1 sits on the bottom edge, row 8
            "abbbccdd\n"
            "abbbccdd\n"
            "........\n"
            "........\n"
            "........\n"
            "........\n"
            "dcccbbaa\n"
            "........\n");
}

TEST_F(Drawing, BandsReachToTheMidpointsAndTwoPixelsAtTheEnds) {
  double h = init(4);
  ok({"add", h, kRising, 2});
  ok({"add", h, kFalling, 4});
  ok({"add", h, kRising, 6});
  EXPECT_EQ(draw(),
            "abbbccdd\n"
            "abbbccdd\n"
            "abbbccdd\n"
            "dcccbbaa\n"
            "dcccbbaa\n"
            "abbbccdd\n"
            "abbbccdd\n"
            "abbbccdd\n");
}

TEST_F(Drawing, CursorRecordAndCursorColumnReverseTheColormap) {
  double h = init(4, {"Solid", "off"});
  ok({"add", h, kRising, 1});
  ok({"add", h, kRising, 3});
  ok({"scroll", h, 2}, 2);
  ok({"set", h, "XCurs", 2});
  EXPECT_EQ(draw(),
            "........\n"
            "........\n"
            "........\n"
            "........\n"
            "........\n"
            "dbbbaaaa\n"  // the cursor record, reversed (truncation makes it no mirror image)
            "........\n"
            "abbbaadd\n");  // point 2 (pixels 4 and 5) reversed
  ok({"scroll", h, -1});
  EXPECT_EQ(draw().substr(5 * 9, 9), "abbbaadd\n");
}

TEST_F(Drawing, HorizontalRecordAxisRunsXUpward) {
  double h = init(4, {"Solid", "off", "ScrollDir", "+x"});
  ok({"add", h, kRising, 2});
  std::string col;
  for (int y = 0; y < 8; ++y) col += picture(view().bitmap)[y * 9 + 2];
  EXPECT_EQ(col, "ddcccbba");
  ok({"set", h, "ScrollDir", "-x"});
  col.clear();
  for (int y = 0; y < 8; ++y) col += picture(view().bitmap)[y * 9 + 6];
  EXPECT_EQ(col, "ddcccbba");
}

TEST_F(Drawing, NonFiniteValuesAndXCoordinatesDrawNothingUnsound) {
  double h = init(4, {"Solid", "off", "XAxis", 2});
  ok({"add", h, column({NAN, INFINITY, -INFINITY, 1e300}), {1, 0}});  // y2 0: X / 0
  ok({"add", h, column({NAN, INFINITY, -INFINITY, 1e300}), {2, 1}});
  EXPECT_EQ(draw().substr(6 * 9, 9), "adddaadd\n");  // NaN level 0, infinities limited
  EXPECT_EQ(draw().substr(7 * 9, 9), "........\n");  // X over y2 = 0: skipped
  // One X point: a zero X span draws at the origin.
  ok({"set", h, "XVec", 5, "XAxis", 0});
  ok({"add", h, column({1}), 1});
  EXPECT_EQ(draw().substr(7 * 9, 9), "d.......\n");
}

// With lines, any sequence of adds and scrolls leaves the surface as a full redraw would.
TEST_F(Drawing, IncrementalDrawingEqualsAFullRedraw) {
  std::mt19937 rng(20);
  const char *dirs[] = {"+y", "-y", "+x", "-x"};
  for (int round = 0; round < 40; ++round) {
    TearDown();
    SetUp();
    host.prop(ax, "Position") = Value::row({0, 0, 34, 26});  // 32 x 24 pixels
    host.prop(ax, "YLim") = Value::row({0, 24});
    host.prop(ax, "XLim") = Value::row({0, 32});
    const char *dir = dirs[round % 4];
    double edge = std::vector<double>{0, 0.5, 0.8, 1}[rng() % 4];
    int yaxis = static_cast<int>(rng() % 2);
    double h = init(
        6, {"Solid", "off", "ScrollDir", dir, "CurEdge", edge, "YAxis", yaxis, "AllocSize", 7});
    double y = 0;
    for (int step = 0; step < 120; ++step) {
      unsigned op = rng() % 10;
      long long count = view().data().count;
      if (op < 6) {
        y += 1 + rng() % 3;
        std::vector<double> z(6);
        for (double &v : z) v = (rng() % 100) / 100.0;
        ok({"add", h, column(z), y});
      } else if (op < 9 && count > 0) {
        ok({"scroll", h, static_cast<double>(1 + rng() % count)}, 2);
      } else if (op == 9) {
        ok({"scroll", h, -1});
      }
      Raster2d full(view().drawW(), view().drawH(), 0);
      view().fullRedrawInto(full);
      ASSERT_EQ(picture(view().bitmap), picture(full))
          << "round " << round << " dir " << dir << " edge " << edge << " yaxis " << yaxis
          << " step " << step << " op " << op;
    }
  }
}

}  // namespace
}  // namespace scrollplot
