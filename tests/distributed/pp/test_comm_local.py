"""The pipeline process-group facade without a launch: groups and refused reductions."""
import pytest

from pytavlo.distributed.configs import comm


def test_process_group():
    g = comm.new_group([3, 1])
    assert repr(comm.ProcessGroup([0, 2])) == "ProcessGroup : [0, 2]"
    assert (g.get_size(), g.get_rank(1), g.get_rank(3), comm.get_world_size(g)) == (2, 1, 0, 2)
    with pytest.raises(ValueError):
        g.get_rank(0)
    h = comm.new_group(g)
    assert h is not g and h.get_ranks() is g.get_ranks()
    h.get_ranks().append(0)
    assert (g.get_rank(0), h.get_rank(0), g.get_size(), h.get_size()) == (2, 2, 2, 2)
    with pytest.raises(TypeError):
        comm.ProcessGroup()
    with pytest.raises(TypeError):
        comm.new_group()


@pytest.mark.parametrize("op", [comm.ReduceOp.PRODUCT, comm.ReduceOp.MIN, comm.ReduceOp.MAX, "mean", None])
def test_unsupported_reduce_ops_refused(op):
    with pytest.raises(ValueError, match="unsupported reduce op"):
        comm.all_reduce(object(), op=op)
    assert comm.pp_Comm_OP is None


def test_not_initialized_without_controller():
    assert comm.pp_Comm_OP is None
    assert comm.is_initialized() is False
    comm.destroy_global_CommController_for_deepspeed()
    assert comm.pp_Comm_OP is None


def test_world_form_needs_group_argument():
    with pytest.raises(TypeError):
        comm.reduce(object(), 0)
    with pytest.raises(TypeError):
        comm.all_gather_into_tensor(None, object())
