"""The Quarlo class: the driver's commands as methods, data requests that wait on the
notification descriptor, errors raised with the driver's text."""
import asyncio
import collections
import ctypes
import math
import os
import select
import threading
import time

import numpy as np

from . import _lib
from ._errors import QuarloError

# Message numbers of the package's notification window.
DATA_READY = 0x8001
STATUS = 0x8002

# Data request functions: code, element type, complex.
FUNCTIONS = {
    "timei": (0, np.int16, False),
    "timea": (1, np.float32, False),
    "aspeci": (2, np.float32, False),
    "aspeca": (3, np.float32, False),
    "cspec": (4, np.float32, True),
    "xfer": (5, np.float32, True),
    "impulse": (6, np.float32, False),
    "acor": (7, np.float32, False),
    "ccor": (8, np.float32, False),
    "coh": (9, np.float32, False),
    "fft": (12, np.float32, True),
    "whoitone": (13, np.float32, False),
}
COUPLINGS = ("dc", "ac", "bias")
TRIGGER_MODES = ("freerun", "every", "first")
TRIGGER_SOURCES = ("input", "output", "external")
CAPSTATUS = ("done", "bufsize", "discon", "frames", "samps", "wait", "ovld", "cursamps",
             "lastsamp4chan", "inpset")
EVENTS = ("avgstart", "avgstop", "avgcont", "avgwait", "avgstat", "trigarm", "frmreject",
          "frmaccept", "feabort", "teststop", "mastergo", "acqstop")
PULSES = ("square", "triangle", "sawtooth", "impulse")
BURSTS = ("rand", "arb", "chirp")
PLAYBACK = ("analog", "memory", "thruput", "nextframe", "getmem", "sendmem", "stepmode",
            "flowmode", "circmode", "wait", "getsize", "getstat", "position", "freebuf", "arbcap",
            "getinpset")
AVERAGING = ("add", "sub", "peak", "exp", "adapt")
RPM_OPTIONS = ("nostatus", "status", "ondemand", "update", "get")

_DATA_NOTREADY, _DATA_FAILED = -2, -4

Data = collections.namedtuple("Data", "values overloads sequence word2 headers")
Data.__doc__ = """A data request's data.

values: numpy array, one row per channel (channels ascending), `lines` elements each; int16 ADC
    counts for timei, float32 for real functions, complex64 for complex ones (and for zoomed time
    blocks). Spectra are in V² per line, time blocks of timea in volts (see gain() for counts).
overloads: the overloaded channels, a tuple of channel numbers.
sequence: the box's sequence number of the block; word2: the header's long word (or the speed).
headers: int32 array, header words 0 and 1 of each channel (one row per channel).
"""
InStatus = collections.namedtuple("InStatus", "overloads errcodes overlap")
StatusNotice = collections.namedtuple("StatusNotice", "speed capture_done overloads")

# The objects that own notification windows, by window (a pump routes every message to its owner).
_owners = {}
_owners_lock = threading.Lock()


def _pick(table, name, what):
    key = str(name).lower()
    if key not in table:
        raise ValueError(f"{what} must be one of {', '.join(table)}, not {name!r}")
    return table.index(key)


def _int(name, value, low, high):
    if isinstance(value, (bool, np.bool_)) or int(value) != value:
        raise ValueError(f"{name} must be an integer, not {value!r}")
    value = int(value)
    if not low <= value <= high:
        raise ValueError(f"{name} must be between {low} and {high}, not {value}")
    return value


def _i16(name, value):
    return _int(name, value, -32768, 32767)


def _channel_list(channels, name="channels"):
    """Channel numbers (one or a sequence, 1..28) as the sorted tuple and the bit mask."""
    chans = [channels] if np.ndim(channels) == 0 else list(np.asarray(channels).ravel())
    if not chans:
        raise ValueError(f"{name} must name at least one channel")
    numbers = sorted({_int(name, c, 1, 28) for c in chans})
    bits = 0
    for c in numbers:
        bits |= 1 << (c - 1)
    return tuple(numbers), bits


def _doubles(values, name, count=None):
    a = np.ascontiguousarray(values, dtype=np.float64).ravel()
    if count is not None and a.size != count:
        raise ValueError(f"{name} must hold {count} values, not {a.size}")
    return a


def _dptr(a):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def _overload_channels(bits):
    return tuple(k + 1 for k in range(28) if bits >> k & 1)


class Quarlo:
    """The driver, from the thread that opens it.

    Opening runs "ioinit" (firmware image, debug flags) and makes the notification window of the
    calling thread; data-ready and status notices arrive there, so data requests are waited for on
    this thread (blocking, through select on fileno(), or in an asyncio loop running on it).
    close() (or leaving a `with` block) aborts this object's unread data requests, drops the
    window and the reference that "ioinit" took ("ExitQuarlo"; the last one shuts the driver
    down).

    library: the C API library to load (default: $QUARLO_LIB, else libquarloc32bc.so).
    """

    def __init__(self, firmware, debug=0, *, library=None):
        self._lib = _lib.load(library)
        self._dll = self._lib.dll
        self._thread = threading.get_ident()
        self._window = 0
        self._open = False
        self._requests = {}  # handle -> DataRequest not yet read or aborted
        self._notices = {}  # handle -> ready value of its data-ready message
        self._async = {}  # DataRequest -> futures waiting for it
        self._reader_loop = None
        self._status_routine = None
        self._zoom = False
        inputs, outputs, bandwidth = ctypes.c_int16(), ctypes.c_int16(), ctypes.c_int32()
        path, flags = os.fsencode(firmware), _int("debug", debug, 0, 0xFFFFFFFF)
        with self._lib.lock:
            # The driver's shut-down drops the print hook: it is set again for every start.
            self._dll.initPrintf(self._lib.hook)
            self._lib.printed.clear()
            found = self._dll.QuarloIOinit(path, flags, ctypes.byref(inputs),
                                           ctypes.byref(outputs), ctypes.byref(bandwidth))
            text = self._failure_text()
        # ioinit took a reference whatever it found.
        self._open = True
        self.inputs, self.outputs, self.bandwidth = inputs.value, outputs.value, bandwidth.value
        if text or (not found and self.inputs == 0):
            self._release()
            raise QuarloError("ioinit", text or self._printed() or "no box found")
        self._window = self._dll.QuarloCreateWindow(None, None)
        self._fd = self._dll.QuarloMessageFd()
        if not self._window or self._fd < 0:
            self._release()
            raise QuarloError("ioinit", "no notification window for this thread")
        with _owners_lock:
            _owners[self._window] = self

    # ---- lifetime ----------------------------------------------------------------------------

    def close(self):
        """Aborts this object's unread requests, drops the notification window and the
        reference of "ioinit". Closing twice does nothing."""
        if not self._open:
            return
        self._check_thread()  # the window and its messages belong to the opening thread
        try:
            for request in list(self._requests.values()):
                request.abort()
            if self._status_routine is not None:
                self._dll.QuarloStatusCallback(0, 0)
                self._status_routine = None
        finally:
            if self._window:
                self._stop_reader()
                with _owners_lock:
                    _owners.pop(self._window, None)
                self._dll.QuarloDestroyWindow(self._window)
                self._window = 0
            self._release()

    def _release(self):
        self._open = False
        with self._lib.lock:
            self._dll.ExitQuarlo()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def closed(self):
        return not self._open

    # ---- calls and errors --------------------------------------------------------------------

    def _printed(self):
        return self._lib.printed[-1] if self._lib.printed else ""

    def _failure_text(self):
        text = self._lib.last_error()
        return "" if text == "No Error" else text

    def _call(self, command, fn, *args):
        """Runs one export; raises QuarloError when the command left an error."""
        if not self._open:
            raise QuarloError(command, "the driver is closed")
        with self._lib.lock:
            self._lib.printed.clear()
            result = fn(*args)
            text = self._failure_text()
        if text:
            raise QuarloError(command, text)
        return result

    def _check_thread(self):
        if threading.get_ident() != self._thread:
            raise RuntimeError("notices arrive on the thread that opened the driver; wait there")

    # ---- instrument ------------------------------------------------------------------------

    @property
    def dll_version(self):
        return self._dll.GetQuarloDLLver().decode()

    @property
    def firmware_version(self):
        """The firmware code version of the box last written to."""
        return self._dll.GetQuarlover().decode(errors="replace")

    def gain(self, channel):
        """The input range of a channel in volts (counts of timei × gain / 23170 give volts)."""
        return float(self._dll.QuarloGetGain(_int("channel", channel, 1, 28)))

    def bias(self):
        return int(self._dll.QuarloGetBias())

    def debug(self, func, arg1=0, arg2=0, arg3=0):
        """"debug" with numeric results: (result, output 1, output 2, output 3)."""
        r = [ctypes.c_int16() for _ in range(3)]
        value = self._call("debug", self._dll.QuarloDebug, _i16("func", func), _i16("arg1", arg1),
                           _i16("arg2", arg2), _i16("arg3", arg3), 0, *map(ctypes.byref, r))
        return (value, *(x.value for x in r))

    def debug_text(self, func, arg1=0, arg2=0, arg3=0, size=256):
        """"debug" with text results (-24 .. -27): (result, text 1, text 2, output 3)."""
        t1, t2 = ctypes.create_string_buffer(size), ctypes.create_string_buffer(size)
        r3 = ctypes.c_int16()
        value = self._call("debug", self._dll.QuarloDebugText, _i16("func", func),
                           _i16("arg1", arg1), _i16("arg2", arg2), _i16("arg3", arg3), t1, t2,
                           size, ctypes.byref(r3))
        return value, t1.value.decode(errors="replace"), t2.value.decode(errors="replace"), r3.value

    def delayms(self, ms):
        self._call("delayms", self._dll.QuarloDelayms, float(ms))

    def rawcommand(self, words):
        """Sends 1 to 6 32-bit words as they are."""
        w = np.ascontiguousarray(words, dtype=np.int64).ravel()
        if not 1 <= w.size <= 6:
            raise ValueError(f"rawcommand sends 1 to 6 words, not {w.size}")
        signed = [(_int("word", x, -2**31, 2**32 - 1) + 2**31) % 2**32 - 2**31 for x in w]
        raw = (ctypes.c_int32 * w.size)(*signed)
        self._call("rawcommand", self._dll.QuarloRawCommand, raw, w.size)

    # ---- inputs, clock, trigger --------------------------------------------------------------

    def inpgain(self, channel, full_scale, *, offset=0.0, coupling="DC", cal=None):
        """Input range (volts), DC offset, coupling ("DC", "AC", "Bias"), calibration (None,
        "auto" or a cal code). Returns the full scale set."""
        if cal is None:
            is_cal, code = 0, 0
        elif str(cal).lower() == "auto":
            is_cal, code = 2, 0
        else:
            is_cal, code = 1, _i16("cal", cal)
        result = ctypes.c_double()
        self._call("inpgain", self._dll.QuarloInpGain, _int("channel", channel, 1, 28),
                   float(full_scale), float(offset), _pick(COUPLINGS, coupling, "coupling"),
                   is_cal, code, ctypes.byref(result))
        return result.value

    def inpset(self, channels, lines=1024, *, bandwidth=None, center=0.0, filter=True, overlap=0,
               ext_clock=False, sample_clock=0):
        """Enables the channels with records of `lines`; bandwidth in Hz (default: the box's),
        center: zoom centre in Hz (0: baseband), overlap 0/1/2, sample_clock in Hz (0: the
        default 51200). Returns the decimation factor."""
        _, bits = _channel_list(channels)
        dfac = ctypes.c_double()
        self._call("inpset", self._dll.QuarloInpSet, bits, _int("lines", lines, 1, 65535),
                   float(self.bandwidth if bandwidth is None else bandwidth), float(center),
                   0 if filter else 1, _i16("overlap", overlap), 1 if ext_clock else 0,
                   _int("sample_clock", sample_clock, 0, 2**31 - 1), ctypes.byref(dfac))
        self._zoom = center > 0
        return dfac.value

    def trigger(self, channels, *, mode="freerun", source="input", source_channel=1,
                manual_arm=False, delay=0, level=0, positive_slope=True, filtered=True,
                low_hysteresis=False):
        """mode "freerun", "every" or "first"; source "input", "output" or "external". Returns
        the trigger level set (percent)."""
        _, bits = _channel_list(channels)
        return self._call("trigger", self._dll.QuarloTrigger, bits,
                          _pick(TRIGGER_MODES, mode, "mode"),
                          _pick(TRIGGER_SOURCES, source, "source"),
                          _int("source_channel", source_channel, 1, 28), int(bool(manual_arm)),
                          _i16("delay", delay), _i16("level", level), int(bool(positive_slope)),
                          int(bool(filtered)), int(bool(low_hysteresis)))

    # ---- measurement set-up ------------------------------------------------------------------

    def process(self, channels, *, averaging="add", averages=1, time_average=False,
                zero_pad=False, all_lines=False, overload_reject=False, double_hit=False,
                manual_reject=False, windows=1):
        """Averaging mode ("add", "sub", "peak", "exp", "adapt") and count, and the window code
        of each channel among 1..16 (one code for all, or one per channel; 0..20)."""
        chans, bits = _channel_list(channels)
        count = sum(1 for c in chans if c <= 16)
        codes = np.ravel(windows) if np.ndim(windows) else np.full(count, windows)
        if codes.size != count:
            raise ValueError(f"windows must hold 1 or {count} codes, not {codes.size}")
        codes = (ctypes.c_int16 * max(count, 1))(*(_int("window", w, 0, 20) for w in codes))
        reject = (1 if overload_reject else 0) | (2 if double_hit else 0) | (
            4 if manual_reject else 0)
        self._call("process", self._dll.QuarloProcess, bits,
                   _pick(AVERAGING, averaging, "averaging"), _int("averages", averages, 0,
                                                                  2**31 - 1),
                   int(bool(time_average)), int(bool(zero_pad)), int(bool(all_lines)), reject,
                   codes)

    def compute(self, auto=(), pairs=()):
        """Enables the auto spectra of the `auto` channels and the cross functions of the
        (response, reference) pairs."""
        bits = _channel_list(auto)[1] if np.size(auto) else 0
        pairs = [tuple(p) for p in pairs]
        if any(len(p) != 2 for p in pairs):
            raise ValueError("pairs must be (response, reference) pairs")
        resp = (ctypes.c_int16 * max(len(pairs), 1))(*(_int("response", p[0], 1, 28)
                                                          for p in pairs))
        ref = (ctypes.c_int16 * max(len(pairs), 1))(*(_int("reference", p[1], 1, 28)
                                                         for p in pairs))
        return self._call("compute", self._dll.QuarloCompute, bits, len(pairs), resp, ref)

    def event(self, channels, event):
        """An averaging or acquisition event: "avgstart", "avgstop", ... (EVENTS)."""
        _, bits = _channel_list(channels)
        return self._call("event", self._dll.QuarloEvent, bits, _pick(EVENTS, event, "event"))

    def setwindow(self, slot, coefficients):
        """The cosine-sum coefficients (5) of a window slot."""
        c = _doubles(coefficients, "coefficients", 5)
        self._call("setwindow", self._dll.QuarloSetWindow, _i16("slot", slot), _dptr(c))

    # ---- sources -----------------------------------------------------------------------------

    def outlevel(self, channel, level, *, offset=0.0, ramp_time=0.0):
        """The output's peak level and DC offset in volts."""
        self._call("outlevel", self._dll.QuarloOutLevel, _i16("channel", channel), float(level),
                   float(offset), float(ramp_time))

    def outsine(self, channel, freq, *, freq2=0.0, ratio=0.0):
        """A sine of freq Hz (plus ratio × a sine of freq2 Hz)."""
        self._call("outsine", self._dll.QuarloOutSine, _i16("channel", channel), float(freq),
                   float(freq2), float(ratio))

    def outpulse(self, channel, freq, shape="square"):
        """"square", "triangle", "sawtooth" or "impulse" at freq Hz. Returns the command's
        result."""
        result = ctypes.c_double()
        self._call("outpulse", self._dll.QuarloOutPulse, _i16("channel", channel), float(freq),
                   _pick(PULSES, shape, "shape"), ctypes.byref(result))
        return result.value

    def outburst(self, channel, on_time, off_time, func="rand", *, ifac_or_efreq=0.0,
                 cfreq_or_sfreq=0.0, no_filter=False, count=0):
        """A "rand", "arb" or "chirp" burst. Returns (on time, off time, centre frequency) set."""
        result = (ctypes.c_double * 3)()
        self._call("outburst", self._dll.QuarloOutBurst, _i16("channel", channel),
                   float(on_time), float(off_time), _pick(BURSTS, func, "func"),
                   float(ifac_or_efreq), float(cfreq_or_sfreq), int(bool(no_filter)),
                   _int("count", count, -2**31, 2**31 - 1), result)
        return tuple(result)

    def outphase(self, channel, degrees):
        self._call("outphase", self._dll.QuarloOutPhase, _i16("channel", channel),
                   float(degrees))

    def _send_samples(self, command, fn, samples, channel, offset, last):
        s = np.asarray(samples).ravel()
        if s.size < 2 or s.size > 32767:
            raise ValueError(f"{command} sends 2 to 32767 samples, not {s.size}")
        if np.issubdtype(s.dtype, np.integer):
            counts = np.clip(s, -32767, 32767).astype(np.int16)
        else:
            x = np.nan_to_num(s.astype(np.float64) * 32767, nan=0.0)
            counts = np.floor(np.clip(x, -32767, 32767) + 0.5).astype(np.int16)
        # The library reads 16-bit samples after four reserved words, from storage the size of
        # one double per sample.
        storage = np.zeros(s.size, dtype=np.float64)
        storage.view(np.int16)[4:4 + s.size] = counts
        return self._call(command, fn, _dptr(storage), _i16("channel", channel), s.size,
                          _i16("offset", offset), _i16("page", last))

    def sendarb(self, samples, channel, *, offset=0, page=0):
        """Arbitrary-waveform samples of an output: floats in full-scale units (1.0 = the
        level) or integer counts (32767 = the level). Returns the send status."""
        return self._send_samples("sendarb", self._dll.QuarloSendArb, samples, channel, offset,
                                  page)

    def sendint(self, samples, channel, *, offset=0, frame=0):
        """Samples an input sees instead of its signal (counts of its range, or floats where
        1.0 = 32767 counts). Returns the send status."""
        return self._send_samples("sendint", self._dll.QuarloSendInt, samples, channel, offset,
                                  frame)

    def sendcal(self, channel, gain, offset, idac, output, func):
        """Calibration values: gain and offset (10 each), idac (4), output (18), the function."""
        arrays = [_doubles(gain, "gain", 10), _doubles(offset, "offset", 10),
                  _doubles(idac, "idac", 4), _doubles(output, "output", 18)]
        self._call("sendcal", self._dll.QuarloSendCal, _i16("channel", channel),
                   *map(_dptr, arrays), str(func).encode())

    # ---- capture, playback, speed ------------------------------------------------------------

    def capture(self, frames):
        self._call("capture", self._dll.QuarloCapture, _i16("frames", frames))

    def capstatus(self, what="done", *, wait=False, box=0):
        """A capture status value: "done", "bufsize", "frames", "samps", ... (CAPSTATUS)."""
        return self._call("capstatus", self._dll.QuarloCapStatus,
                          _pick(CAPSTATUS, what, "capstatus"), int(bool(wait)),
                          _int("box", box, 0, 7), 0, 0)

    def playback(self, func, position=0, *, box=0, ocode=0):
        self._call("playback", self._dll.QuarloPlayBack, _pick(PLAYBACK, func, "playback"),
                   _int("position", position, -2**31, 2**31 - 1), _int("box", box, 0, 7),
                   _int("ocode", ocode, -2**31, 2**31 - 1))

    def rpmreq(self, mode, channel, ppr, option=None):
        """Speed measurement set-up; option None or one of RPM_OPTIONS. Returns the speed for
        "get", else None."""
        code = 0 if option is None else _pick(RPM_OPTIONS, option, "option") + 1
        rps = ctypes.c_double()
        self._call("rpmreq", self._dll.QuarloRPMreq, _int("mode", mode, -2**31, 2**31 - 1),
                   _int("channel", channel, -2**31, 2**31 - 1), float(ppr), code,
                   ctypes.byref(rps))
        return rps.value if code == 5 else None

    # ---- status ------------------------------------------------------------------------------

    def instatus(self):
        """The overloaded channels, the 3 error codes and the 2 overlap values."""
        codes, overlap = (ctypes.c_int16 * 3)(), (ctypes.c_int16 * 2)()
        bits = self._call("instatus", self._dll.QuarloInStatus2, codes, overlap)
        return InStatus(_overload_channels(bits), tuple(codes), tuple(overlap))

    def on_status(self, routine):
        """routine(StatusNotice) runs for every status notice, while this thread pumps (waits,
        pump()); None stops the notices."""
        self._check_thread()
        if routine is None:
            self._call("statuscallback", self._dll.QuarloStatusCallback, 0, 0)
        else:
            self._call("statuscallback", self._dll.QuarloStatusCallback, self._window, STATUS)
        self._status_routine = routine

    # ---- lattice -----------------------------------------------------------------------------

    def lattice(self, u, y, order, *, dtype=0, lam=1.0, eps=1e-6):
        """The lattice filter of input u and output y: returns (p, q), order and order + 1
        coefficients."""
        u, y = _doubles(u, "u"), _doubles(y, "y")
        if u.size != y.size or u.size > 32767:
            raise ValueError("u and y must hold the same number of points, at most 32767")
        order = _int("order", order, 1, 32766)
        p, q = np.zeros(order), np.zeros(order + 1)
        self._call("lattice", self._dll.QuarloLattice, _dptr(p), _dptr(q), _dptr(u), _dptr(y),
                   order, u.size, _i16("dtype", dtype), float(lam), float(eps))
        return p, q

    # ---- any command by keyword --------------------------------------------------------------

    def command(self, keyword, *args, outputs=(1,)):
        """Any command through the dispatcher: `keyword` and its arguments (strings, numbers,
        numeric arrays; a 2-D array goes as rows × columns). `outputs` gives the storage of
        each output: a number of values, or ("text", size). Returns a list: numeric outputs as
        2-D float64 arrays of the size the command wrote, text outputs as str. Data reads need
        DataRequest.get()."""
        inputs = [str(keyword)] + list(args)
        if len(inputs) > 20 or len(outputs) > 4:
            raise ValueError("at most 19 arguments and 4 outputs")
        keep = []
        ins = (_Matrix * len(inputs))()
        for m, value in zip(ins, inputs):
            if isinstance(value, str):
                data = ctypes.create_string_buffer(value.encode())
                m.dmode, m.dim[0], m.dim[1] = 1, 1, len(value.encode())
            else:
                a = np.asarray(value, dtype=np.float64)
                if a.ndim > 2:
                    raise ValueError("arguments are at most 2-D")
                a2 = np.atleast_2d(a) if a.ndim else a.reshape(1, 1)
                data = np.asfortranarray(a2)
                m.dim[0], m.dim[1] = a2.shape
            keep.append(data)
            m.pr = ctypes.cast(data, ctypes.c_void_p) if isinstance(data, ctypes.Array) else \
                data.ctypes.data
        outs = (_Matrix * max(len(outputs), 1))()
        storage = []
        for m, wanted in zip(outs, outputs):
            if isinstance(wanted, tuple) and wanted and wanted[0] == "text":
                size = _int("text size", wanted[1], 1, 1 << 20)
                data = ctypes.create_string_buffer(size)
                m.dmode, m.dim[0], m.dim[1] = 1, 1, size
                m.pr = ctypes.cast(data, ctypes.c_void_p)
            else:
                data = np.zeros(_int("output size", wanted, 1, 1 << 24))
                m.dim[0], m.dim[1] = data.size, 1
                m.pr = data.ctypes.data
            storage.append(data)
        plhs = (ctypes.POINTER(_Matrix) * max(len(outputs), 1))(
            *(ctypes.pointer(m) for m in outs))
        prhs = (ctypes.POINTER(_Matrix) * len(inputs))(*(ctypes.pointer(m) for m in ins))
        self._call(str(keyword), self._dll.mexFunction, len(outputs), plhs, len(inputs), prhs)
        results = []
        for m, data in zip(outs, storage):
            if isinstance(data, ctypes.Array):
                results.append(data.value.decode(errors="replace"))
            else:
                rows, cols = max(m.dim[0], 0), max(m.dim[1], 0)
                results.append(data[:rows * cols].reshape(cols, rows).T.copy())
        return results

    # ---- data requests -----------------------------------------------------------------------

    def datareq(self, channels, lines=1024, function="aspeca", *, ref=False, first=0,
                immediate=False):
        """Requests `lines` elements of `function` (FUNCTIONS) of each channel; ref: input 1 is
        the reference of two-channel functions. Returns the DataRequest, whose data-ready
        notice comes to this thread's notification window."""
        self._check_thread()
        chans, bits = _channel_list(channels)
        if function not in FUNCTIONS:
            raise ValueError(f"function must be one of {', '.join(FUNCTIONS)}, not {function!r}")
        code, dtype, complex_ = FUNCTIONS[function]
        lines = _int("lines", lines, 1, 32767)
        if len(chans) * lines * 8 > 2**31:
            raise ValueError("the request is too large")
        # Notices of requests read earlier must not be taken for this one's.
        self.pump()
        handle = self._call("datareq", self._dll.QuarloDataReq, lines, bits, int(bool(ref)), code,
                            _i16("first", first), int(bool(immediate)), self._window, DATA_READY)
        if handle < 0:
            raise QuarloError("datareq", self._printed() or "the data request was refused",
                              handle)
        self._notices.pop(handle, None)
        zoomed = self._zoom and function in ("timei", "timea")
        request = DataRequest(self, handle, chans, lines, function, dtype, complex_ or zoomed)
        self._requests[handle] = request
        return request

    # ---- notices -----------------------------------------------------------------------------

    def fileno(self):
        """The notification descriptor of the opening thread: readable while a message waits;
        then call pump()."""
        self._check_thread()
        return self._fd

    def pump(self):
        """Takes every message that waits on this thread and handles it: data-ready notices are
        kept for their requests, status notices go to the on_status routine."""
        self._check_thread()
        msg = _lib.QuarloMsg()
        while True:
            with self._lib.lock:
                if not self._dll.QuarloGetMessage(ctypes.byref(msg)):
                    break
            with _owners_lock:
                owner = _owners.get(msg.hwnd)
            if owner is not None:
                owner._take(msg)
            else:
                self._dll.QuarloDispatchMessage(ctypes.byref(msg))
        self._settle_async()

    def _take(self, msg):
        if msg.message == DATA_READY:
            self._notices[int(msg.wparam)] = int(msg.lparam)
        elif msg.message == STATUS and self._status_routine is not None:
            w, bits = int(msg.wparam), int(msg.lparam)
            self._status_routine(StatusNotice(w >> 1, bool(w & 1), _overload_channels(bits)))

    # asyncio: one reader on the descriptor for all waiting requests
    def _on_readable(self):
        self.pump()

    def _settle_async(self):
        for request, futures in list(self._async.items()):
            try:
                outcome = request._outcome()
            except Exception as e:
                outcome = e
            if outcome is None:
                continue
            for f in futures:
                if not f.done():
                    if isinstance(outcome, Exception):
                        f.set_exception(outcome)
                    else:
                        f.set_result(outcome)

    def _add_async(self, request, future):
        loop = asyncio.get_running_loop()
        if self._reader_loop is not loop:
            self._stop_reader()
            loop.add_reader(self._fd, self._on_readable)
            self._reader_loop = loop
        self._async.setdefault(request, []).append(future)
        self._settle_async()

    def _remove_async(self, request, future):
        futures = self._async.get(request, [])
        if future in futures:
            futures.remove(future)
        if not futures:
            self._async.pop(request, None)
        if not self._async:
            self._stop_reader()

    def _stop_reader(self):
        if self._reader_loop is not None:
            if not self._reader_loop.is_closed():
                self._reader_loop.remove_reader(self._fd)
            self._reader_loop = None


class _Matrix(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("struc", ctypes.c_int16), ("type", ctypes.c_int16), ("dmode", ctypes.c_int16),
                ("dim", ctypes.c_int32 * 2), ("pr", ctypes.c_void_p), ("pi", ctypes.c_void_p)]


class DataRequest:
    """A data request: wait for it (wait(), await wait_async(), or select on fileno() and
    done()), then get() its data, or abort() it."""

    def __init__(self, quarlo, handle, channels, lines, function, dtype, complex_):
        self.quarlo = quarlo
        self.handle = handle
        self.channels = channels
        self.lines = lines
        self.function = function
        self._dtype = dtype
        self._complex = complex_
        self._live = True

    def __repr__(self):
        state = "live" if self._live else "ended"
        return (f"<DataRequest {self.handle} {self.function} channels {list(self.channels)} "
                f"{self.lines} lines, {state}>")

    def _check_live(self, command):
        if not self._live:
            raise QuarloError(command, "the request was read or aborted")

    def _end(self):
        self._live = False
        q = self.quarlo
        if q._requests.get(self.handle) is self:
            del q._requests[self.handle]
            q._notices.pop(self.handle, None)

    def ready(self):
        """The ready value: > 0 ready (the averages), 0 not ready, -2 failed."""
        self._check_live("datardy")
        return self.quarlo._call("datardy", self.quarlo._dll.QuarloDataRdy, self.handle)

    def fileno(self):
        return self.quarlo.fileno()

    def _outcome(self):
        """None while no notice came; else the averages, or an exception for a failed request."""
        if not self._live:
            return QuarloError("datardy", "the request was read or aborted")
        if self.handle not in self.quarlo._notices:
            return None
        value = self.ready()
        if value > 0:
            return value
        if value == 0:  # a notice of an earlier request with this handle
            self.quarlo._notices.pop(self.handle, None)
            return None
        return QuarloError("datardy", self.quarlo._printed() or "the data request failed",
                           int(value))

    def done(self):
        """Handles waiting messages; True once the data-ready notice has come."""
        self.quarlo.pump()
        return self._live and self.handle in self.quarlo._notices

    def wait(self, timeout=None):
        """Blocks on the notification descriptor until the data are ready; returns the number
        of averages. TimeoutError after timeout seconds; QuarloError when the request failed."""
        self._check_live("datardy")
        q = self.quarlo
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            q.pump()
            outcome = self._outcome()
            if isinstance(outcome, Exception):
                raise outcome
            if outcome is not None:
                return outcome
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                raise TimeoutError(f"data request {self.handle} not ready within {timeout} s")
            poller = select.poll()  # select() cannot take descriptors above FD_SETSIZE
            poller.register(q._fd, select.POLLIN)
            poller.poll(None if remaining is None else max(1, math.ceil(remaining * 1000)))

    async def wait_async(self, timeout=None):
        """wait() for asyncio: the loop watches the notification descriptor (add_reader); the
        loop must run on the thread that opened the driver."""
        self._check_live("datardy")
        q = self.quarlo
        q._check_thread()
        future = asyncio.get_running_loop().create_future()
        q._add_async(self, future)
        try:
            return await asyncio.wait_for(future, timeout)
        except asyncio.TimeoutError:
            raise TimeoutError(f"data request {self.handle} not ready within {timeout} s") \
                from None
        finally:
            q._remove_async(self, future)

    def get(self, scale=None):
        """Reads the data (the request ends). scale: a factor per channel for float data.
        A request whose receive failed is aborted and raises QuarloError."""
        self._check_live("dataget")
        q = self.quarlo
        n, nch = self.lines, len(self.channels)
        buf = np.zeros(2 * nch * n, dtype=np.float32)
        seq = (ctypes.c_int32 * 2)()
        hdr = np.zeros((nch, 2), dtype=np.int32)
        factors = None
        if scale is not None:
            factors = _doubles(np.broadcast_to(np.asarray(scale, float), (nch,)), "scale", nch)
        with q._lib.lock:
            q._lib.printed.clear()
            code = q._dll.QuarloDataGet(self.handle, buf.ctypes.data, nch, n,
                                        None if factors is None else _dptr(factors), seq,
                                        hdr.ctypes.data_as(ctypes.POINTER(ctypes.c_int32)))
            text = q._failure_text()
        if code < 0:
            if code == _DATA_FAILED:
                self.abort()
            elif code != _DATA_NOTREADY:
                self._end()
            raise QuarloError("dataget", text or q._printed() or _DATA_TEXTS.get(code, ""), code)
        self._end()
        count = nch * n
        if self._dtype == np.int16:
            re = buf[:count // 2 + 1].view(np.int16)[:count]
            im = buf[count:count + count // 2 + 1].view(np.int16)[:count]
        else:
            re, im = buf[:count], buf[count:]
        re = re.reshape(nch, n)
        values = (re + 1j * im.reshape(nch, n)).astype(np.complex64) if self._complex else \
            re.copy()
        return Data(values, _overload_channels(code), int(seq[0]), int(seq[1]), hdr)

    def read(self, timeout=None, scale=None):
        """wait(), then get()."""
        self.wait(timeout)
        return self.get(scale)

    def abort(self):
        """Aborts the request (nothing happens for one already read or aborted)."""
        if not self._live:
            return
        try:
            self.quarlo._call("dataabort", self.quarlo._dll.QuarloDataAbort, self.handle)
        finally:
            self._end()


_DATA_TEXTS = {
    -1: "bad arguments",
    -2: "data not ready",
    -3: "no such request",
    -4: "a receive failed",
    -5: "the storage holds less than the request returns",
    -6: "the command did not run",
}
