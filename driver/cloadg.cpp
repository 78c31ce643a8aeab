// The firmware download into a box: blocks, the 230 fall-back, checksum, PROM patches, start.
#include "cloadg.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cloadsub.h"
#include "qrlinq.h"
#include "qrlinq_scan.h"
#include "qrlscsi_xfer.h"
#include "quarlo.h"

namespace quarlo {

// Downloads a COFF firmware image into one box and starts it, reaching the box only through the
// ops table in g_load.port. loadandgo inquires the target, checks the record, then reads and
// parses the whole image before anything is written. It may write the PROM patches and the manager
// name, clears the error and checksum counters, writes the sections through writeImage, coffLoad
// and mem_write, and starts the box. All steps share g_load: loaderror stops every later write
// once set, LoadBufsize can shrink mid-load after a 230 answer, and loadcksum sums the written
// words.
LoaderState g_load;

void loaderResetForTests() {
  g_load = LoaderState{};
}

namespace {

// Word address on page 0 that receives the first 8 bytes of the adapter's manager name when
// patching is enabled.
constexpr uint32_t kManagerNameAddress = 0xC00000;
constexpr size_t kMaxImageBytes = size_t(64) << 20;  // a whole page of 2^24 words

// PROM patch data: the DRAM limit word and the interrupt patch (written little-endian).
constexpr uint32_t dramlimit = 0x00C3FC00;
// Written as 19 little-endian words at word 0x810AC, and only for PROM version 2.
constexpr uint32_t patchint[19] = {0x600010B7, 0x620012DB, 0x0F200000, 0x082044AB, 0x10600001,
                                   0x152044AB, 0x0E200000, 0x60001109, 0x620010E5, 0x600010BB,
                                   0x60001109, 0x03760001, 0x74000021, 0x620021DA, 0x600010AD,
                                   0x03760101, 0x74000021, 0x62002349, 0x60001109};

// False when no port is bound or the port has no tracing hook.
bool tracing() {
  const LoaderPort *p = g_load.port;
  return p && p->tracing && p->tracing(p->ctx);
}

void putLe32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Only 1..4087 change LoadBufsize, rounded down to whole words with a minimum of 8. For example
// 1003 gives 1000 and 5 gives 8. Any other value leaves the current size, including a 900 set by
// an earlier reduction.
void setBufsize(int xfersize) {
  if (xfersize > 0 && xfersize < kDefaultLoadBufsize)
    g_load.LoadBufsize = int(usableBlockBytes(uint32_t(xfersize)));
}

// The message is cut to the 160 bytes of lastImageError.
void refuse(const char *fmt, const char *name, const char *reason) {
  snprintf(g_load.lastImageError, sizeof g_load.lastImageError, fmt, name, reason);
}

// An image read whole and checked.
struct ImageFile {
  std::vector<uint8_t> bytes;
  // Parsed in place: its section data point into bytes, so both must stay together.
  CoffImage image;
};

// Reads and checks the image. A file that cannot be opened is reported by the caller; a file that
// cannot be read whole or is not a loadable image is reported here with the reason.
bool openImage(const char *fname, bool verbo, ImageFile *out) {
  const std::string name = imageFileName(fname);
  // Cleared so a successful open leaves no stale reason behind.
  g_load.lastImageError[0] = 0;
  FILE *f = fopen(name.c_str(), "rb");
  if (!f) {
    refuse("%s: %s", name.c_str(), strerror(errno));
    return false;
  }
  std::vector<uint8_t> &bytes = out->bytes;
  bool ok = true;
  uint8_t chunk[65536];
  for (;;) {
    const size_t n = fread(chunk, 1, sizeof chunk, f);
    bytes.insert(bytes.end(), chunk, chunk + n);
    // Checked after appending, so a file of exactly 64 MiB passes and a larger one is refused.
    if (bytes.size() > kMaxImageBytes) {
      refuse("%s: %s", name.c_str(), "larger than 64 MiB");
      ok = false;
      break;
    }
    // A short read means end of file or an error, and ferror tells them apart. A file whose size
    // is a multiple of 65536 ends on a further read of 0 bytes.
    if (n < sizeof chunk) {
      if (ferror(f)) {
        refuse("%s: read error: %s", name.c_str(), strerror(errno));
        ok = false;
      }
      break;
    }
  }
  fclose(f);
  std::string why;
  if (ok && !coffParse(bytes.data(), bytes.size(), &out->image, &why)) {
    refuse("%s: %s", name.c_str(), why.c_str());
    ok = false;
  }
  if (!ok) {
    Printf("\nNot a loadable image: %s\n", g_load.lastImageError);
    return false;
  }
  // 0 when the image has no 28-byte optional header.
  g_load.entrypt = out->image.has_aout ? out->image.aout.entrypt : 0;
  if (verbo)
    Printf("\nImage %s: %u sections, entry point 0x%X\n", name.c_str(), out->image.fh.f_nscns,
           unsigned(g_load.entrypt));
  return true;
}

void writeImage(const ImageFile &f) {
  BlockWriter out;
  // Read again for each block, so a reduction to 900 made by mem_write takes effect for the
  // following blocks. The max keeps the size at least 1.
  out.blockBytes = [](void *) { return uint32_t(std::max(g_load.LoadBufsize, 1)); };
  out.write = [](void *, const uint8_t *bytes, uint32_t nbytes, uint32_t addr, uint8_t page) {
    mem_write(bytes, nbytes, addr, page);
  };
  coffLoad(f.image, out);
}

}  // namespace

const LoaderPort &transportPort() {
  // Built once on first use with a null ctx; the hooks reach the transport through g_xfer and
  // g_inq.
  static const LoaderPort port = [] {
    LoaderPort p;
    p.inquire = [](void *, int target) { return inquire(target, g_xfer.HA); };
    p.write = [](void *, int target, const uint8_t *bytes, uint32_t nbytes, uint32_t addr,
                 uint8_t page) { return writebuf(target, 0, bytes, nbytes, addr, page); };
    p.start = [](void *, int target, uint32_t addr) {
      return writebuf(target, 0, nullptr, 0, addr, 0);
    };
    p.managerName = [](void *, char name[16]) { memcpy(name, g_xfer.ASPImgrName, 16); };
    p.tracing = [](void *) { return g_xfer.DBmex; };
    return p;
  }();
  return port;
}

std::string imageFileName(const char *fname) {
  std::string name = fname ? fname : "";
  const size_t slash = name.find_last_of("\\/");
  const size_t dot = name.rfind('.');
  // For example "fw" becomes "fw.out", "fw.bin" stays, and "dir.v2/fw" becomes "dir.v2/fw.out"
  // because its dot lies before the slash.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) name += ".out";
  return name;
}

uint8_t isrunningAfterLoad(int code) {
  return code == kLoadStarted ? 1 : code == kLoadRunning ? 2 : 0;
}

void upcksum(const uint8_t *buffer, uint32_t nbytes, uint32_t addr) {
  LoaderState &L = g_load;
  // addr is a word address and the block holds nbytes/4 words; 1 to 3 trailing bytes are left out
  // of the sum and counted here.
  if (nbytes % 4) ++L.loadckerr;
  // 64-bit bounds keep addr plus the word count from wrapping.
  const uint64_t first = addr, end = first + nbytes / 4;
  if (first > L.maxaddr || end <= L.minaddr) return;
  // Sums only the overlap with [minaddr, maxaddr), wrapping modulo 2^32. For example 64 words at
  // 0x1030 cover 0x1030..0x106F, so words 0x1040..0x106F are added, starting at byte 64.
  const uint64_t lo = std::max<uint64_t>(first, L.minaddr), hi = std::min<uint64_t>(end, L.maxaddr);
  for (uint64_t w = lo; w < hi; ++w) L.loadcksum += le32(buffer + 4 * (w - first));
}

void mem_write(const uint8_t *buffer, uint32_t nbytes, uint32_t addr, uint8_t page) {
  LoaderState &L = g_load;
  if (L.loaderror) return;
  const LoaderPort *p = L.port;
  // Without a port or write hook the block counts as failed with 2.
  const int flag = p && p->write ? p->write(p->ctx, g_inq.write_target, buffer, nbytes, addr, page)
                                 : 2;  // no transport: no request block
  if (flag == 230 && nbytes > uint32_t(kReducedLoadBufsize)) {
    // Too big for the box or the transport: 900-byte blocks from now on, this one in pieces, each
    // counted in the checksum by itself.
    L.LoadBufsize = kReducedLoadBufsize;
    Printstr("\nReducing TransferSize");
    // Each piece is written at its own word address, so 4088 bytes go as 900, 900, 900, 900 and
    // 488 bytes at addr, +225, +450, +675 and +900. A piece that gets 230 again fails the load,
    // and the loop stops once loaderror is set.
    for (uint32_t off = 0; off < nbytes && !L.loaderror; off += kReducedLoadBufsize)
      mem_write(buffer + off, std::min<uint32_t>(kReducedLoadBufsize, nbytes - off), addr + off / 4,
                page);
    return;
  }
  // Runs before the result is checked, so the words of a failed block are summed as well.
  upcksum(buffer, nbytes, addr);
  if (flag == 1) return;
  // Any other answer fails the load, 230 for a block that cannot be made smaller included.
  L.lastWBerror = flag;
  if (tracing()) Printf("WB error: iErr = %x\n", flag);
  ++L.loaderror;
}

bool bootnewcode(uint32_t addr) {
  const LoaderPort *p = g_load.port;
  const int flag = p && p->start ? p->start(p->ctx, g_inq.write_target, addr) : 2;
  if (flag == 1) return true;
  g_load.lastWBerror = flag;
  ++g_load.loaderror;
  return false;
}

void patchPROM(int ver) {
  uint8_t limit[4];
  putLe32(limit, dramlimit);
  // Both versions get the DRAM limit word, at a word address that depends on the version.
  mem_write(limit, sizeof limit, ver == 2 ? 0x844B3 : 0x82B6A, 0);
  if (ver == 2) {
    uint8_t code[sizeof patchint];
    for (size_t i = 0; i < std::size(patchint); ++i) putLe32(code + 4 * i, patchint[i]);
    mem_write(code, sizeof code, 0x810AC, 0);
  }
}

int cloadmain(const char *fname, bool verbo, int xfersize) {
  // Unlike loadandgo, this clears no counters and checks no port: a return of 0 means only that
  // the image was read and parsed, while write failures stay in g_load.loaderror.
  setBufsize(xfersize);
  ImageFile f;
  if (!openImage(fname, verbo, &f)) return 1;
  writeImage(f);
  return 0;
}

int loadandgo(const char *fname, int itarg) {
  LoaderState &L = g_load;
  if (itarg < 0 || itarg >= kScsiIds || !L.port || !L.port->inquire) return kLoadNoInstrument;
  // The transfer result is not used: the decision rests on the record the inquiry leaves in g_inq.
  L.port->inquire(L.port->ctx, itarg);
  const SCSIidConfig &rec = g_inq.scsiFig[itarg];
  if (!rec.isApplionflag) return kLoadNoInstrument;
  // Set before the running check, so a box that already runs still becomes the write target.
  g_inq.write_target = itarg;
  if (rec.isrunning) return kLoadRunning;
  L.loaderror = 0;
  const bool trace = tracing();
  if (trace) Printstr("\n");

  setBufsize(L.XferSize);
  ImageFile f;
  if (!openImage(fname, trace, &f)) return kLoadNoImage;

  if (L.DBpatchEnable) {
    // Compares only the first 4 characters: "1.02" gives 2, "1.00" gives 0, and any other version
    // is left unpatched.
    const int ver = !strncmp(rec.promver, "1.02", 4)   ? 2
                    : !strncmp(rec.promver, "1.00", 4) ? 0
                                                       : -1;
    if (ver >= 0) {
      Printstr("!");
      patchPROM(ver);
      if (L.loaderror) return kLoadWriteFailed;
    }
    // Zeroed, so 8 zero bytes are written when the port has no manager-name hook.
    char name[16] = {};
    if (L.port->managerName) L.port->managerName(L.port->ctx, name);
    mem_write(reinterpret_cast<const uint8_t *>(name), 8, kManagerNameAddress, 0);
    if (L.loaderror) return kLoadWriteFailed;
  }

  // Counters cleared after the patches, so loadcksum and loadckerr cover only the image's words.
  L.loaderror = 0;
  L.loadckerr = 0;
  L.loadcksum = 0;
  writeImage(f);
  if (L.loaderror) return kLoadWriteFailed;
  // Starts at the fixed kStartAddress, not at the image's entry point.
  return bootnewcode(kStartAddress) ? kLoadStarted : kLoadWriteFailed;
}

}  // namespace quarlo
