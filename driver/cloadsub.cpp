// TI COFF images: header reading and checks, blocks, autoinitialisation records.
#include "cloadsub.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace quarlo {

namespace {

// Parses a TI COFF image held in memory and writes its loadable contents through a BlockWriter.
// coffParse finds the byte order from the magic, reads the file header, the optional header and
// the section headers, and locates .cinit and .bss. It checks that every section to be copied and
// every .cinit record lies inside the file and the 24-bit word space, so coffLoad can then write
// without further checks. coffLoad copies each section in blocks of the writer's current size,
// then replays the .cinit records, each writing its words at its own address. The image points
// into the caller's bytes, which must outlive it.
constexpr size_t kFileHdrBytes = 20, kAoutBytes = 28, kScnHdrBytes = 40;

// Reads header fields in the file's byte order.
struct HeaderReader {
  const uint8_t *p;
  // Set when the magic only matches after swapping; every later header field is then swapped too.
  bool swapped;
  uint16_t u16(size_t at) const {
    uint16_t v;
    memcpy(&v, p + at, 2);
    return swapped ? __builtin_bswap16(v) : v;
  }
  int32_t i32(size_t at) const {
    uint32_t v;
    memcpy(&v, p + at, 4);
    return int32_t(swapped ? __builtin_bswap32(v) : v);
  }
};

// A 32-bit word of .cinit in the target's byte order.
uint32_t targetWord(const uint8_t *p, bool big) {
  return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
             : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

bool fail(std::string *why, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Fills why, cut to 159 characters, when it is not null, and returns false so callers can return
// its result.
bool fail(std::string *why, const char *format, ...) {
  if (why) {
    char buf[160];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    *why = buf;
  }
  return false;
}

std::string name8(const scnhdr &s) {
  // At most 8 characters, with non-printing bytes shown as '?', for use in messages.
  std::string n(s.s_name, strnlen(s.s_name, 8));
  for (char &c : n)
    if (c < 0x20 || c > 0x7E) c = '?';
  return n;
}

bool hasData(const scnhdr &s) {
  // A section with a zero data offset or zero size has nothing in the file and is never written.
  return s.s_scnptr != 0 && s.s_size != 0;
}

// The section's raw data lie inside the file.
bool checkData(const CoffImage &img, int i, std::string *why) {
  const scnhdr &s = img.sections[i];
  if (s.s_size < 0 || s.s_scnptr < 0)
    return fail(why, "section %d (%s): negative size or data offset", i + 1, name8(s).c_str());
  // s_size counts 4-byte words, and 64-bit arithmetic keeps the sum from wrapping.
  if (uint64_t(s.s_scnptr) + 4 * uint64_t(s.s_size) > img.size)
    return fail(why, "section %d (%s): %d words at offset %d run past the end of the file", i + 1,
                name8(s).c_str(), s.s_size, s.s_scnptr);
  return true;
}

// The .cinit table: every record lies inside the section and writes below word 2^24.
bool checkCinit(const CoffImage &img, std::string *why) {
  const scnhdr &s = img.sections[img.cinit];
  const uint8_t *p = img.file + s.s_scnptr;
  const uint64_t len = 4 * uint64_t(s.s_size);
  uint64_t off = 0;
  // Each record is a word count n, a word address, then n words; a count of 0 ends the table. If
  // fewer than 4 bytes remain, the table ends without one. In a 20-byte section, a record with n =
  // 2 uses bytes 0..15, and a non-zero count at byte 16 then fails as cut short.
  while (off + 4 <= len) {
    const uint32_t n = targetWord(p + off, img.big_e_target);
    if (n == 0) break;
    const unsigned at = unsigned(off / 4);
    if (off + 8 > len) return fail(why, ".cinit record at word %u: header cut short", at);
    const uint32_t addr = targetWord(p + off + 4, img.big_e_target);
    if (n > (len - off - 8) / 4)
      return fail(why, ".cinit record at word %u: %u words run past the end of .cinit", at, n);
    if (addr >= kWordSpace || uint64_t(addr) + n > kWordSpace)
      return fail(why, ".cinit record at word %u: %u words at 0x%X leave the 24-bit address space",
                  at, n, addr);
    off += 8 + 4 * uint64_t(n);
  }
  return true;
}

void copySection(const CoffImage &img, const scnhdr &s, const BlockWriter &out) {
  const uint8_t *data = img.file + s.s_scnptr;
  const uint32_t total = 4 * uint32_t(s.s_size);
  for (uint32_t done = 0; done < total;) {
    // The block size is asked for each block; 6000 bytes with blocks of 4088 go as 4088 bytes at
    // s_vaddr and 1912 bytes at s_vaddr + 1022.
    const uint32_t b = std::min(usableBlockBytes(out.blockBytes(out.ctx)), total - done);
    out.write(out.ctx, data + done, b, uint32_t(s.s_vaddr) + done / 4, s.s_page);
    done += b;
  }
}

// The records are read in blocks like any section; a record header or data run that a block end
// cuts is carried to the front of the next block, which is then filled up behind it.
void processCinit(const CoffImage &img, const BlockWriter &out) {
  const scnhdr &s = img.sections[img.cinit];
  const uint8_t *src = img.file + s.s_scnptr;
  const uint32_t total = 4 * uint32_t(s.s_size);
  const uint8_t page = img.cinitPage();
  uint8_t buf[kMaxBlockBytes];
  uint32_t have = 0, read = 0;
  uint32_t left = 0, addr = 0;  // words of the current record still to write, and where
  while (read < total) {
    const uint32_t cap = usableBlockBytes(out.blockBytes(out.ctx));
    // The min guards against a block size that shrank below the bytes carried over.
    const uint32_t take = std::min(cap - std::min(cap, have), total - read);
    memcpy(buf + have, src + read, take);
    have += take, read += take;
    uint32_t pos = 0;
    for (;;) {
      if (left) {
        // Only whole words present are written; the rest of the record waits for the next block at
        // addr, which is advanced by the words already written.
        const uint32_t k = std::min(left, (have - pos) / 4);
        if (k) out.write(out.ctx, buf + pos, 4 * k, addr, page);
        pos += 4 * k, addr += k, left -= k;
        if (left) break;
      }
      if (have - pos < 4) break;
      const uint32_t n = targetWord(buf + pos, img.big_e_target);
      // A zero count ends the replay even when section bytes remain.
      if (n == 0) return;  // end of the table
      // A header missing its address word is carried over and read again once the block is
      // refilled.
      if (have - pos < 8) break;
      addr = targetWord(buf + pos + 4, img.big_e_target);
      left = n;
      pos += 8;
    }
    memmove(buf, buf + pos, have - pos);
    have -= pos;
  }
}

}  // namespace

uint32_t usableBlockBytes(uint32_t asked) {
  // Rounds down to whole words, caps at kMaxBlockBytes and raises to at least 8; for example, 4090
  // gives 4088 and 3 gives 8.
  return std::max<uint32_t>(8, std::min(asked, kMaxBlockBytes) & ~3u);
}

bool CoffImage::copied(int i) const {
  const scnhdr &s = sections[i];
  // .cinit is replayed record by record instead of copied, and .bss, dummy or no-load sections and
  // those without file data are skipped.
  return i != cinit && i != bss && hasData(s) && !(s.s_flags & (kScnDummy | kScnNoLoad));
}

bool coffParse(const uint8_t *file, size_t size, CoffImage *image, std::string *why) {
  // Built locally and moved out only on success, so a refused image leaves *image as it was.
  CoffImage img;
  img.file = file;
  img.size = size;
  if (size < kFileHdrBytes)
    return fail(why, "file header cut short (%zu of %zu bytes)", size, kFileHdrBytes);
  HeaderReader h{file, false};
  if (h.u16(0) != kCoffTarget) {
    h.swapped = true;
    if (h.u16(0) != kCoffTarget)
      return fail(why, "not a TMS320C3x/C4x COFF image (magic %02X %02X)", file[0], file[1]);
  }
  img.byte_swapped = h.swapped;
  filehdr &f = img.fh;
  f.f_magic = h.u16(0);
  f.f_nscns = h.u16(2);
  f.f_timdat = h.i32(4);
  f.f_symptr = h.i32(8);
  f.f_nsyms = h.i32(12);
  f.f_opthdr = h.u16(16);
  f.f_flags = h.u16(18);
  img.big_e_target = f.f_flags & kFileBigTarget;

  size_t off = kFileHdrBytes;
  if (off + f.f_opthdr > size)
    return fail(why, "optional header of %u bytes runs past the end of the file", f.f_opthdr);
  // Only a 28-byte optional header is decoded; any other size is skipped.
  if (f.f_opthdr == kAoutBytes) {
    aouthdr &a = img.aout;
    a.magic = int16_t(h.u16(off));
    a.vstamp = int16_t(h.u16(off + 2));
    a.tsize = h.i32(off + 4);
    a.dsize = h.i32(off + 8);
    a.bsize = h.i32(off + 12);
    a.entrypt = h.i32(off + 16);
    a.text_start = h.i32(off + 20);
    a.data_start = h.i32(off + 24);
    img.has_aout = true;
  }
  off += f.f_opthdr;
  if (off + kScnHdrBytes * size_t(f.f_nscns) > size)
    return fail(why, "%u section headers run past the end of the file", f.f_nscns);

  img.sections.resize(f.f_nscns);
  for (int i = 0; i < f.f_nscns; ++i, off += kScnHdrBytes) {
    scnhdr &s = img.sections[i];
    memcpy(s.s_name, file + off, 8);
    s.s_paddr = h.i32(off + 8);
    s.s_vaddr = h.i32(off + 12);
    s.s_size = h.i32(off + 16);
    s.s_scnptr = h.i32(off + 20);
    s.s_relptr = h.i32(off + 24);
    s.s_lnnoptr = h.i32(off + 28);
    s.s_nreloc = h.u16(off + 32);
    s.s_nlnno = h.u16(off + 34);
    s.s_flags = h.u16(off + 36);
    s.s_reserved = file[off + 38];
    s.s_page = file[off + 39];
    // Matched by exact 8-byte name plus flag; when several sections match, the last one is used.
    if (!memcmp(s.s_name, ".cinit\0", 8) && (s.s_flags & kScnCopy)) img.cinit = i;
    if (!memcmp(s.s_name, ".bss\0\0\0", 8) && (s.s_flags & kScnBss)) img.bss = i;
  }

  // Only sections coffLoad will copy are checked, so a bad dummy or no-load section does not
  // refuse the image.
  for (int i = 0; i < f.f_nscns; ++i) {
    if (!img.copied(i)) continue;
    if (!checkData(img, i, why)) return false;
    const scnhdr &s = img.sections[i];
    if (s.s_vaddr < 0 || uint64_t(s.s_vaddr) + uint64_t(s.s_size) > kWordSpace)
      return fail(why, "section %d (%s): %d words at 0x%X leave the 24-bit address space", i + 1,
                  name8(s).c_str(), s.s_size, unsigned(s.s_vaddr));
  }
  // Checked under the same condition coffLoad uses to replay it.
  if (img.cinit >= 0 && hasData(img.sections[img.cinit])) {
    if (!checkData(img, img.cinit, why) || !checkCinit(img, why)) return false;
  }
  *image = std::move(img);
  return true;
}

void coffLoad(const CoffImage &image, const BlockWriter &out) {
  // Copied sections go first, so .cinit records overwrite any words they share with them. Write
  // results are not returned here, so failures must be tracked by the writer.
  for (int i = 0; i < int(image.sections.size()); ++i)
    if (image.copied(i)) copySection(image, image.sections[i], out);
  if (image.cinit >= 0 && hasData(image.sections[image.cinit])) processCinit(image, out);
}

}  // namespace quarlo
