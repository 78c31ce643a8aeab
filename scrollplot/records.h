// One data set of a display: the X vector and the record stores. Records are kept as float32;
// record r, column c, point i sits at (r * channels + c) * nx + i. Y values are kept as
// [y1, y2, y2] per record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace scrollplot {

// Largest store the module will ask for, in values.
constexpr double kMaxStoreValues = 2147483648.0;

struct Records {
  std::vector<double> xvec;
  long long channels = 1;
  std::vector<float> z;
  std::vector<double> y;
  long long count = 0;     // zRecords
  long long capacity = 0;  // records both stores have room for
  double firstY1 = 0, lastY1 = 0, minY2 = 0, maxY2 = 0;

  size_t nx() const { return xvec.size(); }
  // Frees both stores; the X vector and channel count stay.
  void clearStores();
  // Appends one record: zcols holds nx * channels values, column-major. Grows both stores by
  // allocSize records when full ("Out of memory." when that fails; what is stored stays intact).
  void append(const double *zcols, double y1, double y2, long long allocSize);
  float value(long long r, long long c, size_t i) const {
    return z[(static_cast<size_t>(r) * static_cast<size_t>(channels) + static_cast<size_t>(c)) *
                 nx() +
             i];
  }
  double y1(long long r) const { return y[3 * static_cast<size_t>(r)]; }
  double y2(long long r) const { return y[3 * static_cast<size_t>(r) + 1]; }
  double y3(long long r) const { return y[3 * static_cast<size_t>(r) + 2]; }
};

// The 0-based record index of a 1-based record number, limited to [0, count - 1]. When it had to
// be limited, message holds the "fudging" text. Returns -1 when there are no records.
long long fudgeRecord(double irec, long long count, std::string &message);

}  // namespace scrollplot
