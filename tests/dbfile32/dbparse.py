#!/usr/bin/env python3
"""An independent reader of ME'scope binary data block files, written from the format alone.

It checks every offset, tag, length, text and float of a file and returns what the file holds.
Used as a module by the tests, or from the command line:

    dbparse.py FILE    prints the file's contents as JSON; exit status 1 and the reason on stderr
                       when the file does not follow the format
"""
import json
import struct
import sys

SIGNATURE = b"ME'scope Binary DataBlock File.\r\n"
BLOCK_TAG = 0x0800
TRACE_TAG = 0x0900
END_ITEM = 255
END_MARK = b"\xaa\xaa"
INT32_MAX = 2**31 - 1
# Bytes a text may hold besides printable ASCII: superscript two and the micro sign.
TEXT_EXTRA = (178, 181)


class FormatError(Exception):
    def __init__(self, offset, message):
        super().__init__(f"offset {offset}: {message}")
        self.offset = offset


class Reader:
    def __init__(self, data, pos=0, end=None):
        self.data = data
        self.pos = pos
        self.end = len(data) if end is None else end

    def take(self, n, what):
        if n < 0 or self.pos + n > self.end:
            raise FormatError(self.pos, f"{what}: {n} bytes wanted, {self.end - self.pos} left")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def i16(self, what):
        return struct.unpack("<h", self.take(2, what))[0]

    def i32(self, what):
        return struct.unpack("<i", self.take(4, what))[0]

    def f32s(self, count, what):
        return list(struct.unpack(f"<{count}f", self.take(4 * count, what)))

    def tag(self, expected, what):
        at = self.pos
        t = self.i16(what)
        if t != expected:
            raise FormatError(at, f"{what}: tag {expected} expected, found {t}")

    def peek_tag(self):
        if self.pos + 2 > self.end:
            raise FormatError(self.pos, "item tag expected, record ends")
        return struct.unpack_from("<h", self.data, self.pos)[0]

    def text(self, what):
        at = self.pos
        zero = self.data.find(b"\0", self.pos, self.end)
        if zero < 0:
            raise FormatError(at, f"{what}: text without its zero byte")
        raw = self.data[self.pos:zero]
        self.pos = zero + 1
        if not raw:
            raise FormatError(at, f"{what}: empty text item (empty texts are left out)")
        for i, c in enumerate(raw):
            if not (32 <= c <= 126 or c in TEXT_EXTRA):
                raise FormatError(at + i, f"{what}: byte {c} is not allowed in a text")
        if raw[0] == 32 or raw[-1] == 32:
            raise FormatError(at, f"{what}: text with blanks at its ends")
        return raw.decode("latin-1")

    def optional_text(self, tag, what):
        if self.peek_tag() != tag:
            return None
        self.tag(tag, what)
        return self.text(what)

    def record(self, tag, what):
        """Reads a record's tag and length; returns a reader limited to the record's items."""
        self.tag(tag, what)
        at = self.pos
        length = self.i32(f"{what} length")
        if length < 2:
            raise FormatError(at, f"{what}: length {length} cannot hold the end item")
        if self.pos + length > self.end:
            raise FormatError(at, f"{what}: length {length} runs past its container")
        inner = Reader(self.data, self.pos, self.pos + length)
        self.pos += length
        return inner, length

    def finish(self, what):
        at = self.pos
        self.tag(END_ITEM, f"{what} end item")
        if self.pos != self.end:
            raise FormatError(at, f"{what}: {self.end - self.pos} bytes after the end item")


def parse_trace(r, position, sample_count):
    rec, length = r.record(TRACE_TAG, f"trace record {position}")
    t = {"length": length}
    rec.tag(18, "trace number")
    t["number"] = rec.i16("trace number")
    if t["number"] != position:
        raise FormatError(rec.pos - 2, f"trace number {t['number']} at position {position}")
    t["label"] = rec.optional_text(2, "trace label")
    t["date_time"] = rec.optional_text(3, "date and time")
    t["dof"] = rec.optional_text(23, "degree of freedom")
    t["units"] = rec.optional_text(24, "units")
    rec.tag(4, "trace sample count")
    t["sample_count"] = rec.i32("trace sample count")
    if t["sample_count"] != sample_count:
        raise FormatError(rec.pos - 4, f"trace holds {t['sample_count']} samples, block {sample_count}")
    rec.tag(5, "values per sample")
    t["values_per_sample"] = rec.i16("values per sample")
    if t["values_per_sample"] not in (1, 2):
        raise FormatError(rec.pos - 2, f"values per sample {t['values_per_sample']}")
    rec.tag(6, "trace measurement type")
    t["measurement_type"] = rec.i16("trace measurement type")
    rec.tag(17, "samples")
    values = rec.f32s(sample_count * t["values_per_sample"], "samples")
    if t["values_per_sample"] == 2:
        t["samples"] = [[values[i], values[i + 1]] for i in range(0, len(values), 2)]
    else:
        t["samples"] = values
    rec.finish(f"trace record {position}")
    return t


def parse(data):
    """The contents of a data block file as a dict; FormatError when it breaks the format."""
    r = Reader(data)
    if r.take(len(SIGNATURE), "signature line") != SIGNATURE:
        raise FormatError(0, "signature line differs")
    if r.i16("preamble") != 9:
        raise FormatError(33, "preamble does not start with int16 9")
    for k in range(7):
        if r.i16("preamble") != 0:
            raise FormatError(35 + 2 * k, "preamble word not 0")
    if len(data) < r.pos + 2 or data[-2:] != END_MARK:
        raise FormatError(len(data) - 2, "no end mark AA AA")
    r.end = len(data) - 2
    block_at = r.pos
    rec, length = r.record(BLOCK_TAG, "data block record")
    if r.pos != r.end:
        raise FormatError(r.pos, f"{r.end - r.pos} bytes between the data block record and the end mark")

    b = {"offset": block_at, "length": length}
    rec.tag(1, "data block version")
    if rec.i16("data block version") != 1:
        raise FormatError(rec.pos - 2, "data block version not 1")
    b["label"] = rec.optional_text(2, "data block label")
    b["x_units"] = rec.optional_text(13, "X axis units")
    rec.tag(3, "trace count")
    b["trace_count"] = rec.i16("trace count")
    rec.tag(4, "sample count")
    b["sample_count"] = n = rec.i32("sample count")
    if b["trace_count"] < 1 or n < 1:
        raise FormatError(rec.pos, f"{b['trace_count']} traces of {n} samples")
    rec.tag(6, "spacing")
    b["spacing"] = rec.i16("spacing")
    if b["spacing"] not in (1, 2, 3):
        raise FormatError(rec.pos - 2, f"spacing {b['spacing']}")
    b["x_start"] = b["x_increment"] = b["x_values"] = None
    if b["spacing"] == 1:
        rec.tag(7, "X start")
        b["x_start"] = rec.f32s(1, "X start")[0]
        rec.tag(8, "X increment")
        b["x_increment"] = rec.f32s(1, "X increment")[0]
    else:
        rec.tag(10, "X values")
        b["x_values"] = rec.f32s(n, "X values")
    rec.tag(11, "start of the trace records")
    traces = [parse_trace(rec, k + 1, n) for k in range(b["trace_count"])]
    rec.tag(12, "end of the trace records")
    rec.finish("data block record")
    if length > INT32_MAX:
        raise FormatError(block_at + 2, "length beyond int32")
    return {"size": len(data), "block": b, "traces": traces}


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(argv[1], "rb") as f:
            contents = parse(f.read())
    except (OSError, FormatError) as e:
        print(f"dbparse: {argv[1]}: {e}", file=sys.stderr)
        return 1
    json.dump(contents, sys.stdout)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
