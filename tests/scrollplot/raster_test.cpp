// The map's drawing surface: rectangle and line rules, clipping, block scrolling, image layout.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "raster2d.h"

namespace scrollplot {
namespace {

// The surface as rows of characters: '.' for 0, otherwise the colour's low byte as a letter.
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

constexpr Colour A = 1, B = 2;

TEST(Raster2d, RectanglesExcludeRightAndBottomAndClip) {
  Raster2d r(6, 4, 0);
  r.fillRect(1, 1, 3, 3, A);        // columns 1-2, rows 1-2
  r.fillRect(-5, -5, 1, 1, B);      // clipped to the corner pixel
  r.fillRect(5.9, 3.9, 99, 99, B);  // truncated toward zero: column 5, row 3
  r.fillRect(4, 0, 4, 4, B);        // empty: right == left
  r.fillRect(3, 3, 2, 2, B);        // inverted: nothing
  r.fillRect(NAN, 0, 6, 4, B);      // non-finite: skipped
  EXPECT_EQ(picture(r),
            "b.....\n"
            ".aa...\n"
            ".aa...\n"
            ".....b\n");
}

TEST(Raster2d, LinesExcludeTheirEndPointInEveryDirection) {
  Raster2d r(6, 6, 0);
  r.moveTo(0, 0);
  r.lineTo(3, 0, A);  // right: 0..2
  r.lineTo(3, 3, B);  // down: rows 0..2 of column 3
  r.moveTo(5, 5);
  r.lineTo(2, 5, A);  // left: 5..3
  r.moveTo(0, 5);
  r.lineTo(0, 2, B);  // up: rows 5..3
  r.moveTo(-100, 1);
  r.lineTo(1e300, 1, A);  // clipped across the whole row
  r.moveTo(1, 4);
  r.lineTo(INFINITY, 4, B);  // non-finite: skipped
  r.lineTo(4, 4, B);         // no current point after a skipped one
  EXPECT_EQ(picture(r),
            "aaab..\n"
            "aaaaaa\n"
            "...b..\n"
            "b.....\n"
            "b.....\n"
            "b..aaa\n");
}

TEST(Raster2d, ScrollMovesTheBlockAndFillsTheStrip) {
  struct Case {
    long long dx, dy;
    const char *expect;
  } cases[] = {
      {1, 0, "baa\nbaa\nbaa\n"},                              // right: left column filled
      {-1, 0, "aab\naab\naab\n"}, {0, 2, "bbb\nbbb\naaa\n"},  // down: top rows filled
      {0, -1, "aaa\naaa\nbbb\n"}, {5, 0, "bbb\nbbb\nbbb\n"},  // beyond the surface: all filled
  };
  for (const auto &c : cases) {
    Raster2d r(3, 3, A);
    r.fillRect(0, 0, 3, 3, A);
    r.scroll(c.dx, c.dy, B);
    EXPECT_EQ(picture(r), c.expect) << c.dx << "," << c.dy;
  }
  // Content moves, not just fill: a marked pixel follows the shift.
  Raster2d r(4, 4, 0);
  r.fillRect(1, 1, 2, 2, A);
  r.scroll(2, -1, 0);
  EXPECT_EQ(r.at(3, 0), A);
  EXPECT_EQ(r.at(1, 1), 0u);
}

TEST(Raster2d, FramedImageHasABlackBorderAndColumnMajorPlanes) {
  Raster2d r(2, 1, 0);
  r.fillRect(1, 0, 2, 1, rgb(10, 20, 30));
  auto img = r.framedRgb();  // 3 rows x 4 columns x 3 planes
  ASSERT_EQ(img.size(), 3u * 4 * 3);
  // Client pixel (x, y) is image (y + 2, x + 2), 1-based: (1, 0) -> row 1, column 2 (0-based).
  size_t at = 2 * 3 + 1;
  EXPECT_EQ(img[at], 10);
  EXPECT_EQ(img[at + 12], 20);
  EXPECT_EQ(img[at + 24], 30);
  for (size_t k = 0; k < img.size(); ++k) {
    if (k % 12 != at) {
      EXPECT_EQ(img[k], 0) << k;
    }
  }
}

}  // namespace
}  // namespace scrollplot
