/*
 * Turns a line-based text description into a Description and then into COFF image bytes. parse
 * splits each line into whitespace fields after dropping any # comment, dispatches on the first
 * field, and appends data to the newest section or to that section's newest record. check then
 * bounds names, addresses and total size, and write lays out the file header, the optional header,
 * the section headers and the raw data in that order. Section::raw is the one source of a
 * section's data words, so sizes, file offsets and written data all agree.
 */
#include "coffgen.h"

#include <charconv>
#include <sstream>

namespace coffgen {

// Records follow the plain words, each as count, address and data: words {5} and one record at
// 0x100 holding {7, 8} give {5, 2, 0x100, 7, 8, 0}.
std::vector<uint32_t> Section::raw() const {
  std::vector<uint32_t> out = words;
  for (const Record &r : records) {
    out.push_back(uint32_t(r.words.size()));
    out.push_back(r.addr);
    out.insert(out.end(), r.words.begin(), r.words.end());
  }
  // The terminating 0 is added only when at least one record exists, so a section with only plain
  // words carries exactly those words.
  if (!records.empty()) out.push_back(0);
  return out;
}

// A section with raw data reports its raw word count and ignores size; one without, such as .bss,
// reports size. check refuses a section that has both.
uint32_t Section::sizeWords() const {
  const std::vector<uint32_t> r = raw();
  return r.empty() ? size : uint32_t(r.size());
}

namespace {

bool fail(std::string *why, const std::string &reason) {
  if (why) *why = reason;
  return false;
}

// Accepts decimal, or hexadecimal after a 0x/0X prefix. The whole field must be digits, so a sign,
// trailing text or a bare "0x" fails, as does a value above max or beyond 64 bits (from_chars
// reports that as out of range).
bool number(std::string_view s, uint64_t max, uint64_t *out) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2), base = 16;
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

// .text, .bss and .cinit get their usual type flag and any other name starts as data; a flags=
// attribute in parse overrides this.
uint16_t defaultFlags(const std::string &name) {
  if (name == ".text") return kText;
  if (name == ".bss") return kBss;
  if (name == ".cinit") return kCopy;
  return kData;
}

// Splits on runs of space, tab and carriage return, so CRLF files and repeated blanks yield no
// empty fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

bool check(const Description &d, std::string *why) {
  if (d.sections.size() > 0xFFFF) return fail(why, "more than 65535 sections");
  // Counts the 20-byte file header, the optional header, 40 bytes per section header and 4 bytes
  // per raw word, the same layout write produces.
  uint64_t file_bytes = 20 + d.opthdr + 40 * uint64_t(d.sections.size());
  for (const Section &s : d.sections) {
    const size_t raw_words = s.raw().size();
    file_bytes += 4 * uint64_t(raw_words);
    // Tested after each section's words are added; the sum is 64-bit, so it cannot wrap before the
    // test.
    if (file_bytes > 0x7FFFFFFF) return fail(why, "image larger than 2 GiB");
    const std::string at = "section " + s.name + ": ";
    if (s.name.empty() || s.name.size() > 8) return fail(why, at + "name must have 1-8 characters");
    if (s.addr >= kAddressSpace) return fail(why, at + "address beyond 24 bits");
    if (raw_words && s.size) return fail(why, at + "size= is for sections without data");
    // Computed in 64 bits: addr 0xFFFFF0 with 16 words ends exactly at 1 << 24 and passes, while
    // 17 words fail.
    if (uint64_t(s.addr) + (raw_words ? raw_words : s.size) > kAddressSpace)
      return fail(why, at + "words run past the 24-bit address space");
    for (const Record &r : s.records)
      if (r.addr >= kAddressSpace || uint64_t(r.addr) + r.words.size() > kAddressSpace)
        return fail(why, at + "a record runs past the 24-bit address space");
  }
  return true;
}

// Builds into a local Description and assigns *out only after the whole text parsed and check
// passed, so *out is untouched on any failure.
bool parse(std::string_view text, Description *out, std::string *why) {
  Description d;
  int lineno = 0;
  std::string reason;
  // Every parse error is prefixed with the 1-based number of the line being read.
  auto bad = [&](const std::string &r) {
    return fail(why, "line " + std::to_string(lineno) + ": " + r);
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line need not end in a newline: npos consumes the rest of the text.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineno;
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> f = fields(line);
    if (f.empty()) continue;
    const std::string_view key = f[0];
    uint64_t v = 0;
    // num parses field i into the shared v, and leaves a message in reason when the field is
    // missing or out of range.
    auto num = [&](size_t i, uint64_t max, const char *what) {
      if (i < f.size() && number(f[i], max, &v)) return true;
      reason = std::string(what) + " expected";
      return false;
    };
    auto order = [&](Order *o) {
      if (f.size() == 2 && f[1] == "little") return *o = Order::little, true;
      if (f.size() == 2 && f[1] == "big") return *o = Order::big, true;
      reason = "little or big expected";
      return false;
    };
    // Keywords after a section line apply to that section until the next section line.
    Section *s = d.sections.empty() ? nullptr : &d.sections.back();
    // Data items go to the open record of the current section, else to its words.
    std::vector<uint32_t> *sink = !s                   ? nullptr
                                  : s->records.empty() ? &s->words
                                                       : &s->records.back().words;
    if (key == "byteorder" || key == "target") {
      if (s) return bad(std::string(key) + " must come before the first section");
      if (!order(key == "byteorder" ? &d.header_order : &d.target_order)) return bad(reason);
    } else if (key == "opthdr" || key == "entry" || key == "timestamp" || key == "fileflags") {
      if (s) return bad(std::string(key) + " must come before the first section");
      if (f.size() != 2) return bad(std::string(key) + " takes one number");
      // entry and timestamp are 32-bit header fields; opthdr and fileflags are 16-bit.
      const bool wide = key == "entry" || key == "timestamp";
      if (!num(1, wide ? 0xFFFFFFFFu : 0xFFFFu, "a number")) return bad(reason);
      if (key == "opthdr") d.opthdr = uint16_t(v);
      if (key == "entry") d.entry = uint32_t(v);
      if (key == "timestamp") d.timestamp = uint32_t(v);
      if (key == "fileflags") d.extra_flags = uint16_t(v);
    } else if (key == "section") {
      if (f.size() < 2) return bad("section needs a name");
      Section n;
      n.name = std::string(f[1]);
      n.flags = defaultFlags(n.name);
      // Attributes are KEY=NUMBER, and a later one of the same key overwrites an earlier one. A
      // missing = gives an empty value, which number rejects; the range is chosen before the key
      // is known, so an unknown key with a good number still reaches the final else.
      for (size_t i = 2; i < f.size(); ++i) {
        size_t eq = f[i].find('=');
        std::string_view k = f[i].substr(0, eq);
        std::string_view val = eq == std::string_view::npos ? "" : f[i].substr(eq + 1);
        const uint64_t max = k == "page" ? 0xFF : k == "flags" ? 0xFFFF : 0xFFFFFFFF;
        if (!number(val, max, &v))
          return bad("bad section attribute \"" + std::string(f[i]) + "\"");
        if (k == "page")
          n.page = uint8_t(v);
        else if (k == "addr")
          n.addr = uint32_t(v);
        else if (k == "flags")
          n.flags = uint16_t(v);
        else if (k == "size")
          n.size = uint32_t(v);
        else
          return bad("unknown section attribute \"" + std::string(k) + "\"");
      }
      d.sections.push_back(std::move(n));
    } else if (key == "record") {
      if (!s) return bad("record outside a section");
      if (f.size() != 2 || !num(1, 0xFFFFFFFFu, "a word address"))
        return bad("record takes one word address");
      // From here every words, fill and seq line of this section goes into this record until the
      // next section line, so plain words cannot follow a record.
      s->records.push_back(Record{uint32_t(v), {}});
    } else if (key == "words") {
      if (!sink) return bad("words outside a section");
      for (size_t i = 1; i < f.size(); ++i) {
        if (!num(i, 0xFFFFFFFFu, "a 32-bit word")) return bad(reason);
        sink->push_back(uint32_t(v));
      }
    } else if (key == "fill" || key == "seq") {
      if (!sink) return bad(std::string(key) + " outside a section");
      // fill takes exactly COUNT WORD; seq takes COUNT START with an optional STEP that defaults
      // to 1.
      const size_t args = key == "fill" ? 3 : f.size() == 4 ? 4 : 3;
      if (f.size() != args)
        return bad(key == "fill" ? "fill COUNT WORD" : "seq COUNT START [STEP]");
      if (!num(1, kAddressSpace, "a count")) return bad(reason);
      const uint32_t count = uint32_t(v);
      if (!num(2, 0xFFFFFFFFu, "a 32-bit word")) return bad(reason);
      const uint32_t start = uint32_t(v);
      uint32_t step = key == "fill" ? 0 : 1;
      if (args == 4) {
        if (!num(3, 0xFFFFFFFFu, "a step")) return bad(reason);
        step = uint32_t(v);
      }
      // The sum with the words already gathered is checked before any are pushed, so one line
      // cannot grow a sink past 2^24 words.
      if (sink->size() + count > kAddressSpace)
        return bad("more words than the address space holds");
      // Word i is start + i*step modulo 2^32: seq 3 0xFFFFFFFF 1 gives 0xFFFFFFFF, 0, 1, and
      // fill's step 0 repeats start.
      for (uint32_t i = 0; i < count; ++i) sink->push_back(start + i * step);
    } else {
      return bad("unknown keyword \"" + std::string(key) + "\"");
    }
  }
  // check's reason carries no line number, since its limits concern the whole description.
  if (!check(d, &reason)) return fail(why, reason);
  *out = std::move(d);
  return true;
}

std::vector<uint8_t> write(const Description &d) {
  std::vector<uint8_t> out;
  // Appends the low bytes of v in the given order: 0x0093 as 2 bytes gives 93 00 little and 00 93
  // big.
  auto put = [&out](uint32_t v, int bytes, Order o) {
    for (int i = 0; i < bytes; ++i) {
      const int shift = 8 * (o == Order::little ? i : bytes - 1 - i);
      out.push_back(uint8_t(v >> shift));
    }
  };
  const Order h = d.header_order;
  const size_t nscns = d.sections.size();
  // Relocation-stripped and executable are always set; fileflags adds bits and a big target adds
  // 0x200.
  uint16_t flags = kRelocStripped | kExecutable | d.extra_flags;
  if (d.target_order == Order::big) flags |= kBigTarget;

  // File header (20 bytes).
  put(0x0093, 2, h);
  // Follows the target id 0x0093; check limits this count to 65535.
  put(uint32_t(nscns), 2, h);
  put(d.timestamp, 4, h);
  put(0, 4, h);  // no symbol table
  put(0, 4, h);
  put(d.opthdr, 2, h);
  put(flags, 2, h);

  // Optional header.
  if (d.opthdr) {
    // Sizes are summed in words per kind, testing text before data before bss, so a section
    // flagged both text and data counts only as text. The start addresses come from the first text
    // and first data section in order.
    uint32_t tsize = 0, dsize = 0, bsize = 0, text_start = 0, data_start = 0;
    bool have_text = false, have_data = false;
    for (const Section &s : d.sections) {
      if (s.flags & kText) {
        tsize += s.sizeWords();
        if (!have_text) text_start = s.addr, have_text = true;
      } else if (s.flags & kData) {
        dsize += s.sizeWords();
        if (!have_data) data_start = s.addr, have_data = true;
      } else if (s.flags & kBss) {
        bsize += s.sizeWords();
      }
    }
    const size_t start = out.size();
    // Only an opthdr of exactly 28 gets the a.out fields; any other size is written as that many
    // zero bytes by the resize below.
    if (d.opthdr == kAoutSize) {
      put(0x0108, 2, h);  // magic of an executable's a.out header
      put(0, 2, h);       // version stamp
      put(tsize, 4, h);
      put(dsize, 4, h);
      put(bsize, 4, h);
      // Without an entry keyword the entry point is the first text section's address, or 0 when
      // there is none.
      put(d.entry.value_or(text_start), 4, h);
      put(text_start, 4, h);
      put(data_start, 4, h);
    }
    out.resize(start + d.opthdr, 0);
  }

  // Section headers (40 bytes each), then the raw data in section order.
  size_t data_at = out.size() + 40 * nscns;
  for (const Section &s : d.sections) {
    char name[8] = {};
    // Shorter names are zero-padded; an 8-character name fills the field with no terminator.
    s.name.copy(name, 8);
    out.insert(out.end(), name, name + 8);
    const uint32_t words = s.sizeWords();
    const bool has_data = !s.raw().empty();
    put(s.addr, 4, h);  // physical address
    put(s.addr, 4, h);  // virtual address
    // The size field counts words, not bytes, both for data sections and for size-only ones.
    put(words, 4, h);
    // A section without raw data gets offset 0 and does not advance data_at.
    put(has_data ? uint32_t(data_at) : 0, 4, h);
    put(0, 4, h);  // no relocation entries
    put(0, 4, h);  // no line numbers
    put(0, 2, h);
    put(0, 2, h);
    put(s.flags, 2, h);
    out.push_back(0);  // reserved
    out.push_back(s.page);
    if (has_data) data_at += 4 * size_t(words);
  }
  // Data words use the target order while the headers used the header order; this loop's order
  // matches the offsets assigned above.
  for (const Section &s : d.sections)
    for (uint32_t w : s.raw()) put(w, 4, d.target_order);
  return out;
}

}  // namespace coffgen
