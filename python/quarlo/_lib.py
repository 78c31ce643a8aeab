"""Loading the C API library and declaring its exports for ctypes.

The package uses libquarloc32bc: it is the one that exports GetLastQuarloString (the text of the
last error, which every exception carries), it sets itself up when it is loaded, and it shuts the
driver down when the process ends, also after a script that died before closing. The other build,
libquarloc32ms, exports the same calls without those three, and on x86-64 both use the same
calling convention, so nothing else tells them apart.
"""
import atexit
import ctypes
import os
import threading

DEFAULT_LIBRARY = "libquarloc32bc.so"

QuarloHwnd = ctypes.c_size_t


class QuarloMsg(ctypes.Structure):
    _fields_ = [("hwnd", QuarloHwnd), ("message", ctypes.c_uint32),
                ("wparam", ctypes.c_size_t), ("lparam", ctypes.c_ssize_t)]


# The driver calls its print hook as printf(message): the message is the format, with every '%'
# it shows written "%%". A one-argument routine reads it on x86-64.
PrintHook = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p)

_i16, _i32, _u16, _u32 = ctypes.c_int16, ctypes.c_int32, ctypes.c_uint16, ctypes.c_uint32
_dbl, _flt, _p = ctypes.c_double, ctypes.c_float, ctypes.POINTER

_SIGNATURES = {
    "QuarloIOinit": (_i32, [ctypes.c_char_p, _u32, _p(_i16), _p(_i16), _p(_i32)]),
    "QuarloInpGain": (None, [_u16, _dbl, _dbl, _i16, _i16, _i16, _p(_dbl)]),
    "QuarloInpSet": (None, [_u32, _u16, _dbl, _dbl, _i16, _i16, _i16, _i32, _p(_dbl)]),
    "QuarloTrigger": (_dbl, [_u32, _i16, _i16, _i16, _i16, _i16, _i16, _i16, _i16, _i16]),
    "QuarloDataReq": (_i32, [_i16, _u32, _i16, _u16, _i16, _i16, QuarloHwnd, _u32]),
    "QuarloDataRdy": (_dbl, [_i16]),
    "QuarloDataGet": (_i32, [_i16, ctypes.c_void_p, _i16, _i16, _p(_dbl), _p(_i32), _p(_i32)]),
    "QuarloDataAbort": (None, [_i16]),
    "QuarloCapStatus": (_dbl, [_u16, _i16, _i16, QuarloHwnd, _u32]),
    "QuarloCapture": (None, [_i16]),
    "QuarloCompute": (_dbl, [_u32, _i32, _p(_i16), _p(_i16)]),
    "QuarloProcess": (None, [_u32, _i16, _i32, _i16, _i16, _i16, _i16, _p(_i16)]),
    "QuarloEvent": (_dbl, [_u32, _u16]),
    "QuarloOutLevel": (None, [_i16, _dbl, _dbl, _dbl]),
    "QuarloOutSine": (None, [_i16, _dbl, _dbl, _dbl]),
    "QuarloOutPulse": (None, [_i16, _dbl, _u16, _p(_dbl)]),
    "QuarloOutBurst": (None, [_i16, _dbl, _dbl, _u16, _dbl, _dbl, _i32, _i32, _p(_dbl)]),
    "QuarloOutPhase": (None, [_i16, _dbl]),
    "QuarloSendArb": (_dbl, [_p(_dbl), _i16, _i16, _i16, _i16]),
    "QuarloSendInt": (_dbl, [_p(_dbl), _i16, _i16, _i16, _i16]),
    "QuarloSendCal": (None, [_i16, _p(_dbl), _p(_dbl), _p(_dbl), _p(_dbl), ctypes.c_char_p]),
    "QuarloSetWindow": (None, [_i16, _p(_dbl)]),
    "QuarloPlayBack": (None, [_u16, _i32, _i16, _i32]),
    "QuarloRPMreq": (None, [_i32, _i32, _dbl, _i32, _p(_dbl)]),
    "QuarloRawCommand": (None, [_p(_i32), _i16]),
    "QuarloLattice": (None, [_p(_dbl), _p(_dbl), _p(_dbl), _p(_dbl), _i16, _i16, _i16, _dbl,
                             _dbl]),
    "QuarloInStatus2": (_i32, [_p(_i16), _p(_i16)]),
    "QuarloStatusCallback": (None, [QuarloHwnd, _u32]),
    "QuarloDebug": (_dbl, [_i16, _i16, _i16, _i16, _i16, _p(_i16), _p(_i16), _p(_i16)]),
    "QuarloDebugText": (_dbl, [_i16, _i16, _i16, _i16, ctypes.c_char_p, ctypes.c_char_p, _i32,
                               _p(_i16)]),
    "QuarloDelayms": (None, [_dbl]),
    "QuarloGetGain": (_flt, [_i32]),
    "QuarloGetBias": (_i32, []),
    "ExitQuarlo": (None, []),
    "GetQuarloDLLver": (ctypes.c_char_p, []),
    "GetQuarlover": (ctypes.c_char_p, []),
    "GetLastQuarloString": (None, [_p(ctypes.c_char_p)]),
    "initPrintf": (None, [PrintHook]),
    "mexFunction": (None, [ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]),
    "QuarloCreateWindow": (QuarloHwnd, [ctypes.c_void_p, ctypes.c_void_p]),
    "QuarloDestroyWindow": (None, [QuarloHwnd]),
    "QuarloMessageFd": (ctypes.c_int, []),
    "QuarloGetMessage": (ctypes.c_int, [_p(QuarloMsg)]),
    "QuarloDispatchMessage": (None, [_p(QuarloMsg)]),
}


class Library:
    """One loaded C API library: its exports, the lock that keeps a call and the reading of its
    error text together, and the messages its print hook received during the current call."""

    def __init__(self, path):
        self.path = path
        self.dll = ctypes.CDLL(path)
        for name, (restype, argtypes) in _SIGNATURES.items():
            f = getattr(self.dll, name)
            f.restype, f.argtypes = restype, argtypes
        # The driver's error record and print hook are process-wide: one call at a time.
        self.lock = threading.RLock()
        self.printed = []  # what the driver printed during the current call
        self.printer = None  # the user's routine for every driver message, or None
        self.hook = PrintHook(self._print)  # kept alive as long as the library
        self.dll.initPrintf(self.hook)
        # The library shuts the driver down when the process ends, after Python has finalised:
        # the hook must be gone by then.
        atexit.register(self.dll.initPrintf, PrintHook())

    def _print(self, text):
        message = (text or b"").decode("utf-8", "replace").replace("%%", "%")
        self.printed.append(message)
        del self.printed[:-20]
        printer = self.printer
        if printer is not None:
            try:
                printer(message)
            except Exception:  # an exception cannot cross into the driver
                pass
        return len(message)

    def last_error(self):
        """The last command's error as the driver keeps it, or "No Error"."""
        text = ctypes.c_char_p()
        self.dll.GetLastQuarloString(ctypes.byref(text))
        return (text.value or b"").decode("utf-8", "replace")


_libraries = {}
_libraries_lock = threading.Lock()


def load(path=None):
    """The library at path, else $QUARLO_LIB, else libquarloc32bc.so on the loader's path; each
    path is loaded once per process."""
    path = path or os.environ.get("QUARLO_LIB") or DEFAULT_LIBRARY
    with _libraries_lock:
        lib = _libraries.get(path)
        if lib is None:
            lib = _libraries[path] = Library(path)
        return lib
