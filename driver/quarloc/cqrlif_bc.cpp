// What only libquarloc32bc does: it prepares the argument matrices when it is loaded, and shuts
// the driver down when it is unloaded, unless the last ExitQuarlo already did (never twice).
#include <mutex>

#include "cqrlif.h"

namespace {

__attribute__((constructor)) void libraryLoaded() {
  initOneTime();
}

__attribute__((destructor)) void libraryUnloaded() {
  std::lock_guard<std::recursive_mutex> lk(quarlo::g_capi.lock);
  quarlo::capiShutDown();
}

}  // namespace
