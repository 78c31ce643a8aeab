// Dynamic loading by name.

#include "platform/dynload.h"

#include <dlfcn.h>

namespace qp {

struct Library {
  void *handle = nullptr;
};

namespace {

// The folder of the module that holds this code, with a trailing '/'; empty when unknown.
std::string own_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&library_load), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string last_dl_error() {
  const char *e = dlerror();
  return e ? e : "unknown loader error";
}

}  // namespace

Library *library_load(const std::string &name, std::string *why) {
  if (name.empty() || name.find('\0') != std::string::npos) {
    if (why) *why = "bad library name";
    return nullptr;
  }
  void *h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    std::string reason = last_dl_error();
    // The second place is only for a plain file name: nothing is joined to a name that already
    // carries a folder.
    const std::string folder = own_folder();
    if (!folder.empty() && name.find('/') == std::string::npos && name != "." && name != "..") {
      const std::string beside = folder + name;
      h = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (h == nullptr) reason += "; " + last_dl_error();
    }
    if (h == nullptr) {
      if (why) *why = reason;
      return nullptr;
    }
  }
  auto *lib = new Library;
  lib->handle = h;
  return lib;
}

void *library_symbol(Library *lib, const char *symbol) {
  if (lib == nullptr || symbol == nullptr) return nullptr;
  return dlsym(lib->handle, symbol);
}

void library_free(Library *lib) {
  if (lib == nullptr) return;
  dlclose(lib->handle);
  delete lib;
}

}  // namespace qp
