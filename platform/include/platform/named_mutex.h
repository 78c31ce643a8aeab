// The named cross-process command mutex: a robust, recursive, process-shared pthread mutex that
// lives in POSIX shared memory under the given name. Every process of one user that opens the same
// name gets the same mutex; it is created race-free (the O_EXCL creator initialises it, the others
// wait for its ready mark). Waits use real monotonic time, since they span processes.
//
// Like a named mutex of the original platform, which belongs to the user's session, the mutex is
// the user's own: the object is named "/<name>-<uid>", made with mode 0600, and an object of that
// name owned by another user or of another size is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qp {

enum class LockResult {
  acquired,   // the caller holds the mutex
  abandoned,  // the caller holds the mutex; its previous owner died while holding it
  timed_out,  // not taken: another owner held it for the whole wait (or, for try_lock, right now)
  failed,     // not taken: the mutex is unusable
};

struct NamedMutex;  // opaque

// Opens, creating it when needed, the mutex of that name. The shared memory object's name is the
// given one followed by "-<uid>" (e.g. /QuarloDLL-1000), unless the environment sets
// QUARLO_MUTEX_NAME, which is then the object's whole name (tests use it to keep runs apart).
// Returns null with a reason in *why when the mutex cannot be had; on success *why is empty, or
// tells of a set-up left unfinished by another process that this one completed.
NamedMutex *named_mutex_open(const std::string &name, std::string *why = nullptr);
// Unmaps this process's view; the mutex itself stays for other processes. Close only while not
// holding it: a process that dies holding a mutex it has unmapped cannot hand it on as abandoned.
void named_mutex_close(NamedMutex *m);

// The size of the shared object (an object of another size under the name is refused).
size_t named_mutex_object_size();

LockResult named_mutex_try_lock(NamedMutex *m);
// timeout_ms in real monotonic time; kInfinite (event.h) waits without limit.
LockResult named_mutex_lock(NamedMutex *m, uint32_t timeout_ms);
void named_mutex_unlock(NamedMutex *m);

}  // namespace qp
