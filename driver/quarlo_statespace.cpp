// "statespace": the model download and its start and stop packets.
#include "quarlo_statespace.h"

#include <vector>

#include "quarlo_packets.h"
#include "quarlo_setup.h"

namespace quarlo {

namespace {

constexpr const char *zStateSpace[] = {"go", "stop", ""};
constexpr int kGo = 0;
constexpr uint8_t kEventFeabort = 8;
constexpr size_t kMaxOrder = 250;
constexpr size_t kMaxDRows = 2, kMaxDCols = 4;  // D's packet has 8 value places, 4 per row

// "go" with its options, or "stop"; an unknown word is reported and nothing is sent (a misspelt
// "stop" must not start the model).
void startOrStop(int n, Args prhs) {
  const int which = ArgDecode(prhs, 1, n, zStateSpace);
  if (which < 0) return;
  if (which != kGo) {
    SendIt2All(build(qEvent{kEventFeabort}));
    return;
  }
  qStateSpaceStart go;
  for (int k = 2; k <= n; ++k) {
    if (prhs[k] && mxIsChar(prhs[k])) {
      char word[2] = {};
      argText(prhs[k], word, sizeof word);
      if (word[0] == 'n' || word[0] == 'N') go.nflag = true;
    } else {
      go.count = uint8_t(ArgI(prhs, k, n, 1, 64));
      if (g_args.badarg) return;
    }
  }
  SendIt2All(build(go));
}

// The matrix at position k in row-major order.
std::vector<float> rowMajor(const matrix *a) {
  const size_t rows = size_t(mxGetM(a)), cols = size_t(mxGetN(a));
  const double *pr = mxGetPr(a);
  std::vector<float> v(rows * cols);
  if (!pr) return v;
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) v[r * cols + c] = float(pr[c * rows + r]);
  return v;
}

void modelDownload(int n, Args prhs, double *result) {
  *result = 0;
  if (n != 5) {
    err("6 input parameters required:'statespace',A,B,C,D,x0");
    return;
  }
  for (int k = 1; k <= 5; ++k) {
    if (!isFullDouble(prhs[k])) {
      err("All input params must be numbers\n");
      return;
    }
  }
  const matrix *A = prhs[1], *B = prhs[2], *C = prhs[3], *D = prhs[4], *x0 = prhs[5];
  const size_t N = size_t(mxGetN(A)), m = size_t(mxGetN(B)), p = size_t(mxGetM(C));
  auto rows = [](const matrix *a) { return size_t(mxGetM(a)); };
  auto cols = [](const matrix *a) { return size_t(mxGetN(a)); };
  // A must be N x N: a row count of its own would take the values of the next row.
  if (N == 0 || rows(A) != N) {
    err("A is dimensioned incorrectly.");
    return;
  }
  if (rows(B) != N) {
    err("B is dimensioned incorrectly.");
    return;
  }
  if (cols(C) != N) {
    err("C is dimensioned incorrectly.");
    return;
  }
  // D's packet holds at most 2 rows of 4 values.
  if (rows(D) != p || cols(D) != m || p > kMaxDRows || m > kMaxDCols) {
    err("D is dimensioned incorrectly.");
    return;
  }
  if (cols(x0) != 1) {
    err("x0 must be a column vector.");
    return;
  }
  if (rows(x0) != N) {
    err("x0 is dimensioned incorrectly.");
    return;
  }
  if (N > kMaxOrder) return;

  const std::vector<float> a = rowMajor(A), b = rowMajor(B), c = rowMajor(C), d = rowMajor(D),
                           x = rowMajor(x0);
  const bool siso = m == 1 && p == 1;
  std::vector<Packet> packets;
  auto piece = [&](uint8_t cmd2, size_t index, const float *values, size_t count) {
    qStateSpace s{cmd2, uint8_t(index), uint32_t(N), uint32_t(m), uint32_t(p), {}};
    s.values.assign(values, values + count);
    packets.push_back(build(s));
  };
  for (size_t r = 0; r < (siso ? 1 : N); ++r) piece(0, siso ? 255 : r, &a[r * N], N);
  for (size_t i = 0; i < (siso ? 0 : m); ++i) piece(1, i, &b[i * N], N);
  for (size_t o = 0; o < p; ++o) piece(2, o, &c[o * N], N);
  float dv[kMaxDRows * kMaxDCols] = {};
  for (size_t r = 0; r < p; ++r)
    for (size_t k = 0; k < m; ++k) dv[4 * r + k] = d[r * m + k];
  piece(3, 0, dv, 8);
  piece(4, 0, x.data(), N);

  for (const Packet &pk : packets) SendIt2All(pk);
  *result = double(packets.size());
}

}  // namespace

void StateSpace(int n, Args prhs, double *result) {
  if (n >= 1 && prhs[1] && mxIsChar(prhs[1])) {
    startOrStop(n, prhs);
    return;
  }
  modelDownload(n, prhs, result);
}

void statespaceOp(int, matrix *[], int n, Args prhs, double *result) {
  if (hasStateSpace()) StateSpace(n, prhs, result);
}

}  // namespace quarlo
