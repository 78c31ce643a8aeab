// The data block of the process and the exports that build it.

#include "datablock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

#include "dbfile32.h"

namespace dbfile32 {

DataBlock g_block;

namespace {

// Spacing 1 with an x increment of 1, one value per sample and format code 1; the label and x
// units are blank-filled so sanitized reads them as empty, and traceCount and sampleCount stay 0
// so write_block answers -1 until both are set.
DataBlockHeader default_header() {
  DataBlockHeader h;
  h.spacing = 1;
  h.valuesPerSample = 1;
  h.xIncrement = 1.0f;
  std::memset(h.label, ' ', sizeof h.label);
  std::memset(h.xUnits, ' ', sizeof h.xUnits);
  h.givenFormat = 1;
  return h;
}

// Blanks rather than zeros, matching the padding set_text leaves, so an untouched field comes out
// of sanitized as an empty string and its item is left out of the file.
void blank_texts(TraceRecord &t) {
  std::memset(t.label, ' ', sizeof t.label);
  std::memset(t.degreeOfFreedom, ' ', sizeof t.degreeOfFreedom);
  std::memset(t.dateTime, ' ', sizeof t.dateTime);
  std::memset(t.units, ' ', sizeof t.units);
}

// abs() within int16: -32768 has no positive twin and becomes 32767.
int16_t abs16(int16_t v) {
  if (v == INT16_MIN) return INT16_MAX;
  return v < 0 ? int16_t(-v) : v;
}

// Appends trace number traces.size() + 1 with zero samples in the data block's current form.
bool append_trace(DataBlock &b) {
  // The float count is sampleCount times the trace's values per sample, e.g. 1000 samples at two
  // values per sample make 2000 zeroed floats; a negative values-per-sample counts as 0, and
  // make(0) succeeds with an empty store.
  TraceRecord t;
  blank_texts(t);
  // Numbers are 1-based positions in traces, which is how trace_at maps number n back to index n -
  // 1.
  t.traceNumber = int16_t(b.traces.size() + 1);
  t.valuesPerSample = b.header.valuesPerSample;
  const size_t count =
      size_t(b.header.sampleCount) * size_t(std::max<int16_t>(t.valuesPerSample, 0));
  if (!t.samples.make(count)) return false;
  b.traces.push_back(std::move(t));  // capacity was reserved by the caller
  return true;
}

// Checks against the traces actually made, not header.traceCount, so trace calls fail with null
// until SETDATABLOCKNUMBEROFSAMPLES or APPENDNEWTRACES has built the traces.
TraceRecord *trace_at(const int16_t *trace) {
  if (trace == nullptr || *trace < 1 || size_t(*trace) > g_block.traces.size()) return nullptr;
  return &g_block.traces[size_t(*trace) - 1];
}

// The pointer to a member array carries the field's length as N, so each text field is cut to its
// own size.
template <size_t N>
int16_t set_trace_text(const int16_t *trace, char (TraceRecord::*field)[N], const char *text) {
  TraceRecord *t = trace_at(trace);
  if (t == nullptr) return -1;
  set_text(t->*field, N, text);
  return 0;
}

}  // namespace

// Resetting first means a failed allocation leaves the store empty rather than holding the old
// values; count 0 succeeds with a null pointer and size 0.
bool FloatStore::make(size_t count) {
  reset();
  if (count == 0) return true;
  data_.reset(static_cast<float *>(std::calloc(count, sizeof(float))));
  if (!data_) return false;
  size_ = count;
  return true;
}

void reset_for_tests() {
  g_block = DataBlock{};
}

// Example: "  Volts  " into a 4-byte field trims to "Volts" and stores "Volt"; a shorter text
// leaves blanks after it, and null text leaves the whole field blank.
void set_text(char *field, size_t length, const char *text) {
  std::memset(field, ' ', length);
  if (text == nullptr) return;
  size_t begin = 0, end = std::strlen(text);
  while (begin < end && text[begin] == ' ') ++begin;
  while (end > begin && text[end - 1] == ' ') --end;
  std::memcpy(field, text + begin, std::min(end - begin, length));
}

// Example: "\tAB  " becomes " AB  " and then "AB"; a field of only blanks or control characters
// yields an empty string.
std::string sanitized(const char *field, size_t length) {
  std::string s(field, length);
  for (char &c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 32 || u > 126) && u != 178 && u != 181) c = ' ';
  }
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace dbfile32

using dbfile32::g_block;

extern "C" {

// Drops every trace and the x values and restores the default header, which also sets traceCount
// back to 0.
void INITIALIZEDBFILE(void) {
  g_block.xValues.reset();
  g_block.traces.clear();
  g_block.header = dbfile32::default_header();
}

int16_t GETDBFILEVERSION(void) {
  return 3;
}

// Memory running out while write_block builds its plan is reported as -5, the same code as a
// failed write.
int16_t OUTPUTDATABLOCK(const char *name) {
  try {
    return dbfile32::write_block(g_block, name);
  } catch (const std::bad_alloc &) {
    return -5;
  }
}

// The x values themselves are made or dropped only by the next SETDATABLOCKNUMBEROFSAMPLES, so the
// spacing has to be set before it.
int16_t SETDATABLOCKXAXISSPACING(const int16_t *code) {
  if (code == nullptr || *code < 1 || *code > 3) return -1;
  g_block.header.spacing = *code;
  return 0;
}

// Code 0 gives one value per sample and codes 1 and 2 give two; code 2 also makes
// SETTRACESAMPLEVALUE read x and y as magnitude and phase. Only traces made afterwards take the
// new width.
int16_t SETDATABLOCKTRACEDATAFORMAT(const int16_t *code) {
  if (code == nullptr || *code < 0 || *code > 2) return -1;
  g_block.header.valuesPerSample = *code == 0 ? 1 : 2;
  g_block.header.givenFormat = *code;
  return 0;
}

// Only records the count; the traces are made by SETDATABLOCKNUMBEROFSAMPLES, so this has to come
// first.
int16_t SETDATABLOCKNUMBEROFTRACES(const int16_t *count) {
  if (count == nullptr || *count < 1 || *count > dbfile32::kMaxTraces) return -1;
  g_block.header.traceCount = *count;
  return 0;
}

// Rebuilds the block: it discards every trace with its samples, then makes traceCount zeroed
// traces of the new length. On -2 some traces may already be made, and make_plan then refuses the
// block because fewer traces exist than traceCount.
int16_t SETDATABLOCKNUMBEROFSAMPLES(const int32_t *count) {
  if (count == nullptr || *count < 1 || *count > dbfile32::kMaxSamples) return -1;
  dbfile32::DataBlockHeader &h = g_block.header;
  h.sampleCount = *count;
  if (h.spacing != 1) {
    if (!g_block.xValues.make(size_t(*count))) return -2;
  } else {
    g_block.xValues.reset();
  }
  g_block.traces.clear();
  try {
    // Reserving up front means append_trace's push_back never has to reallocate inside the loop,
    // and the only bad_alloc comes from here.
    g_block.traces.reserve(size_t(std::max<int16_t>(h.traceCount, 0)));
  } catch (const std::bad_alloc &) {
    return -2;
  }
  for (int16_t i = 0; i < h.traceCount; ++i) {
    if (!dbfile32::append_trace(g_block)) return -2;
  }
  return 0;
}

// The index is 1-based. -1 means spacing 1 or no x values were made (spacing changed after the
// sample count), and -2 means outside 1..sampleCount.
int16_t SETDATABLOCKXAXISVALUE(int32_t index, const float *value) {
  const dbfile32::DataBlockHeader &h = g_block.header;
  if (value == nullptr || h.spacing == 1 || g_block.xValues.size() == 0) return -1;
  if (index < 1 || index > h.sampleCount) return -2;
  if (size_t(index) > g_block.xValues.size()) return -3;
  g_block.xValues.data()[index - 1] = *value;
  return 0;
}

void SETDATABLOCKXAXISSTART(const float *value) {
  if (value) g_block.header.xStart = *value;
}

// Example: -0.5 is stored as 0.5, and 0 becomes 1.
void SETDATABLOCKXAXISINCREMENT(const float *value) {
  if (value == nullptr) return;
  const float x = std::fabs(*value);
  g_block.header.xIncrement = x == 0.0f ? 1.0f : x;
}

void SETDATABLOCKLABEL(const char *text) {
  dbfile32::set_text(g_block.header.label, dbfile32::kBlockLabelLen, text);
}

void SETDATABLOCKXAXISUNITS(const char *text) {
  dbfile32::set_text(g_block.header.xUnits, dbfile32::kXUnitsLen, text);
}

void SETDATABLOCKMEASUREMENTTYPE(const int16_t *type) {
  if (type) g_block.header.measurementType = dbfile32::abs16(*type);
}

int16_t SETTRACELABEL(const int16_t *trace, const char *text) {
  return dbfile32::set_trace_text(trace, &dbfile32::TraceRecord::label, text);
}

int16_t SETTRACEMEASUREMENTTYPE(const int16_t *trace, const int16_t *type) {
  dbfile32::TraceRecord *t = dbfile32::trace_at(trace);
  if (t == nullptr || type == nullptr) return -1;
  t->measurementType = dbfile32::abs16(*type);
  return 0;
}

int16_t SETTRACEMEASUREMENTUNITS(const int16_t *trace, const char *text) {
  return dbfile32::set_trace_text(trace, &dbfile32::TraceRecord::units, text);
}

int16_t SETTRACEDEGREEOFFREEDOM(const int16_t *trace, const char *text) {
  return dbfile32::set_trace_text(trace, &dbfile32::TraceRecord::degreeOfFreedom, text);
}

int16_t SETTRACEDATEANDTIME(const int16_t *trace, const char *text) {
  return dbfile32::set_trace_text(trace, &dbfile32::TraceRecord::dateTime, text);
}

// Samples are 1-based, and sample k occupies values (k-1)*per to (k-1)*per + per - 1. -3 covers a
// trace whose store does not reach that sample.
int16_t SETTRACESAMPLEVALUE(const int16_t *trace, int32_t sample, const float *x, const float *y) {
  dbfile32::TraceRecord *t = dbfile32::trace_at(trace);
  if (t == nullptr || x == nullptr) return -1;
  if (sample < 1 || sample > g_block.header.sampleCount) return -2;
  const size_t per = size_t(std::max<int16_t>(t->valuesPerSample, 0));
  const size_t first = size_t(sample - 1) * per;
  if (per == 0 || first + per > t->samples.size()) return -3;
  // A null y counts as 0. With format 2, x = 2 and y = 90 give a real part of about 0 and an
  // imaginary part of 2. A one-value trace keeps only the real part.
  double re = *x, im = y ? *y : 0.0f;
  if (g_block.header.givenFormat == 2) {  // magnitude and phase in degrees
    const double phase = im * std::numbers::pi / 180.0;
    im = re * std::sin(phase);
    re = re * std::cos(phase);
  }
  float *s = t->samples.data() + first;
  s[0] = static_cast<float>(re);
  if (per == 2) s[1] = static_cast<float>(im);
  return 0;
}

// The limit shrinks with the traces already counted: with 2000 counted, at most 48 can be added.
// New traces take the current sample count and form, and each one bumps traceCount only once it
// exists, so a failure part-way counts only the traces made.
int16_t APPENDNEWTRACES(const int16_t *count) {
  dbfile32::DataBlockHeader &h = g_block.header;
  if (count == nullptr || *count < 1 || *count > dbfile32::kMaxTraces - h.traceCount) return -1;
  try {
    g_block.traces.reserve(g_block.traces.size() + size_t(*count));
  } catch (const std::bad_alloc &) {
    return -2;
  }
  for (int16_t i = 0; i < *count; ++i) {
    if (!dbfile32::append_trace(g_block)) return -2;
    ++h.traceCount;
  }
  return 0;
}

int16_t GETDATABLOCKNUMBEROFTRACES(void) {
  return g_block.header.traceCount;
}

}  // extern "C"
