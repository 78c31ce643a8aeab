// quarlo2mesc32(command, ...): writes ME'scope data block files from Octave through the exports of
// libDbfile32.so, which it loads by name at run time. Every problem is a printed message; the
// library's negative codes come back as the output.

#include <dlfcn.h>
#include <mex.h>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "dbfile32.h"
#include "platform/dynload.h"

namespace {

constexpr size_t kTextMax = 239;  // characters a text argument passes on
constexpr size_t kNameMax = 15;   // characters of the command name in messages

// The exports the gateway uses, looked up in this order by "initdll".
struct Exports {
  decltype(&INITIALIZEDBFILE) initialize;
  decltype(&GETDBFILEVERSION) version;
  decltype(&OUTPUTDATABLOCK) output;
  decltype(&SETDATABLOCKXAXISSPACING) spacing;
  decltype(&SETDATABLOCKTRACEDATAFORMAT) format;
  decltype(&SETDATABLOCKNUMBEROFTRACES) traces;
  decltype(&SETDATABLOCKNUMBEROFSAMPLES) samples;
  decltype(&SETDATABLOCKXAXISVALUE) xValue;
  decltype(&SETDATABLOCKXAXISSTART) xStart;
  decltype(&SETDATABLOCKXAXISINCREMENT) xIncrement;
  decltype(&SETDATABLOCKLABEL) label;
  decltype(&SETDATABLOCKXAXISUNITS) xUnits;
  decltype(&SETDATABLOCKMEASUREMENTTYPE) measurementType;
  decltype(&SETTRACEMEASUREMENTTYPE) traceMeasurementType;
  decltype(&SETTRACELABEL) traceLabel;
  decltype(&SETTRACEMEASUREMENTUNITS) traceUnits;
  decltype(&SETTRACEDEGREEOFFREEDOM) traceDof;
  decltype(&SETTRACEDATEANDTIME) traceDateTime;
  decltype(&SETTRACESAMPLEVALUE) traceSample;
};

template <class F>
void bind(qp::Library *lib, const char *name, F *slot, bool *all) {
  *slot = *all ? reinterpret_cast<F>(qp::library_symbol(lib, name)) : nullptr;
  *all = *all && *slot != nullptr;
}

// All the module keeps: the library, its exports and the binding state (0 before "initdll", then
// its result, 0 again after "cleardll").
struct Binding {
  qp::Library *lib = nullptr;
  Exports fn{};
  int state = 0;
};
Binding g_binding;

void unbind() {
  if (g_binding.lib) qp::library_free(g_binding.lib);
  g_binding = Binding{};
}

// The folder of this module, with a trailing '/'.
std::string own_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&own_folder), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// initdll: 1 bound, -1 an export is missing (the library is let go again), -2 no library.
int initdll() {
  qp::Library *lib = qp::library_load("libDbfile32.so");
  if (lib == nullptr) {
    const std::string folder = own_folder();
    if (!folder.empty()) lib = qp::library_load(folder + "libDbfile32.so");
  }
  int result = -2;
  Exports fn{};
  if (lib) {
    bool all = true;
    bind(lib, "INITIALIZEDBFILE", &fn.initialize, &all);
    bind(lib, "GETDBFILEVERSION", &fn.version, &all);
    bind(lib, "OUTPUTDATABLOCK", &fn.output, &all);
    bind(lib, "SETDATABLOCKXAXISSPACING", &fn.spacing, &all);
    bind(lib, "SETDATABLOCKTRACEDATAFORMAT", &fn.format, &all);
    bind(lib, "SETDATABLOCKNUMBEROFTRACES", &fn.traces, &all);
    bind(lib, "SETDATABLOCKNUMBEROFSAMPLES", &fn.samples, &all);
    bind(lib, "SETDATABLOCKXAXISVALUE", &fn.xValue, &all);
    bind(lib, "SETDATABLOCKXAXISSTART", &fn.xStart, &all);
    bind(lib, "SETDATABLOCKXAXISINCREMENT", &fn.xIncrement, &all);
    bind(lib, "SETDATABLOCKLABEL", &fn.label, &all);
    bind(lib, "SETDATABLOCKXAXISUNITS", &fn.xUnits, &all);
    bind(lib, "SETDATABLOCKMEASUREMENTTYPE", &fn.measurementType, &all);
    bind(lib, "SETTRACEMEASUREMENTTYPE", &fn.traceMeasurementType, &all);
    bind(lib, "SETTRACELABEL", &fn.traceLabel, &all);
    bind(lib, "SETTRACEMEASUREMENTUNITS", &fn.traceUnits, &all);
    bind(lib, "SETTRACEDEGREEOFFREEDOM", &fn.traceDof, &all);
    bind(lib, "SETTRACEDATEANDTIME", &fn.traceDateTime, &all);
    bind(lib, "SETTRACESAMPLEVALUE", &fn.traceSample, &all);
    result = all ? 1 : -1;
  }
  // The earlier binding goes only now, so that binding the same library again keeps its data
  // block loaded.
  unbind();
  if (result == 1) {
    g_binding.lib = lib;
    g_binding.fn = fn;
  } else if (lib) {
    qp::library_free(lib);
  }
  g_binding.state = result;
  return result;
}

// ---- arguments ---------------------------------------------------------------------------------

void print(const std::string &text) {
  mexPrintf("%s", text.c_str());
}

template <class... A>
std::string format(const char *fmt, A... args) {
  char buf[512];
  snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// Ordinal of argument position k (0 is the command itself).
std::string ordinal(int k) {
  static const char *const small[] = {"1st", "2nd", "3rd"};
  return k < 3 ? small[k] : std::to_string(k + 1) + "th";
}

// An empty argument counts as a missing one.
bool missing(int k, int nrhs, const mxArray *prhs[]) {
  return k >= nrhs || prhs[k] == nullptr || mxIsEmpty(prhs[k]);
}

template <class T>
double element(const void *data, size_t i) {
  return double(static_cast<const T *>(data)[i]);
}

// Element (1,1) of a numeric or logical array (sparse ones included) into *value; false for any
// other class, and for a complex element whose imaginary part is not zero.
bool first_number(const mxArray *a, double *value) {
  if (!mxIsNumeric(a) && !mxIsLogical(a)) return false;
  size_t i = 0;
  if (mxIsSparse(a)) {
    const mwIndex *jc = mxGetJc(a), *ir = mxGetIr(a);
    if (jc[1] == 0 || ir[0] != 0) {  // (1,1) is not stored: it is zero
      *value = 0;
      return true;
    }
  }
  const void *re = mxGetData(a);
  const void *im = mxIsComplex(a) ? mxGetImagData(a) : nullptr;
  switch (mxGetClassID(a)) {
    case mxDOUBLE_CLASS:
      *value = element<double>(re, i);
      return im == nullptr || element<double>(im, i) == 0;
    case mxSINGLE_CLASS:
      *value = element<float>(re, i);
      return im == nullptr || element<float>(im, i) == 0;
    case mxLOGICAL_CLASS:
      *value = element<mxLogical>(re, i);
      return true;
    case mxINT8_CLASS:
      *value = element<int8_t>(re, i);
      return true;
    case mxUINT8_CLASS:
      *value = element<uint8_t>(re, i);
      return true;
    case mxINT16_CLASS:
      *value = element<int16_t>(re, i);
      return true;
    case mxUINT16_CLASS:
      *value = element<uint16_t>(re, i);
      return true;
    case mxINT32_CLASS:
      *value = element<int32_t>(re, i);
      return true;
    case mxUINT32_CLASS:
      *value = element<uint32_t>(re, i);
      return true;
    case mxINT64_CLASS:
      *value = element<int64_t>(re, i);
      return true;
    case mxUINT64_CLASS:
      *value = element<uint64_t>(re, i);
      return true;
    default:
      return false;
  }
}

// The whole text of a character array (Octave's mxGetString copies nothing when the buffer is too
// small, so the buffer fits the text).
std::string whole_string(const mxArray *a) {
  std::string s(mxGetNumberOfElements(a) + 1, '\0');
  if (mxGetString(a, s.data(), s.size()) != 0) return {};
  s.resize(std::strlen(s.c_str()));
  return s;
}

// Octave's texts are UTF-8; the file's are 8-bit Latin-1. Characters U+0080..U+00FF (such as the
// superscript two and the micro sign) become their one byte; every other byte stays as it is.
std::string latin1(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if ((c == 0xC2 || c == 0xC3) && (next & 0xC0) == 0x80) {
      out += char(((c & 0x03) << 6) | (next & 0x3F));
      ++i;
    } else {
      out += char(c);
    }
  }
  return out;
}

struct Call {
  int nrhs;
  const mxArray **prhs;
  std::string name;  // the command, lower-cased, at most 15 characters
};

// An integer argument in lo..hi, rounded half up. Outside the range (NaN and infinities included)
// it is reported and still passed on, saturated to the parameter's type (type_lo..type_hi; NaN
// gives type_lo).
int32_t integer(const Call &c, int k, int32_t lo, int32_t hi, int32_t type_lo, int32_t type_hi) {
  double v = 0;
  if (missing(k, c.nrhs, c.prhs)) {
    print("Too few arguments");
    return 0;
  }
  if (mxIsChar(c.prhs[k])) {
    print(format("Expect number at %s argument\n", ordinal(k).c_str()));
    v = static_cast<unsigned char>(whole_string(c.prhs[k])[0]);
  } else if (!first_number(c.prhs[k], &v)) {
    print(format("Expect number at %s argument\n", ordinal(k).c_str()));
    v = 0;
  }
  const double x = std::floor(v + 0.5);
  if (!(x >= lo && x <= hi)) {
    print(
        format("%s argument must be between %ld and %ld", ordinal(k).c_str(), long(lo), long(hi)));
  }
  if (std::isnan(x) || x <= type_lo) return type_lo;
  if (x >= type_hi) return type_hi;
  return int32_t(x);
}

int16_t int16_arg(const Call &c, int k, int32_t lo, int32_t hi) {
  return int16_t(integer(c, k, lo, hi, INT16_MIN, INT16_MAX));
}

int32_t int32_arg(const Call &c, int k, int32_t lo, int32_t hi) {
  return integer(c, k, lo, hi, INT32_MIN, INT32_MAX);
}

// A number passed on as float32 (beyond its range: an infinity of the same sign).
float float_arg(const Call &c, int k) {
  if (missing(k, c.nrhs, c.prhs)) {
    print(format("Quarlo2mesc32(%s,...) Too few arguments!\n", c.name.c_str()));
    return 0;
  }
  double v = 0;
  if (mxIsChar(c.prhs[k]) || !first_number(c.prhs[k], &v)) {
    print(format("MexExamp(%s,...) Expect %s at %s argument\n", c.name.c_str(), "number",
                 ordinal(k).c_str()));
    return 0;
  }
  if (std::isfinite(v) && std::fabs(v) > FLT_MAX) return v > 0 ? INFINITY : -INFINITY;
  return float(v);
}

// A text of at most 239 characters; texts for the file are turned into Latin-1 first, file names
// stay as they are.
std::string text_arg(const Call &c, int k, bool for_the_file) {
  if (k >= c.nrhs || c.prhs[k] == nullptr || (!mxIsChar(c.prhs[k]) && mxIsEmpty(c.prhs[k]))) {
    print("Too few arguments");
    return {};
  }
  if (!mxIsChar(c.prhs[k])) {
    print(format("Expect string at %s argument", ordinal(k).c_str()));
    return {};
  }
  std::string s = whole_string(c.prhs[k]);
  if (for_the_file) s = latin1(s);
  if (s.size() > kTextMax) s.resize(kTextMax);
  return s;
}

// ---- commands ----------------------------------------------------------------------------------

enum class Cmd {
  initdll,
  cleardll,
  initializedbfile,
  getdbfileversion,
  outputdatablock,
  setdatablockxaxisspacing,
  setdatablocktracedataformat,
  setdatablocknumberoftraces,
  setdatablocknumberofsamples,
  setdatablockxaxisvalue,
  setdatablockxaxisstart,
  setdatablockxaxisincrement,
  setdatablocklabel,
  setdatablockxaxisunits,
  setdatablockmeasurementtype,
  settracemeasurementtype,
  settracelabel,
  settracemeasurementunits,
  settracedegreeoffreedom,
  settracedateandtime,
  settracesamplevalue,
  count,
};

const char *const kCommands[] = {
    "initdll",
    "cleardll",
    "initializedbfile",
    "getdbfileversion",
    "outputdatablock",
    "setdatablockxaxisspacing",
    "setdatablocktracedataformat",
    "setdatablocknumberoftraces",
    "setdatablocknumberofsamples",
    "setdatablockxaxisvalue",
    "setdatablockxaxisstart",
    "setdatablockxaxisincrement",
    "setdatablocklabel",
    "setdatablockxaxisunits",
    "setdatablockmeasurementtype",
    "settracemeasurementtype",
    "settracelabel",
    "settracemeasurementunits",
    "settracedegreeoffreedom",
    "settracedateandtime",
    "settracesamplevalue",
};
static_assert(std::size(kCommands) == size_t(Cmd::count));

// Runs one bound command; returns the export's result for the commands that answer one.
double run(Cmd cmd, const Call &c) {
  const Exports &fn = g_binding.fn;
  const auto trace = [&] { return int16_arg(c, 1, 1, 10000); };
  const auto text_for_trace = [&](auto setter) {
    const int16_t t = trace();
    return double(setter(&t, text_arg(c, 2, true).c_str()));
  };
  switch (cmd) {
    case Cmd::initdll:
      return initdll();
    case Cmd::cleardll:
      unbind();
      return 0;
    case Cmd::initializedbfile:
      fn.initialize();
      return 0;
    case Cmd::getdbfileversion:
      return fn.version();
    case Cmd::outputdatablock:
      return fn.output(text_arg(c, 1, false).c_str());
    case Cmd::setdatablockxaxisspacing: {
      const int16_t v = int16_arg(c, 1, 1, 3);
      return fn.spacing(&v);
    }
    case Cmd::setdatablocktracedataformat: {
      const int16_t v = int16_arg(c, 1, 0, 2);
      return fn.format(&v);
    }
    case Cmd::setdatablocknumberoftraces: {
      const int16_t v = int16_arg(c, 1, 1, 10000);
      return fn.traces(&v);
    }
    case Cmd::setdatablocknumberofsamples: {
      const int32_t v = int32_arg(c, 1, 1, 1000000);
      return fn.samples(&v);
    }
    case Cmd::setdatablockxaxisvalue: {
      const int32_t index = int32_arg(c, 1, 1, 1000000);
      const float v = float_arg(c, 2);
      return fn.xValue(index, &v);
    }
    case Cmd::setdatablockxaxisstart: {
      const float v = float_arg(c, 1);
      fn.xStart(&v);
      return 0;
    }
    case Cmd::setdatablockxaxisincrement: {
      const float v = float_arg(c, 1);
      fn.xIncrement(&v);
      return 0;
    }
    case Cmd::setdatablocklabel:
      fn.label(text_arg(c, 1, true).c_str());
      return 0;
    case Cmd::setdatablockxaxisunits:
      fn.xUnits(text_arg(c, 1, true).c_str());
      return 0;
    case Cmd::setdatablockmeasurementtype: {
      const int16_t v = int16_arg(c, 1, 0, 18);
      fn.measurementType(&v);
      return 0;
    }
    case Cmd::settracemeasurementtype: {
      const int16_t t = trace();
      const int16_t v = int16_arg(c, 2, 0, 18);
      return fn.traceMeasurementType(&t, &v);
    }
    case Cmd::settracelabel:
      return text_for_trace(fn.traceLabel);
    case Cmd::settracemeasurementunits:
      return text_for_trace(fn.traceUnits);
    case Cmd::settracedegreeoffreedom:
      return text_for_trace(fn.traceDof);
    case Cmd::settracedateandtime:
      return text_for_trace(fn.traceDateTime);
    case Cmd::settracesamplevalue: {
      const int16_t t = trace();
      const int32_t k = int32_arg(c, 2, 1, 1000000);
      const float x = float_arg(c, 3);
      const bool given = c.nrhs > 4 && !mxIsEmpty(c.prhs[4]);  // optional, 0 when absent
      const float y = given ? float_arg(c, 4) : 0.0f;
      return fn.traceSample(&t, k, &x, &y);
    }
    case Cmd::count:
      break;
  }
  return 0;
}

}  // namespace

__attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray *plhs[], int nrhs,
                                                        const mxArray *prhs[]) {
  if (nrhs < 1) {
    print("Quarlo2mesc32 requires at least 1 argument!\n");
    print("This string will be the name of the DbFile.dll");
    print(" function to call.\n");
    return;
  }
  Call c{nrhs, prhs, {}};
  std::string command = text_arg(c, 0, false);
  for (char &ch : command) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  c.name = command.substr(0, kNameMax);

  int found = -1;
  for (size_t i = 0; i < std::size(kCommands); ++i) {
    if (command == kCommands[i]) found = int(i);
  }
  if (found < 0) print("Illegal string at 1st argument\n");

  double *out = nullptr;
  if (nlhs > 0) {
    plhs[0] = mxCreateDoubleMatrix(1, 1, mxREAL);
    out = mxGetPr(plhs[0]);
  }
  if (g_binding.state < 1 && Cmd(found) != Cmd::initdll) {
    print("Must Call INITDLL First!\n");
    return;
  }
  if (found < 0) return;
  const double result = run(Cmd(found), c);
  if (out) *out = result;
}
