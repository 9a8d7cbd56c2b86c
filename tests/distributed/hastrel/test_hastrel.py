"""The process environment, the controller's checks and the binding's argument rules, in one process
(the collectives themselves run as MPI jobs in tests/distributed/mpi)."""
import warnings

import numpy as np
import pytest

from pytavlo import _core, config, yomberlin
from pytavlo.distributed.hastrel import _hastrel, utils
from pytavlo.tensor import QTensor


@pytest.fixture
def no_mpi(monkeypatch):
    monkeypatch.setattr(config, "_is_mpi_used", False)
    for name in ("OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "LOCAL_RANK", "RANK", "WORLD_SIZE"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def test_mpi_use_follows_the_launcher_unless_set(monkeypatch):
    monkeypatch.setattr(config, "_is_mpi_used", None)
    for name in config._LAUNCHER_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    assert config._started_by_launcher() is False
    monkeypatch.setenv("OMPI_COMM_WORLD_SIZE", "2")
    assert config._started_by_launcher() is True
    monkeypatch.setattr(config, "_launched", True)
    assert config.get_is_mpi_used() is True
    config.set_is_mpi_used(False)
    assert config.get_is_mpi_used() is False
    config.set_is_mpi_used(None)
    assert config.get_is_mpi_used() is True


@pytest.mark.parametrize("env, want", [
    ({"OMPI_COMM_WORLD_LOCAL_RANK": "2", "LOCAL_RANK": "5"}, 2),
    ({"MPI_LOCALRANKID": "1", "LOCAL_RANK": "5"}, 1),
    ({"LOCAL_RANK": "5"}, 5),
    ({}, 0),
    ({"MPI_LOCALRANKID": "", "LOCAL_RANK": "5"}, ValueError),
])
def test_local_rank_variables_in_order(no_mpi, env, want):
    for k, v in env.items():
        no_mpi.setenv(k, v)
    if want is ValueError:
        with pytest.raises(ValueError):
            _hastrel.get_local_rank()
    else:
        assert _hastrel.get_local_rank() == want


@pytest.mark.parametrize("name, value", [("WORLD_SIZE", "0"), ("WORLD_SIZE", "-4"), ("WORLD_SIZE", "four"),
                                         ("RANK", "-1"), ("RANK", "1.0"), ("LOCAL_RANK", "-2"),
                                         ("OMPI_COMM_WORLD_LOCAL_RANK", "")])
def test_launcher_counts_out_of_range_are_refused_by_name(no_mpi, name, value):
    no_mpi.setenv(name, value)
    get = {"WORLD_SIZE": _hastrel.get_world_size, "RANK": _hastrel.get_rank}.get(name, _hastrel.get_local_rank)
    with pytest.raises(ValueError, match="the environment variable %s must be a whole number of at least %d, got %r"
                       % (name, name == "WORLD_SIZE", value)):
        get()


def test_rank_and_size_from_the_environment(no_mpi):
    with pytest.raises(AssertionError, match="RANK environment variable is not set"):
        _hastrel.get_rank()
    # a condition of the run, not of an argument's type
    with pytest.raises(RuntimeError, match="the world size is unknown: .* launch the script with mpirun -n N"):
        _hastrel.get_world_size()
    no_mpi.setenv("RANK", "3")
    no_mpi.setenv("WORLD_SIZE", "4")
    assert _hastrel.get_rank() == _hastrel.get_global_rank() == 3
    assert _hastrel.get_world_size() == _hastrel.get_size() == 4
    assert _hastrel.import_mpi() is False
    with pytest.raises(AssertionError, match=r'mpi comm requires CommController\("mpi"\) invoked by mpirun\.'):
        _hastrel._allgather_host_name()


@pytest.mark.parametrize("version, ok", [("4.0.1", True), ("4.1.0", True), ("4.0.0", False), ("4.0.1rc1", False)])
def test_mpi4py_version_bound(version, ok):
    assert _hastrel.is_mpi4py_version_greater_than(version, "4.0.1") is ok


def test_import_mpi_reports_old_and_missing_mpi4py(no_mpi):
    import sys
    import types

    no_mpi.setattr(config, "_is_mpi_used", True)
    no_mpi.setattr(_hastrel, "if_mpi_init", False)
    no_mpi.setitem(sys.modules, "mpi4py", types.SimpleNamespace(__version__="4.0.0"))
    no_mpi.setattr("pytavlo.distributed.check_mpi_available.check_mpi_available", lambda: True)
    with pytest.raises(ImportError, match="mpi4py version should >=4.0.1, got 4.0.0"):
        _hastrel.import_mpi()
    no_mpi.setitem(sys.modules, "mpi4py", None)
    with pytest.raises(ModuleNotFoundError, match="This module requires 'mpi4py' library"):
        _hastrel.import_mpi()
    assert _hastrel.if_mpi_init is False


def test_construction_failures_leave_the_initialised_flag_alone(no_mpi):
    config.set_is_dist_init(False)
    with pytest.raises(ValueError, match=r"Invalid backend! Must be either 'mpi' or 'nccl'\."):
        _hastrel.CommController("gloo")
    with pytest.raises(RuntimeError, match=r"CommController\(mpi\) requires execution under an MPI runtime"):
        _hastrel.CommController("mpi")
    try:
        yomberlin.NCCLCommunicator("nccl")
    except RuntimeError:  # a build without NCCL says so when the controller is built
        with pytest.raises(RuntimeError, match="no NCCL support"):
            _hastrel.CommController("nccl")
    assert _hastrel.is_initialized() is False


def bare_controller(backend="mpi"):
    ctrl = _hastrel._CommController.__new__(_hastrel._CommController)
    ctrl.backend = backend
    ctrl.comm_wrapper = None
    ctrl.nccl_groups_dict, ctrl.nccl_color_groups_dict, ctrl.nccl_split_groups = {}, {}, []
    ctrl._mpi_groups, ctrl._color, ctrl._counted, ctrl.rank = {}, -1, False, 0
    return ctrl


def test_checks_of_the_controller():
    ctrl = bare_controller()
    t = QTensor(np.zeros(2))
    assert ctrl._check_tensor_cpu(t) is None and ctrl._check_tensor_cpu(t.data) is None
    with pytest.raises(AssertionError, match="input data should be tensor.QTensor or _core.Tensor, but get "):
        ctrl._check_tensor_cpu(np.zeros(2))
    with pytest.raises(ValueError, match="The tensor should be located on the gpu, but the data is located on the "
                                         "device 0."):
        ctrl._check_tensor_gpu(t)
    with pytest.raises(ValueError, match="group should not be None!"):
        ctrl._check_comm(None)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ctrl._check_backend("all_reduce", "mpi")
    with pytest.warns(UserWarning, match="self.backend mpi backend nccl"):
        ctrl._check_backend("all_reduce", "nccl")
    ctrl.backend = "gloo"
    for query in (ctrl.get_rank, ctrl.get_size, ctrl.get_local_rank, ctrl.barrier):
        with pytest.raises(NotImplementedError):
            query()
    assert ctrl.destroy() is None  # nothing to release


def test_groups_without_communication(no_mpi):
    ctrl = bare_controller()
    lists = [[0, 1]]
    assert _hastrel.init_groups(lists) is lists
    assert ctrl.split_groups([[0, 1], [2, 3]]) == [(0, 1), (2, 3)]
    no_mpi.setenv("WORLD_SIZE", "4")
    with pytest.raises(ValueError,
                       match=r"should be something like \[\[1, 2\],\[3, 4\]\], but is actually \[\(0, 1\)\]\."):
        ctrl._nccl_split_group([(0, 1)])
    with pytest.raises(ValueError, match=r"greater than the number of all processes it starts, get \[\[0, 4\]\]\."):
        ctrl._nccl_split_group([[0, 4]])
    assert ctrl._nccl_split_group([]) is ctrl.nccl_split_groups == []
    with pytest.raises(AssertionError, match=r"group \(0, 1\) nccl_split_groups \[\]"):
        ctrl._prepare_nccl_group_comm_data(_GpuLike(), (0, 1))


class _GpuLike(QTensor):
    device = 1000

    def __init__(self):
        self.data = _core.Tensor(np.zeros(1))


def test_utils():
    z = QTensor(np.array([1 + 2j, 3j]))
    with pytest.raises(ValueError, match="all_reduce cannot communicate a tensor with a pending conjugation"):
        utils._check_not_conj(z.conj(), "all_reduce")
    assert utils._check_not_conj(z, "all_reduce") is z
    t = QTensor(np.arange(6.0).reshape(2, 3))
    assert utils._maybe_convert_to_contiguous_before_comm(t) is t
    v = t.transpose((1, 0))
    c = utils._maybe_convert_to_contiguous_before_comm(v)
    assert isinstance(c, QTensor) and c.data.is_contiguous()
    np.testing.assert_array_equal(np.asarray(c.data), np.arange(6.0).reshape(2, 3).T)
    colors = {utils._process_group_color(r) for r in ([0, 1], (0, 1))}
    assert len(colors) == 1 and colors.pop() >= 0
    assert utils._process_group_color([1, 0]) != utils._process_group_color([0, 1])
    assert utils.get_host_hash("a") == utils.get_host_hash("a") != utils.get_host_hash("b")
    assert 0 <= utils.get_host_hash(utils.get_host_name()) < 2 ** 64


# ---- the binding ---------------------------------------------------------------------------------

def test_binding_surface():
    assert yomberlin.__doc__ == "_core dis module"
    assert "Destroy NCCL communicators. Call this before process exit" in yomberlin.NCCLCommDestroy.__doc__
    functions = [n for n in dir(yomberlin) if callable(getattr(yomberlin, n)) and not n.startswith("_")
                 and not isinstance(getattr(yomberlin, n), type)]
    assert len(functions) == 30
    with pytest.raises(TypeError, match="No constructor defined!"):
        yomberlin.WorkNCCL()


def test_binding_argument_rules():
    c = yomberlin.NCCLCommunicator("mpi")
    t = _core.Tensor(np.zeros(3))
    with pytest.raises(TypeError):
        yomberlin.getRank(c=c)
    with pytest.raises(TypeError):
        yomberlin.getRank(None)
    with pytest.raises(TypeError):
        yomberlin.setNCClCommSendData(c, QTensor(np.zeros(3)))
    with pytest.raises(TypeError):
        yomberlin.setLocalRank(c, 1)
    with pytest.raises(TypeError):
        yomberlin.NCCLCommunicator()
    yomberlin.setNCClCommSendData(c, t)
    assert yomberlin.getNCCLCommSendData(c) is t
    with pytest.raises(ValueError, match="must be contiguous"):
        yomberlin.setNCClCommSendData(c, QTensor(np.zeros((2, 3))).transpose((1, 0)).data)
    with pytest.raises(RuntimeError, match="not connected"):
        yomberlin.NCCLAllReduce(c, "sum")
    with pytest.raises(RuntimeError, match="not connected"):
        yomberlin.getRank(c)
    with pytest.raises(RuntimeError, match="not connected"):
        yomberlin.ExchangeHalf(c, t, t, 0, 0, 1, 64)
    with pytest.raises(ValueError, match="unknown communication backend"):
        yomberlin.NCCLCommunicator("gloo")
    yomberlin.NCCLCommDestroy(c)
    yomberlin.NCCLCommDestroy(c)
    with pytest.raises(RuntimeError, match="destroyed"):
        yomberlin.NCCLCommInitRank(c)


def test_reducer_arguments_and_bucket_assignment():
    R = yomberlin.Reducer
    f32 = [_core.Tensor(np.zeros(n, np.float32)) for n in (3, 3, 3)]
    f64 = _core.Tensor(np.zeros(2))
    buckets, sizes = R.compute_bucket_assignment_by_size(f32 + [f64], [12, 20])
    assert buckets == [[0], [1, 2], [3]] and sizes == [12, 20, 20]  # types never share a bucket
    assert R.compute_bucket_assignment_by_size(f32, [100], [], [2, 1, 0])[0] == [[2, 1, 0]]
    with pytest.raises(TypeError):
        R.compute_bucket_assignment_by_size(f32, [-1])
    comm = yomberlin.NCCLCommunicator("mpi")
    r = R(f32, [[0, 1, 2]], comm, [False] * 3, 100, False, False)
    with pytest.raises(TypeError):
        r.autograd_hook(-1)
    with pytest.raises(IndexError):
        r.autograd_hook(3)
    with pytest.raises(TypeError):
        R(f32, [[0, 1, 2]], None, [False] * 3, 100, False, False)
    with pytest.raises(ValueError, match="in no bucket"):
        R(f32, [[0, 1]], comm, [False] * 3, 100, False, False)
    with pytest.raises(ValueError, match="more than one bucket"):
        R(f32, [[0, 1, 2], [1]], comm, [False] * 3, 100, False, False)
    with pytest.raises(ValueError, match="mixes data types"):
        R([f32[0], f64], [[0, 1]], comm, [False] * 2, 100, False, False)
    with pytest.raises(TypeError):
        R(f32, [[0, -1, 2]], comm, [False] * 3, 100, False, False)


class _TorchSide:
    """A stand-in for the torch wrapper backend: records what the controller hands it."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def op(*args):
            self.calls.append((name,) + args[1:])
            return np.zeros((2, 3, 4)) if name == "all_gather_to_tensor" else "torch-result"

        return op


def test_torch_tensors_are_handed_to_their_backend(monkeypatch):
    side = _TorchSide()
    monkeypatch.setattr(_hastrel, "check_not_default_backend", lambda t=None: t is not None)
    monkeypatch.setattr(_hastrel, "get_backend", lambda t=None: side)
    monkeypatch.setattr(_hastrel, "get_size", lambda: 2)
    ctrl = bare_controller()
    t = QTensor(np.zeros((3, 4)))
    assert ctrl.all_reduce(t, "sum") == "torch-result"
    assert ctrl.reduce(t, 1) == "torch-result"
    with pytest.raises(ValueError, match="The root value should not be greater than 1, but get 2."):
        ctrl.reduce(t, 2)  # checked before the hand-off
    assert ctrl.broadcast(t, 5) == "torch-result"  # no root check on this road
    assert ctrl.all_gather_batch_first(t).shape == [3, 8]
    assert ctrl.all_reduce_group(t, "avg", "g") == "torch-result"
    assert [c[0] for c in side.calls] == ["all_reduce", "reduce", "distributed_broadcast", "all_gather_to_tensor",
                                          "all_reduce"]
    assert side.calls[-1][1:] == ("avg", "g")


def test_checks_of_the_split_machines_hold_under_python_o():
    import os
    import subprocess
    import sys

    code = """
import os
from pytavlo import config
config.set_is_mpi_used(False)
from pytavlo.distributed.qubits_reorder import Vimberlow
for size in ("", "3"):
    os.environ.pop("WORLD_SIZE", None)
    if size:
        os.environ["WORLD_SIZE"] = size
    os.environ["RANK"] = "0"
    try:
        Vimberlow(4)
    except (AssertionError, RuntimeError) as err:
        print(type(err).__name__, err)
"""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMPI_", "PMIX_", "PMI_"))}
    out = subprocess.run([sys.executable, "-O", "-c", code], cwd=root, env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "RuntimeError the world size is unknown: this process was not started by an MPI launcher and WORLD_SIZE is "
        "not set; launch the script with mpirun -n N python SCRIPT",
        "AssertionError The number of launched processes must be a power of 2, but get 3"]


@pytest.mark.parametrize("name, read, default", [("PYTAVLO_MPI_EXIT_TIMEOUT", "_exit_timeout", 300.0),
                                                  ("PYTAVLO_COLLECTIVE_TIMEOUT", "collective_timeout", 600.0)])
@pytest.mark.parametrize("text, want", [
    (None, "default"), ("2.5", 2.5), (" 300 ", 300.0), ("0", None), ("none", None), ("INF", None),
    ("1e-4", 1e-4), ("0.001", 0.001), ("999999999", 999999999.0),
    # infinite, or beyond what a deadline of the steady clock holds: no limit (never a deadline in the past)
    ("1e10", None), ("3e10", None), ("1e9", None), ("1e309", None), ("1e400", None), ("infinity", None),
    ("+inf", None), ("-inf", ValueError),
    # none of these says "wait for ever": refused like any text that is no number of seconds
    ("", ValueError), ("  ", ValueError), ("-1", ValueError), ("-0.5", ValueError), ("nan", ValueError),
    ("abc", ValueError), ("5s", ValueError),
])
def test_timeout_settings(monkeypatch, name, read, default, text, want):
    from pytavlo.distributed.hastrel import _guard

    if text is None:
        monkeypatch.delenv(name, raising=False)
    else:
        monkeypatch.setenv(name, text)
    if want is ValueError:
        # refused when the controller is made: unread at exit, the wait would be skipped
        with pytest.raises(ValueError, match=name + " must be a number of seconds"):
            getattr(_guard, read)()
    else:
        assert getattr(_guard, read)() == (default if want == "default" else want)


@pytest.mark.parametrize("seconds, ms", [
    (1e-4, 1), (0.001, 1), (0.0015, 2), (2.5, 2500), (600, 600000), (999999999, 999999999000),
    # no limit: 0, not a positive number, infinite, or beyond what a steady-clock deadline holds
    (0, 0), (-1, 0), (float("nan"), 0), (1e9, 0), (1e10, 0), (3e10, 0), (float("inf"), 0), (1e308, 0),
])
def test_the_native_waits_read_limits_as_the_settings_do(seconds, ms):
    # the one conversion of the exit watchdog, the reducer's waits and a work handle's wait
    from pytavlo.distributed.hastrel import _guard

    assert yomberlin._limit_ms(seconds) == ms
    if seconds >= 0:
        assert (ms == 0) == (not 0 < seconds < _guard.LONGEST_LIMIT)


@pytest.mark.parametrize("status, want", [(3, 3), (255, 255), (None, 1), (0, 1), (256, 1), (-2, 1), (True, 1),
                                          ("stopped", 1)])
def test_the_abort_of_a_rank_that_left_early_carries_its_failure_status(monkeypatch, status, want):
    from pytavlo.distributed.hastrel import _guard

    noted = []
    monkeypatch.setattr(_guard, "_exit_status", None)
    _guard._recording(noted.append)(status)  # passed on; an exit function that raises nothing ends nothing
    assert noted == [status] and _guard._exit_status is None
    monkeypatch.setattr(_guard, "_exit_status", status)
    assert _guard._failure_status() == want


EXITS = """
import atexit, importlib.util, sys, threading

spec = importlib.util.spec_from_file_location("exit_guard", sys.argv[1])
guard = importlib.util.module_from_spec(spec)
spec.loader.exec_module(guard)
guard._note_exits()
atexit.register(lambda: print("status at exit:", guard._exit_status, guard._exit_call, flush=True))


def leave(mode):
    if mode == "uncaught":
        sys.exit(3)
    if mode == "re-raised":
        try:
            sys.exit(3)
        except SystemExit:
            print("cleaning up")
            raise
    if mode == "caught":
        try:
            sys.exit(3)  # as scripts do around argparse
        except SystemExit:
            pass
    if mode == "caught and kept":
        try:
            sys.exit(3)
        except SystemExit as e:
            global kept
            kept = e
    if mode == "thread":
        worker = threading.Thread(target=sys.exit, args=(3,))
        worker.start()
        worker.join()
    if mode == "finally":
        try:
            sys.exit(3)
        finally:
            sys.exit(4)  # the program ends with 4
    if mode == "exit handler":
        atexit.register(sys.exit, 3)  # ignored by Python: the program ends with 0
    if mode == "exit":
        exit(3)


leave(sys.argv[2])
"""


@pytest.mark.parametrize("mode, status, call", [
    ("uncaught", 3, "sys.exit(3)"), ("re-raised", 3, "sys.exit(3)"), ("caught", None, ""),
    ("caught and kept", None, ""), ("thread", None, ""), ("finally", 4, "sys.exit(4)"), ("exit handler", None, ""),
    ("exit", 3, "exit(3)"),
])
def test_only_the_exit_call_that_ends_the_program_is_its_status(tmp_path, mode, status, call):
    import os
    import subprocess
    import sys

    import pytavlo
    from pytavlo.distributed.hastrel import _guard

    script = tmp_path / "exits.py"
    script.write_text(EXITS)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(pytavlo.__file__)))
    out = subprocess.run([sys.executable, str(script), _guard.__file__, mode], capture_output=True, text=True,
                         env=env, timeout=60)
    assert out.stdout.splitlines()[-1].rstrip() == ("status at exit: %s %s" % (status, call)).rstrip(), out.stderr
    assert out.returncode == (status or 0)
