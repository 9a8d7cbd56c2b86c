import threading

import pytest

from pytavlo._core import tavlo
from pytavlo.native.autograd import kittering
from pytavlo.native.autograd.kittering import enable_grad, no_grad, set_grad_enabled


@pytest.fixture(autouse=True)
def recording_on():
    tavlo.set_grad_enabled(True)
    yield
    tavlo.set_grad_enabled(True)


def flag():
    return tavlo.is_grad_enabled()


def test_all_lists_the_three_switches():
    assert kittering.__all__ == ["no_grad", "enable_grad", "set_grad_enabled"]


@pytest.mark.parametrize("switch, start, inside", [(no_grad, True, False), (enable_grad, False, True)])
def test_block_switches_and_restores(switch, start, inside):
    tavlo.set_grad_enabled(start)
    with switch() as bound:
        assert bound is None
        assert flag() is inside
    assert flag() is start


def test_block_restores_when_it_raises():
    with pytest.raises(KeyError):
        with no_grad():
            raise KeyError("x")
    assert flag() is True


def test_nested_blocks_of_different_objects():
    with enable_grad():
        with no_grad():
            assert flag() is False
            with no_grad():
                assert flag() is False
            assert flag() is False
        assert flag() is True
    tavlo.set_grad_enabled(False)
    with no_grad():
        with enable_grad():
            assert flag() is True
        assert flag() is False
    assert flag() is False


@pytest.mark.parametrize("switch, start", [(no_grad, True), (enable_grad, False)])
def test_reentering_the_same_object_restores_the_outer_flag(switch, start):
    tavlo.set_grad_enabled(start)
    ctx = switch()
    with ctx:
        with ctx:
            assert flag() is not start
        assert flag() is not start
    assert flag() is start
    with ctx:  # entering again after exit saves anew
        pass
    assert flag() is start


def test_fresh_no_grad_has_prev_false():
    assert no_grad().prev is False
    tavlo.set_grad_enabled(False)
    ctx = no_grad()
    with ctx:
        pass
    assert ctx.prev is False


def test_set_grad_enabled_as_function_and_mode_by_truth():
    s = set_grad_enabled(0)
    assert s.mode is False and flag() is False
    set_grad_enabled("yes")
    assert flag() is True


def test_set_grad_enabled_saves_at_construction():
    s = set_grad_enabled(False)  # recording on: off from here
    assert flag() is False
    tavlo.set_grad_enabled(False)
    with s as bound:
        assert bound is None and flag() is False
    assert flag() is True  # the value found at construction


def test_set_grad_enabled_truth_error_changes_nothing():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        set_grad_enabled(Bad())
    assert flag() is True


def test_set_grad_enabled_clone():
    s = set_grad_enabled(False)
    tavlo.set_grad_enabled(True)
    c = s.clone()
    assert type(c) is set_grad_enabled and c is not s and c.mode is False
    assert flag() is False and c.prev is True


def test_set_grad_enabled_as_decorator_leaves_flag_and_switches_calls():
    @set_grad_enabled(False)
    def f():
        return flag()

    assert flag() is True
    assert f() is False
    assert flag() is True


@pytest.mark.parametrize("make", [lambda: no_grad(), lambda: no_grad], ids=["called", "bare"])
def test_no_grad_decorates(make):
    deco = make()

    @deco
    def f(x, y=2):
        """doc"""
        return flag(), x + y

    assert f(1) == (False, 3)
    assert f.__name__ == "f" and f.__doc__ == "doc"
    assert flag() is True


def test_enable_grad_decorates_and_restores_after_error():
    @enable_grad()
    def f():
        assert flag() is True
        raise ValueError

    tavlo.set_grad_enabled(False)
    with pytest.raises(ValueError):
        f()
    assert flag() is False


def test_decorated_generator_runs_each_step_under_the_switch():
    @no_grad()
    def gen():
        x = yield flag()
        yield (x, flag())

    g = gen()
    assert next(g) is False
    assert flag() is True
    assert g.send(5) == (5, False)
    assert flag() is True
    with pytest.raises(StopIteration):
        next(g)


def test_flag_is_per_thread():
    seen = []

    def worker():
        seen.append(flag())
        with no_grad():
            seen.append(flag())

    with no_grad():
        t = threading.Thread(target=worker)
        t.start()
        t.join()
        assert flag() is False
    assert seen == [True, False]


@pytest.mark.parametrize("switch", [no_grad, enable_grad])
def test_one_object_entered_by_two_threads_gives_each_its_own_flag_back(switch):
    # A enters, then B (whose flag differs), then A leaves before B: each thread must get back
    # the flag it had, not the one the other thread saved last
    shared = switch()
    a_in, b_in, a_out = threading.Event(), threading.Event(), threading.Event()
    after = {}

    def first():
        tavlo.set_grad_enabled(True)
        with shared:
            a_in.set()
            b_in.wait(10)
        a_out.set()
        after["first"] = flag()

    def second():
        tavlo.set_grad_enabled(False)
        a_in.wait(10)
        with shared:
            b_in.set()
            a_out.wait(10)
        after["second"] = flag()

    threads = [threading.Thread(target=first), threading.Thread(target=second)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    assert after == {"first": True, "second": False}
