"""Helpers of the tests that hold a fast road against the general road it stands for."""


def outcome(fn, *args):
    """`fn(*args)`, or the exception it raised: the two roads must fail alike."""
    try:
        return fn(*args)
    except Exception as e:  # noqa: BLE001 - every failure is compared
        return e


def same_failure(got, want):
    """Whether `want` is a failure, once `got` is checked to be the same one (type and text), or to be
    no failure when `want` is none."""
    if isinstance(want, BaseException):
        assert type(got) is type(want) and str(got) == str(want)
        return True
    assert not isinstance(got, BaseException), got
    return False
