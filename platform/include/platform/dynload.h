// Dynamic loading by name.
#pragma once

#include <string>

namespace qp {

struct Library;  // opaque

// Loads a shared library by file name (dlopen's own search: run path, LD_LIBRARY_PATH, system),
// failing that from the folder of the module that holds this code (found with dladdr).
// Returns null with the loader's reason in *why.
Library *library_load(const std::string &name, std::string *why = nullptr);
void *library_symbol(Library *lib, const char *symbol);
void library_free(Library *lib);

}  // namespace qp
