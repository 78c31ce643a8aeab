// The registry: a read-only store of keys, each with typed values in a fixed order, read from
// text files in the .reg manner.
//
// Where it lives: every file named "*.reg" (not starting with '.') in the folder
// /etc/quarlo/registry, or in the folder that the environment setting QUARLO_REGISTRY names
// instead. The files are read in byte order of their names, so a drop-in such as "50-myapp.reg"
// adds to and overrides what "00-base.reg" says. A missing folder is an empty registry.
//
// What a file holds, one item a line (surrounding blanks and a trailing carriage return ignored):
//
//   ; a comment (so is a line starting with '#'), and blank lines
//   [HKEY_LOCAL_MACHINE\Software\Orvane\Quarlo]     a key: its path, one name per level
//   @="c:\\quarlo\\vbin\\quarlo.out"                the key's default value (the empty name)
//   "OutFilePath"="c:\\quarlo\\vbin\\quarlo.out"    a string value
//   "Count"=dword:0000002a                          a 32-bit number (1 to 8 hex digits)
//   "Total"=qword:00000001000000ff                  a 64-bit number (1 to 16 hex digits)
//   "Bytes"=hex:01,02,ff                            raw bytes (two hex digits each; may be none)
//
// Inside quotes, \\ stands for one backslash and \" for a quote; no other escape exists. Key and
// value names compare without regard to ASCII case. A key brings its parent keys into being. A
// value named again (in the same file or a later one) takes the new type and data and keeps its
// place in the key's order; new names go to the end. A line that does not parse is skipped and
// reported in problems(); so are the values under a key line that does not parse.
//
// Lookups only ever read the store: no file name is made from anything looked up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qp {

enum class RegType {
  string,  // text; the data are its bytes and one terminating zero byte
  dword,   // 32-bit number; 4 bytes, little-endian
  qword,   // 64-bit number; 8 bytes, little-endian
  binary,  // raw bytes
};

struct RegValue {
  std::string name;  // as first spelled; empty for the key's default value
  RegType type = RegType::string;
  std::vector<uint8_t> data;

  // A string value's text (the data without the terminating zero); empty for other types.
  std::string text() const;
};

enum class RegStatus {
  ok,
  no_more_items,  // the index is past the key's last value
  more_data,      // the value's name or data do not fit the sizes the caller gave
};

class RegKey {
 public:
  const std::string &name() const { return name_; }  // the last name of its path, as first spelled
  const std::vector<RegValue> &values() const { return values_; }

  // The value at index (0-based, in the key's order), given to a caller whose name buffer holds
  // name_chars characters including the terminating zero and whose data buffer holds data_bytes
  // bytes (a string counts its terminating zero): more_data when either does not fit.
  RegStatus enum_value(size_t index, size_t name_chars, size_t data_bytes, RegValue *out) const;

  // The value of that name (any ASCII case); null when there is none.
  const RegValue *find(const std::string &value_name) const;

 private:
  friend class Registry;
  std::string name_;
  std::vector<RegValue> values_;
};

class Registry {
 public:
  // /etc/quarlo/registry, or $QUARLO_REGISTRY when that is set and not empty.
  static std::string default_folder();

  // Reads every registry file of the folder.
  static Registry load(const std::string &folder);
  static Registry load_default() { return load(default_folder()); }

  // The key whose path is given one name per level, root first, e.g.
  // {"HKEY_LOCAL_MACHINE", "Software", "Orvane", "Quarlo"}; null when there is none. A name that
  // is empty or holds a backslash never matches.
  const RegKey *open(const std::vector<std::string> &path) const;

  // "file:line: reason" for each line or file that was skipped.
  const std::vector<std::string> &problems() const { return problems_; }

 private:
  RegKey *make_key(const std::vector<std::string> &path);
  void read_file(const std::string &path, const std::string &shown_name);

  std::map<std::string, RegKey> keys_;  // by path, names lower-cased and joined with '\'
  std::vector<std::string> problems_;
};

// Answers of reg_lookup, as the host registry's lookup routine gave them.
constexpr int kRegFound = 0;
constexpr int kRegMissing = 0x20;

// A value looked up as the host's lookup routine did: the key is opened one level at a time, and
// its values are enumerated from index 0 with a name buffer of name_chars characters (zero
// included) and a data buffer of data_bytes bytes until one of that name (any ASCII case) and
// type is found: kRegFound, with the value copied to *out (when given). kRegMissing when the key
// is missing, no such value exists, or the enumeration stops earlier at a value that does not fit
// the buffers (its data are never copied).
int reg_lookup(const Registry &reg, const std::vector<std::string> &path,
               const std::string &value_name, RegType type, size_t name_chars, size_t data_bytes,
               RegValue *out);

}  // namespace qp
