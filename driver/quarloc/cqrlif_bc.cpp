// What only libquarloc32bc does: it prepares the argument matrices when it is loaded, and shuts
// the driver down when it is unloaded (dlclose or the end of the process), unless the last
// ExitQuarlo already did: never twice. The command mutex is unmapped with it. The shut-down is
// registered when the library is loaded, after its static objects were made, so it runs before any
// of them is destroyed.
#include <cstdlib>
#include <mutex>

#include "cqrlif.h"
#include "quarlo.h"

namespace {

void libraryUnloaded() {
  // A thread of the client still inside a call: its command is left alone rather than shut down
  // under it.
  std::unique_lock<std::recursive_mutex> lk(quarlo::g_capi.lock, std::try_to_lock);
  if (!lk.owns_lock()) return;
  quarlo::capiShutDown();
  quarlo::closeCommandMutex();
}

__attribute__((constructor)) void libraryLoaded() {
  initOneTime();
  atexit(libraryUnloaded);
}

}  // namespace
