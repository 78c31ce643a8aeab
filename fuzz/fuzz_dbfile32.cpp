// Sequences of Dbfile32 calls with any arguments (sizes out of range, indices anywhere, null and
// long texts, NaN samples), each ending in a write to a fresh file of a private folder: a refused
// write leaves no file, a write that succeeds leaves one.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbfile32.h"
#include "fuzz_input.h"

namespace {

// A number: NaN, huge, or a small multiple of a quarter.
float real(FuzzInput &in) {
  const uint8_t b = in.byte();
  if (b == 0xFF) return __builtin_nanf("");
  return float(int8_t(in.byte())) * (b & 1 ? 1e30f : 0.25f);
}

// A text without zeros inside: short, or 300 characters.
std::string text(FuzzInput &in) {
  std::string s;
  const size_t n = in.byte() % 8 == 0 ? 300 : in.byte() % 12;
  for (size_t i = 0; i < n; ++i) s += char(in.byte() | 1);
  return s;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const std::string &folder() {
  static const std::string f = [] {
    char tmpl[] = "/tmp/fuzz_dbfile32_XXXXXX";
    check(mkdtemp(tmpl) != nullptr);
    return std::string(tmpl);
  }();
  return f;
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in{data, size};
  INITIALIZEDBFILE();
  int16_t traces = 0;
  for (int calls = 0; in.left && calls < 64; ++calls) {
    const uint8_t op = in.byte();
    int16_t v = 0;
    float x = 0, y = 0;
    std::string t;
    switch (op % 16) {
      case 0:
        v = in.i16() % 5;
        SETDATABLOCKXAXISSPACING(&v);
        break;
      case 1:
        v = in.i16() % 4;
        SETDATABLOCKTRACEDATAFORMAT(&v);
        break;
      case 2:
        v = int16_t(in.byte() % 8 == 0 ? in.i16() : in.byte() % 5);
        SETDATABLOCKNUMBEROFTRACES(&v);
        break;
      case 3: {
        // Small blocks, and the bounds (a valid block of millions of samples is only slow).
        const int32_t edge[] = {0, -1, 5000001, INT32_MIN};
        const int32_t n = in.byte() % 8 == 0 ? edge[in.byte() % 4] : in.byte() % 40;
        SETDATABLOCKNUMBEROFSAMPLES(&n);
        break;
      }
      case 4:
        x = real(in);
        SETDATABLOCKXAXISVALUE(in.i16() % 50, &x);
        break;
      case 5:
        x = real(in);
        SETDATABLOCKXAXISSTART(&x);
        break;
      case 6:
        x = real(in);
        SETDATABLOCKXAXISINCREMENT(&x);
        break;
      case 7:
        t = text(in);
        SETDATABLOCKLABEL(in.byte() & 1 ? t.c_str() : nullptr);
        break;
      case 8:
        t = text(in);
        SETDATABLOCKXAXISUNITS(t.c_str());
        break;
      case 9:
        v = in.i16();
        SETDATABLOCKMEASUREMENTTYPE(&v);
        break;
      case 10: {
        const int16_t tr = int16_t(in.byte() % 6 - 1);
        t = text(in);
        const char *s = in.byte() & 1 ? t.c_str() : nullptr;
        switch (in.byte() % 4) {
          case 0:
            SETTRACELABEL(&tr, s);
            break;
          case 1:
            SETTRACEMEASUREMENTUNITS(&tr, s);
            break;
          case 2:
            SETTRACEDEGREEOFFREEDOM(&tr, s);
            break;
          default:
            SETTRACEDATEANDTIME(&tr, s);
            break;
        }
        break;
      }
      case 11: {
        const int16_t tr = int16_t(in.byte() % 6 - 1);
        v = in.i16();
        SETTRACEMEASUREMENTTYPE(&tr, &v);
        break;
      }
      case 12:
      case 13: {
        const int16_t tr = int16_t(in.byte() % 6 - 1);
        x = real(in);
        y = real(in);
        SETTRACESAMPLEVALUE(&tr, in.i16() % 50, &x, in.byte() & 1 ? &y : nullptr);
        break;
      }
      case 14:
        v = int16_t(in.byte() % 8 == 0 ? in.i16() : in.byte() % 4);
        APPENDNEWTRACES(&v);
        break;
      default:
        INITIALIZEDBFILE();
        break;
    }
    traces = GETDATABLOCKNUMBEROFTRACES();
    check(traces >= 0 && traces <= 2048);
  }
  const std::string path = folder() + "/block.txt";
  const int16_t r = OUTPUTDATABLOCK(path.c_str());
  check(r <= 0 && r >= -5 && r != -2);
  check(exists(path) == (r == 0));
  if (r == 0) check(OUTPUTDATABLOCK(path.c_str()) == -2);  // never overwritten
  unlink(path.c_str());
  return 0;
}
