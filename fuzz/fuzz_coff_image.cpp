// Any bytes as a firmware image: refused with a reason, or cut into blocks that each hold whole
// words, fit the block size and stay below word address 2^24, for two block sizes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloadsub.h"

namespace {

struct Sink {
  uint32_t block;
  uint32_t sum;  // reads every byte handed out, so the sanitizer sees each one
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  quarlo::CoffImage image;
  std::string why;
  if (!quarlo::coffParse(data, size, &image, &why)) {
    check(!why.empty());
    return 0;
  }
  for (uint32_t asked : {uint32_t(quarlo::kMaxBlockBytes), uint32_t(size % 61)}) {
    Sink sink{quarlo::usableBlockBytes(asked), 0};
    quarlo::BlockWriter out;
    out.ctx = &sink;
    out.blockBytes = [](void *c) { return static_cast<Sink *>(c)->block; };
    out.write = [](void *c, const uint8_t *bytes, uint32_t nbytes, uint32_t addr, uint8_t) {
      Sink *s = static_cast<Sink *>(c);
      check(nbytes > 0 && nbytes % 4 == 0 && nbytes <= s->block);
      check(uint64_t(addr) + nbytes / 4 <= quarlo::kWordSpace);
      for (uint32_t i = 0; i < nbytes; ++i) s->sum += bytes[i];
    };
    quarlo::coffLoad(image, out);
  }
  return 0;
}
