#!/usr/bin/env python3
"""The data block files libDbfile32.so writes, read back by the independent reader.

The library is the real one ($QUARLO_DBFILE32), driven through ctypes; each case builds a data
block with the exports, writes it, and compares what dbparse reads with what the case expects.
"""
import ctypes
import math
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dbparse  # noqa: E402

I16, I32, F32 = ctypes.c_int16, ctypes.c_int32, ctypes.c_float
P16, P32, PF = ctypes.POINTER(I16), ctypes.POINTER(I32), ctypes.POINTER(F32)

lib = ctypes.CDLL(os.environ["QUARLO_DBFILE32"])
for name, res, args in [
    ("INITIALIZEDBFILE", None, []),
    ("GETDBFILEVERSION", I16, []),
    ("OUTPUTDATABLOCK", I16, [ctypes.c_char_p]),
    ("SETDATABLOCKXAXISSPACING", I16, [P16]),
    ("SETDATABLOCKTRACEDATAFORMAT", I16, [P16]),
    ("SETDATABLOCKNUMBEROFTRACES", I16, [P16]),
    ("SETDATABLOCKNUMBEROFSAMPLES", I16, [P32]),
    ("SETDATABLOCKXAXISVALUE", I16, [I32, PF]),
    ("SETDATABLOCKXAXISSTART", None, [PF]),
    ("SETDATABLOCKXAXISINCREMENT", None, [PF]),
    ("SETDATABLOCKLABEL", None, [ctypes.c_char_p]),
    ("SETDATABLOCKXAXISUNITS", None, [ctypes.c_char_p]),
    ("SETDATABLOCKMEASUREMENTTYPE", None, [P16]),
    ("SETTRACELABEL", I16, [P16, ctypes.c_char_p]),
    ("SETTRACEMEASUREMENTTYPE", I16, [P16, P16]),
    ("SETTRACEMEASUREMENTUNITS", I16, [P16, ctypes.c_char_p]),
    ("SETTRACEDEGREEOFFREEDOM", I16, [P16, ctypes.c_char_p]),
    ("SETTRACEDATEANDTIME", I16, [P16, ctypes.c_char_p]),
    ("SETTRACESAMPLEVALUE", I16, [P16, I32, PF, PF]),
    ("APPENDNEWTRACES", I16, [P16]),
    ("GETDATABLOCKNUMBEROFTRACES", I16, []),
]:
    f = getattr(lib, name)
    f.restype, f.argtypes = res, args


def p16(v):
    return ctypes.byref(I16(v))


def pf(v):
    return ctypes.byref(F32(v))


def text(s):
    return s.encode("latin-1")


class Block:
    """The exports, one call each, asserting that every call that answers a code answers 0."""

    def __init__(self, spacing=1, fmt=0, traces=1, samples=1):
        lib.INITIALIZEDBFILE()
        self.ok(lib.SETDATABLOCKXAXISSPACING(p16(spacing)))
        self.ok(lib.SETDATABLOCKTRACEDATAFORMAT(p16(fmt)))
        self.ok(lib.SETDATABLOCKNUMBEROFTRACES(p16(traces)))
        self.samples(samples)

    @staticmethod
    def ok(code):
        assert code == 0, f"export answered {code}"

    def samples(self, n):
        self.ok(lib.SETDATABLOCKNUMBEROFSAMPLES(ctypes.byref(I32(n))))

    def x(self, index, v):
        self.ok(lib.SETDATABLOCKXAXISVALUE(index, pf(v)))

    def value(self, trace, k, a, b=0.0):
        self.ok(lib.SETTRACESAMPLEVALUE(p16(trace), k, pf(a), pf(b)))

    def trace_texts(self, trace, label=None, units=None, dof=None, date=None):
        for f, v in [(lib.SETTRACELABEL, label), (lib.SETTRACEMEASUREMENTUNITS, units),
                     (lib.SETTRACEDEGREEOFFREEDOM, dof), (lib.SETTRACEDATEANDTIME, date)]:
            if v is not None:
                self.ok(f(p16(trace), text(v)))

    def trace_type(self, trace, t):
        self.ok(lib.SETTRACEMEASUREMENTTYPE(p16(trace), p16(t)))


def f32(v):
    """v as a float32 holds it."""
    return struct.unpack("<f", struct.pack("<f", v))[0]


def trace(number, samples, vps=1, mtype=0, label=None, date_time=None, dof=None, units=None):
    return {"number": number, "label": label, "date_time": date_time, "dof": dof, "units": units,
            "sample_count": len(samples), "values_per_sample": vps, "measurement_type": mtype,
            "samples": samples}


def block(traces, n, spacing=1, x_start=0.0, x_increment=1.0, x_values=None, label=None,
          x_units=None):
    return {"label": label, "x_units": x_units, "trace_count": len(traces), "sample_count": n,
            "spacing": spacing, "x_start": x_start if spacing == 1 else None,
            "x_increment": x_increment if spacing == 1 else None,
            "x_values": x_values if spacing != 1 else None, "traces": traces}


# The layout cases: each builds a data block through the exports and returns what the file must
# hold (floats as float32 gives them back).

def smallest():
    b = Block()
    b.value(1, 1, 0.5)
    return block([trace(1, [0.5])], 1)


def uniform_real_with_texts():
    b = Block(traces=2, samples=4)
    lib.SETDATABLOCKLABEL(text("  Run 5\t"))
    lib.SETDATABLOCKXAXISUNITS(text("Hz"))
    lib.SETDATABLOCKXAXISSTART(pf(10.0))
    lib.SETDATABLOCKXAXISINCREMENT(pf(-0.1))  # kept as its absolute value
    b.trace_texts(1, label="Accel 1\x01Z", units="m/s\xb2", dof="1:+X", date="07-Mar-1999 10:22:05")
    b.trace_texts(2, label="   ", units="\xb5m A\xc8", dof=" 2:-Y ", date="")
    values = [1.0, -2.5, 3.0e-39, float("inf")]  # a denormal and an infinity pass unchanged
    for k, v in enumerate(values, 1):
        b.value(1, k, v, 99.0)  # real data: the second value is not stored
        b.value(2, k, -v)
    return block([trace(1, values, label="Accel 1 Z", date_time="07-Mar-1999 10:22:05",
                        dof="1:+X", units="m/s\xb2"),
                  trace(2, [-v for v in values], dof="2:-Y", units="\xb5m A")],
                 4, x_start=10.0, x_increment=f32(0.1), label="Run 5", x_units="Hz")


def texts_cut_to_their_fields():
    b = Block()
    lib.SETDATABLOCKLABEL(text("L" * 200))
    lib.SETDATABLOCKXAXISUNITS(text("U" * 59 + " tail"))  # cut inside the blank, then trimmed
    b.trace_texts(1, label="T" * 51, units="u" * 61, dof="d" * 21, date="t" * 21)
    return block([trace(1, [0.0], label="T" * 50, date_time="t" * 20, dof="d" * 20,
                        units="u" * 60)], 1, label="L" * 128, x_units="U" * 59)


def spacing_2_three_samples():
    b = Block(spacing=2, samples=3)
    for k, x in enumerate([1.0, 2.5, 7.0], 1):
        b.x(k, x)
        b.value(1, k, x * 10)
    return block([trace(1, [10.0, 25.0, 70.0])], 3, spacing=2, x_values=[1.0, 2.5, 7.0])


def spacing_3_complex():
    b = Block(spacing=3, fmt=1, traces=2, samples=2)
    b.x(2, 0.25)
    b.value(1, 1, 1.0, -1.0)
    b.value(2, 2, 0.5, 0.75)
    return block([trace(1, [[1.0, -1.0], [0.0, 0.0]], vps=2),
                  trace(2, [[0.0, 0.0], [0.5, 0.75]], vps=2)], 2, spacing=3, x_values=[0.0, 0.25])


def magnitude_and_phase():
    b = Block(fmt=2, samples=3)
    b.value(1, 1, 2.0, 90.0)
    b.value(1, 2, 1.0, 180.0)
    b.value(1, 3, 3.0, -45.0)
    r = 3.0 / math.sqrt(2.0)
    return block([trace(1, [[0.0, 2.0], [-1.0, 0.0], [r, -r]], vps=2)], 3)


def measurement_type_from_the_block():
    b = Block(traces=3)
    lib.SETDATABLOCKMEASUREMENTTYPE(p16(-5))
    return block([trace(k, [0.0], mtype=5) for k in (1, 2, 3)], 1)


def measurement_type_of_each_trace():
    b = Block(traces=3)
    lib.SETDATABLOCKMEASUREMENTTYPE(p16(5))
    b.trace_type(2, -3)
    return block([trace(1, [0.0]), trace(2, [0.0], mtype=3), trace(3, [0.0])], 1)


def fewer_traces_than_records():
    b = Block(traces=3)
    b.value(3, 1, 3.0)
    b.ok(lib.SETDATABLOCKNUMBEROFTRACES(p16(2)))
    b.ok(lib.SETTRACELABEL(p16(3), text("unwritten")))  # the record exists, it is not written
    return block([trace(1, [0.0]), trace(2, [0.0])], 1)


def appended_trace():
    b = Block(fmt=1, traces=2, samples=2)
    b.value(2, 2, 4.0, 5.0)
    b.ok(lib.APPENDNEWTRACES(p16(1)))
    assert lib.GETDATABLOCKNUMBEROFTRACES() == 3
    b.value(3, 1, 6.0, 7.0)
    return block([trace(1, [[0.0, 0.0]] * 2, vps=2), trace(2, [[0.0, 0.0], [4.0, 5.0]], vps=2),
                  trace(3, [[6.0, 7.0], [0.0, 0.0]], vps=2)], 2)


def samples_again_erase_the_traces():
    b = Block(traces=2, samples=2)
    b.trace_texts(1, label="gone", units="g")
    b.trace_type(2, 4)
    b.value(2, 2, 9.0)
    b.samples(3)
    return block([trace(1, [0.0] * 3), trace(2, [0.0] * 3)], 3)


def real_trace_stays_real_after_a_format_change():
    b = Block(fmt=0, samples=2)
    b.ok(lib.SETDATABLOCKTRACEDATAFORMAT(p16(1)))
    b.value(1, 2, 8.0, 9.0)
    return block([trace(1, [0.0, 8.0])], 2)


LAYOUTS = [smallest, uniform_real_with_texts, texts_cut_to_their_fields, spacing_2_three_samples,
           spacing_3_complex, magnitude_and_phase, measurement_type_from_the_block,
           measurement_type_of_each_trace, fewer_traces_than_records, appended_trace,
           samples_again_erase_the_traces, real_trace_stays_real_after_a_format_change]

# The smallest data block, byte by byte: one real trace of one sample 0.5, nothing else set.
GOLDEN_SMALLEST = bytes.fromhex(
    b"ME'scope Binary DataBlock File.".hex() + "0d0a"
    "0900" + "0000" * 7 +                      # preamble
    "0008" "44000000"                           # data block record, 68 bytes follow
    "0100" "0100"                               # 1: version 1
    "0300" "0100"                               # 3: one trace
    "0400" "01000000"                           # 4: one sample
    "0600" "0100"                               # 6: spacing 1
    "0700" "00000000"                           # 7: X start 0.0
    "0800" "0000803f"                           # 8: X increment 1.0
    "0b00"                                      # 11: trace records follow
    "0009" "1a000000"                           # trace record, 26 bytes follow
    "1200" "0100"                               # 18: trace 1
    "0400" "01000000"                           # 4: one sample
    "0500" "0100"                               # 5: real
    "0600" "0000"                               # 6: measurement type 0
    "1100" "0000003f"                           # 17: 0.5
    "ff00"                                      # end of the trace record
    "0c00"                                      # 12: end of the trace records
    "ff00"                                      # end of the data block record
    "aaaa")                                     # end mark


def expected_length_of_trace(t):
    n = 4
    for key in ("label", "date_time", "dof", "units"):
        if t[key]:
            n += 2 + len(t[key]) + 1
    return n + 6 + 4 + 4 + 2 + 4 * t["sample_count"] * t["values_per_sample"] + 2


class Layouts(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        lib.INITIALIZEDBFILE()
        self.dir.cleanup()

    def write(self, name):
        path = os.path.join(self.dir.name, name)
        self.assertEqual(lib.OUTPUTDATABLOCK(path.encode()), 0)
        with open(path, "rb") as f:
            return f.read()

    def assertFloats(self, got, want, close):
        self.assertEqual(len(got), len(want))
        for g, w in zip(got, want):
            if isinstance(w, list):
                self.assertFloats(g, w, close)
            elif close:
                self.assertAlmostEqual(g, w, delta=1e-6 * max(1.0, abs(w)))
            else:
                self.assertEqual(struct.pack("<f", g), struct.pack("<f", w))

    def check(self, data, want, close=False):
        got = dbparse.parse(data)
        b = got["block"]
        for key in ("label", "x_units", "trace_count", "sample_count", "spacing"):
            self.assertEqual(b[key], want[key], key)
        for key in ("x_start", "x_increment"):
            self.assertEqual(b[key], want[key] if want[key] is None else f32(want[key]), key)
        if want["x_values"] is None:
            self.assertIsNone(b["x_values"])
        else:
            self.assertFloats(b["x_values"], want["x_values"], False)
        self.assertEqual(len(got["traces"]), len(want["traces"]))
        for g, w in zip(got["traces"], want["traces"]):
            for key in w:
                if key != "samples":
                    self.assertEqual(g[key], w[key], f"trace {w['number']} {key}")
            self.assertFloats(g["samples"], w["samples"], close)
            self.assertEqual(g["length"], expected_length_of_trace(w))
        # The data block record's length counts exactly its items and trace records.
        self.assertEqual(b["length"], len(data) - 49 - 6 - 2)

    def test_every_layout(self):
        for case in LAYOUTS:
            with self.subTest(case.__name__):
                want = case()
                self.check(self.write(case.__name__ + ".blk"), want,
                           close=case is magnitude_and_phase)

    def test_smallest_file_byte_for_byte(self):
        smallest()
        self.assertEqual(self.write("smallest.blk"), GOLDEN_SMALLEST)
        self.check(GOLDEN_SMALLEST, block([trace(1, [0.5])], 1))

    def test_writing_keeps_the_data_block(self):
        want = measurement_type_from_the_block()
        first = self.write("first.blk")
        self.assertEqual(self.write("second.blk"), first)
        self.check(first, want)
        # The block's type was applied to the file, not stored in the traces: a new block type
        # shows in the next file.
        lib.SETDATABLOCKMEASUREMENTTYPE(p16(7))
        for t in want["traces"]:
            t["measurement_type"] = 7
        self.check(self.write("third.blk"), want)

    def test_reader_refuses_broken_files(self):
        spacing_2_three_samples()
        good = self.write("good.blk")
        dbparse.parse(good)
        broken = {
            "signature": b"X" + good[1:],
            "end mark": good[:-1] + b"\xab",
            "block length": good[:51] + struct.pack("<i", 1000) + good[55:],
            "trace length": good[:-12 - 64] + good[-12 - 64:].replace(
                b"\x00\x09" + struct.pack("<i", 34), b"\x00\x09" + struct.pack("<i", 36)),
            "truncated": good[:-20] + b"\xaa\xaa",
            "item order": good.replace(b"\x03\x00\x01\x00\x04\x00", b"\x04\x00\x01\x00\x03\x00"),
        }
        for what, data in broken.items():
            with self.subTest(what):
                self.assertNotEqual(data, good)
                with self.assertRaises(dbparse.FormatError):
                    dbparse.parse(data)


if __name__ == "__main__":
    unittest.main()
