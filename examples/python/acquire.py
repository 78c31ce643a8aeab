#!/usr/bin/env python3
"""A first measurement from Python with the quarlo package (pip install ./python).

Brings the boxes up, sets a sine on output 1, requests an auto spectrum of input 1, waits for it
on the notification descriptor and prints the peak.

    acquire.py FIRMWARE.out     (library: $QUARLO_LIB, else libquarloc32bc.so on the loader's path)

The bus is QUARLO_BUS: simulated boxes unless set otherwise.
"""
import sys

import numpy as np

import quarlo

LINES = 1024


def main():
    if len(sys.argv) < 2:
        print(f"usage: {sys.argv[0]} FIRMWARE.out", file=sys.stderr)
        return 2
    try:
        with quarlo.Quarlo(sys.argv[1]) as q:
            print(f"acquire: {q.inputs} inputs, {q.outputs} outputs, "
                  f"bandwidth {q.bandwidth} Hz")
            q.inpset(1, LINES)
            q.outlevel(1, 1.0)
            q.outsine(1, 1000.0)
            q.compute(auto=[1])
            request = q.datareq(1, LINES, "aspeca")
            try:
                averages = request.wait(timeout=10)
            except TimeoutError:
                print("acquire: no data-ready message within 10 s", file=sys.stderr)
                return 1
            print(f"acquire: data ready, {averages:g} averages")
            data = request.get()
            spectrum = data.values[0]
            peak = int(np.argmax(spectrum))
            overloads = sum(1 << (k - 1) for k in data.overloads)
            print(f"acquire: sequence {data.sequence}, overloads {overloads:#x}")
            print(f"acquire: peak at line {peak}: {spectrum[peak]:g}")
            return 0
    except quarlo.QuarloError as e:
        print(f"acquire: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
