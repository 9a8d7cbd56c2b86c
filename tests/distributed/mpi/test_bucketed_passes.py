"""The bucketed data-parallel road between backward() and finalize_backward(): several backward passes
before one finalize_backward(), forwards in between (under no_grad or not), finalize_backward() with no
pass to finish, backward passes that raise, and the passes refused (ended at different calls on the
processes, trainable parameters changed, a forward that bypassed the layer); each against a plain
replica whose local gradients are averaged by hand."""
import numpy as np
import pytest
from mpi4py import MPI

from pytavlo import _core
from pytavlo.distributed.dp.dp import DataParallelLayer
from pytavlo.dtype import kfloat64
from pytavlo.native.autograd import Function
from pytavlo.nn import Linear, Module
from pytavlo.tensor import QTensor, no_grad, to_tensor
from pytavlo.utils.initializer import set_random_seed

from tests.distributed.mpi.child_job import run_job

CoreTensor = _core.Tensor


class Net(Module):
    """Linear 4 -> 256 -> 256 -> 2, and a head that a pass may leave out."""

    def __init__(self):
        super().__init__()
        set_random_seed(7)
        self.a = Linear(4, 256, dtype=kfloat64)
        self.b = Linear(256, 256, dtype=kfloat64)
        self.c = Linear(256, 2, dtype=kfloat64)
        self.head = Linear(4, 2, dtype=kfloat64)
        self.head_on = True

    def forward(self, x):
        y = self.c(self.b(self.a(x).tanh()).tanh())
        return y + self.head(x) if self.head_on else y


def run_plan(model, net, plan, rank, size):
    """The passes of `plan`: "fit" a forward and backward (head left out on every process with
    "-nohead", on all but the last with "-headlast"), "eval" a forward under no_grad, "look" a forward
    under gradient recording that no backward follows, "skip" a forward and the backward of a loss
    that leaves the model out."""
    for k, step in enumerate(plan.split()):
        x = QTensor(np.random.default_rng([rank, k]).standard_normal((3, 4)))
        net.head_on = {"-nohead": False, "-headlast": rank == size - 1}.get(step[3:], True)
        if step == "eval":
            with no_grad():
                model(x)
        elif step == "look":
            model(x)
        elif step == "skip":
            model(x)
            Linear(4, 1, dtype=kfloat64)(x).sum().backward()
        else:
            model(x).square().sum().backward()


def averaged_reference(plan, rank, size):
    """The replica's gradients, accumulated over the plan's backward passes and averaged by hand."""
    ref = Net()
    run_plan(ref, ref, plan, rank, size)
    return [MPI.COMM_WORLD.allreduce(np.zeros(p.shape) if p.grad is None else p.grad.to_numpy(), MPI.SUM) / size
            for p in ref.parameters()]


CASES = [(plan, find_unused) for plan in ("fit fit", "fit eval", "fit look", "fit look fit eval fit")
         for find_unused in (False, True)]
# a parameter unused in the second pass, on every process or on some: neither counted twice nor zeroed
CASES += [(plan, True) for plan in ("fit fit-nohead", "fit fit-headlast")]


@pytest.mark.parametrize("view", [False, True], ids=["copies", "views"])
@pytest.mark.parametrize("plan, find_unused", CASES)
def test_passes_before_one_finalize_average_the_accumulated_gradients(world, plan, find_unused, view):
    rank, size = world.rank, world.size
    want = averaged_reference(plan, rank, size)
    net = Net()
    model = DataParallelLayer(world, net, "dp", True, 1 << 20, 1 << 18, find_unused, view)
    for _step in range(2):  # the next step starts afresh
        net.zero_grad()
        run_plan(model, net, plan, rank, size)
        model.finalize_backward()
        for (name, p), w in zip(net.named_parameters(), want, strict=True):
            got = np.zeros(p.shape) if p.grad is None else p.grad.to_numpy()
            np.testing.assert_allclose(got, w, rtol=1e-12, atol=1e-12, err_msg=name)


ABSENT = """
    import numpy as np
    from pytavlo.distributed import CommController
    from pytavlo.distributed.dp.dp import DataParallelLayer
    from tests.distributed.mpi.test_bucketed_passes import Net, averaged_reference, run_plan

    ctrl = CommController("mpi")
    rank, size = ctrl.rank, ctrl.size
    for view in (False, True):
        for absent in (0, 1):  # the pass whose loss leaves the layer out on rank 0
            for find_unused in (True, False):
                plan = ("skip fit" if absent == 0 else "fit skip") if rank == 0 else "fit fit"
                want = averaged_reference(plan, rank, size)
                net = Net()
                model = DataParallelLayer(ctrl, net, "dp", True, 1 << 20, 1 << 18, find_unused, view)
                case = "rank %d %s %d %s" % (rank, view, absent, find_unused)
                try:
                    run_plan(model, net, plan, rank, size)
                    model.finalize_backward()
                except RuntimeError as e:
                    print(case, "refused:", e, flush=True)
                    continue
                for p, w in zip(net.parameters(), want, strict=True):
                    np.testing.assert_allclose(p.grad.to_numpy(), w, rtol=1e-12, atol=1e-12)
                print(case, "averaged", flush=True)
"""


def test_a_pass_that_leaves_the_layer_out_on_one_process_is_accumulated_alike(world, tmp_path):
    # rank 0 readies the layer but its backward never reaches it: the other processes' reductions in
    # flight still pair up when the next forward finishes the pass (with bucket copies and views)
    if world.rank != 0:
        return
    n = world.size
    done = run_job(tmp_path, ABSENT, n=n, timeout=60)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr)
    lines = {tuple(line.split()[1:5]): line for line in done.stdout.splitlines() if line.startswith("rank ")}
    assert len(lines) == 8 * n, done.stdout
    missing = ("refused: Reducer: parameters 0, 1, 2, 3, 4, 5, 6, 7 received no gradient in this backward pass "
               "on rank(s) [0]")
    at_forward = "(found when a forward under gradient recording finished the backward pass before it"
    for r, view in ((str(r), view) for r in range(n) for view in ("False", "True")):
        assert lines[r, view, "0", "True"].endswith("averaged"), lines
        assert lines[r, view, "1", "True"].endswith("averaged"), lines
        # without find_unused_parameters refused on every process: by the forward that finishes the
        # first pass, or by finalize_backward
        assert missing in lines[r, view, "0", "False"] and at_forward in lines[r, view, "0", "False"], lines
        assert missing in lines[r, view, "1", "False"] and at_forward not in lines[r, view, "1", "False"], lines


def no_pass(model):
    model.finalize_backward()


def finished_pass(model):
    model(QTensor(np.ones((3, 4)))).sum().backward()
    model.finalize_backward()
    model.finalize_backward()


def evaluated_only(model):
    with no_grad():
        model(QTensor(np.ones((3, 4))))
    model.finalize_backward()


@pytest.mark.parametrize("find_unused", [False, True])
@pytest.mark.parametrize("calls", [no_pass, finished_pass, evaluated_only])
def test_finalize_backward_without_a_pass_to_finish_says_so_on_every_process(world, calls, find_unused):
    net = Net()
    model = DataParallelLayer(world, net, "dp", True, find_unused_parameters=find_unused)
    ranks = ", ".join(map(str, range(world.size)))
    with pytest.raises(RuntimeError, match=r"Reducer: finalize_backward\(\) has no backward pass to finish on "
                       r"rank\(s\) \[%s\]" % ranks):
        calls(model)
    want = averaged_reference("fit", world.rank, world.size)
    net.zero_grad()
    run_plan(model, net, "fit", world.rank, world.size)  # and the next step is averaged
    model.finalize_backward()
    for p, w in zip(net.parameters(), want, strict=True):
        np.testing.assert_allclose(p.grad.to_numpy(), w, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("find_unused", [False, True])
def test_a_pass_that_reaches_the_layer_on_no_process_is_a_pass_of_unused_parameters(world, find_unused):
    net = Net()
    model = DataParallelLayer(world, net, "dp", True, find_unused_parameters=find_unused)
    ranks = ", ".join(map(str, range(world.size)))
    if find_unused:  # as in a single process: no gradient
        run_plan(model, net, "skip", world.rank, world.size)
        model.finalize_backward()
        assert all(p.grad is None for p in net.parameters())
    else:
        with pytest.raises(RuntimeError, match=r"parameters 0, 1, 2, 3, 4, 5, 6, 7 received no gradient in this "
                           r"backward pass on rank\(s\) \[%s\]" % ranks):
            run_plan(model, net, "skip", world.rank, world.size)
            model.finalize_backward()


@pytest.mark.parametrize("view", [False, True])
def test_the_reducer_refuses_to_finish_one_pass_twice(world, view):
    # the backend's own road to the reducer, which sums: a second finish would sum the sums again
    from pytavlo.backends import global_backend as B
    from pytavlo.distributed.dp.utils import init_helper

    net = Linear(3, 2, dtype=kfloat64)
    holder = init_helper(object.__new__(type("DP", (), {})), world, net, use_bucket_cpp_allreduce=True,
                         first_bucket_bytes_cap=16, bucket_bytes_cap=16, gradient_as_bucket_view=view)
    out = net(QTensor(np.full((2, 3), world.rank + 1.0))).sum()
    B._prepare_bucket_backward(holder, [out])
    out.backward()
    B._finalize_bucket_backward(holder)
    total = world.size * (world.size + 1.0)  # the sum over the processes of 2 * (rank + 1)
    with pytest.raises(RuntimeError, match=r"Reducer: finalize_backward\(\) was called again without "
                       r"prepare_for_backward\(\) since"):
        B._finalize_bucket_backward(holder)
    np.testing.assert_array_equal(net.weights.grad.to_numpy(), np.full((2, 3), total))
    np.testing.assert_array_equal(net.bias.grad.to_numpy(), np.full(2, 2.0 * world.size))


def gradients(net):
    return [np.zeros(p.shape) if p.grad is None else p.grad.to_numpy() for p in net.parameters()]


def assert_gradients(net, want):
    for (name, _), got, w in zip(net.named_parameters(), gradients(net), want, strict=True):
        np.testing.assert_allclose(got, w, rtol=1e-12, atol=1e-12, err_msg=name)


@pytest.mark.parametrize("check", [False, True], ids=["unchecked", "checked"])
@pytest.mark.parametrize("find_unused", [False, True])
@pytest.mark.parametrize("view", [False, True], ids=["copies", "views"])
def test_a_forward_on_one_rank_between_backward_and_finalize_is_refused_everywhere(world, view, find_unused, check):
    # rank 0's forward finishes the open pass in an exchange that meets the others' finalize_backward();
    # left unseen, the ranks went on to wait in different collectives
    from pytavlo.distributed import set_comm_check

    rank, size = world.rank, world.size
    want = averaged_reference("fit", rank, size)
    net = Net()
    model = DataParallelLayer(world, net, "dp", True, 1 << 20, 1 << 18, find_unused, view)
    set_comm_check(check)
    try:
        run_plan(model, net, "fit", rank, size)
        with pytest.raises(RuntimeError) as refused:
            if rank == 0:
                model(QTensor(np.ones((3, 4))))  # an evaluation left outside no_grad()
            model.finalize_backward()
    finally:
        set_comm_check(False)
    assert str(refused.value) == (
        "Reducer: the processes ended the backward pass at different calls: rank(s) [0] ran a forward under gradient "
        "recording between backward() and finalize_backward(); rank(s) %s called finalize_backward(); a forward "
        "under gradient recording that follows backward() finishes the pass before it on every process, so it runs "
        "on every process alike: evaluate under no_grad(), on one process or on all; the pass was finished on every "
        "process (its averages are in the gradients)" % list(range(1, size)))
    assert_gradients(net, want)
    net.zero_grad()  # and the next step is averaged
    run_plan(model, net, "fit", rank, size)
    model.finalize_backward()
    assert_gradients(net, want)


class Fail(Function):
    """The identity, whose backward raises while `armed` holds a rank that is this one (or "all")."""

    armed = None

    @staticmethod
    def forward(ctx, x):
        return CoreTensor(np.array(x))

    @staticmethod
    def backward(ctx, g):
        if Fail.armed in ("all", MPI.COMM_WORLD.Get_rank()):
            raise KeyError("interrupted backward")
        return CoreTensor(np.array(g))


class FailingNet(Net):
    """Net whose backward can raise between the gradients of its later layers and those of `a`: the
    buckets of the later ones are on their way by then."""

    def forward(self, x):
        h = to_tensor(Fail.apply(self.a(x).tanh().data))
        return self.c(self.b(h).tanh()) + self.head(x)


def failed_then_fitted(model, net, rank, zero, final=lambda: None):
    """A backward pass that raises part-way (caught), a zero_grad() if `zero` (in place, as the
    optimizers' does: the gradients stay bound to the buckets), then a whole pass."""
    for k in range(2):
        x = QTensor(np.random.default_rng([rank, k]).standard_normal((3, 4)))
        Fail.armed = "all" if k == 0 else None
        try:
            model(x).square().sum().backward()
        except KeyError:
            assert k == 0
        finally:
            Fail.armed = None
        if k == 0 and zero:
            net.zero_grad(set_to_none=False)
    final()


@pytest.mark.parametrize("zero", [False, True], ids=["accumulated", "zeroed"])
@pytest.mark.parametrize("view", [False, True], ids=["copies", "views"])
def test_a_backward_that_raised_leaves_the_next_pass_the_single_process_answer(world, view, zero):
    # what is left of the failed pass's local gradients plus the next pass's, averaged; with bucket views
    # the reductions that pass launched used to write their sums into the gradients afterwards
    rank, size = world.rank, world.size
    ref = FailingNet()
    failed_then_fitted(ref, ref, rank, zero)
    want = [MPI.COMM_WORLD.allreduce(g, MPI.SUM) / size for g in gradients(ref)]
    net = FailingNet()
    model = DataParallelLayer(world, net, "dp", True, 1 << 20, 1 << 18, True, view)
    failed_then_fitted(model, net, rank, zero, model.finalize_backward)
    assert_gradients(net, want)


@pytest.mark.parametrize("view", [False, True], ids=["copies", "views"])
def test_a_backward_that_raised_on_one_rank_only_is_refused_everywhere(world, view):
    rank, size = world.rank, world.size
    net = FailingNet()
    model = DataParallelLayer(world, net, "dp", True, 1 << 20, 1 << 18, True, view)
    Fail.armed = 0
    try:
        with pytest.raises(RuntimeError) as refused:
            model(QTensor(np.ones((3, 4)))).square().sum().backward()
            model.finalize_backward()
    finally:
        Fail.armed = None
    assert str(refused.value).startswith(
        "Reducer: the processes ended the backward pass at different calls: rank(s) [0] had its backward pass "
        "raise; rank(s) %s called finalize_backward(); a backward pass that raised on some processes only leaves "
        "the others' step without their gradients" % list(range(1, size)))
    assert isinstance(refused.value.__context__, KeyError) == (rank == 0)


def frozen(net):
    net.b.bias.requires_grad = False


def unfrozen(net):
    net.head.bias.requires_grad = True


@pytest.mark.parametrize("change, changed", [(frozen, "b.bias no longer requires a gradient"),
                                             (unfrozen, "head.bias requires a gradient now")])
@pytest.mark.parametrize("bucketed", [False, True], ids=["per-parameter", "bucketed"])
def test_trainable_parameters_changed_after_the_layer_was_built_are_refused(world, bucketed, change, changed):
    rank, size = world.rank, world.size
    net = Net()
    net.head.bias.requires_grad = False
    model = DataParallelLayer(world, net, "dp", bucketed)
    change(net)
    with pytest.raises(RuntimeError) as refused:
        run_plan(model, net, "fit", rank, size)
        model.finalize_backward()
    assert str(refused.value) == (
        "Reducer: the trainable parameters changed after the data-parallel layer was built, on rank(s) %s (%s): the "
        "layer averages the gradients of the parameters that required a gradient when it was built; build the layer "
        "again after freezing or unfreezing parameters (requires_grad)" % (list(range(size)), changed))


@pytest.mark.parametrize("view", [False, True], ids=["copies", "views"])
def test_a_step_whose_forward_bypasses_the_layer_is_refused(world, view):
    rank, size = world.rank, world.size
    net = Net()
    model = DataParallelLayer(world, net, "dp", True, 1 << 20, 1 << 18, False, view)
    run_plan(model, net, "fit", rank, size)
    model.finalize_backward()
    net.zero_grad()
    with pytest.raises(RuntimeError, match=r"^Reducer: the gradient of parameter \d reached the reducer after "
                       r"finalize_backward\(\) with no prepare_for_backward\(\) since: the forward of this backward "
                       r"pass did not go through the data-parallel layer \(call the layer, not the model inside it"):
        run_plan(net, net, "fit", rank, size)  # the inner model called directly
