// The one data block of the process and the file writer (inside libDbfile32.so only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace dbfile32 {

// Text field lengths.
constexpr size_t kBlockLabelLen = 128;
constexpr size_t kXUnitsLen = 60;
constexpr size_t kTraceLabelLen = 50;
constexpr size_t kDofLen = 20;
constexpr size_t kDateTimeLen = 20;
constexpr size_t kUnitsLen = 60;

constexpr int16_t kMaxTraces = 2048;
constexpr int32_t kMaxSamples = 5000000;

// A zero-filled block of float32 values (calloc, so large blocks cost no memory until written).
class FloatStore {
 public:
  bool make(size_t count);  // false when memory runs out; the store is then empty
  void reset() { data_.reset(), size_ = 0; }
  float *data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(float *p) const { std::free(p); }
  };
  std::unique_ptr<float[], Free> data_;
  size_t size_ = 0;
};

struct DataBlockHeader {
  int16_t spacing = 0;
  int16_t valuesPerSample = 0;
  int16_t traceCount = 0;
  int32_t sampleCount = 0;
  float xStart = 0;
  float xIncrement = 0;
  char label[kBlockLabelLen] = {};
  char xUnits[kXUnitsLen] = {};
  int16_t measurementType = 0;
  int16_t givenFormat = 0;
};

struct TraceRecord {
  char label[kTraceLabelLen] = {};
  int16_t traceNumber = 0;
  char degreeOfFreedom[kDofLen] = {};
  char dateTime[kDateTimeLen] = {};
  int16_t measurementType = 0;
  char units[kUnitsLen] = {};
  int16_t valuesPerSample = 0;  // fixed when the samples are made
  FloatStore samples;           // sampleCount * valuesPerSample values
};

struct DataBlock {
  DataBlockHeader header;
  FloatStore xValues;  // made by the sample-count call when spacing is not 1
  std::vector<TraceRecord> traces;
};

// The process's data block: all zero at load, as the library leaves it until INITIALIZEDBFILE.
extern DataBlock g_block;
void reset_for_tests();

// Stores text in a fixed field: blanks at both ends removed, cut to the field, blank-padded.
void set_text(char *field, size_t length, const char *text);
// A field's text as the file carries it: trimmed, characters outside 32..126 other than 178 and
// 181 turned into blanks, trimmed again (no terminating zero).
std::string sanitized(const char *field, size_t length);

// OUTPUTDATABLOCK's work: 0 or -1 to -5.
int16_t write_block(const DataBlock &block, const char *name);

// The close call the writer uses; tests replace it to see a failing close.
extern int (*g_close)(int fd);

}  // namespace dbfile32
