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

namespace {

struct Reader {
  const uint8_t *p;
  size_t left;
  uint8_t byte() {
    if (!left) return 0;
    --left;
    return *p++;
  }
  int16_t i16() { return int16_t(byte() | byte() << 8); }
  float real() {
    const uint8_t b = byte();
    if (b == 0xFF) return __builtin_nanf("");
    return float(int8_t(byte())) * (b & 1 ? 1e30f : 0.25f);
  }
  std::string text() {
    std::string s;
    const size_t n = byte() % 8 == 0 ? 300 : byte() % 12;
    for (size_t i = 0; i < n; ++i) s += char(byte() | 1);  // no zero inside
    return s;
  }
};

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
  Reader in{data, size};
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
        x = in.real();
        SETDATABLOCKXAXISVALUE(in.i16() % 50, &x);
        break;
      case 5:
        x = in.real();
        SETDATABLOCKXAXISSTART(&x);
        break;
      case 6:
        x = in.real();
        SETDATABLOCKXAXISINCREMENT(&x);
        break;
      case 7:
        t = in.text();
        SETDATABLOCKLABEL(in.byte() & 1 ? t.c_str() : nullptr);
        break;
      case 8:
        t = in.text();
        SETDATABLOCKXAXISUNITS(t.c_str());
        break;
      case 9:
        v = in.i16();
        SETDATABLOCKMEASUREMENTTYPE(&v);
        break;
      case 10: {
        const int16_t tr = int16_t(in.byte() % 6 - 1);
        t = in.text();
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
        x = in.real();
        y = in.real();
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
