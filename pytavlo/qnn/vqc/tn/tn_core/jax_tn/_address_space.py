"""The process's address space as JAX's CPU runtime meets it under a limit (`ulimit -v`).

Under an address-space limit what runs out first is not memory but address space reserved and never
used, and JAX's CPU runtime reserves much of it when it starts: each of its threads holds a stack,
and each thread that allocates gets an allocator arena of its own, 64 MiB of reserved address space
(glibc makes up to eight per core). On a machine of 15 cores the arenas alone then take over 3 GiB.
When a thread cannot be made for want of address space, XLA ends the process (a failed check,
status 134) instead of raising an error, so nothing that follows can refuse the work cleanly.

Hence two measures, both taken only under a limit: the allocator's arenas are capped to a sixteenth
of the limit (`cap_arenas`; glibc only, and never where the user chose a cap, MALLOC_ARENA_MAX or its
tunable, which holds instead), so threads share arenas instead of each reserving one; and the
runtime is started by `start_runtime` only after the address space its threads and the arenas the
cap in force allows need has been tried, with a MemoryError naming the limit when it is not there.
"""
import ctypes
import mmap
import os
import re

from pytavlo._extras import needs_extra

try:
    import resource
except ImportError:  # no address-space limits to read
    resource = None

_ARENA = 64 * 2 ** 20  # the address space glibc reserves for each allocator arena (64-bit)
_M_ARENA_MAX = -8  # mallopt's parameter for the most arenas
_ARENA_SHARE = 16  # the arenas may reserve this fraction of the limit
_ARENAS_PER_CORE = 8  # glibc's own limit per processor, and its arena test (64-bit)
# Threads JAX's CPU runtime starts, per core it may run on and in all: three per core and nine
# more were counted on 1 to 15 cores; a margin on both.
_THREADS_PER_CORE = 3
_THREADS_MORE = 12
# Besides the threads: the working memory of compiling and running the first computations
_HEADROOM = 256 * 2 ** 20

_ENTRY = re.compile(r"[A-Za-z_][A-Za-z0-9_]*=")  # the start of an entry of the environment
_arena_cap = None  # the most arenas cap_arenas counts, decided once
_capped = False
_started = False


def gib(nbytes):
    return format(nbytes / 2 ** 30, ".3g") + " GiB"


def limit():
    """The process's address-space limit in bytes, None when it has none."""
    if resource is None:
        return None
    try:
        soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    except (ValueError, OSError):
        return None
    return soft if soft != resource.RLIM_INFINITY and soft > 0 else None


def reservable(nbytes):
    """True when `nbytes` of new address space can be mapped now. An anonymous mapping without access
    rights is made and removed at once; it holds no memory, so only a limit on the address space (or
    the address space running out) refuses it."""
    if not hasattr(mmap, "MAP_PRIVATE"):
        return True
    try:
        mapping = mmap.mmap(-1, nbytes, flags=mmap.MAP_PRIVATE, prot=0)
    except (OSError, OverflowError):
        return False
    mapping.close()
    return True


def _libc():
    """The C library when it is glibc (whose allocator the arena cap is for), else None."""
    try:
        if not os.confstr("CS_GNU_LIBC_VERSION"):
            return None
        return ctypes.CDLL(None)
    except (ValueError, OSError, AttributeError):
        return None


def _start_environ():
    """The environment the process started with, as (name, value) pairs in its order: the one glibc
    read its settings from (/proc/self/environ; what a script puts into os.environ later never
    reaches glibc), else os.environ.

    glibc may end the value of each tunable it read from GLIBC_TUNABLES in place there, writing a
    null over the colon after it: the pieces that follow a GLIBC_TUNABLES entry and are no entry of
    the environment themselves (no name of letters, digits and underscores before an equals sign)
    are joined back to it."""
    try:
        with open("/proc/self/environ", "rb") as f:
            pieces = os.fsdecode(f.read()).split("\0")
    except OSError:
        return list(os.environ.items())
    pairs = []
    for piece in filter(None, pieces):
        if pairs and pairs[-1][0] == "GLIBC_TUNABLES" and not _ENTRY.match(piece):
            pairs[-1] = ("GLIBC_TUNABLES", pairs[-1][1] + ":" + piece)
            continue
        name, sep, value = piece.partition("=")
        if sep:
            pairs.append((name, value))
    return pairs


def _number(text):
    """A number as glibc reads one in its settings: blanks, a sign, then decimal digits, 0x and
    hexadecimal or 0 and octal ones, a negative one wrapped to 64 bits and one beyond them read as
    the largest there; (value, whether the text ends where the number does)."""
    s = text.lstrip(" \t")
    negative = s[:1] == "-"
    if s[:1] in ("+", "-"):
        s = s[1:]
    if s[:1] not in tuple("0123456789"):
        return 0, False
    base, digits = 10, "0123456789"
    if s[:2] in ("0x", "0X"):
        base, digits, s = 16, "0123456789abcdefABCDEF", s[2:]
    elif s[0] == "0":
        base, digits = 8, "01234567"
    value, i = 0, 0
    while i < len(s) and s[i] in digits:
        value = value * base + int(s[i], 16)
        if value >= 2 ** 64:
            return 2 ** 64 - 1, False
        i += 1
    return (-value % 2 ** 64 if negative else value), i == len(s)


def _malloc_setting(tunable, alias, environ):
    """The values glibc's allocator may take for one of its settings from `environ` (name and value
    pairs, in order): the last valid `tunable` of GLIBC_TUNABLES, else the first valid `alias`
    variable (the setting's own), else None; a value below 1 is not valid. A number with other
    characters after it is read by some glibc versions and ignored by others, so the result is the
    set of both readings (one value when they agree)."""
    readings = set()
    for whole_only in (False, True):
        tuned = aliased = None
        for name, value in environ:
            texts = []
            if name == "GLIBC_TUNABLES":
                texts = [text for key, sep, text in (pair.partition("=") for pair in value.split(":"))
                         if sep and key == tunable]
            elif name == alias and aliased is None:
                texts = [value]
            for text in texts:
                number, whole = _number(text)
                if number >= 1 and (whole or not whole_only):
                    if name == alias:
                        aliased = number
                    else:
                        tuned = number
        readings.add(tuned if tuned is not None else aliased)
    return readings


def _arenas(libc):
    """How many allocator arenas the process has (glibc's malloc_info), None when it cannot be read."""
    try:
        libc.open_memstream.restype = ctypes.c_void_p
        text, size = ctypes.c_char_p(), ctypes.c_size_t()
        stream = libc.open_memstream(ctypes.byref(text), ctypes.byref(size))
        if not stream:
            return None
        libc.malloc_info(0, ctypes.c_void_p(stream))
        libc.fclose(ctypes.c_void_p(stream))
        info = ctypes.string_at(text, size.value)
        libc.free(text)
    except (AttributeError, OSError):
        return None
    return info.count(b"<heap nr=")


def _glibc_limit():
    """The most arenas glibc makes without a cap: eight per processor it counts."""
    return _ARENAS_PER_CORE * (os.cpu_count() or 1)


def cap_arenas(space):
    """The most allocator arenas the process can have from now on, for `runtime_room`; None where it
    is not known (not glibc: its own limit is counted). The first call decides, later ones return the
    same.

    The user's cap holds where one was set when the process started (MALLOC_ARENA_MAX, or the
    glibc.malloc.arena_max tunable of GLIBC_TUNABLES), and stays as it is: counted are the arenas it
    allows, or where glibc versions read it differently the most that any reading allows. Without
    one, glibc's arenas are capped here to a sixteenth of the address-space limit `space` (at least
    one), which is counted where it holds, glibc's own limit where it may not.

    glibc makes a new arena, 64 MiB of reserved address space, for a thread that finds the others
    busy, up to eight per processor; threads that share arenas compute the same, they may only wait
    for each other's allocations. A cap set now holds for arenas made from then on, and only while
    glibc has not fixed its own limit, which it does once the process has more arenas than its
    arena test allows (eight, unless MALLOC_ARENA_TEST or its tunable says otherwise; threaded
    libraries, torch among them, make one per thread): so it is set before JAX's runtime starts its
    threads, at the load of this package."""
    global _arena_cap, _capped
    if _capped:
        return _arena_cap
    _capped = True
    libc = _libc()
    if libc is None:
        return None
    environ = _start_environ()
    users = _malloc_setting("glibc.malloc.arena_max", "MALLOC_ARENA_MAX", environ)
    if users != {None}:
        _arena_cap = max(_glibc_limit() if cap is None else cap for cap in users)
        return _arena_cap
    test = min(_ARENAS_PER_CORE if n is None else n
               for n in _malloc_setting("glibc.malloc.arena_test", "MALLOC_ARENA_TEST", environ))
    made = _arenas(libc)
    if made is not None and made <= test:
        cap = max(1, space // (_ARENA_SHARE * _ARENA))
        if libc.mallopt(_M_ARENA_MAX, cap) == 1:
            _arena_cap = cap
    return _arena_cap


def _thread_stack():
    """The stack size of a new thread: the process's default (from the stack limit at its start)."""
    libc = _libc()
    if libc is not None:
        attr = ctypes.create_string_buffer(256)  # a pthread_attr_t, whatever its size
        size = ctypes.c_size_t(0)
        try:
            if libc.pthread_getattr_default_np(attr) == 0:
                got = libc.pthread_attr_getstacksize(attr, ctypes.byref(size)) == 0
                libc.pthread_attr_destroy(attr)
                if got and size.value:
                    return int(size.value)
        except AttributeError:
            pass
    soft = resource.getrlimit(resource.RLIMIT_STACK)[0] if resource is not None else -1
    return soft if 0 < soft != getattr(resource, "RLIM_INFINITY", -1) else 8 * 2 ** 20


def runtime_room(arenas):
    """(threads, arenas, bytes): the address space JAX's CPU runtime reserves when it starts, with
    `arenas` allocator arenas at most (None: glibc's own limit), and what it is made of: the stacks
    of its threads, one arena for each up to that cap (and one more while an arena is made, whose
    mapping is aligned) and `_HEADROOM`."""
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    threads = _THREADS_PER_CORE * cores + _THREADS_MORE
    stack = _thread_stack() + mmap.PAGESIZE  # and its guard page
    made = min(threads, _glibc_limit() if arenas is None else arenas)
    return threads, made, threads * stack + (made + 1) * _ARENA + _HEADROOM


def _runtime_started():
    try:
        from jax._src import xla_bridge
    except ImportError:
        return False
    started = getattr(xla_bridge, "backends_are_initialized", None)
    return bool(started()) if started is not None else False


def start_runtime(what):
    """Starts JAX's CPU runtime, unless it runs already, under an address-space limit only once the
    address space its threads need (`runtime_room`) has been tried: a MemoryError that names `what`
    and the limit when it cannot be reserved, so the runtime never starts into a failure it would
    end the process on. Without a limit nothing is done here (the runtime starts when first used)."""
    global _started
    if _started:
        return
    space = limit()
    if space is None:
        return
    if _runtime_started():
        _started = True
        return
    threads, arenas, need = runtime_room(cap_arenas(space))
    if not reservable(need):
        raise MemoryError(
            what + ": starting JAX's CPU runtime needs " + gib(need) + " of address space (the stacks of the "
            "about " + str(threads) + " threads it starts, up to " + str(arenas) + " allocator arenas for them and "
            + gib(_HEADROOM) + " for "
            "its first computations), more than this process can still reserve under its address-space limit of "
            + gib(space) + "; raise the address-space limit (ulimit -v)")
    with needs_extra:
        import jax

    jax.devices("cpu")
    _started = True
