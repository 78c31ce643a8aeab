/*
 * Turns a textual bus description into a BusConfig. Sections are separated by ';': the first is a
 * comma list of boxes written "MODEL@ID/key=value/...", and each later section is a bus option.
 * Every parser returns false and, when `why` is non-null, stores a message in it. The output is
 * written only after the whole input has parsed. split and trim hand back views into the caller's
 * text. Each box starts from its model defaults with serial 1000+ID, and its options then override
 * those values in the order given. Wires that name another box are checked only after the whole
 * box list is read.
 */
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "boxsim/config.h"

namespace boxsim {

// Fields not set here keep BoxConfig's own defaults. A suffix of ' ' means the model has no letter
// after its designator, and only QA2a has one. A Model value outside the four cases comes back
// with only `model` set.
BoxConfig model_defaults(Model m) {
  BoxConfig c;
  c.model = m;
  switch (m) {
    case Model::QA2:
      c.bandwidth_hz = 20000, c.inputs = 2, c.outputs = 1, c.suffix = ' ';
      break;
    case Model::QA2a:
      c.bandwidth_hz = 20000, c.inputs = 2, c.outputs = 2, c.suffix = 'a';
      break;
    case Model::QA4:
      c.bandwidth_hz = 20000, c.inputs = 4, c.outputs = 2, c.suffix = ' ';
      break;
    case Model::QB1:
      c.bandwidth_hz = 50000, c.inputs = 2, c.outputs = 1, c.suffix = ' ';
      break;
  }
  return c;
}

// parse_model matches input against these strings, so renaming one changes which box names a
// description accepts.
const char *model_name(Model m) {
  switch (m) {
    case Model::QA2:
      return "QA2";
    case Model::QA2a:
      return "QA2a";
    case Model::QA4:
      return "QA4";
    case Model::QB1:
      return "QB1";
  }
  return "?";
}

namespace {

// fault_rule_valid uses this to allow code matches only on rules that leave the opcode open or set
// it to this value.
constexpr int kSendOpcode = 0x0A;  // box command packets go out with send on LUN 0

// The cast to unsigned char keeps isspace defined for bytes above 0x7F. The result views the same
// storage as `s`.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Always returns at least one piece: empty input gives one empty view, and adjacent or trailing
// separators give empty pieces, e.g. "a, b,," gives "a", "b", "", "". Callers rely on element 0
// existing.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(trim(s.substr(start)));
      return out;
    }
    out.push_back(trim(s.substr(start, pos - start)));
    start = pos + 1;
  }
}

// A decimal or 0x-hexadecimal number within [lo, hi].
bool parse_number(std::string_view s, uint64_t lo, uint64_t hi, uint64_t *out) {
  // The hex prefix is taken only when a digit follows it. A bare "0x" stays decimal and then fails
  // on the 'x'. No sign or whitespace is accepted, so callers trim first.
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // Empty text and more than 16 digits are rejected before any arithmetic.
  if (s.empty() || s.size() > 16) return false;
  uint64_t v = 0;
  for (char ch : s) {
    int d;
    if (ch >= '0' && ch <= '9') {
      d = ch - '0';
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      d = ch - 'a' + 10;
    } else if (base == 16 && ch >= 'A' && ch <= 'F') {
      d = ch - 'A' + 10;
    } else {
      return false;
    }
    v = v * uint64_t(base) + uint64_t(d);
    // Stopping as soon as v passes hi keeps v at most hi before the next multiply, so v*16+15
    // cannot overflow for any hi below 2^60. For example, "0x1F" with hi 255 goes 1, then 31.
    if (v > hi) return false;
  }
  // lo is checked only at the end because the value only grows digit by digit, e.g. "0" with lo
  // 1000 fails here.
  if (v < lo) return false;
  *out = v;
  return true;
}

// Returns false so callers can write `return fail(...)` and report and bail out in one step.
bool fail(std::string *why, const std::string &text) {
  if (why) *why = text;
  return false;
}

// Starts from a default ServeOrder and writes *out only on success, so a bad order leaves the
// caller's order unchanged.
bool parse_order(std::string_view v, ServeOrder *out, std::string *why) {
  ServeOrder o;
  if (v == "fifo") {
    o.kind = ServeKind::fifo;
  } else if (v == "lifo") {
    o.kind = ServeKind::lifo;
  } else if (v.substr(0, 7) == "random:") {
    uint64_t seed;
    if (!parse_number(v.substr(7), 0, 0xFFFFFFFFu, &seed))
      return fail(why, "bad random seed in order \"" + std::string(v) + "\"");
    o.kind = ServeKind::random;
    o.seed = uint32_t(seed);
  } else if (v.substr(0, 7) == "script:") {
    o.kind = ServeKind::script;
    // Steps are dot-separated bytes, e.g. "script:0.2.1" gives {0, 2, 1}. "script:" yields one
    // empty step, which parse_number rejects, so a script needs at least one step.
    for (std::string_view step : split(v.substr(7), '.')) {
      uint64_t n;
      if (!parse_number(step, 0, 255, &n))
        return fail(why, "bad step in order \"" + std::string(v) + "\" (want 0..255)");
      // The size is checked before the push, so at most 256 steps are stored.
      if (o.script.size() >= 256) return fail(why, "order script longer than 256 steps");
      o.script.push_back(uint32_t(n));
    }
  } else {
    return fail(why, "unknown serve order \"" + std::string(v) +
                         "\" (want fifo, lifo, random:SEED or script:N.N...)");
  }
  *out = o;
  return true;
}

// Needs exactly four printable characters, and a space counts as printable. Characters are written
// as they are checked, so a failure partway leaves the earlier ones in *out. That target belongs
// to parse_box's local copy, which is dropped when parsing fails.
bool parse_version(std::string_view v, std::array<char, 4> *out) {
  if (v.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (!std::isprint(static_cast<unsigned char>(v[i]))) return false;
    (*out)[i] = v[i];
  }
  return true;
}

// Box keys that take a number: range, step and where it goes.
struct NumberKey {
  std::string_view key;
  uint64_t lo, hi, step;
  void (*set)(BoxConfig &, uint64_t);
};

// Keys are compared whole, so "in" here does not catch "in1".."in4"; those fall through to the
// wiring case in box_option. bw must be a multiple of 1000, so bw=20500 is refused. tagged and nd
// take only 0 or 1.
constexpr NumberKey kBoxNumbers[] = {
    {"sn", 0, 65535, 1, [](BoxConfig &c, uint64_t n) { c.serial = uint16_t(n); }},
    {"bw", 1000, kMaxBandwidthHz, 1000,
     [](BoxConfig &c, uint64_t n) { c.bandwidth_hz = uint32_t(n); }},
    {"in", 0, 4, 1, [](BoxConfig &c, uint64_t n) { c.inputs = uint8_t(n); }},
    {"out", 0, 2, 1, [](BoxConfig &c, uint64_t n) { c.outputs = uint8_t(n); }},
    {"sram", 0, 65535, 1, [](BoxConfig &c, uint64_t n) { c.sram_kw = uint16_t(n); }},
    {"dram", 0, 65535, 1, [](BoxConfig &c, uint64_t n) { c.dram_kw = uint16_t(n); }},
    {"promtime", 0, 0xFFFFFFFFu, 1, [](BoxConfig &c, uint64_t n) { c.prom_time = uint32_t(n); }},
    {"fwtime", 0, 0xFFFFFFFFu, 1, [](BoxConfig &c, uint64_t n) { c.code_time = uint32_t(n); }},
    {"tagged", 0, 1, 1, [](BoxConfig &c, uint64_t n) { c.tagged = n != 0; }},
    {"nd", 0, 1, 1, [](BoxConfig &c, uint64_t n) { c.no_disconnect = n != 0; }},
    {"maxblock", 4, 65535, 1, [](BoxConfig &c, uint64_t n) { c.max_block = uint32_t(n); }},
    {"bias", 0, 255, 1, [](BoxConfig &c, uint64_t n) { c.bias = uint8_t(n); }},
    {"answer", 0, 600000, 1, [](BoxConfig &c, uint64_t n) { c.answer_ms = uint32_t(n); }},
    {"capture", 0, 600000, 1, [](BoxConfig &c, uint64_t n) { c.capture_ms = uint32_t(n); }},
    {"rpm", 0, 6000000, 1, [](BoxConfig &c, uint64_t n) { c.rpm = uint32_t(n); }},
    {"seed", 0, 0xFFFFFFFFu, 1, [](BoxConfig &c, uint64_t n) { c.seed = uint32_t(n); }},
};

// Both section-level data= and box-level data= go through here.
bool parse_data_kind(std::string_view v, DataKind *out, std::string *why) {
  if (v == "measure" || v == "pattern") {
    *out = v == "measure" ? DataKind::measure : DataKind::pattern;
    return true;
  }
  return fail(why, "data=" + std::string(v) + " (want measure or pattern)");
}

// A decimal number with optional sign, fraction and exponent, within lo..hi.
bool parse_real(std::string_view s, double lo, double hi, double *out) {
  if (s.empty() || s.size() > 32) return false;
  const std::string t(s);
  char *end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

// One word out of a list, or a failure that names the choices.
template <class T, size_t N>
bool pick_word(std::string_view k, std::string_view v,
               const std::array<std::pair<std::string_view, T>, N> &choices, T *out,
               std::string *why) {
  // The list of names is built while searching, so a miss reports every choice, e.g. "state=x
  // (want prom or app)". The last name is found by address and gets " or ", while the others after
  // the first get ", ".
  std::string names;
  for (const auto &[name, value] : choices) {
    if (v == name) {
      *out = value;
      return true;
    }
    names +=
        (names.empty() ? "" : (&name == &choices.back().first ? " or " : ", ")) + std::string(name);
  }
  return fail(why, std::string(k) + "=" + std::string(v) + " (want " + names + ")");
}

// Numeric keys from the table are tried first, then the named keys. When an option is given twice,
// the later one wins because each call overwrites the field in `c`.
bool box_option(std::string_view k, std::string_view v, BoxConfig &c, std::string *why) {
  for (const NumberKey &o : kBoxNumbers) {
    if (k != o.key) continue;
    uint64_t n = 0;
    if (!parse_number(v, o.lo, o.hi, &n))
      return fail(why, "box option " + std::string(k) + "=" + std::string(v) + " out of range " +
                           std::to_string(o.lo) + ".." + std::to_string(o.hi));
    // Runs after the range test, so bw=20500 passes the range but fails here with the " Hz"
    // wording.
    if (n % o.step)
      return fail(why, std::string(k) + " must be a multiple of " + std::to_string(o.step) +
                           (k == "bw" ? " Hz" : ""));
    o.set(c, n);
    return true;
  }
  if (k == "prom" || k == "fw") {
    // prom= writes the PROM version and fw= writes the code version. inquiry_answer chooses
    // between them by the box's state.
    if (parse_version(v, k == "prom" ? &c.prom_version : &c.code_version)) return true;
    return fail(why, "version " + std::string(k) + "=" + std::string(v) +
                         " must be 4 printable characters (e.g. 1.39)");
  }
  if (k == "state") {
    constexpr std::array<std::pair<std::string_view, bool>, 2> kStates{
        {{"prom", false}, {"app", true}}};
    // state=prom sets app_running false and state=app sets it true.
    return pick_word(k, v, kStates, &c.app_running, why);
  }
  if (k == "inq") {
    constexpr std::array<std::pair<std::string_view, InquiryForm>, 3> kForms{
        {{"plain", InquiryForm::plain},
         {"long", InquiryForm::long_form},
         {"short", InquiryForm::short_form}}};
    return pick_word(k, v, kForms, &c.form, why);
  }
  if (k == "order") {
    ServeOrder o;
    if (!parse_order(v, &o, why)) return false;
    c.order = o;
    return true;
  }
  if (k == "data") {
    DataKind d;
    if (!parse_data_kind(v, &d, why)) return false;
    c.data = d;
    return true;
  }
  // in1..in4 map to wiring slots 0..3, e.g. in3 fills wiring[2].
  if (k.size() == 3 && k.substr(0, 2) == "in" && k[2] >= '1' && k[2] <= '4') {
    InputWiring w;
    if (!parse_input_wiring(v, &w, why)) return false;
    c.wiring[size_t(k[2] - '1')] = std::move(w);
    return true;
  }
  // parse_input_wiring writes c.ext only on success.
  if (k == "ext") return parse_input_wiring(v, &c.ext, why);
  return fail(why, "unknown box option \"" + std::string(k) + "\"");
}

// The match is exact and case-sensitive against model_name, so "qa4" is unknown.
bool parse_model(std::string_view name, Model *m, std::string *why) {
  for (Model x : {Model::QA2, Model::QA2a, Model::QA4, Model::QB1}) {
    if (name == model_name(x)) {
      *m = x;
      return true;
    }
  }
  return fail(why, "unknown model \"" + std::string(name) + "\" (want QA2, QA2a, QA4 or QB1)");
}

// parts[0] always exists, since split never returns an empty list. The ID must lie in
// 0..kAdapterId-1. For example, "QA4@3/bw=50000" starts from QA4 defaults, takes serial 1003, then
// sets bw to 50000.
bool parse_box(std::string_view item, BusConfig *cfg, std::string *why) {
  std::vector<std::string_view> parts = split(item, '/');
  std::string_view head = parts[0];
  size_t at = head.find('@');
  if (at == std::string_view::npos)
    return fail(why, "box \"" + std::string(item) + "\" lacks @ID (e.g. QA4@1)");
  Model m;
  if (!parse_model(trim(head.substr(0, at)), &m, why)) return false;
  uint64_t id;
  if (!parse_number(trim(head.substr(at + 1)), 0, kAdapterId - 1, &id))
    return fail(why, "bad SCSI id in \"" + std::string(head) + "\" (want 0..6; 7 is the adapter)");
  // A second box at the same ID is refused, not merged.
  if (cfg->boxes[id]) return fail(why, "two boxes at SCSI id " + std::to_string(id));
  BoxConfig c = model_defaults(m);
  c.serial = uint16_t(1000 + id);
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view kv = parts[i];
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos)
      return fail(why, "box option \"" + std::string(kv) + "\" is not key=value");
    if (!box_option(trim(kv.substr(0, eq)), trim(kv.substr(eq + 1)), c, why)) return false;
  }
  // inquiry_answer writes the suffix only when bw is below 100000, so a suffixed model is refused
  // at or above kMaxBandwidthHz instead of silently losing its letter.
  if (c.suffix != ' ' && c.bandwidth_hz >= kMaxBandwidthHz)
    return fail(why, std::string(model_name(m)) + " shows its suffix only below " +
                         std::to_string(kMaxBandwidthHz) + " Hz: bw=" +
                         std::to_string(c.bandwidth_hz) + " cannot be told in its inquiry");
  cfg->boxes[id] = c;
  return true;
}

// The action of a fault rule: "NAME" or "NAME=VALUE".
bool fault_action(std::string_view action, FaultRule &r, std::string *why) {
  // Without '=', eq is npos, and substr(0, npos) takes the whole action as the name.
  const size_t eq = action.find('=');
  const std::string_view name = trim(action.substr(0, eq));
  const bool has_arg = eq != std::string_view::npos;
  const std::string_view arg = has_arg ? trim(action.substr(eq + 1)) : std::string_view();
  constexpr std::array<std::pair<std::string_view, FaultAction>, 5> kBare{
      {{"hang", FaultAction::hang},
       {"refuse", FaultAction::refuse},
       {"ignoreabort", FaultAction::ignore_abort},
       {"ignorereset", FaultAction::ignore_reset},
       {"vanish", FaultAction::vanish}}};
  // Bare actions refuse any value. The valued ones (delay, short, complete) below require one.
  for (const auto &[bare, a] : kBare) {
    if (name != bare) continue;
    if (has_arg) return fail(why, "fault action \"" + std::string(action) + "\" takes no value");
    r.action = a;
    return true;
  }
  if (name != "delay" && name != "short" && name != "complete")
    return fail(why, "unknown fault action \"" + std::string(name) +
                         "\" (want delay=MS, hang, complete=S[:H:T:K:C:Q], short=N, refuse, "
                         "ignoreabort, ignorereset, vanish)");
  if (!has_arg) return fail(why, "fault action \"" + std::string(action) + "\" needs a value");
  uint64_t n;
  if (name == "delay") {
    if (!parse_number(arg, 0, 3600000, &n))
      return fail(why, "fault delay out of range 0..3600000 ms");
    r.action = FaultAction::delay;
    r.delay_ms = uint32_t(n);
    return true;
  }
  if (name == "short") {
    if (!parse_number(arg, 0, 0xFFFFFFFFu, &n)) return fail(why, "fault short needs a byte count");
    r.action = FaultAction::short_transfer;
    r.bytes = uint32_t(n);
    return true;
  }
  // Up to six colon-separated bytes fill status, ha_stat, targ_stat, sense_key, asc and ascq in
  // that order, and later fields keep their defaults. For example, "complete=2:0:2:5" sets status
  // 2, ha_stat 0, targ_stat 2 and sense key 5.
  std::vector<std::string_view> f = split(arg, ':');
  if (f.size() > 6) return fail(why, "fault complete takes at most 6 values");
  uint8_t *dst[6] = {&r.outcome.status,    &r.outcome.ha_stat, &r.outcome.targ_stat,
                     &r.outcome.sense_key, &r.outcome.asc,     &r.outcome.ascq};
  for (size_t i = 0; i < f.size(); ++i) {
    if (!parse_number(f[i], 0, 255, &n))
      return fail(why, "fault complete value \"" + std::string(f[i]) + "\" not in 0..255");
    *dst[i] = uint8_t(n);
  }
  // f always has at least one piece, so status always comes from the text, and "complete=0" is
  // refused here.
  if (r.outcome.status == 0) return fail(why, "fault complete status must not be 0 (pending)");
  r.action = FaultAction::complete;
  return true;
}

// One match of a fault rule: "KEY=VALUE".
bool fault_match(std::string_view kv, FaultRule &r, std::string *why) {
  size_t e = kv.find('=');
  if (e == std::string_view::npos)
    return fail(why, "fault match \"" + std::string(kv) + "\" is not key=value");
  std::string_view k = trim(kv.substr(0, e)), v = trim(kv.substr(e + 1));
  uint64_t n;
  const bool id_key = k == "t" || k == "lun", byte_key = k == "op" || k == "code";
  const bool count_key = k == "skip" || k == "times";
  if (!id_key && !byte_key && !count_key)
    return fail(
        why, "unknown fault match \"" + std::string(k) + "\" (want t, lun, op, code, skip, times)");
  // The upper bound depends on the key: kTargets-1 for t and lun, 255 for op and code, and a
  // 32-bit count for skip and times.
  if (!parse_number(v, 0, id_key ? kTargets - 1 : byte_key ? 255 : 0xFFFFFFFFu, &n))
    return fail(why, "fault match " + std::string(k) + "=" + std::string(v) + " out of range");
  if (count_key) {
    (k == "skip" ? r.skip : r.times) = uint32_t(n);
  } else {
    (k == "t" ? r.target : k == "lun" ? r.lun : k == "op" ? r.opcode : r.code) = int(n);
  }
  return true;
}

// The first comma piece is the action and the rest are matches, e.g.
// "delay=500,t=2,op=0x0A,times=1". Rules keep their written order, which decides which complete or
// refuse wins.
bool parse_fault(std::string_view rule, BusConfig *cfg, std::string *why) {
  std::vector<std::string_view> parts = split(rule, ',');
  FaultRule r;
  if (!fault_action(parts[0], r, why)) return false;
  for (size_t i = 1; i < parts.size(); ++i)
    if (!fault_match(parts[i], r, why)) return false;
  if (!fault_rule_valid(r, why)) return false;
  // The cap is tested after validation, so a 65th rule fails with this message even when it is
  // well formed.
  if (cfg->faults.size() >= 64) return fail(why, "more than 64 fault rules");
  cfg->faults.push_back(r);
  return true;
}

}  // namespace

// "none" gives an empty wiring. Otherwise terms are joined by '+' and values follow a term's name
// after ':'. *out is written only after every term parses.
bool parse_input_wiring(std::string_view v, InputWiring *out, std::string *why) {
  InputWiring w;
  if (v != "none") {
    for (std::string_view term : split(v, '+')) {
      // The count is checked before adding, so at most kMaxInputTerms terms are stored.
      if (w.size() >= size_t(kMaxInputTerms))
        return fail(why, "more than " + std::to_string(kMaxInputTerms) + " terms on one input");
      std::vector<std::string_view> f = split(term, ':');
      InputTerm t;
      const std::string_view name = f[0];
      // Values after the name: each within its range, at most `most` of them, at least `least`.
      auto values = [&](size_t least, size_t most, std::initializer_list<double *> dst,
                        std::initializer_list<std::pair<double, double>> ranges) {
        if (f.size() - 1 < least || f.size() - 1 > most) return false;
        auto d = dst.begin();
        auto r = ranges.begin();
        for (size_t i = 1; i < f.size(); ++i, ++d, ++r)
          if (!parse_real(f[i], r->first, r->second, *d)) return false;
        return true;
      };
      bool ok = false;
      // Accepts out1 or out2, optionally followed by @ID, e.g. "out2@3:0.5:100" wires box 3's
      // output 2 with gain 0.5 and delay 100. "out1@" fails because the empty ID does not parse.
      if (name.size() >= 4 && name.substr(0, 3) == "out" && (name[3] == '1' || name[3] == '2') &&
          (name.size() == 4 || name[4] == '@')) {
        t.kind = InputTerm::wire;
        t.output = name[3] - '0';
        uint64_t id = 0;
        if (name.size() > 4) {
          if (!parse_number(name.substr(5), 0, kAdapterId - 1, &id))
            return fail(why, "bad box id in input term \"" + std::string(term) +
                                 "\" (want outK@ID, ID 0..6)");
          // Without @ID, t.box keeps its default, and the cross-box check in parse_sim_description
          // looks only at t.box >= 0.
          t.box = int(id);
        }
        ok = values(0, 2, {&t.gain, &t.delay}, {{-1000, 1000}, {0, 1e7}});
      } else if (name == "sine") {
        t.kind = InputTerm::sine;
        // Setting gain before the values lets "sine:440" keep amplitude 1.
        t.gain = 1;
        ok = values(1, 3, {&t.freq, &t.gain, &t.phase}, {{0, 1e6}, {0, 1000}, {-360, 360}});
      } else if (name == "noise") {
        t.kind = InputTerm::noise;
        ok = values(1, 1, {&t.gain}, {{0, 1000}});
      } else if (name == "dc") {
        t.kind = InputTerm::dc;
        ok = values(1, 1, {&t.gain}, {{-1000, 1000}});
      } else {
        return fail(why, "unknown input term \"" + std::string(term) +
                             "\" (want outK[@ID][:gain[:delay]], sine:Hz[:volts[:degrees]], "
                             "noise:volts, dc:volts or none)");
      }
      // Either a wrong value count or an out-of-range value ends up here.
      if (!ok) return fail(why, "bad values in input term \"" + std::string(term) + "\"");
      w.push_back(t);
    }
  }
  *out = std::move(w);
  return true;
}

// Bus::add_fault calls this with a null `why`. Reset rules may name only a target. A code match
// needs the opcode open or set to kSendOpcode, and the LUN open or 0; lun=0 passes because the
// test is > 0.
bool fault_rule_valid(const FaultRule &r, std::string *why) {
  if (r.action == FaultAction::ignore_reset && (r.lun >= 0 || r.opcode >= 0 || r.code >= 0))
    return fail(why, "fault ignorereset matches resets by t only (lun, op and code never apply)");
  if (r.code >= 0 && r.opcode >= 0 && r.opcode != kSendOpcode)
    return fail(why, "fault match code applies to packets sent with op=0x0A only");
  if (r.code >= 0 && r.lun > 0) return fail(why, "fault match code applies to LUN 0 only");
  return true;
}

bool parse_sim_description(std::string_view body, BusConfig *out, std::string *why) {
  // Every byte must be printable ASCII. The first offending byte is reported with its hex value
  // and offset.
  if (body.size() > kMaxDescriptionLength) return fail(why, "bus description too long");
  for (size_t i = 0; i < body.size(); ++i) {
    const auto ch = static_cast<unsigned char>(body[i]);
    if (std::isprint(ch)) continue;
    char where[48];
    std::snprintf(where, sizeof where, " (byte 0x%02X at offset %zu)", ch, i);
    return fail(why, std::string("bus description holds a ") +
                         (ch >= 0x80 ? "non-ASCII byte" : "control character") + where);
  }
  BusConfig cfg;
  std::vector<std::string_view> sections = split(body, ';');
  // An empty first section means a bus with no boxes. An empty item between commas, as in
  // "QA4@1,,QA2@2", is refused.
  if (!sections[0].empty()) {
    for (std::string_view item : split(sections[0], ',')) {
      if (item.empty()) return fail(why, "empty box in the box list");
      if (!parse_box(item, &cfg, why)) return false;
    }
  }
  // Wires from another box's output need that box.
  for (const auto &box : cfg.boxes) {
    if (!box) continue;
    std::vector<const InputWiring *> all = {&box->ext};
    for (const auto &w : box->wiring)
      if (w) all.push_back(&*w);
    for (const InputWiring *w : all)
      for (const InputTerm &t : *w)
        if (t.kind == InputTerm::wire && t.box >= 0 && !cfg.boxes[size_t(t.box)])
          return fail(why, "input term out" + std::to_string(t.output) + "@" +
                               std::to_string(t.box) + ": no box at SCSI id " +
                               std::to_string(t.box));
  }
  // Bus options are applied in order: a repeated order, align, data or maxxfer overwrites the
  // earlier one, while fault rules accumulate.
  for (size_t i = 1; i < sections.size(); ++i) {
    std::string_view opt = sections[i];
    size_t eq = opt.find('=');
    if (eq == std::string_view::npos)
      return fail(why, "bus option \"" + std::string(opt) + "\" is not key=value");
    std::string_view k = trim(opt.substr(0, eq)), v = trim(opt.substr(eq + 1));
    uint64_t n;
    if (k == "order") {
      if (!parse_order(v, &cfg.order, why)) return false;
    } else if (k == "fault") {
      if (!parse_fault(v, &cfg, why)) return false;
    } else if (k == "align") {
      // (n+1)&n is zero only for 2^k-1. For example, 0x3FF gives 0x400&0x3FF = 0 and is accepted,
      // while 6 gives 7&6 = 6 and is refused. 0 is accepted.
      if (!parse_number(v, 0, 0xFFFF, &n) || ((n + 1) & n) != 0)
        return fail(why, "align must be 2^k-1 within 0..0xFFFF");
      cfg.align_mask = uint16_t(n);
    } else if (k == "data") {
      if (!parse_data_kind(v, &cfg.data, why)) return false;
    } else if (k == "maxxfer") {
      if (!parse_number(v, 512, 0x1000000, &n)) return fail(why, "maxxfer out of range 512..16M");
      cfg.max_transfer = uint32_t(n);
    } else {
      return fail(why, "unknown bus option \"" + std::string(k) +
                           "\" (want order, fault, align, maxxfer, data)");
    }
  }
  *out = std::move(cfg);
  return true;
}

}  // namespace boxsim
