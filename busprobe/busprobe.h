// busprobe, the bus diagnostic program: its settings file, its log, and the registry value it
// reads. The dialog and the tests are in busprobedlg.h.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace busprobe {

// ---- settings file ---------------------------------------------------------------------------

// A settings file read as the host's private-profile calls read one: "[section]" lines and
// "key=value" lines; section and key names compare without regard to ASCII case, blanks around
// names and values are dropped, the first matching key of the first matching section counts, and
// lines starting with ';' are comments. A missing file or key gives the default.
class Profile {
 public:
  static Profile load(const std::string &path);  // an unreadable file is an empty profile
  static Profile from_text(const std::string &text);

  // The value's text cut to max_chars characters, or def when the key is missing.
  std::string get_string(const char *section, const char *key, const std::string &def,
                         size_t max_chars) const;
  // An optional '-' and the leading decimal digits of the value (0 when there are none), or def
  // when the key is missing.
  long get_int(const char *section, const char *key, long def) const;

 private:
  const std::string *find(const char *section, const char *key) const;
  struct Entry {
    std::string section, key, value;
  };
  std::vector<Entry> entries_;
};

constexpr const char *kSection = "QUARLOTEST";
constexpr const char *kSettingsName = "Quarlo.ini";  // "Quarlo" with ".ini" appended
constexpr size_t kLogFileMax = 80;

struct Settings {
  std::string LogFile = "busprobe.log";
  long SCSI_ID = 5;  // a negative value becomes 8 (Auto)
  long LUN = 0;
  long SCAN = 0;
  long DBMEX = 0;
  long DOTIMING = 0;   // default: the value read for DBMEX
  long useRandom = 0;  // default: the value read for DOTIMING
  long HostAdaptor = 0;
  long XFERSIZE = 100;  // below 1 becomes 100
  int16_t REPEAT = 6;
  int16_t NUMREQS = 1;
  int16_t DoAbortTest = 0;
  long DoRegistry = 0, DumpRegistry = 0, CleanRegistry = 0;
};

Settings read_settings(const Profile &p);
// "Quarlo.ini" in the folder of the program file (/proc/self/exe); "Quarlo.ini" in the working
// folder when the program's own path cannot be read.
std::string default_settings_path();

// ---- registry ----------------------------------------------------------------------------------

// The default firmware image path, shown when the registry has no OutFilePath.
constexpr const char *kDefaultImagePath = "c:\\quarlo\\vbin\\quarlo.out";
constexpr int kRegValueNameChars = 40, kRegDataBytes = 200;

// OutFilePath under HKEY_LOCAL_MACHINE\Software\Orvane\Quarlo: 0 found (the text in *path),
// 0x20 when the key or value is missing.
int lookup_out_file_path(std::string *path);

// ---- log -------------------------------------------------------------------------------------

// The log: appended to, every message of the transport and of the tests goes there through the
// print hook. A log that cannot be opened is reported on standard error, and the messages go to
// standard output instead.
class Log {
 public:
  ~Log() { close(); }
  // Opens name for appending; false (and the terminal in its place) when it cannot be opened.
  bool open(const std::string &name);
  void close();
  // Writes the header: a line of 58 dashes and the logging line with the local date.
  void header(std::time_t now);
  void printf(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void vprintf(const char *format, va_list ap);
  void text(const char *s) { printf("%s", s); }
  FILE *file() const { return f_ ? f_ : stdout; }

 private:
  FILE *f_ = nullptr;
};

// The log the print hook writes to (one per process, as the program's standard output was).
Log &log();
// The transport's print hook: a printf-like routine writing to log().
int log_hook(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace busprobe
