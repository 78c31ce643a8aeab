// COM port names and terminal devices: the stand-in for the host platform's COM device files.
//
// A COM name ("COM1", "com12", "\\.\COM3") stands for a terminal device. By default COMn is
// /dev/ttyS{n-1}. When the environment sets QUARLO_COM_DIR, COMn is instead the entry COMn of that
// folder, normally a symbolic link to the device (tests point such links at pseudo-terminals).
// An absolute path under /dev/ names a device directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qp {

// The device path a port name stands for; empty, with the reason in *why, when the name is neither
// a COM name nor an absolute /dev/ path.
std::string comport_path(const std::string &name, std::string *why = nullptr);

// Opens the device that a port name stands for, for reading and writing, non-blocking and never as
// controlling terminal. Nothing is ever created or truncated: the path must be a character device
// that is a terminal. The port is taken for exclusive use (an advisory whole-file lock that a
// second opener, in this process or another, fails to get) and put in raw mode: 8 data bits,
// receiver on, modem status lines ignored, no byte translated, echoed or interpreted, the speed
// kept. Returns the descriptor (close-on-exec), or -1 with the reason in *why.
int comport_open(const std::string &name, std::string *why = nullptr);

// Writes up to n bytes to a non-blocking terminal, waiting for room at most timeout_ms in all
// (negative: no limit). Returns how many bytes the device took; sets *failed when the device
// reported an error.
size_t comport_write(int fd, const void *data, size_t n, int64_t timeout_ms, bool *failed);

// Waits until the device has sent every byte written to it, at most timeout_ms; false when bytes
// are still waiting to go out then, or the device cannot tell.
bool comport_drain(int fd, int timeout_ms);

}  // namespace qp
