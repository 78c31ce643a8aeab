// busprobe [--settings FILE] [-v] [--script FILE|-] [ACTION...]: the bus diagnostic program.
//
// Each ACTION is what a user does in the dialog: test=NAME, target=0..6|auto, size=N, repeat=N,
// lun=0..7, mode=0..3, image=PATH, timing=on|off, random=on|off (their packets go out at once),
// start ("Start Test"), load ("Load"), quit. --script reads the same actions one per line ('#'
// starts a comment). The start-up always runs first; Quit is implied at the end.
//
// Exit status: 0 when every test and load passed, 1 when any failed, 2 when no bus library is
// usable ("No ASPI Driver Available"), 64 for a command line that does not parse.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "busprobe.h"
#include "busprobedlg.h"

namespace {

using busprobe::Dialog;

constexpr int kExitUsage = 64;
constexpr size_t kMaxPath = 4096;

std::atomic<bool> g_stop{false};

void on_interrupt(int) {
  g_stop.store(true);
}

struct Action {
  std::string key;  // "start", "load", "quit", or the name before '='
  std::string value;
  long number = 0;
};

const char *const kUsage =
    "usage: busprobe [--settings FILE] [-v] [--script FILE|-] [ACTION...]\n"
    "actions: test=inquiry|multiload|recsend|send|receive|writebuffer|tur  target=0..6|auto\n"
    "         size=N  repeat=N  lun=0..7  mode=0..3  image=PATH  timing=on|off  random=on|off\n"
    "         start  load  quit\n";

bool whole_number(const std::string &s, long min, long max, long *out) {
  if (s.empty()) return false;
  errno = 0;
  char *end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (errno || *end || v < min || v > max) return false;
  *out = v;
  return true;
}

// Checks one action; the reason on failure.
bool parse_action(const std::string &text, Action *a, std::string *why) {
  const size_t eq = text.find('=');
  a->key = text.substr(0, eq);
  a->value = eq == std::string::npos ? "" : text.substr(eq + 1);
  if (eq == std::string::npos) {
    if (a->key == "start" || a->key == "load" || a->key == "quit") return true;
    *why = "unknown action";
    return false;
  }
  const std::string &k = a->key, &v = a->value;
  if (k == "test") {
    for (int i = 0; i < busprobe::kNumTests; ++i)
      if (v == busprobe::kTestNames[i]) return a->number = i, true;
    *why = "unknown test";
  } else if (k == "target") {
    if (v == "auto") return a->number = busprobe::kAutoTarget, true;
    if (whole_number(v, 0, 6, &a->number)) return true;
    *why = "a target is 0..6 or auto";
  } else if (k == "size" || k == "repeat") {
    if (whole_number(v, INT_MIN, INT_MAX, &a->number)) return true;
    *why = "a whole number expected";
  } else if (k == "lun" || k == "mode") {
    if (whole_number(v, 0, k == "lun" ? 7 : 3, &a->number)) return true;
    *why = k == "lun" ? "a LUN is 0..7" : "a mode is 0..3";
  } else if (k == "image") {
    if (!v.empty() && v.size() < kMaxPath) return true;
    *why = "an image path of 1 to 4095 characters expected";
  } else if (k == "timing" || k == "random") {
    if (v == "on" || v == "off") return a->number = v == "on", true;
    *why = "on or off expected";
  } else {
    *why = "unknown action";
  }
  return false;
}

bool read_script(const std::string &name, std::vector<std::string> *lines) {
  std::ifstream file;
  std::istream *in = &std::cin;
  if (name != "-") {
    file.open(name);
    if (!file) return false;
    in = &file;
  }
  std::string line;
  while (std::getline(*in, line)) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    const size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos) continue;
    lines->push_back(line.substr(b, line.find_last_not_of(" \t\r") - b + 1));
  }
  return true;
}

void print_status(const Dialog &d, bool verbose, const std::string &status) {
  std::string s = status;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  std::printf("%s\n", s.c_str());
  if (verbose) {
    std::printf("  box: %s\n", d.box_text.c_str());
    if (!d.tagged_text.empty()) std::printf("  %s\n", d.tagged_text.c_str());
    if (!d.os_text.empty()) std::printf("  system: %s\n", d.os_text.c_str());
  }
  std::fflush(stdout);
}

// Runs one action; false for "quit".
bool apply(Dialog &d, const Action &a) {
  const std::string &k = a.key;
  if (k == "start") {
    d.start_test();
  } else if (k == "load") {
    d.load();
  } else if (k == "quit") {
    return false;
  } else if (k == "test") {
    d.click_test(int(a.number));
  } else if (k == "target") {
    d.target = int(a.number);
  } else if (k == "size") {
    d.xfer_size = a.number;
  } else if (k == "repeat") {
    d.repeat = a.number;
  } else if (k == "lun") {
    d.lun = int(a.number);
  } else if (k == "mode") {
    d.mode = int(a.number);
  } else if (k == "image") {
    d.image_path = a.value;
  } else if (k == "timing") {
    d.click_timing(a.number != 0);
  } else if (k == "random") {
    d.click_random(a.number != 0);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::string settings_path;
  bool verbose = false;
  std::vector<Action> actions;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::vector<std::string> texts;
    if (arg == "--settings" || arg == "--script") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "busprobe: %s needs a file name\n%s", arg.c_str(), kUsage);
        return kExitUsage;
      }
      const std::string name = argv[++i];
      if (arg == "--settings") {
        settings_path = name;
        continue;
      }
      if (!read_script(name, &texts)) {
        std::fprintf(stderr, "busprobe: cannot read the script \"%s\": %s\n", name.c_str(),
                     std::strerror(errno));
        return kExitUsage;
      }
    } else if (arg == "-v") {
      verbose = true;
      continue;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      texts.push_back(arg);
    }
    for (const std::string &t : texts) {
      Action a;
      std::string why;
      if (!parse_action(t, &a, &why)) {
        std::fprintf(stderr, "busprobe: action \"%s\": %s\n%s", t.c_str(), why.c_str(), kUsage);
        return kExitUsage;
      }
      actions.push_back(a);
    }
  }
  if (settings_path.empty()) settings_path = busprobe::default_settings_path();
  const busprobe::Settings settings =
      busprobe::read_settings(busprobe::Profile::load(settings_path));

  // Ctrl-C ends a test loop after its current pass; a second one ends the program at once.
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);

  Dialog d;
  d.stop = &g_stop;
  d.report = [&](const std::string &status) { print_status(d, verbose, status); };
  if (!d.startup(settings)) return 2;
  for (const Action &a : actions) {
    if (g_stop.load() || !apply(d, a)) break;
  }
  d.quit();
  return d.any_failed ? 1 : 0;
}
