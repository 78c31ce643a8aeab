/*
 * Implements the fake host as a map from handle to object, with the root at handle 0, figures
 * numbered upward from 1 and other objects on a separate descending sequence. Every get, set and
 * call is logged in calls before the failing set can refuse it, so tests can check both the order
 * of calls and how the module behaves when one fails. get and set apply lower-cased names and a
 * few Octave rules, call runs a small set of named functions through them, and eval handles a
 * single delete pattern.
 */
#include "fake_host.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace scrollplot {

namespace {
// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An object without the property counts as visible; otherwise only the exact text "on" does.
bool visibleHandle(const FakeObject &o) {
  auto it = o.props.find("handlevisibility");
  return it == o.props.end() || it->second.text == "on";
}
}  // namespace

// Only the root is created here, so its current figure starts empty until the first figure is
// added.
FakeHost::FakeHost() {
  FakeObject root;
  root.type = "root";
  root.props["currentfigure"] = Value::empty();
  objects[0] = root;
}

// at throws on an unknown handle, while operator[] creates a missing property with a default
// Value.
Value &FakeHost::prop(double h, const std::string &name) {
  return objects.at(h).props[lower(name)];
}

double FakeHost::add(const std::string &type, double parent, const std::vector<Value> &args) {
  // Figures get 1, 2, 3 and so on; axes and images get -11.625, -13, -14.375 and so on, so neither
  // sequence meets the other or the root's 0.
  double h = type == "figure" ? nextFigure_++ : (nextAxes_ -= 1.375);
  FakeObject o;
  o.type = type;
  o.parent = parent;
  o.props["handlevisibility"] = Value::str("on");
  if (type == "figure") {
    o.props["position"] = Value::row({300, 200, 560, 420});
    o.props["units"] = Value::str("pixels");
    o.props["color"] = Value::row({0.94, 0.94, 0.94});
    // A grey ramp: with column-major storage, row k holds k / 63 in all three columns, from black
    // at row 0 to white at row 63.
    std::vector<double> map(64 * 3);
    for (int k = 0; k < 64; ++k) map[k] = map[k + 64] = map[k + 128] = k / 63.0;
    o.props["colormap"] = Value::matrix(64, 3, map);
    o.props["currentaxes"] = Value::empty();
  } else if (type == "axes") {
    o.props["units"] = Value::str("normalized");
    o.props["position"] = Value::row({0.13, 0.11, 0.775, 0.815});
    o.props["xlim"] = Value::row({0, 1});
    o.props["ylim"] = Value::row({0, 1});
    o.props["color"] = Value::row({1, 1, 1});
    o.props["xdir"] = Value::str("normal");
    o.props["ydir"] = Value::str("normal");
    o.props["view"] = Value::row({0, 90});
  }
  // Arguments are read as name and value pairs, and an odd trailing argument is dropped; Parent is
  // skipped because it is stored as a number below.
  for (size_t k = 0; k + 1 < args.size(); k += 2)
    if (args[k].isChar() && lower(args[k].text) != "parent")
      o.props[lower(args[k].text)] = args[k + 1];
  o.props["type"] = Value::str(type);
  o.props["parent"] = Value::real(parent);
  objects[h] = o;
  // A new child goes to the front of its parent's list, which puts it on top.
  if (parent != 0 || type == "figure") objects[parent].kids.insert(objects[parent].kids.begin(), h);
  if (type == "figure") objects[0].props["currentfigure"] = Value::real(h);
  // The axes becomes current only if the arguments did not hide it.
  if (type == "axes" && visibleHandle(objects[h]))
    objects[parent].props["currentaxes"] = Value::real(h);
  return h;
}

double FakeHost::newFigure() {
  return add("figure", 0, {});
}

double FakeHost::newAxes(double figure, std::vector<double> pixelPosition) {
  double h = add("axes", figure, {});
  if (!pixelPosition.empty()) {
    prop(h, "units") = Value::str("pixels");
    prop(h, "position") = Value::row(pixelPosition);
  }
  return h;
}

// Children are removed first, from a copy of the list, because each recursive call erases entries
// from the original; the root is never removed.
void FakeHost::remove(double h) {
  auto it = objects.find(h);
  if (it == objects.end() || h == 0) return;
  for (double k : std::vector<double>(it->second.kids)) remove(k);
  double parent = it->second.parent;
  objects.erase(h);
  if (objects.count(parent)) {
    auto &kids = objects[parent].kids;
    kids.erase(std::remove(kids.begin(), kids.end(), h), kids.end());
    auto &cur = objects[parent].props[parent == 0 ? "currentfigure" : "currentaxes"];
    if (cur.isScalar() && cur.scalar() == h) cur = Value::empty();
  }
}

std::optional<Value> FakeHost::get(double h, const std::string &name) {
  std::string key = lower(name);
  calls.push_back("get:" + key);
  if (failing.count("get:" + key) || !alive(h)) return std::nullopt;
  FakeObject &o = objects[h];
  // Children lists only visible handles, as a column.
  if (key == "children") {
    std::vector<double> kids;
    for (double k : o.kids)
      if (visibleHandle(objects[k])) kids.push_back(k);
    return Value::matrix(kids.size(), 1, kids);
  }
  auto it = o.props.find(key);
  if (it == o.props.end()) return std::nullopt;
  return it->second;
}

bool FakeHost::set(double h, const std::string &name, const Value &v) {
  std::string key = lower(name);
  calls.push_back("set:" + key);
  if (failing.count("set:" + key) || !alive(h)) return false;
  FakeObject &o = objects[h];
  // Limits must be two strictly increasing numbers; anything else is refused and nothing is
  // stored.
  if ((key == "xlim" || key == "ylim") && !(v.num.size() == 2 && v.num[0] < v.num[1])) return false;
  if (key == "units" && o.type == "axes" && v.isChar() && o.props["units"].text != v.text) {
    // Convert the position between normalized and pixel units of the parent figure.
    const Value &fp = objects[o.parent].props["position"];
    double fw = fp.num[2], fh = fp.num[3];
    Value &pos = o.props["position"];
    // Example: in a figure 560 pixels wide, x 0.13 becomes 72.8 pixels, and dividing by 560
    // converts it back.
    double sx = v.text == "pixels" ? fw : 1 / fw, sy = v.text == "pixels" ? fh : 1 / fh;
    pos.num = {pos.num[0] * sx, pos.num[1] * sy, pos.num[2] * sx, pos.num[3] * sy};
  }
  // The new order must be a permutation of the visible children; hidden children keep their
  // relative order at the end.
  if (key == "children") {
    std::vector<double> visible;
    for (double k : o.kids)
      if (visibleHandle(objects[k])) visible.push_back(k);
    std::vector<double> a = v.num, b = visible;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) return false;
    std::vector<double> kids = v.num;
    for (double k : o.kids)
      if (!visibleHandle(objects[k])) kids.push_back(k);
    o.kids = kids;
    return true;
  }
  if (key == "cdata") ++uploads;
  o.props[key] = v;
  return true;
}

std::optional<std::vector<Value>> FakeHost::call(const std::string &fn,
                                                 const std::vector<Value> &args, int nout) {
  calls.push_back(fn);
  if (failing.count(fn)) return std::nullopt;
  std::vector<Value> out;
  if (fn == "figure") {
    out.push_back(Value::real(newFigure()));
  } else if (fn == "axes" || fn == "image") {
    double parent = 0;
    for (size_t k = 0; k + 1 < args.size(); k += 2)
      if (lower(args[k].text) == "parent") parent = args[k + 1].scalar();
    // An axes with no parent goes into the current figure, and one is created if there is none.
    if (parent == 0 && fn == "axes") {
      const Value &cf = objects[0].props["currentfigure"];
      parent = cf.isScalar() ? cf.scalar() : newFigure();
    }
    if (!alive(parent)) return std::nullopt;
    out.push_back(Value::real(add(fn, parent, args)));
  } else if (fn == "ishghandle") {
    std::vector<double> r;
    // The root is not reported as a graphics handle.
    for (double h : args.at(0).num) r.push_back(alive(h) && h != 0 ? 1 : 0);
    out.push_back(Value::logical(r));
  } else if (fn == "allchild") {
    double h = args.at(0).scalar();
    if (!alive(h)) return std::nullopt;
    const auto &kids = objects[h].kids;
    out.push_back(Value::matrix(kids.size(), 1, kids));
  } else if (fn == "delete") {
    for (double h : args.at(0).num) remove(h);
  } else if (fn == "drawnow") {
  } else if (fn == "get") {
    Value cell;
    cell.kind = Value::Kind::Cell;
    for (double h : args.at(0).num) {
      auto v = get(h, args.at(1).text);
      if (!v) return std::nullopt;
      cell.cells.push_back(*v);
    }
    cell.dims = {cell.cells.size(), 1};
    // A single handle returns its value directly, and several return a column cell.
    out.push_back(cell.cells.size() == 1 ? cell.cells[0] : cell);
  } else if (fn == "set") {
    // Stops at the first refused set, so earlier handles keep their new values.
    for (double h : args.at(0).num)
      if (!set(h, args.at(1).text, args.at(2))) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Outputs are padded with default Values or cut to nout.
  out.resize(static_cast<size_t>(std::max(nout, 0)));
  return out;
}

bool FakeHost::eval(const std::string &code) {
  evals.push_back(code);
  double a, b;
  // Only the guarded delete that names the same handle twice is understood; any other code returns
  // false.
  if (std::sscanf(code.c_str(), "if ishghandle(%lf), delete(%lf); end", &a, &b) == 2 && a == b) {
    remove(a);
    return true;
  }
  return false;
}

}  // namespace scrollplot
