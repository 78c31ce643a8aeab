// The ops table every bus backend fills. A backend moves CDBs and bytes; it knows nothing of the
// boxes' protocol. One immutable table per backend, listed in kBackends (aspi.cpp) and chosen by
// an exactly matched scheme. An operation left null answers "not supported" (SS_INVALID_CMD).
#pragma once

#include <cstdint>
#include <string>

namespace qaspi {

struct AdapterInfo {
  uint8_t scsi_id = 7;
  char manager[16] = {};
  char identifier[16] = {};
  uint16_t align_mask = 0;
  uint8_t max_targets = 8;
  uint32_t max_transfer = 0;
};

struct Completion {
  uint8_t status = 0;
  uint8_t ha_stat = 0;
  uint8_t targ_stat = 0;
  uint8_t sense_key = 0;
  uint8_t asc = 0;
  uint8_t ascq = 0;
  uint32_t transferred = 0;
};

// Called once per command, on the backend's own thread, after the data moved.
using CompleteFn = void (*)(void *srb, const Completion &c);

struct ExecRequest {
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

struct BackendOps {
  const char *scheme;
  // Opens the backend for the part of the description after "scheme:". Null with a reason.
  void *(*open)(const char *body, std::string *why);
  void (*close)(void *ctx);
  bool (*adapter_info)(void *ctx, AdapterInfo *out);
  // SS_PENDING when queued (complete follows), else the status to answer at once.
  uint8_t (*execute)(void *ctx, const ExecRequest &req, CompleteFn complete);
  // SS_COMP when the command was pending and the abort accepted, SS_ABORT_FAIL otherwise.
  uint8_t (*abort)(void *ctx, void *srb);
  // SS_PENDING when queued (complete follows), else the status to answer at once.
  uint8_t (*reset)(void *ctx, uint8_t target, void *srb, CompleteFn complete);
};

extern const BackendOps kSimBackend;

}  // namespace qaspi
