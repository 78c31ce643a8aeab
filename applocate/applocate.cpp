// applocate(name): the folder in which an application is installed, from its registration under
// HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\App Paths in the registry of the
// platform layer. Problems are printed or show as an empty answer, never as an Octave error.

#include <mex.h>

#include <cstring>
#include <string>

#include "platform/registry.h"

namespace {

constexpr const char *kVersion = "1.1";
constexpr size_t kNameMax = 99;         // characters of an application name
constexpr size_t kValueNameChars = 40;  // the lookup's value-name buffer, zero included
constexpr size_t kDataBytes = 200;      // the lookup's data buffer
constexpr int kSuccess = 0;
constexpr int kFailure = 32;

struct Location {
  int status = kFailure;
  std::string folder;
};

char fold(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

// The folder of a registered path, separator included: the path without the application's name
// when it ends with that file name, else up to its last separator (empty when it has none).
std::string folder_of(const std::string &path, const std::string &name) {
  const size_t n = name.size();
  if (path.size() >= n && (path.size() == n || is_separator(path[path.size() - n - 1]))) {
    bool same = true;
    for (size_t i = 0; i < n; ++i) same = same && fold(path[path.size() - n + i]) == fold(name[i]);
    if (same) return path.substr(0, path.size() - n);
  }
  size_t end = path.size();
  while (end > 0 && !is_separator(path[end - 1])) --end;
  return path.substr(0, end);
}

// A name that is no single registered file name is not looked up: none, too long, or one that
// could reach another key or a path (a separator or "..").
bool acceptable(const std::string &name) {
  return !name.empty() && name.size() <= kNameMax &&
         name.find_first_of("\\/") == std::string::npos && name.find("..") == std::string::npos;
}

Location lookup(const std::string &name) {
  Location loc;
  if (!acceptable(name)) return loc;
  const qp::Registry reg = qp::Registry::load_default();
  const qp::RegKey *key = reg.open({"HKEY_LOCAL_MACHINE", "Software", "Microsoft", "Windows",
                                    "CurrentVersion", "App Paths", name});
  if (key == nullptr) return loc;
  // The key's default value (the empty name) holds the full path; the enumeration stops at the
  // first value that does not fit the buffers or is not a string.
  for (size_t i = 0;; ++i) {
    qp::RegValue v;
    if (key->enum_value(i, kValueNameChars, kDataBytes, &v) != qp::RegStatus::ok) return loc;
    if (v.type != qp::RegType::string) return loc;
    if (v.name.empty()) {
      loc.status = kSuccess;
      loc.folder = folder_of(v.text(), name);
      return loc;
    }
  }
}

// The whole text of a character array (Octave's mxGetString copies nothing into a short buffer).
std::string whole_string(const mxArray *a) {
  std::string s(mxGetNumberOfElements(a) + 1, '\0');
  if (mxGetString(a, s.data(), s.size()) != 0) return {};
  s.resize(std::strlen(s.c_str()));
  return s;
}

}  // namespace

__attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray *plhs[], int nrhs,
                                                        const mxArray *prhs[]) {
  if (nrhs < 1) {
    if (nlhs == 0) {
      mexPrintf("AppLocate Version %s\n", kVersion);
    } else {
      plhs[0] = mxCreateString("");
    }
    return;
  }
  std::string name;
  if (mxIsChar(prhs[0])) {
    name = whole_string(prhs[0]);
  } else {
    mexPrintf("%s", "Expect string at 1st argument");  // and nothing is looked up
  }
  const Location loc = lookup(name);
  if (nlhs == 0) {
    mexPrintf("Application [%s] located at [%s], istat = %d (%s)\n", name.c_str(),
              loc.folder.c_str(), loc.status, loc.status == kSuccess ? "Success" : "Failure");
  }
  plhs[0] = mxCreateString(loc.folder.c_str());  // with no output asked for, it becomes ans
}
