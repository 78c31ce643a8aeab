// The binding to the bus library: loaded by name, two entry points taken by name.
#pragma once

#include "wnaspi32.h"

namespace qp {
struct Library;
}

namespace quarlo {

struct AspiBinding {
  qp::Library *lib = nullptr;
  GETASPI32SUPPORTINFO GetASPI32SupportInfo = nullptr;
  SENDASPI32COMMAND SendASPI32Command = nullptr;
};
extern AspiBinding g_aspi;

// Loads the bus library and asks it for support. Returns the number of host adapters, or -4 when
// the library is absent or not ready (it is then unloaded again).
int aspiLoad(const char *library = ASPI_LIBRARY_NAME);
void aspiUnload();
void aspiResetForTests();

}  // namespace quarlo
