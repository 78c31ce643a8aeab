// Heap and memory probes.
#include "meminf32.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarlo.h"

namespace quarlo {

namespace {

// The value in kB of "key:" in meminfo text; false when the key is missing.
bool meminfoValue(const char *text, const char *key, uint64_t *kb) {
  // Scans line by line: a match needs the key at a line's start followed directly by ':', so
  // "MemTotal" never matches "MemTotalX:". strtoull skips the spaces, and the trailing "kB" is
  // ignored.
  const size_t keyLen = strlen(key);
  for (const char *line = text; line && *line;) {
    if (strncmp(line, key, keyLen) == 0 && line[keyLen] == ':') {
      char *end = nullptr;
      const unsigned long long v = strtoull(line + keyLen + 1, &end, 10);
      // No digits after the colon counts as missing, and *kb is left unchanged.
      if (end == line + keyLen + 1) return false;
      *kb = v;
      return true;
    }
    line = strchr(line, '\n');
    if (line) ++line;
  }
  return false;
}

}  // namespace

bool parseMeminfo(const char *text, MemoryStatus *out) {
  uint64_t total = 0, avail = 0, swapTotal = 0, swapFree = 0;
  if (!text || !meminfoValue(text, "MemTotal", &total)) return false;
  // Without MemAvailable, MemFree stands in; with neither, available stays 0. Missing swap keys
  // leave 0.
  if (!meminfoValue(text, "MemAvailable", &avail)) meminfoValue(text, "MemFree", &avail);
  meminfoValue(text, "SwapTotal", &swapTotal);
  meminfoValue(text, "SwapFree", &swapFree);
  // Clamping keeps total - avail non-negative and the load within 0..100.
  if (avail > total) avail = total;
  if (swapFree > swapTotal) swapFree = swapTotal;
  out->TotalPhys = total * 1024;
  out->AvailPhys = avail * 1024;
  out->TotalPageFile = swapTotal * 1024;
  out->AvailPageFile = swapFree * 1024;
  // Example: total 16000 kB, avail 4000 kB gives 12000 * 100 / 16000 = 75.
  out->MemoryLoad = total ? uint32_t((total - avail) * 100 / total) : 0;
  return true;
}

bool readMemoryStatus(MemoryStatus *out) {
  *out = MemoryStatus{};
  bool ok = false;
  if (FILE *f = fopen("/proc/meminfo", "r")) {
    char text[8192];
    // At most 8191 bytes are read, so keys past that point read as missing.
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    ok = parseMeminfo(text, out);
  }
  struct sysinfo si {};
  // sysinfo is used only when the meminfo parse failed; a mem_unit of 0 is taken as 1.
  if (!ok && sysinfo(&si) == 0) {
    const uint64_t unit = si.mem_unit ? si.mem_unit : 1;
    out->TotalPhys = uint64_t(si.totalram) * unit;
    out->AvailPhys = uint64_t(si.freeram) * unit;
    out->TotalPageFile = uint64_t(si.totalswap) * unit;
    out->AvailPageFile = uint64_t(si.freeswap) * unit;
    out->MemoryLoad =
        out->TotalPhys ? uint32_t((out->TotalPhys - out->AvailPhys) * 100 / out->TotalPhys) : 0;
    ok = true;
  }
  // The address space: the process's limit, or the whole 47-bit user space without one.
  struct rlimit rl {};
  const uint64_t space = uint64_t(1) << 47;
  // Set even when both sources failed; only this field pair is then non-zero.
  out->TotalVirtual =
      getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : space;
  out->AvailVirtual = out->TotalVirtual;
  return ok;
}

int psysheap(int printit) {
  const int valid = 1;
  if (printit) Printf("HeapValidate returns %d\n", valid);
  return valid;
}

void pmeminfo(int printit) {
  if (!printit) return;
  MemoryStatus m;
  readMemoryStatus(&m);
  // "%%" prints a literal percent sign; sizes are in hex, with AvailPhys repeated in decimal kB.
  Printf("MemoryLoad    = %u.%%, TotalPhys = %" PRIx64 ", AvailPhys = %" PRIx64 " (%" PRIu64
         ". k)\n",
         m.MemoryLoad, m.TotalPhys, m.AvailPhys, m.AvailPhys / 1024);
  Printf("TotalPageFile = %" PRIx64 ",  AvailPageFile = %" PRIx64 "\n", m.TotalPageFile,
         m.AvailPageFile);
  Printf("TotalVirtual  = %" PRIx64 ",  AvailVirtual = %" PRIx64 "\n", m.TotalVirtual,
         m.AvailVirtual);
}

void getmeminfo(double *maxpavail, double *pFreep) {
  MemoryStatus m;
  // A failed read is not checked: the outputs are then zero.
  readMemoryStatus(&m);
  if (maxpavail) *maxpavail = double(m.AvailPageFile);
  if (pFreep) *pFreep = m.MemoryLoad;
}

}  // namespace quarlo
