#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "boxsim/config.h"

namespace boxsim {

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

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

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
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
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
    if (v > hi) return false;
  }
  if (v < lo) return false;
  *out = v;
  return true;
}

bool fail(std::string *why, const std::string &text) {
  if (why) *why = text;
  return false;
}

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
    for (std::string_view step : split(v.substr(7), '.')) {
      uint64_t n;
      if (!parse_number(step, 0, 255, &n))
        return fail(why, "bad step in order \"" + std::string(v) + "\" (want 0..255)");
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

bool parse_version(std::string_view v, std::array<char, 4> *out) {
  if (v.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (!std::isprint(static_cast<unsigned char>(v[i]))) return false;
    (*out)[i] = v[i];
  }
  return true;
}

bool parse_box(std::string_view item, BusConfig *cfg, std::string *why) {
  std::vector<std::string_view> parts = split(item, '/');
  std::string_view head = parts[0];
  size_t at = head.find('@');
  if (at == std::string_view::npos)
    return fail(why, "box \"" + std::string(item) + "\" lacks @ID (e.g. QA4@1)");
  std::string_view model = trim(head.substr(0, at));
  Model m;
  if (model == "QA2") {
    m = Model::QA2;
  } else if (model == "QA2a") {
    m = Model::QA2a;
  } else if (model == "QA4") {
    m = Model::QA4;
  } else if (model == "QB1") {
    m = Model::QB1;
  } else {
    return fail(why, "unknown model \"" + std::string(model) + "\" (want QA2, QA2a, QA4 or QB1)");
  }
  uint64_t id;
  if (!parse_number(trim(head.substr(at + 1)), 0, 6, &id))
    return fail(why, "bad SCSI id in \"" + std::string(head) + "\" (want 0..6; 7 is the adapter)");
  if (cfg->boxes[id]) return fail(why, "two boxes at SCSI id " + std::to_string(id));
  BoxConfig c = model_defaults(m);
  c.serial = uint16_t(1000 + id);
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view kv = parts[i];
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos)
      return fail(why, "box option \"" + std::string(kv) + "\" is not key=value");
    std::string_view k = trim(kv.substr(0, eq)), v = trim(kv.substr(eq + 1));
    uint64_t n = 0;
    auto num = [&](uint64_t lo, uint64_t hi) {
      if (parse_number(v, lo, hi, &n)) return true;
      return fail(why, "box option " + std::string(k) + "=" + std::string(v) + " out of range " +
                           std::to_string(lo) + ".." + std::to_string(hi));
    };
    if (k == "sn") {
      if (!num(0, 65535)) return false;
      c.serial = uint16_t(n);
    } else if (k == "bw") {
      if (!num(1000, 999000)) return false;
      if (n % 1000) return fail(why, "bw must be a multiple of 1000 Hz");
      c.bandwidth_hz = uint32_t(n);
    } else if (k == "in") {
      if (!num(0, 4)) return false;
      c.inputs = uint8_t(n);
    } else if (k == "out") {
      if (!num(0, 2)) return false;
      c.outputs = uint8_t(n);
    } else if (k == "sram") {
      if (!num(0, 65535)) return false;
      c.sram_kw = uint16_t(n);
    } else if (k == "dram") {
      if (!num(0, 65535)) return false;
      c.dram_kw = uint16_t(n);
    } else if (k == "prom" || k == "fw") {
      if (!parse_version(v, k == "prom" ? &c.prom_version : &c.code_version))
        return fail(why, "version " + std::string(k) + "=" + std::string(v) +
                             " must be 4 printable characters (e.g. 1.39)");
    } else if (k == "promtime" || k == "fwtime") {
      if (!num(0, 0xFFFFFFFFu)) return false;
      (k == "promtime" ? c.prom_time : c.code_time) = uint32_t(n);
    } else if (k == "state") {
      if (v == "prom") {
        c.app_running = false;
      } else if (v == "app") {
        c.app_running = true;
      } else {
        return fail(why, "state=" + std::string(v) + " (want prom or app)");
      }
    } else if (k == "inq") {
      if (v == "plain") {
        c.form = InquiryForm::plain;
      } else if (v == "long") {
        c.form = InquiryForm::long_form;
      } else if (v == "short") {
        c.form = InquiryForm::short_form;
      } else {
        return fail(why, "inq=" + std::string(v) + " (want plain, long or short)");
      }
    } else if (k == "tagged" || k == "nd") {
      if (!num(0, 1)) return false;
      (k == "tagged" ? c.tagged : c.no_disconnect) = n != 0;
    } else if (k == "maxblock") {
      if (!num(4, 65535)) return false;
      c.max_block = uint32_t(n);
    } else if (k == "bias") {
      if (!num(0, 255)) return false;
      c.bias = uint8_t(n);
    } else if (k == "order") {
      ServeOrder o;
      if (!parse_order(v, &o, why)) return false;
      c.order = o;
    } else {
      return fail(why, "unknown box option \"" + std::string(k) + "\"");
    }
  }
  cfg->boxes[id] = c;
  return true;
}

bool parse_fault(std::string_view rule, BusConfig *cfg, std::string *why) {
  std::vector<std::string_view> parts = split(rule, ',');
  FaultRule r;
  std::string_view action = parts[0];
  size_t eq = action.find('=');
  std::string_view name = trim(action.substr(0, eq));
  std::string_view arg =
      eq == std::string_view::npos ? std::string_view() : trim(action.substr(eq + 1));
  auto need_arg = [&](bool wanted) {
    if (wanted == (eq != std::string_view::npos)) return true;
    return fail(why, "fault action \"" + std::string(action) +
                         (wanted ? "\" needs a value" : "\" takes no value"));
  };
  uint64_t n;
  if (name == "delay") {
    if (!need_arg(true)) return false;
    if (!parse_number(arg, 0, 3600000, &n))
      return fail(why, "fault delay out of range 0..3600000 ms");
    r.action = FaultAction::delay;
    r.delay_ms = uint32_t(n);
  } else if (name == "hang" || name == "refuse" || name == "ignoreabort" || name == "ignorereset" ||
             name == "vanish") {
    if (!need_arg(false)) return false;
    r.action = name == "hang"          ? FaultAction::hang
               : name == "refuse"      ? FaultAction::refuse
               : name == "ignoreabort" ? FaultAction::ignore_abort
               : name == "ignorereset" ? FaultAction::ignore_reset
                                       : FaultAction::vanish;
  } else if (name == "short") {
    if (!need_arg(true)) return false;
    if (!parse_number(arg, 0, 0xFFFFFFFFu, &n)) return fail(why, "fault short needs a byte count");
    r.action = FaultAction::short_transfer;
    r.bytes = uint32_t(n);
  } else if (name == "complete") {
    if (!need_arg(true)) return false;
    std::vector<std::string_view> f = split(arg, ':');
    if (f.size() > 6) return fail(why, "fault complete takes at most 6 values");
    uint8_t *dst[6] = {&r.outcome.status,    &r.outcome.ha_stat, &r.outcome.targ_stat,
                       &r.outcome.sense_key, &r.outcome.asc,     &r.outcome.ascq};
    for (size_t i = 0; i < f.size(); ++i) {
      if (!parse_number(f[i], 0, 255, &n))
        return fail(why, "fault complete value \"" + std::string(f[i]) + "\" not in 0..255");
      *dst[i] = uint8_t(n);
    }
    if (r.outcome.status == 0) return fail(why, "fault complete status must not be 0 (pending)");
    r.action = FaultAction::complete;
  } else {
    return fail(why, "unknown fault action \"" + std::string(name) +
                         "\" (want delay=MS, hang, complete=S[:H:T:K:C:Q], short=N, refuse, "
                         "ignoreabort, ignorereset, vanish)");
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view kv = parts[i];
    size_t e = kv.find('=');
    if (e == std::string_view::npos)
      return fail(why, "fault match \"" + std::string(kv) + "\" is not key=value");
    std::string_view k = trim(kv.substr(0, e)), v = trim(kv.substr(e + 1));
    if (k == "t" || k == "lun" || k == "op" || k == "code") {
      uint64_t hi = (k == "t" || k == "lun") ? 7 : 255;
      if (!parse_number(v, 0, hi, &n))
        return fail(why, "fault match " + std::string(k) + "=" + std::string(v) + " out of range");
      (k == "t" ? r.target : k == "lun" ? r.lun : k == "op" ? r.opcode : r.code) = int(n);
    } else if (k == "skip" || k == "times") {
      if (!parse_number(v, 0, 0xFFFFFFFFu, &n))
        return fail(why, "fault match " + std::string(k) + "=" + std::string(v) + " out of range");
      (k == "skip" ? r.skip : r.times) = uint32_t(n);
    } else {
      return fail(why, "unknown fault match \"" + std::string(k) +
                           "\" (want t, lun, op, code, skip, times)");
    }
  }
  if (cfg->faults.size() >= 64) return fail(why, "more than 64 fault rules");
  cfg->faults.push_back(r);
  return true;
}

}  // namespace

bool parse_sim_description(std::string_view body, BusConfig *out, std::string *why) {
  if (body.size() > kMaxDescriptionLength) return fail(why, "bus description too long");
  for (char ch : body)
    if (!std::isprint(static_cast<unsigned char>(ch)))
      return fail(why, "bus description holds a control character");
  BusConfig cfg;
  std::vector<std::string_view> sections = split(body, ';');
  if (!sections[0].empty()) {
    for (std::string_view item : split(sections[0], ',')) {
      if (item.empty()) return fail(why, "empty box in the box list");
      if (!parse_box(item, &cfg, why)) return false;
    }
  }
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
      if (!parse_number(v, 0, 0xFFFF, &n) || ((n + 1) & n) != 0)
        return fail(why, "align must be 2^k-1 within 0..0xFFFF");
      cfg.align_mask = uint16_t(n);
    } else if (k == "maxxfer") {
      if (!parse_number(v, 512, 0x1000000, &n)) return fail(why, "maxxfer out of range 512..16M");
      cfg.max_transfer = uint32_t(n);
    } else {
      return fail(
          why, "unknown bus option \"" + std::string(k) + "\" (want order, fault, align, maxxfer)");
    }
  }
  *out = std::move(cfg);
  return true;
}

}  // namespace boxsim
