// Writing the data block as an ME'scope binary data block file.
//
// The layout, all numbers little-endian and written byte by byte:
//   "ME'scope Binary DataBlock File." CR LF, int16 9, seven int16 0,
//   the data block record (tag 0x0800) holding one trace record (tag 0x0900) per trace,
//   int16 0xAAAA.
// A record is an int16 tag, an int32 length (the bytes after it up to and including the end item),
// then items (an int16 tag and its value), and last the end item 255.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "datablock.h"

namespace dbfile32 {

int (*g_close)(int fd) = ::close;

namespace {

const char kSignature[] = "ME'scope Binary DataBlock File.\r\n";

// Item tags of the data block record, then of the trace record.
enum : int16_t {
  kBlockRecord = 0x0800,
  kBlockVersion = 1,
  kBlockLabel = 2,
  kBlockTraceCount = 3,
  kBlockSampleCount = 4,
  kBlockSpacing = 6,
  kBlockXStart = 7,
  kBlockXIncrement = 8,
  kBlockXValues = 10,
  kBlockTracesBegin = 11,
  kBlockTracesEnd = 12,
  kBlockXUnits = 13,
};
enum : int16_t {
  kTraceRecord = 0x0900,
  kTraceLabel = 2,
  kTraceDateTime = 3,
  kTraceSampleCount = 4,
  kTraceValuesPerSample = 5,
  kTraceMeasurementType = 6,
  kTraceSamples = 17,
  kTraceNumber = 18,
  kTraceDof = 23,
  kTraceUnits = 24,
};
constexpr int16_t kEndItem = 255;
constexpr uint16_t kEndMark = 0xAAAA;

// What one trace record will hold.
struct TracePlan {
  const TraceRecord *trace;
  std::string label, dateTime, dof, units;
  int16_t measurementType;
  int64_t length;
};

// What the data block record will hold; lengths are counted in 64 bits so that a data block too
// large for the format's int32 lengths is refused before any file exists.
struct Plan {
  std::string label, xUnits;
  std::vector<TracePlan> traces;
  int64_t length = 0;
};

int64_t text_item_bytes(const std::string &text) {
  return text.empty() ? 0 : 2 + int64_t(text.size()) + 1;
}

// Checks that the data block can be described and measures it; false when it cannot.
bool make_plan(const DataBlock &b, Plan *plan) {
  const DataBlockHeader &h = b.header;
  const int64_t n = h.sampleCount;
  if (h.spacing < 1 || h.spacing > 3 || h.traceCount < 1 || n < 1) return false;
  if (size_t(h.traceCount) > b.traces.size()) return false;
  if (h.spacing != 1 && b.xValues.size() != size_t(n)) return false;

  // Every trace of type 0 takes the data block's type when no trace has a type of its own; the
  // stored types stay as they are.
  bool own_types = false;
  for (int16_t i = 0; i < h.traceCount; ++i) own_types |= b.traces[i].measurementType != 0;

  plan->label = sanitized(h.label, kBlockLabelLen);
  plan->xUnits = sanitized(h.xUnits, kXUnitsLen);
  int64_t len = 4 + text_item_bytes(plan->label) + text_item_bytes(plan->xUnits) + 4 + 6 + 4;
  len += h.spacing == 1 ? 6 + 6 : 2 + 4 * n;
  len += 2;
  for (int16_t i = 0; i < h.traceCount; ++i) {
    const TraceRecord &t = b.traces[i];
    if (t.valuesPerSample < 1 || t.valuesPerSample > 2) return false;
    if (t.samples.size() != size_t(n * t.valuesPerSample)) return false;
    TracePlan tp{&t,
                 sanitized(t.label, kTraceLabelLen),
                 sanitized(t.dateTime, kDateTimeLen),
                 sanitized(t.degreeOfFreedom, kDofLen),
                 sanitized(t.units, kUnitsLen),
                 own_types ? t.measurementType : h.measurementType,
                 0};
    tp.length = 4 + text_item_bytes(tp.label) + text_item_bytes(tp.dateTime) +
                text_item_bytes(tp.dof) + text_item_bytes(tp.units) + 6 + 4 + 4 + 2 +
                4 * n * t.valuesPerSample + 2;
    if (tp.length > INT32_MAX) return false;
    len += 2 + 4 + tp.length;
    plan->traces.push_back(std::move(tp));
  }
  len += 2 + 2;
  plan->length = len;
  return len <= INT32_MAX;
}

// Buffered output to the file with the offset of every byte emitted; the first failure sticks.
class Output {
 public:
  // The buffer is made before the file exists, so nothing can fail for memory once it does.
  Output() { buf_.reserve(kBufferBytes); }
  void attach(int fd) { fd_ = fd; }

  bool ok() const { return ok_; }

  void u8(uint8_t v) {
    if (buf_.size() == kBufferBytes) flush();
    buf_.push_back(v);
    ++offset_;
  }
  void i16(int16_t v) {
    const auto u = uint16_t(v);
    u8(uint8_t(u)), u8(uint8_t(u >> 8));
  }
  void i32(int32_t v) {
    const auto u = uint32_t(v);
    for (int s = 0; s < 32; s += 8) u8(uint8_t(u >> s));
  }
  void f32(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    i32(int32_t(u));
  }
  void floats(const float *v, size_t count) {
    for (size_t i = 0; i < count; ++i) f32(v[i]);
  }
  // A text item, left out when the text is empty: tag, the text, one zero byte.
  void text_item(int16_t tag, const std::string &text) {
    if (text.empty()) return;
    i16(tag);
    for (char c : text) u8(uint8_t(c));
    u8(0);
  }

  // A record's tag and its length placeholder; returns where the length goes.
  int64_t begin_record(int16_t tag) {
    i16(tag);
    const int64_t at = offset_;
    i32(0);
    return at;
  }
  // Writes the end item, then the length of everything after the placeholder at `at`, which must
  // be the planned one.
  void end_record(int64_t at, int64_t planned) {
    i16(kEndItem);
    const int64_t length = offset_ - (at + 4);
    if (length != planned) ok_ = false;
    flush();
    uint8_t le[4];
    for (int i = 0; i < 4; ++i) le[i] = uint8_t(uint32_t(length) >> (8 * i));
    if (ok_ && !write_at(le, sizeof le, at)) ok_ = false;
  }

  void flush() {
    if (ok_ && !write_at(buf_.data(), buf_.size(), offset_ - int64_t(buf_.size()))) ok_ = false;
    buf_.clear();
  }

 private:
  static constexpr size_t kBufferBytes = 64 * 1024;

  bool write_at(const uint8_t *p, size_t n, int64_t at) {
    while (n > 0) {
      const ssize_t w = ::pwrite(fd_, p, n, off_t(at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w, n -= size_t(w), at += w;
    }
    return true;
  }

  int fd_ = -1;
  std::vector<uint8_t> buf_;
  int64_t offset_ = 0;
  bool ok_ = true;
};

void write_trace(Output &out, const DataBlockHeader &h, const TracePlan &tp) {
  const TraceRecord &t = *tp.trace;
  const int64_t at = out.begin_record(kTraceRecord);
  out.i16(kTraceNumber), out.i16(t.traceNumber);
  out.text_item(kTraceLabel, tp.label);
  out.text_item(kTraceDateTime, tp.dateTime);
  out.text_item(kTraceDof, tp.dof);
  out.text_item(kTraceUnits, tp.units);
  out.i16(kTraceSampleCount), out.i32(h.sampleCount);
  out.i16(kTraceValuesPerSample), out.i16(t.valuesPerSample);
  out.i16(kTraceMeasurementType), out.i16(tp.measurementType);
  out.i16(kTraceSamples), out.floats(t.samples.data(), t.samples.size());
  out.end_record(at, tp.length);
}

void write_block_record(Output &out, const DataBlock &b, const Plan &plan) {
  const DataBlockHeader &h = b.header;
  out.i16(9);
  for (int i = 0; i < 7; ++i) out.i16(0);
  const int64_t at = out.begin_record(kBlockRecord);
  out.i16(kBlockVersion), out.i16(1);
  out.text_item(kBlockLabel, plan.label);
  out.text_item(kBlockXUnits, plan.xUnits);
  out.i16(kBlockTraceCount), out.i16(h.traceCount);
  out.i16(kBlockSampleCount), out.i32(h.sampleCount);
  out.i16(kBlockSpacing), out.i16(h.spacing);
  if (h.spacing == 1) {
    out.i16(kBlockXStart), out.f32(h.xStart);
    out.i16(kBlockXIncrement), out.f32(h.xIncrement);
  } else {
    out.i16(kBlockXValues), out.floats(b.xValues.data(), b.xValues.size());
  }
  out.i16(kBlockTracesBegin);
  for (const TracePlan &tp : plan.traces) write_trace(out, h, tp);
  out.i16(kBlockTracesEnd);
  out.end_record(at, plan.length);
  out.i16(int16_t(kEndMark));
  out.flush();
}

}  // namespace

int16_t write_block(const DataBlock &b, const char *name) {
  std::string path = name ? name : "";
  const size_t first = path.find_first_not_of(' ');
  path =
      first == std::string::npos ? "" : path.substr(first, path.find_last_not_of(' ') - first + 1);
  if (path.empty() || b.header.traceCount == 0 || b.header.sampleCount == 0) return -1;

  // A data block that the format cannot describe is refused before any file exists (an existing
  // name still answers -2 first).
  Plan plan;
  if (!make_plan(b, &plan)) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? -2 : -5;
  }
  Output out;

  // Never over an existing name, never through a symbolic link, no window between test and create.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EEXIST ? -2 : -3;
  out.attach(fd);

  int16_t result = 0;
  for (const char *c = kSignature; *c; ++c) out.u8(uint8_t(*c));
  out.flush();
  if (!out.ok()) {
    result = -4;
  } else {
    write_block_record(out, b, plan);
    if (!out.ok()) result = -5;
  }
  // A close that fails may have lost data: that is a failed write too. A failed write leaves no
  // partial file behind (the file is ours: it was created above).
  if (g_close(fd) != 0 && result == 0) result = -5;
  if (result != 0) ::unlink(path.c_str());
  return result;
}

}  // namespace dbfile32
