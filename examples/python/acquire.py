#!/usr/bin/env python3
"""A first measurement through the flat C API from Python (ctypes, standard library only).

Brings the boxes up, sets a sine on output 1, requests an auto spectrum of input 1, waits for it
through the notification descriptor and prints the peak.

    acquire.py FIRMWARE.out     (library: $QUARLO_LIB, else libquarloc32bc.so on the loader's path)

The bus is QUARLO_BUS: simulated boxes unless set otherwise.
"""
import ctypes
import os
import select
import sys

LINES = 1024
DATA_READY = 0x8001
ASPECA = 3

QuarloHwnd = ctypes.c_size_t


class QuarloMsg(ctypes.Structure):
    _fields_ = [("hwnd", QuarloHwnd), ("message", ctypes.c_uint32),
                ("wparam", ctypes.c_size_t), ("lparam", ctypes.c_ssize_t)]


def load(path):
    lib = ctypes.CDLL(path)
    i16, i32, u16, u32, dbl = (ctypes.c_int16, ctypes.c_int32, ctypes.c_uint16, ctypes.c_uint32,
                               ctypes.c_double)
    p = ctypes.POINTER
    sigs = {
        "QuarloIOinit": (i32, [ctypes.c_char_p, u32, p(i16), p(i16), p(i32)]),
        "QuarloInpSet": (None, [u32, u16, dbl, dbl, i16, i16, i16, i32, p(dbl)]),
        "QuarloOutLevel": (None, [i16, dbl, dbl, dbl]),
        "QuarloOutSine": (None, [i16, dbl, dbl, dbl]),
        "QuarloCompute": (dbl, [u32, i32, p(i16), p(i16)]),
        "QuarloDataReq": (i32, [i16, u32, i16, u16, i16, i16, QuarloHwnd, u32]),
        "QuarloDataRdy": (dbl, [i16]),
        "QuarloDataGet": (i32, [i16, p(ctypes.c_float), i16, i16, p(dbl), p(i32), p(i32)]),
        "QuarloDataAbort": (None, [i16]),
        "QuarloCreateWindow": (QuarloHwnd, [ctypes.c_void_p, ctypes.c_void_p]),
        "QuarloDestroyWindow": (None, [QuarloHwnd]),
        "QuarloMessageFd": (ctypes.c_int, []),
        "QuarloGetMessage": (ctypes.c_int, [p(QuarloMsg)]),
        "GetLastQuarloString": (None, [p(ctypes.c_char_p)]),
        "ExitQuarlo": (None, []),
    }
    for name, (res, args) in sigs.items():
        f = getattr(lib, name)
        f.restype, f.argtypes = res, args
    return lib


def last_error(lib):
    text = ctypes.c_char_p()
    lib.GetLastQuarloString(ctypes.byref(text))
    return (text.value or b"").decode(errors="replace").rstrip("\n")


def main():
    if len(sys.argv) < 2:
        print(f"usage: {sys.argv[0]} FIRMWARE.out", file=sys.stderr)
        return 2
    lib = load(os.environ.get("QUARLO_LIB", "libquarloc32bc.so"))

    inputs, outputs, bandwidth = ctypes.c_int16(), ctypes.c_int16(), ctypes.c_int32()
    if not lib.QuarloIOinit(sys.argv[1].encode(), 0, ctypes.byref(inputs), ctypes.byref(outputs),
                            ctypes.byref(bandwidth)):
        print(f"acquire: no box with outputs: {last_error(lib)}", file=sys.stderr)
        lib.ExitQuarlo()
        return 1
    print(f"acquire: {inputs.value} inputs, {outputs.value} outputs, "
          f"bandwidth {bandwidth.value} Hz")
    try:
        dfac = ctypes.c_double()
        lib.QuarloInpSet(0x1, LINES, bandwidth.value, 0, 0, 0, 0, 0, ctypes.byref(dfac))
        lib.QuarloOutLevel(1, 1.0, 0, 0)
        lib.QuarloOutSine(1, 1000.0, 0, 0)
        print(f"acquire: outsine: {last_error(lib)}")

        window = lib.QuarloCreateWindow(None, None)
        fd = lib.QuarloMessageFd()
        if not window or fd < 0:
            print("acquire: no notification window", file=sys.stderr)
            return 1
        lib.QuarloCompute(0x1, 0, None, None)
        handle = lib.QuarloDataReq(LINES, 0x1, 0, ASPECA, 0, 0, window, DATA_READY)
        if handle < 0:
            print(f"acquire: data request refused ({handle}): {last_error(lib)}", file=sys.stderr)
            return 1

        poller = select.poll()
        poller.register(fd, select.POLLIN)
        ready = False
        msg = QuarloMsg()
        while not ready and poller.poll(10000):
            while lib.QuarloGetMessage(ctypes.byref(msg)):
                if msg.hwnd == window and msg.message == DATA_READY and msg.wparam == handle:
                    ready = True
        if not ready:
            print("acquire: no data-ready message within 10 s", file=sys.stderr)
            lib.QuarloDataAbort(handle)
            return 1
        print(f"acquire: data ready, {lib.QuarloDataRdy(handle):g} averages")

        spectrum = (ctypes.c_float * LINES)()
        seq = (ctypes.c_int32 * 2)()
        ovl = lib.QuarloDataGet(handle, spectrum, 1, LINES, None, seq, None)
        if ovl < 0:
            print(f"acquire: read failed ({ovl}): {last_error(lib)}", file=sys.stderr)
            return 1
        peak = max(range(LINES), key=lambda i: spectrum[i])
        print(f"acquire: sequence {seq[0]}, overloads {ovl:#x}")
        print(f"acquire: peak at line {peak}: {spectrum[peak]:g}")
        lib.QuarloDestroyWindow(window)
        return 0
    finally:
        lib.ExitQuarlo()


if __name__ == "__main__":
    sys.exit(main())
