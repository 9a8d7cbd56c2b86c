"""Call-time checks of annotated parameters.

`typechecked` enforces the built-in kinds "int", "float", "bool", "str" and "tuple" on the annotated
parameters of a function (annotations given as type objects or as their names):

- int: an integer, or another real number converted to one (floats are truncated);
- float: a float, or another real number converted to one;
- bool: any value, taken by its truth; where the default is None only True, False and None pass;
- str, tuple: exactly those types (no subclasses);
- None passes an int, float, str or tuple parameter only where None is its default.

A violation raises ``TypeError("Argument 'x' has incorrect type (expected int, got str)")``. Other
annotations are left alone. The numeric and truth conversions run first, in parameter order, then the
exact-type tests.

The wrapper is generated once per function as source code with the original signature, so a call
costs one extra frame plus a type test per checked parameter; argument-count errors keep naming the
original function. A function without checked parameters is returned unchanged.
"""
import functools
import inspect
import itertools
import linecache
import numbers

__all__ = ["typechecked", "call_boundary", "apply_call_boundary", "require_exact"]

_KINDS = {}
for _t in (int, float, bool, str, tuple):
    _KINDS[_t] = _t.__name__
    _KINDS[_t.__name__] = _t.__name__
del _t

_counter = itertools.count()


_HEAPTYPE = 1 << 9  # Py_TPFLAGS_HEAPTYPE


def _type_name(value):
    """The interpreter's own name of the value's type: statically defined types outside the builtins
    carry their module ("numpy.float64"), classes written in Python only their name."""
    t = type(value)
    if t.__flags__ & _HEAPTYPE or t.__module__ == "builtins":
        return t.__name__
    return f"{t.__module__}.{t.__name__}"


def _incorrect(name, kind, value):
    msg = f"Argument '{name}' has incorrect type (expected {kind}, got {_type_name(value)})"
    exact = {"str": str, "tuple": tuple, "list": list, "dict": dict}.get(kind)
    if exact is not None and isinstance(value, exact):
        msg += ". Subclasses of built-in types are refused: pass an exact " + kind
    return TypeError(msg)


def require_exact(value, name, kind):
    """Raises the TypeError of a checked parameter unless `value` is exactly of the built-in type
    `kind` (dict, list, str, tuple; a subclass is refused with a note)."""
    if type(value) is not kind:
        raise _incorrect(name, kind.__name__, value)


def _as_int(value, name):
    """Slow path of an int parameter: `value` is not exactly an int (and not an admitted None)."""
    if type(value) is float or type(value) is bool or isinstance(value, numbers.Real):
        return int(value)
    if hasattr(type(value), "__index__"):
        try:
            return value.__index__()
        except TypeError:
            pass
    raise _incorrect(name, "int", value)


def _as_float(value, name):
    """Slow path of a float parameter: `value` is not exactly a float (and not an admitted None)."""
    if type(value) is int or type(value) is bool or isinstance(value, numbers.Real):
        return float(value)
    if hasattr(type(value), "__index__"):
        try:
            return float(value.__index__())
        except TypeError:
            pass
    raise _incorrect(name, "float", value)


def _checks(params):
    """Source lines of the checks, conversions first, exact-type tests after."""
    conversions, tests = [], []
    for p in params:
        kind = _KINDS.get(p.annotation) if isinstance(p.annotation, (type, str)) else None
        if kind is None or p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            continue
        n = p.name
        none_ok = p.default is None
        if kind in ("int", "float"):
            cond = f"_tc_type({n}) is not _tc_{kind}_type"
            if none_ok:
                cond = f"{n} is not None and {cond}"
            conversions.append(f"    if {cond}: {n} = _tc_as_{kind}({n}, {n!r})")
        elif kind == "bool":
            if none_ok:
                conversions.append(
                    f"    if {n} is not None and {n} is not True and {n} is not False: "
                    f"raise _tc_incorrect({n!r}, 'bool', {n})"
                )
            else:
                conversions.append(f"    {n} = True if {n} else False")
        else:
            cond = f"_tc_type({n}) is not _tc_{kind}_type"
            if none_ok:
                cond = f"{n} is not None and {cond}"
            tests.append(f"    if {cond}: raise _tc_incorrect({n!r}, {kind!r}, {n})")
    return conversions + tests


def _signature_source(params):
    """The parameter list of the generated function, its call of the original and the defaults."""
    sig, call, defaults = [], [], {}
    last_posonly = max((i for i, p in enumerate(params) if p.kind is p.POSITIONAL_ONLY), default=-1)
    star_written = False
    for i, p in enumerate(params):
        text = p.name
        if p.default is not p.empty:
            key = f"_tc_default{i}"
            defaults[key] = p.default
            text += f"={key}"
        if p.kind is p.VAR_POSITIONAL:
            sig.append("*" + p.name)
            call.append("*" + p.name)
            star_written = True
        elif p.kind is p.VAR_KEYWORD:
            sig.append("**" + p.name)
            call.append("**" + p.name)
        elif p.kind is p.KEYWORD_ONLY:
            if not star_written:
                sig.append("*")
                star_written = True
            sig.append(text)
            call.append(f"{p.name}={p.name}")
        else:
            sig.append(text)
            call.append(p.name)
        if i == last_posonly:
            sig.append("/")
    return ", ".join(sig), ", ".join(call), defaults


def _wrap_function(f):
    try:
        params = list(inspect.signature(f, follow_wrapped=False).parameters.values())
    except (TypeError, ValueError):
        return f
    checks = _checks(params)
    if not checks:
        return f
    sig, call, defaults = _signature_source(params)
    filename = f"<typechecked {getattr(f, '__qualname__', f.__name__)} #{next(_counter)}>"
    source = "\n".join([f"def {f.__name__}({sig}):", *checks, f"    return _tc_f({call})", ""])
    namespace = {
        "_tc_f": f,
        "_tc_as_int": _as_int,
        "_tc_as_float": _as_float,
        "_tc_incorrect": _incorrect,
        # the builtins under private names: a parameter may be called `type`, `int`, `str`, ...
        "_tc_type": type,
        "_tc_int_type": int,
        "_tc_float_type": float,
        "_tc_str_type": str,
        "_tc_tuple_type": tuple,
        "__builtins__": __builtins__,
        **defaults,
    }
    exec(compile(source, filename, "exec"), namespace)
    wrapper = namespace[f.__name__]
    if hasattr(wrapper.__code__, "co_qualname"):  # argument errors then name Class.method
        wrapper.__code__ = wrapper.__code__.replace(co_qualname=getattr(f, "__qualname__", f.__name__))
    linecache.cache[filename] = (len(source), None, source.splitlines(True), filename)
    functools.update_wrapper(wrapper, f)
    return wrapper


def typechecked(f):
    """Decorator: enforce the annotated int/float/bool/str/tuple parameters of `f` at call time."""
    if isinstance(f, (staticmethod, classmethod)):
        return type(f)(_wrap_function(f.__func__))
    return _wrap_function(f)


# ---- argument-count texts of the compiled call boundary -----------------------------------------
def _plural(n):
    return "" if n == 1 else "s"


def _binding_error(name, params, args, kwargs):
    """The compiled-style text of a call that the interpreter refused while binding its arguments, or
    None when the arguments would bind (the refusal then came from somewhere else)."""
    pos = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    star = any(p.kind is p.VAR_POSITIONAL for p in params)
    dstar = any(p.kind is p.VAR_KEYWORD for p in params)
    n_max = len(pos)
    n_req = sum(1 for p in pos if p.default is p.empty)
    exact = n_req == n_max and not star
    given = len(args)
    if given > n_max and not star:
        bound = "exactly" if exact else "at most"
        return TypeError(f"{name}() takes {bound} {n_max} positional argument{_plural(n_max)} ({given} given)")
    by_name = {p.name: i for i, p in enumerate(pos) if p.kind is not p.POSITIONAL_ONLY}
    kwonly = {p.name for p in params if p.kind is p.KEYWORD_ONLY}
    for k in kwargs:
        i = by_name.get(k)
        if i is not None and i < given:
            return TypeError(f"{name}() got multiple values for keyword argument '{k}'")
        if i is None and k not in kwonly and not dstar:
            return TypeError(f"{name}() got an unexpected keyword argument '{k}'")
    for i, p in enumerate(pos):
        if p.default is p.empty and i >= given and p.name not in kwargs:
            bound = "exactly" if exact else "at least"
            return TypeError(f"{name}() takes {bound} {n_req} positional argument{_plural(n_req)} ({i} given)")
    for p in params:
        if p.kind is p.KEYWORD_ONLY and p.default is p.empty and p.name not in kwargs:
            return TypeError(f"{name}() needs keyword-only argument {p.name}")
    return None


def call_boundary(f):
    """Wrap `f` so that argument-count and keyword errors read as those of a compiled function:
    "train() takes at most 2 positional arguments (3 given)", "f() got an unexpected keyword argument
    'k'", "f() got multiple values for keyword argument 'k'". Errors raised inside `f` pass unchanged.
    The wrapper reports the signature, defaults and annotations of `f`."""
    params = list(inspect.signature(f).parameters.values())
    name = f.__name__

    def method(*args, **kwargs):
        try:
            return f(*args, **kwargs)
        except TypeError as e:
            # a binding refusal is raised before `f` has a frame of its own
            if e.__traceback__.tb_next is None:
                refused = _binding_error(name, params, args, kwargs)
                if refused is not None:
                    raise refused from None
            raise

    functools.update_wrapper(method, f)
    method.__defaults__ = getattr(f, "__defaults__", None)
    method.__kwdefaults__ = getattr(f, "__kwdefaults__", None)
    return method


# the attribute hooks: the interpreter calls them itself, always with the right arguments, on every
# attribute read and write, so they keep their own frame-less signature
_SLOT_HOOKS = frozenset(("__getattr__", "__setattr__", "__delattr__"))


def apply_call_boundary(namespace, *classes):
    """Put `call_boundary` around every function defined in the bodies of `classes` (the attribute
    hooks excepted). A function bound under several names (and in `namespace`, a module's globals)
    gets one wrapper for all of them."""
    done = {}
    for cls in classes:
        for attr, value in list(vars(cls).items()):
            if inspect.isfunction(value) and attr not in _SLOT_HOOKS:
                if value not in done:
                    done[value] = call_boundary(value)
                setattr(cls, attr, done[value])
    for attr, value in list(namespace.items()):
        if inspect.isfunction(value) and value in done:
            namespace[attr] = done[value]
