// One data set of a display: the X vector and the record stores. Records are kept as float32;
// record r, column c, point i sits at (r * channels + c) * nx + i. Y values are kept as
// [y1, y2, y2] per record.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace scrollplot {

// Largest store the module will ask for, in values.
constexpr double kMaxStoreValues = 2147483648.0;

// Plain values in one block that grows in place where the allocator can (realloc), as the
// stores grow by AllocSize records at a time; new room is not cleared.
template <typename T>
class GrowStore {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  GrowStore() = default;
  GrowStore(const GrowStore &) = delete;
  GrowStore &operator=(const GrowStore &) = delete;
  GrowStore(GrowStore &&o) noexcept
      : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  GrowStore &operator=(GrowStore &&o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    return *this;
  }
  ~GrowStore() { std::free(p_); }

  // False (and nothing changed) when the memory is not to be had.
  bool resize(size_t n) {
    if (n == 0) {
      clear();
      return true;
    }
    void *q = std::realloc(p_, n * sizeof(T));
    if (!q) return false;
    p_ = static_cast<T *>(q);
    n_ = n;
    return true;
  }
  void clear() {
    std::free(p_);
    p_ = nullptr;
    n_ = 0;
  }
  size_t size() const { return n_; }
  T *data() { return p_; }
  T &operator[](size_t i) { return p_[i]; }
  const T &operator[](size_t i) const { return p_[i]; }

 private:
  T *p_ = nullptr;
  size_t n_ = 0;
};

struct Records {
  std::vector<double> xvec;
  long long channels = 1;
  GrowStore<float> z;
  GrowStore<double> y;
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
