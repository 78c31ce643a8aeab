// What every bus backend provides. A backend moves CDBs and bytes; it knows nothing of the boxes'
// protocol. Each backend has one immutable ops table and one descriptor that names its scheme;
// bus_select.cpp lists the descriptors in kBackends and chooses one by an exactly matched scheme.
// An operation left null answers "not supported" (SS_INVALID_CMD).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wnaspi32/outcome.h"

namespace qaspi {

struct AdapterInfo {
  uint8_t scsi_id = 7;
  char manager[16] = {};
  char identifier[16] = {};
  uint16_t align_mask = 0;
  uint8_t max_targets = 8;
  uint32_t max_transfer = 0;
};

// Called once per command that the backend accepted, on the backend's own thread, after the data
// moved.
using CompleteFn = void (*)(void *srb, const Outcome &o);

struct ExecRequest {
  uint8_t ha;  // host adapter, below adapter_count
  uint8_t target;
  uint8_t lun;
  const uint8_t *cdb;
  uint8_t cdb_len;
  bool data_in;
  bool data_out;
  uint8_t *data;
  uint32_t length;
  void *srb;  // handed back to complete; also the key for abort
};

// An open backend. Each backend keeps its state in a type of its own that derives from this one
// and is declared here only by name (the sim backend's SimBackend, in backend_sim.cpp).
struct Backend {
  const struct BackendOps *ops;
};

struct BackendOps {
  // Opens the backend for the part of the description after "scheme:". Null with a reason.
  Backend *(*open)(std::string_view body, std::string *why);
  // Ends every command still pending (each completes) and frees the backend. Safe from the
  // backend's own thread (a completion routine): it then neither waits for nor frees that thread.
  void (*close)(Backend *b);
  // Host adapters 0..n-1 that SRB_HaId may name.
  uint8_t (*adapter_count)(Backend &b);
  bool (*adapter_info)(Backend &b, uint8_t ha, AdapterInfo *out);
  // SS_PENDING when accepted (complete follows exactly once), else the status to answer at once.
  uint8_t (*execute)(Backend &b, const ExecRequest &req, CompleteFn complete);
  // SS_COMP when the command was pending and the abort accepted, SS_ABORT_FAIL otherwise.
  uint8_t (*abort)(Backend &b, const void *srb);
  // SS_PENDING when accepted (complete follows exactly once), else the status to answer at once.
  uint8_t (*reset)(Backend &b, uint8_t ha, uint8_t target, void *srb, CompleteFn complete);
};

struct BackendDescriptor {
  const char *scheme;  // the part of a bus description before ':'
  const BackendOps *ops;
};

struct SimBackend;
extern const BackendDescriptor kSimDescriptor;
struct SgBackend;
extern const BackendDescriptor kSgDescriptor;

}  // namespace qaspi
