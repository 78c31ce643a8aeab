// The waterfall renderer's pixel rules, as exact pictures: lines on pixel centres, half-open ends,
// whole-pixel widths, the depth functions at equal depth, the clip plane per fragment, filled
// quads with shared edges, smooth and flat colour, float-to-byte rounding.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>

#include "fixture.h"
#include "raster3d.h"

namespace scrollplot {
namespace {

using V = Raster3d::Vertex;
using P = Raster3d::Primitive;

constexpr Rgbf kRed{1, 0, 0}, kGreen{0, 1, 0}, kBlue{0, 0, 1};

// '.' for black, 'r', 'g', 'b' for pure red, green, blue, '?' for anything else.
std::string picture(const Raster3d &r) {
  std::string s;
  for (int y = 0; y < r.height(); ++y) {
    for (int x = 0; x < r.width(); ++x) {
      Colour c = r.at(x, y);
      s += c == 0                ? '.'
           : c == rgb(255, 0, 0) ? 'r'
           : c == rgb(0, 255, 0) ? 'g'
           : c == rgb(0, 0, 255) ? 'b'
                                 : '?';
    }
    s += '\n';
  }
  return s;
}

// An 8 x 6 buffer whose object coordinates are window pixels (x right, y down from the top-left
// corner); object z 0 lands at depth 0.5, larger z nearer.
Raster3d pixelSpace(double left = 0) {
  Raster3d r;
  r.resize(8, 6);
  r.matrixMode(Raster3d::Stack::Projection);
  r.ortho(left, left + 8, 6, 0, -1, 1);
  r.matrixMode(Raster3d::Stack::ModelView);
  return r;
}

TEST(Raster3d, LinesCoverCentresFromStartToBeforeEnd) {
  Raster3d r = pixelSpace();
  r.draw(P::Lines, {V{1, 1.5, 0, kRed}, V{5, 1.5, 0, kRed}});      // on row 1's centres
  r.draw(P::Lines, {V{6.5, 5, 0, kGreen}, V{6.5, 2, 0, kGreen}});  // upward: rows 4..2
  r.draw(P::LineStrip,
         {V{0, 4, 0, kBlue}, V{4, 4, 0, kBlue}});  // centres of row 3 lie in [3.5, 4.5)
  r.draw(P::Lines, {V{7, 0.5, 0, kBlue}, V{7, 0.5, 0, kBlue}});  // a point: nothing
  EXPECT_EQ(picture(r),
            "........\n"
            ".rrrr...\n"
            "......g.\n"
            "bbbb..g.\n"
            "......g.\n"
            "........\n");
}

TEST(Raster3d, WidthIsRoundedToWholePixels) {
  Raster3d r = pixelSpace();
  r.lineWidth(1.001);
  EXPECT_EQ(r.lineWidthPixels(), 1);
  r.lineWidth(1.5);
  EXPECT_EQ(r.lineWidthPixels(), 2);
  r.lineWidth(0);  // refused: the width stays
  r.lineWidth(NAN);
  EXPECT_EQ(r.lineWidthPixels(), 2);
  r.draw(P::Lines, {V{1, 2.5, 0, kRed}, V{4, 2.5, 0, kRed}});
  r.draw(P::Lines, {V{6.5, 0, 0, kGreen}, V{6.5, 6, 0, kGreen}});
  EXPECT_EQ(picture(r),  // centres in [y - 1, y + 1): rows 1 and 2, columns 5 and 6
            ".....gg.\n"
            ".rrr.gg.\n"
            ".rrr.gg.\n"
            ".....gg.\n"
            ".....gg.\n"
            ".....gg.\n");
}

TEST(Raster3d, LessKeepsTheFirstAtEqualDepthLessOrEqualTakesTheSecond) {
  for (auto [func, expected] : {std::pair{Raster3d::kLess, 'r'}, {Raster3d::kLequal, 'g'}}) {
    Raster3d r = pixelSpace();
    r.depthFunc(func);
    r.draw(P::Lines, {V{0, 2.5, 0.25, kRed}, V{8, 2.5, 0.25, kRed}});
    r.draw(P::Lines, {V{0, 2.5, 0.25, kGreen}, V{8, 2.5, 0.25, kGreen}});
    r.draw(P::Lines, {V{0, 2.5, 0.2, kBlue}, V{8, 2.5, 0.2, kBlue}});  // behind: never drawn
    EXPECT_EQ(picture(r).substr(18, 8), std::string(8, expected)) << func;
    EXPECT_FLOAT_EQ(r.depthAt(0, 2), 0.375f);
  }
}

TEST(Raster3d, ClipPlaneIsTestedPerFragmentInTheModelViewOfItsSetting) {
  Raster3d r = pixelSpace(-4);  // object x -4..4 across the 8 columns
  r.clipPlane(1, 0, 0, 0);
  r.enableClip(true);
  r.draw(P::Lines, {V{-4, 0.5, 0, kRed}, V{4, 0.5, 0, kRed}});
  r.draw(P::Quads,
         {V{-4, 1, 0, kGreen}, V{4, 1, 0, kGreen}, V{4, 3, 0, kGreen}, V{-4, 3, 0, kGreen}});
  // Moved by 2: the plane keeps x >= 0 of the moved coordinates, that is columns 6 and 7.
  r.translate(2, 0, 0);
  r.clipPlane(1, 0, 0, 0);
  r.draw(P::Lines, {V{-6, 4.5, 0, kBlue}, V{2, 4.5, 0, kBlue}});
  r.enableClip(false);
  r.draw(P::Lines, {V{-6, 5.5, 0, kBlue}, V{2, 5.5, 0, kBlue}});
  EXPECT_EQ(picture(r),
            "....rrrr\n"
            "....gggg\n"
            "....gggg\n"
            "........\n"
            "......bb\n"
            "bbbbbbbb\n");
}

TEST(Raster3d, QuadsCoverCentresInsideAndSharedEdgesOnce) {
  Raster3d r = pixelSpace();
  r.depthFunc(Raster3d::kLequal);  // a pixel drawn twice would show the second colour
  // Two quads sharing the edge x = 3.5, which passes through the centres of column 3.
  r.draw(P::Quads,
         {V{1, 1, 0, kRed}, V{3.5, 1, 0, kRed}, V{3.5, 4, 0, kRed}, V{1, 4, 0, kRed},
          V{3.5, 1, 0, kGreen}, V{6, 1, 0, kGreen}, V{6, 4, 0, kGreen}, V{3.5, 4, 0, kGreen}});
  // A quad strip of two quads with flat colour: each quad takes its last vertex's colour.
  r.smooth(false);
  r.draw(P::QuadStrip, {V{0, 4, 0, kRed}, V{0, 6, 0, kRed}, V{4, 4, 0, kRed}, V{4, 6, 0, kBlue},
                        V{8, 4, 0, kRed}, V{8, 6, 0, kGreen}});
  std::string p = picture(r);
  EXPECT_EQ(p,
            "........\n"
            ".rrggg..\n"
            ".rrggg..\n"
            ".rrggg..\n"
            "bbbbgggg\n"
            "bbbbgggg\n");
}

TEST(Raster3d, SmoothColourIsInterpolatedAndRoundedToBytes) {
  Raster3d r = pixelSpace();
  // Red falls from 1 at x = 0 to 0 at x = 8: centre x + 0.5 has red 1 - (x + 0.5) / 8.
  r.draw(P::Lines, {V{0, 0.5, 0, {1, 0, 0}}, V{8, 0.5, 0, {0, 0, 0}}});
  for (int x = 0; x < 8; ++x)
    EXPECT_EQ(r.at(x, 0), rgb(static_cast<int>(std::lround(255 * (1 - (x + 0.5) / 8))), 0, 0));
  EXPECT_EQ(toColour({0.5, 0.5, 0.5}), rgb(128, 128, 128));
  EXPECT_EQ(toColour({-1, 2, NAN}), rgb(0, 255, 0));
  r.clearColour({0, 0, 1});
  r.clear();
  EXPECT_EQ(r.at(3, 0), rgb(0, 0, 255));
  EXPECT_EQ(r.depthAt(3, 0), 1.0f);
}

TEST(Raster3d, FragmentsOutsideTheDepthRangeOrBufferAreDropped) {
  Raster3d r = pixelSpace();
  r.draw(P::Lines, {V{-100, 1.5, 0, kRed}, V{100, 1.5, 0, kRed}});  // clipped to the buffer
  r.draw(P::Lines, {V{0, 3.5, 2, kRed}, V{8, 3.5, 2, kRed}});       // in front of the near plane
  r.draw(P::Lines, {V{0, 4.5, NAN, kRed}, V{8, 4.5, NAN, kRed}});
  r.draw(P::Quads, {V{0, 0, INFINITY, kRed}, V{1, 0, 0, kRed}, V{1, 1, 0, kRed}, V{0, 1, 0, kRed}});
  EXPECT_EQ(picture(r),
            "........\n"
            "rrrrrrrr\n"
            "........\n"
            "........\n"
            "........\n"
            "........\n");
}

// Column spans with the depth cut-off against the scan of every centre in the box: random quads
// and strips in random buffers and viewports, with corners often on pixel centres or edges,
// equal or barely nearer depths, slivers thinner than a pixel, corners far outside or not numbers,
// either depth function, the clip plane, smooth and flat colour.
TEST(Raster3d, SpanFillDrawsExactlyWhatTheBoxScanDraws) {
  std::mt19937 rng(21);
  auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int scene = 0; scene < 300; ++scene) {
    int w = 1 + pick(40), h = 1 + pick(30);
    Raster3d span;
    span.resize(w, h);
    span.matrixMode(Raster3d::Stack::Projection);
    span.ortho(0, w, h, 0, -1, 1);
    span.matrixMode(Raster3d::Stack::ModelView);
    if (pick(4) == 0) span.viewport(pick(w), pick(h), pick(w + 1), pick(h + 1));
    Raster3d box = span;
    box.spanFill(false);
    double sliverX = 0;
    auto coordinate = [&](double n) {
      switch (pick(6)) {
        case 0:
          return std::round(uniform(-2, n + 2) * 4) / 4;  // quarter pixels
        case 1:
          return std::floor(uniform(0, n)) + 0.5;  // a centre
        case 2:
          return uniform(-1e9, 1e9);
        case 3:
          return pick(50) == 0 ? NAN : uniform(-5, n + 5);
        default:
          return uniform(-5, n + 5);
      }
    };
    auto vertex = [&](bool sliver) {
      if (sliver) sliverX += uniform(0, 0.7);
      double x = sliver ? sliverX : coordinate(w), y = coordinate(h);
      double z = pick(2) ? std::round(uniform(-1.2, 1.2) * 8) / 8 : uniform(-1.2, 1.2);
      return V{x, y, z, {uniform(0, 1), static_cast<double>(pick(2)), uniform(-0.2, 1.2)}};
    };
    for (int draw = 0, draws = 1 + pick(12); draw < draws; ++draw) {
      bool strip = pick(2), sliver = pick(3) == 0;
      sliverX = uniform(-2, w);
      std::vector<V> v;
      for (int k = 0, n = strip ? 2 + 2 * (1 + pick(6)) : 4 * (1 + pick(4)); k < n; ++k)
        v.push_back(vertex(sliver));
      auto func = pick(2) ? Raster3d::kLess : Raster3d::kLequal;
      bool smooth = pick(2), clip = pick(3) == 0;
      double a = uniform(-1, 1), b = uniform(-1, 1), d = uniform(-w, w);
      // The same quads again at equal depths or nearer by about one float step or less.
      std::vector<V> again = v;
      double nearer = std::array{0.0, 1e-7, 4e-8, 1e-8}[pick(4)];
      for (V &c : again) c.z += nearer;
      bool twice = pick(2);
      for (Raster3d *r : {&span, &box}) {
        r->depthFunc(func);
        r->smooth(smooth);
        r->clipPlane(a, b, 0, d);
        r->enableClip(clip);
        r->draw(strip ? P::QuadStrip : P::Quads, v);
        if (twice) r->draw(strip ? P::QuadStrip : P::Quads, again);
      }
    }
    expectSameBuffers(span, box, "scene " + std::to_string(scene));
  }
}

}  // namespace
}  // namespace scrollplot
