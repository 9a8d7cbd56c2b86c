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

    # a line event where the interpreter leaves a `with` block comes before the block's exit runs, so
    # an interrupt raised there skips it: torch's gradient mode, which `torch.no_grad` would put
    # back, is put back here
    torch = sys.modules.get("torch")
    grad = torch.is_grad_enabled() if torch is not None else None
    old = sys.gettrace()
    sys.settrace(tracer)
    try:
        fn()
    finally:
        sys.settrace(old)
        if grad is not None:
            torch.set_grad_enabled(grad)
    return count[0]


def interrupted_after_call(k, fn, dirs=(PACKAGE_DIR,)):
    """Runs `fn()`, raising `Interrupt` as the k-th call that code of files under `dirs` makes into C
    (a function of the core, a builtin) returns (k None: never), where the interpreter raises a
    signal's KeyboardInterrupt after such a call; returns how many such calls returned."""
    count = [0]

    def profile(frame, event, arg):
        if event == "c_return" and frame.f_code.co_filename.startswith(dirs):
            count[0] += 1
            if count[0] - 1 == k:
                raise Interrupt()

    old = sys.getprofile()
    sys.setprofile(profile)
    try:
        fn()
    finally:
        sys.setprofile(old)
    return count[0]
