"""The Quarlo dynamic signal analyzer from Python: the driver's flat C API through ctypes, with
numpy arrays in and out.

    import quarlo
    with quarlo.Quarlo("quarlo.out") as q:
        q.inpset(1, 1024)
        q.outlevel(1, 1.0)
        q.outsine(1, 1000.0)
        q.compute(auto=[1])
        spectrum = q.datareq(1, 1024, "aspeca").read(timeout=10).values[0]
"""
from ._errors import QuarloError
from ._lib import DEFAULT_LIBRARY, load
from ._quarlo import (AVERAGING, BURSTS, CAPSTATUS, COUPLINGS, EVENTS, FUNCTIONS, PLAYBACK,
                      PULSES, RPM_OPTIONS, TRIGGER_MODES, TRIGGER_SOURCES, Data, DataRequest,
                      InStatus, Quarlo, StatusNotice)

__version__ = "3.26"


def set_printer(routine, library=None):
    """routine(text) receives every message the driver prints (None: they are dropped, as the
    library does by default)."""
    load(library).printer = routine


__all__ = ["Quarlo", "QuarloError", "DataRequest", "Data", "InStatus", "StatusNotice",
           "set_printer", "load", "DEFAULT_LIBRARY", "FUNCTIONS", "COUPLINGS", "TRIGGER_MODES",
           "TRIGGER_SOURCES", "CAPSTATUS", "EVENTS", "PULSES", "BURSTS", "PLAYBACK", "AVERAGING",
           "RPM_OPTIONS"]
