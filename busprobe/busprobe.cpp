// busprobe's settings file, log and registry value (busprobe.h).
#include "busprobe.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "busprobedlg.h"
#include "cloadg.h"
#include "platform/registry.h"
#include "qrlinq.h"
#include "qrlinq_scan.h"
#include "qrlscsi_thread.h"
#include "qrlscsi_xfer.h"
#include "quarlo.h"

namespace busprobe {

namespace {

// Blanks, tabs and carriage returns are stripped from both ends, which also clears the CR of CRLF
// lines. A line that is all blanks becomes empty.
std::string trim(const std::string &s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

bool same_name(const std::string &a, const char *b) {
  return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

// ---- settings file ---------------------------------------------------------------------------

Profile Profile::from_text(const std::string &text) {
  // Keys before any section header get an empty section name. Every entry is kept in order,
  // duplicates included, and find returns the first.
  Profile p;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t end = line.find(']');
      // A header without ']' takes the rest of the line: "[abc" gives "abc", and "[ a ]x" gives
      // "a".
      section = trim(line.substr(1, end == std::string::npos ? std::string::npos : end - 1));
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c". A line with no '='
    // was skipped above.
    p.entries_.push_back({section, trim(line.substr(0, eq)), trim(line.substr(eq + 1))});
  }
  return p;
}

Profile Profile::load(const std::string &path) {
  // Binary mode keeps any CR bytes; trim removes them.
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::ostringstream s;
  s << f.rdbuf();
  return from_text(s.str());
}

const std::string *Profile::find(const char *section, const char *key) const {
  for (const Entry &e : entries_)
    if (same_name(e.section, section) && same_name(e.key, key)) return &e.value;
  return nullptr;
}

std::string Profile::get_string(const char *section, const char *key, const std::string &def,
                                size_t max_chars) const {
  const std::string *v = find(section, key);
  // The cut applies to the default as well as to a found value.
  return (v ? *v : def).substr(0, max_chars);
}

long Profile::get_int(const char *section, const char *key, long def) const {
  const std::string *v = find(section, key);
  if (!v) return def;
  const char *s = v->c_str();
  const bool neg = *s == '-';
  if (neg) ++s;
  long n = 0;
  // Each step checks n against (LONG_MAX - 9) / 10 before multiplying, so n * 10 + 9 cannot
  // overflow; once saturated, n stays at LONG_MAX. For example, "12ab" gives 12, "-" gives 0 and
  // "+5" gives 0.
  for (; *s >= '0' && *s <= '9'; ++s) n = n > (LONG_MAX - 9) / 10 ? LONG_MAX : n * 10 + (*s - '0');
  return neg ? -n : n;
}

Settings read_settings(const Profile &p) {
  Settings s;
  s.LogFile = p.get_string(kSection, "LogFile", s.LogFile, kLogFileMax);
  s.SCSI_ID = p.get_int(kSection, "SCSI_ID", 5);
  // A negative SCSI_ID becomes 8.
  if (s.SCSI_ID < 0) s.SCSI_ID = 8;
  s.LUN = p.get_int(kSection, "LUN", 0);
  s.SCAN = p.get_int(kSection, "SCAN", 0);
  s.DBMEX = p.get_int(kSection, "DBMEX", 0);
  // The defaults chain: DOTIMING defaults to the DBMEX value just read, and useRandom to the
  // resulting DOTIMING.
  s.DOTIMING = p.get_int(kSection, "DOTIMING", s.DBMEX);
  s.useRandom = p.get_int(kSection, "useRandom", s.DOTIMING);
  s.HostAdaptor = p.get_int(kSection, "HostAdaptor", 0);
  s.XFERSIZE = p.get_int(kSection, "XFERSIZE", 0);
  // Zero or negative becomes 100.
  if (s.XFERSIZE < 1) s.XFERSIZE = 100;
  s.REPEAT = int16_t(p.get_int(kSection, "REPEAT", 6));
  s.NUMREQS = int16_t(p.get_int(kSection, "NUMREQS", 1));
  s.DoAbortTest = int16_t(p.get_int(kSection, "DoAbortTest", 0));
  s.DoRegistry = p.get_int(kSection, "DoRegistry", 0);
  s.DumpRegistry = p.get_int(kSection, "DumpRegistry", 0);
  s.CleanRegistry = p.get_int(kSection, "CleanRegistry", 0);
  return s;
}

std::string default_settings_path() {
  char buf[PATH_MAX];
  // readlink does not add a terminator, so the string is built from the returned length n. On
  // failure the bare name is used, which is relative to the working folder.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return kSettingsName;
  std::string exe(buf, size_t(n));
  const size_t slash = exe.rfind('/');
  // When there is no slash, rfind gives npos, npos + 1 wraps to 0, and the result is the bare
  // name.
  return exe.substr(0, slash + 1) + kSettingsName;
}

// ---- registry ----------------------------------------------------------------------------------

int lookup_out_file_path(std::string *path) {
  const qp::Registry reg = qp::Registry::load_default();
  qp::RegValue v;
  const int r =
      qp::reg_lookup(reg, {"HKEY_LOCAL_MACHINE", "Software", "Orvane", "Quarlo"}, "OutFilePath",
                     qp::RegType::string, kRegValueNameChars, kRegDataBytes, &v);
  // *path is written only when the value was found and path is non-null. The lookup's code is
  // returned either way.
  if (r == qp::kRegFound && path) *path = v.text();
  return r;
}

// ---- log -------------------------------------------------------------------------------------

bool Log::open(const std::string &name) {
  // Any open log is closed first. Mode "a" appends to an existing file.
  close();
  f_ = std::fopen(name.c_str(), "a");
  if (f_) return true;
  std::fprintf(stderr, "busprobe: cannot open the log \"%s\" (%s); logging to the terminal\n",
               name.c_str(), std::strerror(errno));
  return false;
}

void Log::close() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
}

void Log::header(std::time_t now) {
  text("----------------------------------------------------------\n");
  char date[64] = "?\n";
  struct tm tm {};
  // When localtime_r fails, date stays "?\n". asctime_r's text ends in a newline, which is why the
  // format below has none.
  if (localtime_r(&now, &tm)) asctime_r(&tm, date);
  printf("Busprb95.exe  ----------Logging on %s", date);
}

void Log::vprintf(const char *format, va_list ap) {
  std::vfprintf(file(), format, ap);
  // Flushing after every message keeps the file complete up to the last message even if the
  // process stops abruptly.
  std::fflush(file());
}

void Log::printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vprintf(format, ap);
  va_end(ap);
}

Log &log() {
  // The log is a function-local static, built on first use; its destructor closes the file at
  // exit.
  static Log l;
  return l;
}

int log_hook(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  log().vprintf(format, ap);
  va_end(ap);
  // Always returns 0.
  return 0;
}

// ---- start-up and Quit -----------------------------------------------------------------------

bool Dialog::startup(const Settings &s) {
  std::string path;
  // The image path comes from the registry value when it is found, otherwise from the built-in
  // default.
  image_path = lookup_out_file_path(&path) == qp::kRegFound ? path : kDefaultImagePath;

  // A failed open does not stop start-up; messages then go to standard output.
  log().open(s.LogFile);
  log().header(wall_clock());
  quarlo::g_args.Printfar = log_hook;

  // A negative id selects auto, and larger ids are capped at kAutoTarget.
  target = s.SCSI_ID < 0 ? kAutoTarget : int(std::min(s.SCSI_ID, long(kAutoTarget)));
  last_target_ = target;
  xfer_size = s.XFERSIZE;
  repeat = s.REPEAT;
  timing = s.DOTIMING != 0;
  random = s.useRandom != 0;
  quarlo::g_xfer.DBmex = s.DBMEX != 0;
  // Only adaptors 1 to 7 are taken; 0 or anything else keeps the current adaptor.
  if (s.HostAdaptor >= 1 && s.HostAdaptor <= 7) {
    quarlo::g_xfer.HA = int(s.HostAdaptor);
    log().printf("Host Adaptor selected as %d\n", quarlo::g_xfer.HA);
  }
  log().printf("XferSize = %s\n", std::to_string(xfer_size).c_str());
  mode_labels = {"8 Bit Fifo", "16 Bit Fifo", "8 Bit (opt)", "DMA"};
  // A LUN outside 0 to 7 becomes 0.
  lun = s.LUN >= 0 && s.LUN <= 7 ? int(s.LUN) : 0;
  num_reqs = s.NUMREQS;
  do_abort_test = s.DoAbortTest;
  log().printf(" doAbortTest = %d, NumReqs = %d\n", s.DoAbortTest, s.NUMREQS);
  test = last_kind_ = kInquiry;
  mode = 0;

  if (quarlo::initASPI() < 1) {
    message_box("ORVN Test Abort", "No ASPI Driver Available");
    // quit also closes the log that was just opened.
    quit();
    return false;
  }
  quarlo::XferState &x = quarlo::g_xfer;
  // An adaptor number beyond the count found falls back to 0. requested records it before Config,
  // so a change made by Config can be logged.
  if (x.HA >= quarlo::g_thread.NumAdapters) x.HA = 0;
  const int requested = x.HA;
  quarlo::installInquiryDecoding();
  quarlo::g_load.port = &quarlo::transportPort();
  quarlo::Config();
  if (quarlo::g_thread.NumAdapters > 1 && requested != x.HA)
    log().printf("Requested SetHA = %d, Config set HA = %d\n", requested, x.HA);
  log().printf("\n%d Host Adaptors present, using # %d\n", quarlo::g_thread.NumAdapters, x.HA);
  ha_ = x.HA;

  // The operating-system line: this system's name, release and machine.
  struct utsname u {};
  if (uname(&u) == 0) {
    os_text = std::string(u.sysname) + " " + u.release + " " + u.machine;
  } else {
    log().text("GetversionEx Failed\n");
  }

  if (s.SCAN) {
    // first stays 255 when the scan finds no device; otherwise the first id found becomes the
    // target.
    int first = 255;
    quarlo::scanall(x.HA, &first);
    bool any = false;
    for (int id = 0; id < quarlo::kScsiIds; ++id) {
      if (!quarlo::g_inq.scsiFig[id].isSCSIdevice) continue;
      log().printf("SCSI id %d: %.28s\n ", id, quarlo::g_inq.scsiInqText[id]);
      any = true;
    }
    if (!any) log().text("No SCSI devices found\n");
    if (first != 255) target = first;
  }
  if (s.CleanRegistry && s.DoRegistry)
    message_box("R U Shoor?", "Registry Cleaning about to Commence");

  // With test set to inquiry above and repeat forced to 1, each start_test is a single inquiry
  // pass. The first sets app_runs_, which chooses box_text, before the second runs.
  const long saved = repeat;
  repeat = 1;
  start_test();
  box_text = app_runs_ ? "Quarlo.out" : "Prom";
  start_test();
  repeat = saved;
  // A repeat below 1 is replaced by 7. In start_test a limit of 0 would only end on failure or
  // stop.
  if (repeat < 1) {
    log().printf("DBrepeatlimit = %d ???, set to 7\n", int(repeat));
    repeat = 7;
  }
  tagged_line(last_target_);
  set_test_modes();
  return true;
}

void Dialog::quit() {
  // Exit handling comes first, then the print hook is cleared, and only then is the log closed.
  quarlo::qrlmexAtExit();
  quarlo::g_args.Printfar = nullptr;
  log().close();
}

}  // namespace busprobe
