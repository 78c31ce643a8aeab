// The firmware download: a COFF image (cloadsub) written block by block into the memory of the box
// at `write_target`, with the PROM patches, the adapter's manager name and the start command.
//
// The loader reaches the box only through its port, an ops table in g_load.port (WRITE BUFFER
// commands, INQUIRY with waiting, the manager name): transportPort() over the transport, doubles in
// tests. The scan of the boxes (qrlinq_scan.h) inquires through the same port. Every result code of
// loadandgo is computed from what the port answers.
#pragma once

#include <cstdint>
#include <string>

namespace quarlo {

struct LoaderPort {
  void *ctx = nullptr;
  // INQUIRY to target with waiting, as sendinq does it: afterwards g_inq.scsiFig[target] holds the
  // decoded and settled record (or a cleared one). Returns the transfer result.
  int (*inquire)(void *ctx, int target) = nullptr;
  // WRITE BUFFER mode 0 of nbytes bytes to word address addr on page, to target on LUN 0, waiting
  // WaitLimitSend. Returns the transfer result: 1 done; 230 the block is too big for the box or the
  // transport (nothing was written; smaller pieces may pass); 0 the wait ran out (the command has
  // been aborted); any other value a failure.
  int (*write)(void *ctx, int target, const uint8_t *bytes, uint32_t nbytes, uint32_t addr,
               uint8_t page) = nullptr;
  // WRITE BUFFER mode 1 without data: start execution at word address addr. Result as write.
  int (*start)(void *ctx, int target, uint32_t addr) = nullptr;
  // The ASPI manager name from the host adapter inquiry, zero-padded to 16 bytes. Optional.
  void (*managerName)(void *ctx, char name[16]) = nullptr;
  // Whether transport tracing is on. Optional.
  bool (*tracing)(void *ctx) = nullptr;
};

// loadandgo's results.
enum LoadResult : int {
  kLoadStarted = 0,       // loaded and started
  kLoadNoInstrument = 1,  // the id holds no instrument
  kLoadNoImage = 2,       // image missing, unreadable or not loadable
  kLoadRunning = 4,       // the application runs already
  kLoadWriteFailed = 5,   // a write or the start failed
};

constexpr uint32_t kStartAddress = 0x1000;
constexpr int kDefaultLoadBufsize = 4088, kReducedLoadBufsize = 900;

struct LoaderState {
  const LoaderPort *port = nullptr;
  int loaderror = 0;  // failed writes; once non-zero every further write is skipped
  int LoadBufsize = kDefaultLoadBufsize;
  uint32_t loadcksum = 0;  // sum of the words written inside [minaddr, maxaddr)
  uint32_t minaddr = 0x1040, maxaddr = 0x6300;
  int loadckerr = 0;  // blocks whose length is not a multiple of 4
  bool DBpatchEnable = true;
  int XferSize = 0;
  int lastWBerror = 0;            // result of the last failed write, for the diagnostics
  int32_t entrypt = 0;            // entry point of the last image's optional header
  char lastImageError[160] = {};  // why the last image was refused
};
extern LoaderState g_load;
void loaderResetForTests();

// The port over the transport: inquire (qrlinq_scan.h) on the adapter in use, waited WRITE BUFFER
// on LUN 0, the adapter's manager name, transport tracing.
const LoaderPort &transportPort();

// Loads the image fname into the instrument at itarg and starts it (kLoad* results). The image is
// read and checked before anything is written: a missing or broken image leaves the box untouched.
int loadandgo(const char *fname, int itarg);
// Loads the image into write_target: 0 loaded, 1 the file cannot be opened or is not loadable.
// 0 < xfersize < 4088 sets LoadBufsize (rounded down to a multiple of 4).
int cloadmain(const char *fname, bool verbo, int xfersize);
// Writes one block to box memory of write_target; a 230 answer shrinks the blocks to 900 bytes.
void mem_write(const uint8_t *buffer, uint32_t nbytes, uint32_t addr, uint8_t page);
// Starts execution at a word address; false (and a load error counted) when that failed.
bool bootnewcode(uint32_t addr);
// Writes the patches for PROM 1.02 (ver 2) or 1.00 (any other ver).
void patchPROM(int ver);
// Adds the words of a block that lie inside [minaddr, maxaddr) to loadcksum.
void upcksum(const uint8_t *buffer, uint32_t nbytes, uint32_t addr);

// The file name a download opens: ".out" appended when no "." follows the last "\" or "/".
std::string imageFileName(const char *fname);
// The record's isrunning after a download with result code: 1 started now (0), 2 the application
// was running already (4), else 0.
uint8_t isrunningAfterLoad(int code);

}  // namespace quarlo
