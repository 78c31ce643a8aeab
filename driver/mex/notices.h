// The Octave build's client notices beyond buildio.h: what the module's entry and its unload use.
#pragma once

namespace quarlo {

// Runs the client notices waiting for the calling thread (quarlo() without arguments).
void pumpNotices();
// Shutting down: notices waiting and arriving from now on are dropped, and the notice window goes.
// setUpNotices opens them again.
void dropNotices();

}  // namespace quarlo
