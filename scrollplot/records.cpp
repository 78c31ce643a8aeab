/*
 * Keeps records as growing float and double stores: append adds channels times nx floats and three
 * y values per record, growing capacity allocSize records at a time and tracking the first and
 * last y1 and the y2 range. fudgeRecord maps a one-based record number to an index, clamping
 * out-of-range values.
 */
#include "records.h"

#include <algorithm>
#include <cmath>

#include "error.h"

namespace scrollplot {

void Records::clearStores() {
  z.clear();
  y.clear();
  count = 0;
  capacity = 0;
}

void Records::append(const double *zcols, double y1v, double y2v, long long allocSize) {
  size_t perRecord = static_cast<size_t>(channels) * nx();
  if (capacity < count + 1) {
    // Capacity is checked in double first, so the product cannot overflow size_t.
    double newCap = static_cast<double>(capacity) + static_cast<double>(allocSize);
    if (newCap * static_cast<double>(perRecord) > kMaxStoreValues || newCap * 3 > kMaxStoreValues)
      fail("Out of memory.");
    if (!z.resize(static_cast<size_t>(newCap) * perRecord)) fail("Out of memory.");
    if (!y.resize(static_cast<size_t>(newCap) * 3)) fail("Out of memory.");
    capacity = static_cast<long long>(newCap);
  }
  float *dst = &z[static_cast<size_t>(count) * perRecord];
  for (size_t k = 0; k < perRecord; ++k) dst[k] = static_cast<float>(zcols[k]);
  double *yd = &y[3 * static_cast<size_t>(count)];
  yd[0] = y1v;
  yd[1] = y2v;
  yd[2] = y2v;
  // The first record seeds the range that later records widen.
  if (count == 0) {
    firstY1 = y1v;
    minY2 = maxY2 = y2v;
  }
  lastY1 = y1v;
  maxY2 = std::max(maxY2, y2v);
  minY2 = std::min(minY2, y2v);
  ++count;
}

long long fudgeRecord(double irec, long long count, std::string &message) {
  message.clear();
  // Example: irec 3.7 gives index 2; NaN becomes -1 and is reported.
  double idx = std::trunc(irec - 1);
  if (std::isnan(idx)) idx = -1;
  if (idx >= 0 && idx < static_cast<double>(count)) return static_cast<long long>(idx);
  double shown = std::clamp(idx, -1e18, 1e18);
  message = format("irec (%lld) is out of range [0 .. %lld], fudging\n",
                   static_cast<long long>(shown), count);
  // With no records nothing is valid, so -1 is returned after the message.
  if (count == 0) return -1;
  return idx < 0 ? 0 : count - 1;
}

}  // namespace scrollplot
