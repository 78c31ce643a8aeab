// A host for the display core without Octave: a small graphics object tree (root, figures, axes,
// images) with the properties the module reads and writes, Octave's rules where the module
// depends on them (increasing limits, child order over visible handles only), a manual clock,
// the printed text, and switches that make chosen calls fail.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "host.h"

namespace scrollplot {

struct FakeObject {
  std::string type;
  double parent = 0;
  std::map<std::string, Value> props;  // lower-case names
  std::vector<double> kids;            // first is on top
};

class FakeHost : public Host {
 public:
  FakeHost();

  std::map<double, FakeObject> objects;
  std::string printed;
  double clock = 0;
  int uploads = 0;
  std::vector<std::string> evals;
  std::vector<std::string> calls;  // every call and set, as "fn" or "set:prop"
  std::set<std::string> failing;   // "fn", "get:prop" or "set:prop" (lower case) to fail

  // A figure (made current) and an axes in it; the axes gets the given pixel position.
  double newFigure();
  double newAxes(double figure, std::vector<double> pixelPosition = {});
  bool alive(double h) const { return objects.count(h) != 0; }
  Value &prop(double h, const std::string &name);
  void remove(double h);
  std::string takePrinted() {
    std::string s;
    s.swap(printed);
    return s;
  }

  void print(const std::string &text) override { printed += text; }
  std::optional<Value> get(double handle, const std::string &prop) override;
  bool set(double handle, const std::string &prop, const Value &value) override;
  std::optional<std::vector<Value>> call(const std::string &fn, const std::vector<Value> &args,
                                         int nout) override;
  bool eval(const std::string &code) override;
  double now() override { return clock; }  // virtual: a benchmark puts the real clock here

 private:
  double add(const std::string &type, double parent, const std::vector<Value> &args);
  double nextAxes_ = -10.25;
  double nextFigure_ = 1;
};

}  // namespace scrollplot
