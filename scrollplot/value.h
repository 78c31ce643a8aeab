// A value passed between Octave and the display core: an argument of a call, a property read from
// a graphics object, or a result. The gateway fills it from an mxArray; tests build it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace scrollplot {

struct Value {
  // Numeric classes are Double, Single and Int (any integer class); Logical and Char are not
  // numeric, as in Octave's mxIsNumeric.
  enum class Kind { Double, Single, Int, UInt8, Logical, Char, Cell, Other };

  Kind kind = Kind::Double;
  std::vector<size_t> dims{0, 0};
  bool complex = false;
  std::vector<double> num;     // real parts, column-major (sparse arrays arrive expanded)
  std::string text;            // Char: the characters, column-major
  std::vector<uint8_t> bytes;  // UInt8 results (image data)
  std::vector<Value> cells;    // Cell

  size_t rows() const { return dims.empty() ? 0 : dims[0]; }
  size_t cols() const {
    size_t c = 1;
    for (size_t i = 1; i < dims.size(); ++i) c *= dims[i];
    return dims.size() < 2 ? 0 : c;
  }
  size_t numel() const {
    size_t n = 1;
    for (size_t d : dims) n *= d;
    return n;
  }
  bool isNumeric() const {
    return kind == Kind::Double || kind == Kind::Single || kind == Kind::Int;
  }
  bool isChar() const { return kind == Kind::Char; }
  bool isEmpty() const { return numel() == 0; }
  // Numeric with exactly one element.
  bool isScalar() const { return isNumeric() && numel() == 1 && !num.empty(); }
  // Numeric with one row and two columns.
  bool is1x2() const { return isNumeric() && dims.size() == 2 && dims[0] == 1 && dims[1] == 2; }
  double scalar() const { return num.empty() ? 0.0 : num[0]; }

  static Value real(double v) { return matrix(1, 1, {v}); }
  static Value matrix(size_t r, size_t c, std::vector<double> values) {
    Value v;
    v.dims = {r, c};
    v.num = std::move(values);
    return v;
  }
  static Value row(std::vector<double> values) {
    size_t n = values.size();
    return matrix(1, n, std::move(values));
  }
  static Value empty() { return matrix(0, 0, {}); }
  static Value str(std::string s) {
    Value v;
    v.kind = Kind::Char;
    v.dims = {s.empty() ? 0u : 1u, s.size()};
    v.text = std::move(s);
    return v;
  }
  static Value logical(std::vector<double> values) {
    Value v = row(std::move(values));
    v.kind = Kind::Logical;
    return v;
  }
  static Value image(size_t h, size_t w, std::vector<uint8_t> rgb) {
    Value v;
    v.kind = Kind::UInt8;
    v.dims = {h, w, 3};
    v.bytes = std::move(rgb);
    return v;
  }
};

}  // namespace scrollplot
