"""An interrupt injected at any line: `interrupted_at(k, fn)` runs `fn()` and raises `Interrupt` (a
KeyboardInterrupt, as a signal's) at the k-th line that code under the given folders runs, which
lets a test try every point at which a signal could stop a call."""
import os
import sys

import pytavlo

PACKAGE_DIR = os.path.dirname(pytavlo.__file__)


class Interrupt(KeyboardInterrupt):
    pass


def interrupted_at(k, fn, dirs=(PACKAGE_DIR,)):
    """Runs `fn()`, raising `Interrupt` at the k-th line the code of files under `dirs` runs (k None:
    never); returns how many lines ran."""
    count = [0]

    def local(frame, event, arg):
        if event == "line":
            count[0] += 1
            if count[0] - 1 == k:
                raise Interrupt()
        return local

    def tracer(frame, event, arg):
        return local if frame.f_code.co_filename.startswith(dirs) else None

    old = sys.gettrace()
    sys.settrace(tracer)
    try:
        fn()
    finally:
        sys.settrace(old)
    return count[0]
