import os
import socket
import subprocess
import sys
import textwrap
import types

import pytest
import torch

import pytavlo
import pytavlo.torch._distributed as D

_WORKER = textwrap.dedent("""
    import os, sys
    import torch
    rank, world, port = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=port)
    from pytavlo.backends import set_backend
    set_backend("torch")
    from pytavlo.backends import global_backend as B
    from pytavlo.tensor import QTensor
    B.init_process_group("gloo", rank, world)
    B.init_process_group("gloo", rank, world)  # repeated: ignored
    assert B.get_rank() == rank and B.get_world_size() == world and B.get_local_rank() == 0
    t = QTensor(torch.full((2,), float(rank + 1)))
    B.all_reduce(t, "sum")
    assert t.data.tolist() == [3.0, 3.0], t.data
    r = torch.full((2,), float(rank))
    B.reduce(r, 0, "sum")
    if rank == 0:
        assert r.tolist() == [1.0, 1.0]
    b = torch.full((3,), float(rank))
    B.distributed_broadcast(b, 1)
    assert b.tolist() == [1.0, 1.0, 1.0]
    g = B.all_gather_to_tensor(torch.full((3, 4), float(rank)))
    assert g.shape == (2, 3, 4) and g[1].eq(1).all() and g[0].eq(0).all()
    # a non-contiguous receive tensor gets the values, not a hidden copy
    other = 1 - rank
    base = torch.zeros(4, 2)
    recv = base.t()[0]
    assert not recv.is_contiguous()
    B.send_recv(torch.arange(4.0) + 10 * rank, other, recv, other)
    assert base[:, 0].tolist() == [10.0 * other + i for i in range(4)], base
    if rank == 0:
        B.send(torch.tensor([7.0]), 1)
    else:
        x = torch.zeros(1)
        B.recv(x, 0)
        assert x.item() == 7.0
    groups = B.init_groups([[0], [1]])
    assert len(groups) == 2
    B.barrier()
    print("rank", rank, "ok")
""")


# s for a child that imports torch (2-3 s of a core): a loaded two-core machine has made 5 s of a core
# take over 120 s
DEADLINE = 600


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return str(s.getsockname()[1])


def test_two_processes_over_gloo(tmp_path):
    script = tmp_path / "worker.py"
    script.write_text(_WORKER)
    port = _free_port()
    env = dict(os.environ, OMP_NUM_THREADS="1")
    env.pop("LOCAL_RANK", None)
    procs = [subprocess.Popen([sys.executable, str(script), str(r), "2", port], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env) for r in range(2)]
    outs = []
    for r, p in enumerate(procs):
        try:
            outs.append(p.communicate(timeout=DEADLINE))
        except subprocess.TimeoutExpired:
            for q in procs:
                q.kill()
                q.wait()
            pytest.fail(f"rank {r} of the two gloo processes did not end within {DEADLINE} s")
    for r, (p, (out, err)) in enumerate(zip(procs, outs, strict=False)):
        assert p.returncode == 0, err
        assert f"rank {r} ok" in out


def _code_objects(code):
    yield code
    for const in code.co_consts:
        if isinstance(const, types.CodeType):
            yield from _code_objects(const)


def test_checks_hold_without_assert_statements():
    # What `python -O` does to the module, done in this process: its source compiled without the assert
    # statements (optimize=1, as -O compiles every module). A child under -O spent 4-5 s of a core, nearly
    # all of it compiling torch's modules again for the optimised bytecode, and once over 120 s under load.
    # Every frame of the package's code that the calls run must come from that compile, so a check that
    # moves into another of its modules, compiled here with its asserts, cannot pass for one that holds.
    with open(D.__file__) as f:
        code = compile(f.read(), D.__file__, "exec", optimize=1)
    stripped = types.ModuleType("pytavlo_distributed_without_asserts")
    stripped.__file__ = D.__file__
    exec(code, stripped.__dict__)

    def reached(*args, **kwargs):
        raise RuntimeError("reached torch.distributed")

    # torch.distributed as a process outside any group sees it: a refusal must come before any of it
    stripped.dist = types.SimpleNamespace(is_initialized=lambda: False, ProcessGroup=torch.distributed.ProcessGroup,
                                          init_process_group=reached, get_rank=reached)
    own = set(_code_objects(code))
    package = os.path.dirname(os.path.abspath(pytavlo.__file__)) + os.sep
    ran, messages, profiler = [], [], sys.getprofile()

    def watch(frame, event, arg):
        if event == "call" and os.path.abspath(frame.f_code.co_filename).startswith(package):
            ran.append(frame.f_code)

    for call in (lambda: stripped.init_process_group("mpi", 0, 1), stripped.get_rank, stripped.get_local_rank,
                 lambda: stripped.check_comm(3)):
        sys.setprofile(watch)
        try:
            call()
        except AssertionError as e:
            messages.append(str(e))
        else:
            messages.append("not refused")
        finally:
            sys.setprofile(profiler)
    assert messages == ["mpi is not supported for torch backend", "", "", ""]
    foreign = sorted({f"{c.co_filename}:{c.co_name}" for c in ran if c not in own})
    assert ran and not foreign, foreign


@pytest.mark.parametrize("call,kind,text", [
    (lambda: D.all_reduce(torch.ones(2), "SUM"), NotImplementedError, ""),
    (lambda: D.distributed_broadcast(torch.ones(2, dtype=torch.complex64).conj(), 0), RuntimeError,
     "broadcast does not support lazy conjugated tensors"),
    (lambda: D.all_gather_to_tensor(torch.ones(2, dtype=torch.complex64).conj()), RuntimeError,
     "all_gather does not support"),
    (lambda: D.init_groups([]), IndexError, ""),
])
def test_refusals_before_communicating(call, kind, text):
    with pytest.raises(kind) as err:
        call()
    assert text in str(err.value)


def test_all_gather_outside_the_group_returns_none():
    # torch hands a process outside a group an integer in place of the group
    assert D.all_gather_to_tensor(torch.ones(2), -100) is None


def test_check_not_conj_reads_plain_and_callable_flags():
    class Flag:
        is_conj = True

    with pytest.raises(RuntimeError, match="^x does not support"):
        D._check_not_conj(Flag(), "x")
    assert D._check_not_conj(object(), "x") is None
    assert D.get_world_size is D.get_size
