// The registry: keys and typed, ordered values read from .reg-like text files.

#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace qp {

namespace {

// Folder used by default_folder when QUARLO_REGISTRY is unset or empty.
constexpr const char *kMachineFolder = "/etc/quarlo/registry";
// Checked twice in read_file: once against the size fstat reports, and again while reading, in
// case the file grows in between.
constexpr size_t kMaxFileBytes = 16u << 20;  // a larger file is not a registry file

// Folds ASCII letters only; every other byte, including non-ASCII, is left as it is.
char fold(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

std::string folded(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = fold(c);
  return out;
}

// Case-insensitive comparison of value names using the same ASCII folding as the key ids.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return fold(x) == fold(y); });
}

// Strips only spaces and tabs; a line of nothing but blanks gives an empty view.
std::string_view trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A quoted text at the start of s (which starts with '"'); s is left after the closing quote.
std::optional<std::string> take_quoted(std::string_view &s) {
  // The loop starts at 1 to skip the opening quote. For "a\"b"=x the result is a"b and s is left
  // at =x; on any failure s is left unchanged.
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\') {
      if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) return std::nullopt;
      out += s[++i];
    } else {
      out += c;
    }
  }
  return std::nullopt;  // no closing quote
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = fold(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// 1 to max_digits hex digits, nothing else.
std::optional<uint64_t> parse_hex_number(std::string_view s, size_t max_digits) {
  // Capping the digit count also caps the value: 8 digits fit 32 bits and 16 fit 64, so the shift
  // never overflows. For example, "ff" gives 255.
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | uint64_t(d);
  }
  return v;
}

// Writes the lowest byte first: v = 0x1f with 4 bytes gives 1f 00 00 00.
std::vector<uint8_t> little_endian(uint64_t v, size_t bytes) {
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = uint8_t(v >> (8 * i));
  return out;
}

// Parses a value line; returns the reason when it does not parse.
std::optional<std::string> parse_value(std::string_view line, RegValue *out) {
  // Needs a non-empty line because of front(); read_file only passes trimmed, non-empty lines. On
  // failure *out may already be partly written.
  if (line.front() == '@') {
    out->name.clear();
    line.remove_prefix(1);
  } else if (line.front() == '"') {
    auto name = take_quoted(line);
    if (!name) return "bad value name";
    // Rejected so that only @ names the default (empty-named) value.
    if (name->empty()) return "empty value name (the default value is written @)";
    out->name = *name;
  } else {
    return "neither a key nor a value";
  }
  line = trim(line);
  if (line.empty() || line.front() != '=') return "'=' expected after the value name";
  line = trim(line.substr(1));

  if (!line.empty() && line.front() == '"') {
    auto text = take_quoted(line);
    if (!text) return "bad string (only \\\\ and \\\" may follow a backslash)";
    if (!trim(line).empty()) return "text after the string";
    out->type = RegType::string;
    out->data.assign(text->begin(), text->end());
    // String data carries a terminating 0 byte, which RegValue::text strips again.
    out->data.push_back(0);
    return std::nullopt;
  }
  const size_t colon = line.find(':');
  // kind is the text before the first colon, folded but not trimmed. "DWORD:1f" gives kind "dword"
  // and rest "1f". A line with no colon uses the whole line as kind and matches no type.
  const std::string kind = folded(line.substr(0, colon));
  const std::string_view rest = colon == std::string_view::npos ? "" : trim(line.substr(colon + 1));
  if (colon != std::string_view::npos && (kind == "dword" || kind == "qword")) {
    const size_t bytes = kind == "dword" ? 4 : 8;
    const auto v = parse_hex_number(rest, bytes * 2);
    if (!v) return "bad " + kind + " (1 to " + std::to_string(bytes * 2) + " hex digits)";
    out->type = kind == "dword" ? RegType::dword : RegType::qword;
    out->data = little_endian(*v, bytes);
    return std::nullopt;
  }
  if (colon != std::string_view::npos && kind == "hex") {
    out->type = RegType::binary;
    out->data.clear();
    std::string_view s = rest;
    // An empty rest gives a binary value of zero bytes. "hex:0a, ff" gives 0a ff.
    while (!s.empty()) {
      const size_t comma = s.find(',');
      const std::string_view item = trim(s.substr(0, comma));
      const auto v = parse_hex_number(item, 2);
      // The size check is needed because parse_hex_number also accepts a single digit.
      if (!v || item.size() != 2) return "bad hex bytes (two hex digits each, comma-separated)";
      out->data.push_back(uint8_t(*v));
      if (comma == std::string_view::npos) break;
      s = s.substr(comma + 1);
      if (trim(s).empty()) return "bad hex bytes (nothing after the last comma)";
    }
    return std::nullopt;
  }
  return "unknown value type (a string, dword:, qword: or hex:)";
}

// Splits on backslashes. A leading, trailing or doubled backslash makes an empty name and rejects
// the whole path; "A\B" gives {"A", "B"}.
std::optional<std::vector<std::string>> parse_key_path(std::string_view s) {
  std::vector<std::string> path;
  while (true) {
    const size_t sep = s.find('\\');
    const std::string_view name = s.substr(0, sep);
    if (name.empty()) return std::nullopt;
    path.emplace_back(name);
    if (sep == std::string_view::npos) return path;
    s.remove_prefix(sep + 1);
  }
}

}  // namespace

std::string RegValue::text() const {
  // Non-string values and empty data give an empty text; otherwise the final byte, the terminator,
  // is dropped.
  if (type != RegType::string || data.empty()) return {};
  return std::string(data.begin(), data.end() - 1);
}

RegStatus RegKey::enum_value(size_t index, size_t name_chars, size_t data_bytes,
                             RegValue *out) const {
  if (index >= values_.size()) return RegStatus::no_more_items;
  const RegValue &v = values_[index];
  // name_chars must leave room for a terminator, so a 5-character name needs at least 6. When
  // more_data is returned, *out is not touched.
  if (v.name.size() + 1 > name_chars || v.data.size() > data_bytes) return RegStatus::more_data;
  if (out) *out = v;
  return RegStatus::ok;
}

// Returns the first match; read_file keeps value names unique within a key.
const RegValue *RegKey::find(const std::string &value_name) const {
  for (const RegValue &v : values_) {
    if (same_name(v.name, value_name)) return &v;
  }
  return nullptr;
}

std::string Registry::default_folder() {
  const char *env = std::getenv("QUARLO_REGISTRY");
  return env && *env ? std::string(env) : std::string(kMachineFolder);
}

// Creates every ancestor along the way, each stored under its folded path joined by backslashes.
// The first spelling seen becomes name_. An empty path returns nullptr.
RegKey *Registry::make_key(const std::vector<std::string> &path) {
  std::string id;
  RegKey *key = nullptr;
  for (const std::string &name : path) {
    if (!id.empty()) id += '\\';
    id += folded(name);
    key = &keys_[id];
    if (key->name_.empty()) key->name_ = name;
  }
  return key;
}

const RegKey *Registry::open(const std::vector<std::string> &path) const {
  if (path.empty()) return nullptr;
  std::string id;
  for (const std::string &name : path) {
    // Without this check, {"a\b"} would build the same id as {"a", "b"}.
    if (name.empty() || name.find('\\') != std::string::npos) return nullptr;
    if (!id.empty()) id += '\\';
    id += folded(name);
  }
  const auto it = keys_.find(id);
  return it == keys_.end() ? nullptr : &it->second;
}

// Failures are only recorded in problems_. A file that cannot be read completely contributes no
// keys at all, because parsing starts only when ok is still true.
void Registry::read_file(const std::string &path, const std::string &shown_name) {
  // Non-blocking, so that a FIFO in the folder cannot stall the reader; only regular files count.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    problems_.push_back(shown_name + ": cannot open: " + std::strerror(errno));
    return;
  }
  struct stat st {};
  std::string text;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kMaxFileBytes;
  if (!ok) problems_.push_back(shown_name + ": not a regular file of at most 16 MiB");
  char buf[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) problems_.push_back(shown_name + ": read failed: " + std::strerror(errno));
    // A return of 0 is end of file and keeps ok; an error clears it.
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text.append(buf, size_t(n));
    if (text.size() > kMaxFileBytes) {
      problems_.push_back(shown_name + ": larger than 16 MiB");
      ok = false;
    }
  }
  ::close(fd);
  if (!ok) return;

  RegKey *key = nullptr;
  bool key_line_bad = false;
  size_t line_no = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view raw(text.data() + pos, end - pos);
    // A last line without a newline is still read; pos then passes text.size() and the loop ends.
    pos = end + 1;
    ++line_no;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    const std::string where = shown_name + ":" + std::to_string(line_no) + ": ";

    if (line.front() == '[') {
      // The key is cleared first so that values under a bad key line are dropped. key_line_bad
      // keeps them from also being reported as outside any key.
      key = nullptr;
      key_line_bad = true;
      std::optional<std::vector<std::string>> p;
      // "[" fails the ']' test, and "[]" gives an empty path, which parse_key_path rejects.
      if (line.back() != ']' || !(p = parse_key_path(line.substr(1, line.size() - 2)))) {
        problems_.push_back(where + "bad key line (names between \\, none empty)");
        continue;
      }
      // A key may reappear in later sections or files; its values merge into the same RegKey.
      key = make_key(*p);
      key_line_bad = false;
      continue;
    }
    if (key == nullptr) {
      if (!key_line_bad) problems_.push_back(where + "value outside any key");
      continue;
    }
    RegValue v;
    if (auto why = parse_value(line, &v)) {
      problems_.push_back(where + *why);
      continue;
    }
    auto same = std::find_if(key->values_.begin(), key->values_.end(),
                             [&](const RegValue &o) { return same_name(o.name, v.name); });
    if (same == key->values_.end()) {
      key->values_.push_back(std::move(v));
    } else {
      // A repeated name replaces the type and data but keeps the first position and spelling.
      // Because files are read in sorted order, a later file overrides an earlier one.
      same->type = v.type;
      same->data = std::move(v.data);
    }
  }
}

Registry Registry::load(const std::string &folder) {
  Registry reg;
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr) {
    // A folder that does not exist gives an empty registry with no problem recorded.
    if (errno != ENOENT) {
      reg.problems_.push_back(folder + ": cannot read the folder: " + std::strerror(errno));
    }
    return reg;
  }
  std::vector<std::string> names;
  while (const dirent *e = readdir(dir)) {
    const std::string_view n = e->d_name;
    // Only visible files ending in ".reg" with at least one character before the suffix are read.
    if (n.size() > 4 && n.front() != '.' && n.substr(n.size() - 4) == ".reg") names.emplace_back(n);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) reg.read_file(folder + "/" + n, n);
  return reg;
}

int reg_lookup(const Registry &reg, const std::vector<std::string> &path,
               const std::string &value_name, RegType type, size_t name_chars, size_t data_bytes,
               RegValue *out) {
  const RegKey *key = reg.open(path);
  if (key == nullptr) return kRegMissing;
  // The walk goes through enum_value, so any value (matching or not) whose name or data exceeds
  // the given limits ends the search with kRegMissing.
  for (size_t i = 0;; ++i) {
    RegValue v;
    if (key->enum_value(i, name_chars, data_bytes, &v) != RegStatus::ok) return kRegMissing;
    // The type must match as well: a value of the same name but another type is not found.
    if (v.type == type && same_name(v.name, value_name)) {
      if (out) *out = std::move(v);
      return kRegFound;
    }
  }
}

}  // namespace qp
