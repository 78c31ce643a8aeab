// The text settings users write by hand: a registry file, busprobe's settings file, and a serial
// port's device-control string. The first byte picks which one reads the rest of the input.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "busprobe.h"
#include "platform/registry.h"
#include "settings.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The registry reads files of a folder: one folder of the fuzzer's own, one file in it.
const std::string &registryFolder() {
  static const std::string folder = [] {
    char tmpl[] = "/tmp/fuzz_registry_XXXXXX";
    check(mkdtemp(tmpl) != nullptr);
    return std::string(tmpl);
  }();
  return folder;
}

void registryFile(const std::string &text) {
  const std::string path = registryFolder() + "/00-fuzz.reg";
  FILE *f = fopen(path.c_str(), "wb");
  check(f != nullptr);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  const qp::Registry reg = qp::Registry::load(registryFolder());
  for (size_t chars : {size_t(1), size_t(8), size_t(40)}) {
    qp::RegValue v;
    if (qp::reg_lookup(reg, {"HKEY_LOCAL_MACHINE", "Software", "Orvane", "Quarlo"}, "OutFilePath",
                       qp::RegType::string, chars, 200, &v) == qp::kRegFound) {
      check(v.name.size() < chars && v.data.size() <= 200);
    }
  }
  if (const qp::RegKey *k = reg.open({"HKEY_LOCAL_MACHINE", "Software"})) {
    qp::RegValue v;
    for (size_t i = 0; k->enum_value(i, 16, 16, &v) != qp::RegStatus::no_more_items; ++i) {
    }
  }
}

void busprobeSettings(const std::string &text) {
  const busprobe::Profile p = busprobe::Profile::from_text(text);
  const busprobe::Settings s = busprobe::read_settings(p);
  check(s.LogFile.size() <= busprobe::kLogFileMax);
  check(s.XFERSIZE >= 1);
  check(p.get_string(busprobe::kSection, "LogFile", "", 3).size() <= 3);
}

void controlString(const std::string &text) {
  const serialmex::Dcb before{};
  const serialmex::Timeouts toBefore{};
  serialmex::Dcb dcb = before;
  serialmex::Timeouts to = toBefore;
  if (!serialmex::apply_control_string(text, &dcb, &to)) check(dcb == before && to == toBefore);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      registryFile(text);
      break;
    case 1:
      busprobeSettings(text);
      break;
    default:
      controlString(text);
      break;
  }
  return 0;
}
