// The binding to the bus library.
#include "qrlscsi.h"

#include "platform/dynload.h"
#include "quarlo.h"

namespace quarlo {

AspiBinding g_aspi;

// Stands in for the support query when the library is absent: no status, no adapters.
static uint32_t noSupportInfo() {
  return 0;
}

int aspiLoad(const char *library) {
  aspiUnload();
  g_aspi.lib = qp::library_load(library);
  if (g_aspi.lib) {
    g_aspi.GetASPI32SupportInfo = reinterpret_cast<GETASPI32SUPPORTINFO>(
        qp::library_symbol(g_aspi.lib, "GetASPI32SupportInfo"));
    g_aspi.SendASPI32Command =
        reinterpret_cast<SENDASPI32COMMAND>(qp::library_symbol(g_aspi.lib, "SendASPI32Command"));
  }
  bool loaded = g_aspi.lib && g_aspi.GetASPI32SupportInfo && g_aspi.SendASPI32Command;
  if (!loaded) g_aspi.GetASPI32SupportInfo = noSupportInfo;
  uint32_t info = g_aspi.GetASPI32SupportInfo();
  if (((info >> 8) & 0xFF) != SS_COMP) {
    if (loaded) Printstr("\nASPI for Win32 is not initialized!!\n");
    aspiUnload();
    return -4;
  }
  return (int)(info & 0xFF);
}

void aspiUnload() {
  if (g_aspi.lib) qp::library_free(g_aspi.lib);
  g_aspi = AspiBinding{};
}

void aspiResetForTests() {
  aspiUnload();
}

}  // namespace quarlo
