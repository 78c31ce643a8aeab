// Heap and memory probes of the service operations: the heap check and the system's memory status
// (physical memory, swap as the paging file, address space), read from /proc/meminfo and sysinfo.
#pragma once

#include <cstdint>

namespace quarlo {

// The memory status, in bytes, with the memory load in percent of physical memory in use.
struct MemoryStatus {
  uint32_t MemoryLoad = 0;
  uint64_t TotalPhys = 0, AvailPhys = 0;
  uint64_t TotalPageFile = 0, AvailPageFile = 0;
  uint64_t TotalVirtual = 0, AvailVirtual = 0;
};

// Reads the memory status; false when neither source could be read (the record stays zero).
bool readMemoryStatus(MemoryStatus *out);
// Parses the text of /proc/meminfo into out (MemTotal, MemAvailable or MemFree, SwapTotal,
// SwapFree); false when MemTotal is missing.
bool parseMeminfo(const char *text, MemoryStatus *out);

// Validates the process heap: on Linux the allocator checks itself on every call, so the heap
// counts as valid (1). Prints "HeapValidate returns %d\n" when asked.
int psysheap(int printit);
// Prints the memory status (three lines) when asked.
void pmeminfo(int printit);
// Available paging-file (swap) bytes into *maxpavail and the memory load in percent into *pFreep.
void getmeminfo(double *maxpavail, double *pFreep);

}  // namespace quarlo
