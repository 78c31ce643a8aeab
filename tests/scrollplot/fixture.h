// A fake host with one invisible figure and one axes, and short ways to call the module.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "fake_host.h"
#include "module.h"
#include "raster3d.h"
#include "scrollplot.h"

namespace scrollplot {

// One argument: text, a number, or a row of numbers.
struct Arg {
  Value v;
  Arg(const char *s) : v(Value::str(s)) {}
  Arg(double d) : v(Value::real(d)) {}
  Arg(int d) : v(Value::real(d)) {}
  Arg(std::initializer_list<double> r) : v(Value::row(r)) {}
  Arg(Value value) : v(std::move(value)) {}
};

class ScrollplotFixture : public ::testing::Test {
 protected:
  FakeHost host;
  double fig = 0, ax = 0;

  void SetUp() override {
    resetModuleForTests();
    fig = host.newFigure();
    ax = host.newAxes(fig, {0, 0, 10, 10});  // an 8 x 8 drawing area
  }
  void TearDown() override {
    atExit(host);
    resetModuleForTests();
  }

  CallResult call(std::vector<Arg> args, int nlhs = 0) {
    std::vector<Value> values;
    for (auto &a : args) values.push_back(a.v);
    return dispatch(host, values, nlhs);
  }
  // A call that must succeed; returns its first output (or an empty value).
  Value ok(std::vector<Arg> args, int nlhs = 0) {
    CallResult r = call(std::move(args), nlhs);
    EXPECT_FALSE(r.failed) << r.error;
    return r.outputs.empty() ? Value::empty() : r.outputs[0];
  }
  std::string err(std::vector<Arg> args) {
    CallResult r = call(std::move(args));
    EXPECT_TRUE(r.failed);
    return r.error;
  }
  Sview &view(size_t k = 0) { return *mod().list.at(k); }
  // A display on the fixture's axes with X points 0..nx-1 and the given properties.
  double init(size_t nx, std::vector<Arg> props = {}) {
    std::vector<double> x(nx);
    for (size_t i = 0; i < nx; ++i) x[i] = static_cast<double>(i);
    std::vector<Arg> args{"init", "Parent", ax, "XVec", Value::row(x)};
    args.insert(args.end(), props.begin(), props.end());
    return ok(args, 1).scalar();
  }
};

// Both pictures and depth buffers the same, pixel by pixel.
inline void expectSameBuffers(const Raster3d &span, const Raster3d &box, const std::string &what) {
  for (int y = 0; y < span.height(); ++y)
    for (int x = 0; x < span.width(); ++x) {
      ASSERT_EQ(span.at(x, y), box.at(x, y)) << what << " pixel " << x << " " << y;
      ASSERT_EQ(span.depthAt(x, y), box.depthAt(x, y)) << what << " depth " << x << " " << y;
    }
}

inline Value column(std::vector<double> v) {
  size_t n = v.size();
  return Value::matrix(n, 1, std::move(v));
}

}  // namespace scrollplot
