// A box behind the loader's port that records every word it is given, images from mkcoff's
// writer, and the memory an image must leave behind, read from its description alone.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "capi_call.h"
#include "cloadg.h"
#include "coffgen.h"
#include "qrlinq.h"

namespace test {

// (page, word address) -> word, as the box stores it (the block's bytes read little-endian).
using Memory = std::map<std::pair<uint8_t, uint32_t>, uint32_t>;

inline uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct Block {
  int target;
  uint8_t page;
  uint32_t addr;
  uint32_t nbytes;
};

inline quarlo::SCSIidConfig instrumentInProm() {
  quarlo::SCSIidConfig r{};
  r.isSCSIdevice = 1;
  r.isApplionflag = 1;
  memcpy(r.promver, "1.39", 5);
  return r;
}

// What the recording box is told to do and what it was given.
struct RecordingState {
  quarlo::SCSIidConfig identity = instrumentInProm();  // what an inquiry of any id finds
  uint32_t maxBlock = 4088;                            // larger blocks answer 230 and write nothing
  int failWrite = -1;  // the write with this index (0 = first) answers failCode
  int failCode = 4;
  int startResult = 1;
  char manager[17] = "SIMASPI MANAGER";
  std::vector<Block> blocks;  // accepted blocks in order
  std::vector<uint32_t> refused;
  std::vector<uint32_t> starts;
  Memory memory;
  int writes = 0;
};

// The test double behind quarlo::LoaderPort.
struct RecordingBox : RecordingState {
  quarlo::LoaderPort port;

  RecordingBox() {
    port.ctx = this;
    port.inquire = [](void *c, int target) {
      quarlo::g_inq.scsiFig[target] = static_cast<RecordingBox *>(c)->identity;
      return 1;
    };
    port.write = [](void *c, int target, const uint8_t *bytes, uint32_t n, uint32_t addr,
                    uint8_t page) {
      return static_cast<RecordingBox *>(c)->write(target, bytes, n, addr, page);
    };
    port.start = [](void *c, int, uint32_t addr) {
      auto *b = static_cast<RecordingBox *>(c);
      b->starts.push_back(addr);
      return b->startResult;
    };
    port.managerName = [](void *c, char name[16]) {
      memcpy(name, static_cast<RecordingBox *>(c)->manager, 16);
    };
  }
  RecordingBox(const RecordingBox &) = delete;
  RecordingBox &operator=(const RecordingBox &) = delete;
  void reset() { static_cast<RecordingState &>(*this) = RecordingState{}; }

  int write(int target, const uint8_t *bytes, uint32_t n, uint32_t addr, uint8_t page) {
    if (writes++ == failWrite) return failCode;
    if (n > maxBlock) {
      refused.push_back(n);
      return 230;
    }
    blocks.push_back({target, page, addr, n});
    for (uint32_t i = 0; i + 4 <= n; i += 4)
      memory[{page, (addr + i / 4) & 0xFFFFFF}] = le32(bytes + i);
    return 1;
  }

  // The memory without the words loadandgo writes besides the image (manager name, PROM patches).
  Memory imageMemory() const {
    Memory m;
    for (const auto &[k, v] : memory)
      if (k.second < 0x80000) m[k] = v;
    return m;
  }
  std::vector<uint32_t> blockSizes() const {
    std::vector<uint32_t> s;
    for (const Block &b : blocks) s.push_back(b.nbytes);
    return s;
  }
};

// Returns the driver and the loader to their state at load, with box, fresh, as the port.
inline void resetLoader(RecordingBox *box) {
  resetDriver();
  quarlo::inqResetForTests();
  quarlo::loaderResetForTests();
  if (box) {
    box->reset();
    quarlo::g_load.port = &box->port;
  }
}

inline coffgen::Description describe(const std::string &text) {
  coffgen::Description d;
  std::string why;
  EXPECT_TRUE(coffgen::parse(text, &d, &why)) << why;
  return d;
}

// What a loader must leave in box memory, read from the description alone: every section with
// data words that is neither dummy, no-load, .bss nor the .cinit table, in file order, then the
// .cinit records on the page of .bss. A big-endian target's words arrive byte-reversed.
inline Memory expectedMemory(const coffgen::Description &d) {
  auto boxWord = [&d](uint32_t w) {
    return d.target_order == coffgen::Order::big ? __builtin_bswap32(w) : w;
  };
  auto isCinit = [](const coffgen::Section &s) { return s.name == ".cinit" && (s.flags & 0x10); };
  auto isBss = [](const coffgen::Section &s) { return s.name == ".bss" && (s.flags & 0x80); };
  uint8_t bssPage = 0;
  for (const auto &s : d.sections)
    if (isBss(s)) bssPage = s.page;
  Memory m;
  for (const auto &s : d.sections) {
    if (isCinit(s) || isBss(s) || (s.flags & 0x3)) continue;
    const std::vector<uint32_t> raw = s.raw();
    for (size_t i = 0; i < raw.size(); ++i) m[{s.page, s.addr + uint32_t(i)}] = boxWord(raw[i]);
  }
  for (const auto &s : d.sections)
    if (isCinit(s))
      for (const auto &r : s.records)
        for (size_t i = 0; i < r.words.size(); ++i)
          m[{bssPage, r.addr + uint32_t(i)}] = boxWord(r.words[i]);
  return m;
}

// A file in the test's temporary folder; removed at the end of the test.
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t> &bytes, const std::string &name = "image.out") {
    path_ = ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
    FILE *f = fopen(path_.c_str(), "wb");
    EXPECT_TRUE(f);
    if (f) {
      fwrite(bytes.data(), 1, bytes.size(), f);
      fclose(f);
    }
  }
  ~TempFile() { remove(path_.c_str()); }
  const char *path() const { return path_.c_str(); }

 private:
  std::string path_;
};

}  // namespace test
