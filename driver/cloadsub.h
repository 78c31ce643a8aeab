// TI COFF images for the TMS320C3x/C4x (target id 0x0093): the headers, their checks, and the
// split of the loadable data into blocks. Pure: an image in memory in, blocks to a writer out.
//
// Every count, offset and size the file gives is checked against the file's size and against the
// target's 24-bit word addresses by coffParse, before the first block is handed out; the .cinit
// records are walked and checked there too. A refused image gives a reason and no block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarlo {

constexpr uint16_t kCoffTarget = 0x0093;
constexpr uint32_t kWordSpace = 1u << 24;  // box word addresses are 24 bits

// Header fields in host order (swapped on reading when the file has the other byte order).
struct filehdr {
  uint16_t f_magic, f_nscns;
  int32_t f_timdat, f_symptr, f_nsyms;
  uint16_t f_opthdr, f_flags;
};

struct aouthdr {
  int16_t magic, vstamp;
  int32_t tsize, dsize, bsize, entrypt, text_start, data_start;
};

struct scnhdr {
  char s_name[8];
  int32_t s_paddr, s_vaddr, s_size, s_scnptr, s_relptr, s_lnnoptr;
  uint16_t s_nreloc, s_nlnno, s_flags;
  uint8_t s_reserved, s_page;
};

// Section flags the loader looks at; file flag of a big-endian target.
constexpr uint16_t kScnDummy = 0x0001, kScnNoLoad = 0x0002, kScnCopy = 0x0010, kScnBss = 0x0080;
constexpr uint16_t kFileBigTarget = 0x0200;

struct CoffImage {
  const uint8_t *file = nullptr;  // the whole image, owned by the caller
  size_t size = 0;
  filehdr fh{};
  bool has_aout = false;
  aouthdr aout{};
  bool byte_swapped = false;  // the headers are in the byte order opposite to the host's
  bool big_e_target = false;  // .cinit header words are big-endian
  std::vector<scnhdr> sections;
  int cinit = -1;  // the ".cinit" section with flag 0x10, or -1
  int bss = -1;    // the ".bss" section with flag 0x80, or -1
  uint8_t cinitPage() const { return bss >= 0 ? sections[bss].s_page : 0; }
  // Whether section i is copied in file order (.cinit is processed separately, last).
  bool copied(int i) const;
};

// Reads and checks the headers and the .cinit records. False with a reason in *why.
bool coffParse(const uint8_t *file, size_t size, CoffImage *image, std::string *why);

// Where blocks go. blockBytes is asked before every block (a load may shrink it on the way); the
// loader uses it rounded down to a multiple of 4, between 8 and 4088 bytes.
struct BlockWriter {
  void *ctx = nullptr;
  uint32_t (*blockBytes)(void *ctx) = nullptr;
  void (*write)(void *ctx, const uint8_t *bytes, uint32_t nbytes, uint32_t addr,
                uint8_t page) = nullptr;
};
constexpr uint32_t kMaxBlockBytes = 4088;
uint32_t usableBlockBytes(uint32_t asked);

// Writes every copied section in file order, each in blocks from its address on its page, then
// the .cinit records to the page of .bss. The image must have passed coffParse.
void coffLoad(const CoffImage &image, const BlockWriter &out);

}  // namespace quarlo
