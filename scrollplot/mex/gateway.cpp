// The Octave module: scrollplot(command, ...). Converts the call's arrays to values, runs the
// core's dispatcher on a host that reaches Octave only through trapped calls, writes the outputs,
// and ends the call with an error outside any try.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "mex.h"
#include "scrollplot.h"

namespace {

using scrollplot::Value;

// Sparse arrays larger than this stay unread (they count as non-numeric values).
constexpr double kMaxSparseExpand = 1 << 26;

// Copies an Octave array into a Value: dimensions always, then text for char arrays, nested cells
// down to two levels, and numbers as doubles for numeric and logical arrays; a null array or any
// other class becomes Kind::Other.
Value toValue(const mxArray *a, int depth = 0) {
  Value v;
  if (!a) {
    v.kind = Value::Kind::Other;
    return v;
  }
  mwSize nd = mxGetNumberOfDimensions(a);
  const mwSize *dims = mxGetDimensions(a);
  v.dims.assign(dims, dims + nd);
  size_t n = mxGetNumberOfElements(a);
  if (mxIsChar(a)) {
    v.kind = Value::Kind::Char;
    const mxChar *c = mxGetChars(a);
    if (c) v.text.assign(c, c + n);
    return v;
  }
  if (mxIsCell(a)) {
    v.kind = Value::Kind::Cell;
    // Cells deeper than two levels below the argument keep their dimensions but no contents.
    if (depth < 2)
      for (size_t k = 0; k < n; ++k) v.cells.push_back(toValue(mxGetCell(a, k), depth + 1));
    return v;
  }
  bool logical = mxIsLogical(a);
  if (!mxIsNumeric(a) && !logical) {
    v.kind = Value::Kind::Other;
    return v;
  }
  v.complex = mxIsComplex(a);
  switch (mxGetClassID(a)) {
    case mxDOUBLE_CLASS:
      v.kind = Value::Kind::Double;
      break;
    case mxSINGLE_CLASS:
      v.kind = Value::Kind::Single;
      break;
    case mxLOGICAL_CLASS:
      v.kind = Value::Kind::Logical;
      break;
    default:
      v.kind = Value::Kind::Int;
      break;
  }
  // Sparse arrays are expanded to full column-major storage and entries not stored stay 0, so a
  // 3-by-3 matrix with one stored (2,3) entry fills only num[7].
  if (mxIsSparse(a)) {
    if (static_cast<double>(n) > kMaxSparseExpand) {
      v.kind = Value::Kind::Other;
      return v;
    }
    v.num.assign(n, 0.0);
    const mwIndex *ir = mxGetIr(a), *jc = mxGetJc(a);
    size_t rows = mxGetM(a), cols = mxGetN(a);
    const double *pr = logical ? nullptr : mxGetPr(a);
    const mxLogical *pl = logical ? mxGetLogicals(a) : nullptr;
    for (size_t c = 0; c < cols; ++c)
      for (mwIndex k = jc[c]; k < jc[c + 1]; ++k)
        if (static_cast<size_t>(ir[k]) < rows)
          v.num[c * rows + ir[k]] = pr ? pr[k] : (pl[k] ? 1 : 0);
    return v;
  }
  v.num.resize(n);
  const void *d = mxGetData(a);
  // Without a data pointer the value keeps its kind and dimensions but no numbers.
  if (!d) {
    v.num.clear();
    return v;
  }
  auto copy = [&](auto *p) {
    for (size_t k = 0; k < n; ++k) v.num[k] = static_cast<double>(p[k]);
  };
  switch (mxGetClassID(a)) {
    case mxDOUBLE_CLASS:
      copy(static_cast<const double *>(d));
      break;
    case mxSINGLE_CLASS:
      copy(static_cast<const float *>(d));
      break;
    case mxLOGICAL_CLASS:
      copy(static_cast<const mxLogical *>(d));
      break;
    case mxINT8_CLASS:
      copy(static_cast<const int8_T *>(d));
      break;
    case mxUINT8_CLASS:
      copy(static_cast<const uint8_T *>(d));
      break;
    case mxINT16_CLASS:
      copy(static_cast<const int16_T *>(d));
      break;
    case mxUINT16_CLASS:
      copy(static_cast<const uint16_T *>(d));
      break;
    case mxINT32_CLASS:
      copy(static_cast<const int32_T *>(d));
      break;
    case mxUINT32_CLASS:
      copy(static_cast<const uint32_T *>(d));
      break;
    case mxINT64_CLASS:
      copy(static_cast<const int64_T *>(d));
      break;
    case mxUINT64_CLASS:
      copy(static_cast<const uint64_T *>(d));
      break;
    default:
      v.kind = Value::Kind::Other;
      v.num.clear();
      break;
  }
  return v;
}

// Builds a new Octave array from a Value, owned by the caller: text becomes a char row, UInt8
// bytes are copied raw, cells become a column, logical keeps 0/1, and every other kind becomes a
// real double array.
mxArray *toArray(const Value &v) {
  std::vector<mwSize> dims(v.dims.begin(), v.dims.end());
  // Octave needs at least two dimensions; a scalar Value with empty dims becomes 1-by-1.
  if (dims.size() < 2) dims.resize(2, 1);
  switch (v.kind) {
    case Value::Kind::Char:
      return mxCreateString(v.text.c_str());
    case Value::Kind::UInt8: {
      mxArray *a = mxCreateNumericArray(dims.size(), dims.data(), mxUINT8_CLASS, mxREAL);
      if (a && !v.bytes.empty()) std::memcpy(mxGetData(a), v.bytes.data(), v.bytes.size());
      return a;
    }
    case Value::Kind::Cell: {
      // The cell's own dimensions are dropped: k cells always come back as a k-by-1 column.
      mxArray *a = mxCreateCellMatrix(v.cells.size(), 1);
      for (size_t k = 0; k < v.cells.size(); ++k) mxSetCell(a, k, toArray(v.cells[k]));
      return a;
    }
    case Value::Kind::Logical: {
      mxArray *a = mxCreateLogicalArray(dims.size(), dims.data());
      mxLogical *p = mxGetLogicals(a);
      for (size_t k = 0; k < v.num.size(); ++k) p[k] = v.num[k] != 0;
      return a;
    }
    default: {
      mxArray *a = mxCreateNumericArray(dims.size(), dims.data(), mxDOUBLE_CLASS, mxREAL);
      double *p = mxGetPr(a);
      // Copies no more than the array holds, so a Value whose num is longer than its dims imply is
      // cut short, and a shorter one leaves the created array's zeros.
      size_t n = std::min(v.num.size(), static_cast<size_t>(mxGetNumberOfElements(a)));
      for (size_t k = 0; k < n; ++k) p[k] = v.num[k];
      return a;
    }
  }
}

// Octave reached only through trapped calls: an error in Octave comes back as a failed call.
class OctaveHost : public scrollplot::Host {
 public:
  void print(const std::string &text) override { mexPrintf("%s", text.c_str()); }

  std::optional<Value> get(double handle, const std::string &prop) override {
    auto r = call("get", {Value::real(handle), Value::str(prop)}, 1);
    if (!r || r->empty()) return std::nullopt;
    return std::move((*r)[0]);
  }

  bool set(double handle, const std::string &prop, const Value &value) override {
    return call("set", {Value::real(handle), Value::str(prop), value}, 0).has_value();
  }

  std::optional<std::vector<Value>> call(const std::string &fn, const std::vector<Value> &args,
                                         int nout) override {
    std::vector<mxArray *> in;
    for (const Value &a : args) in.push_back(toArray(a));
    // One slot more than nout, so the array is never empty when no result is asked for.
    std::vector<mxArray *> out(static_cast<size_t>(nout) + 1, nullptr);
    mxArray *err =
        mexCallMATLABWithTrap(nout, out.data(), static_cast<int>(in.size()), in.data(), fn.c_str());
    // The inputs are freed whether or not the call failed.
    for (mxArray *a : in) mxDestroyArray(a);
    if (err) {
      mxDestroyArray(err);
      // On a trapped error any partial outputs are freed too, so a failure leaks nothing and
      // yields nullopt.
      for (mxArray *a : out)
        if (a) mxDestroyArray(a);
      return std::nullopt;
    }
    std::vector<Value> result;
    for (int k = 0; k < nout; ++k) {
      result.push_back(toValue(out[k]));
      // Each result is converted before its array is freed; a missing result becomes a Kind::Other
      // value.
      if (out[k]) mxDestroyArray(out[k]);
    }
    return result;
  }

  bool eval(const std::string &code) override {
    mxArray *err = mexEvalStringWithTrap(code.c_str());
    if (!err) return true;
    mxDestroyArray(err);
    return false;
  }

  double now() override {
    using namespace std::chrono;
    // steady_clock keeps the milliseconds monotonic; only differences between calls mean anything.
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
  }
};

OctaveHost g_host;
std::string g_error;  // the message of a failed call, raised after every local is gone

// When the module is cleared or Octave ends. Octave functions must not be called from here, so
// the overlays are removed through evaluated text only.
void atExit() {
  scrollplot::atExit(g_host);
}

bool run(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  // Registered on every call, so the exit hook is in place before the first display exists.
  mexAtExit(atExit);
  std::vector<Value> args;
  for (int k = 0; k < nrhs; ++k) args.push_back(toValue(prhs[k]));
  scrollplot::CallResult res = scrollplot::dispatch(g_host, args, nlhs);
  if (res.failed) {
    g_error = res.error;
    return false;
  }
  // Octave gives plhs room for one result even when nlhs is 0, so the first output can still land
  // in ans; outputs beyond the slots are dropped.
  size_t slots = static_cast<size_t>(nlhs > 1 ? nlhs : 1);
  for (size_t k = 0; k < res.outputs.size() && k < slots; ++k) plhs[k] = toArray(res.outputs[k]);
  return true;
}

}  // namespace

__attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray *plhs[], int nrhs,
                                                        const mxArray *prhs[]) {
  // mexErrMsgTxt does not return; run has already returned, so its locals and any core exception
  // are gone, and the message lives in g_error to stay valid.
  if (!run(nlhs, plhs, nrhs, prhs)) mexErrMsgTxt(g_error.c_str());
}
