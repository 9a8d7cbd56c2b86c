"""The 1F1B schedule of a hybrid pipeline stage."""
import re

import pytest

from pytavlo.distributed.hybrid.schedule import HybridTrainSchedule
from pytavlo.distributed.pp.schedule import (BackwardPass, ForwardPass, LoadMicroBatch, OptimizerStep, RecvActivation,
                                             RecvGrad, ReduceGrads, ReduceTiedGrads, SendActivation, SendGrad)

L, F, B = LoadMicroBatch, ForwardPass, BackwardPass
CLOSE = [ReduceTiedGrads(), ReduceGrads(), OptimizerStep()]

# 4 micro-batches over 2 stages, step by step
WORKED = {
    0: [
        [L(0), F(0)],
        [SendActivation(0)],
        [L(1), F(1)],
        [RecvGrad(0), SendActivation(1), B(0)],
        [L(0), F(0)],
        [RecvGrad(1), SendActivation(0), B(1)],
        [L(1), F(1)],
        [RecvGrad(0), SendActivation(1), B(0)],
        [],
        [RecvGrad(1), B(1)] + CLOSE,
    ],
    1: [
        [],
        [RecvActivation(0), L(0), F(0)],
        [B(0)],
        [SendGrad(0), RecvActivation(1), L(1), F(1)],
        [B(1)],
        [SendGrad(1), RecvActivation(0), L(0), F(0)],
        [B(0)],
        [SendGrad(0), RecvActivation(1), L(1), F(1)],
        [B(1)],
        [SendGrad(1)] + CLOSE,
    ],
}


@pytest.mark.parametrize("stage", [0, 1])
def test_worked_table(stage):
    sched = HybridTrainSchedule(4, 2, stage)
    assert list(sched) == WORKED[stage]
    assert sched.num_pipe_buffers() == 2
    want_ids = [(0, True), (-1, False), (1, True), (0, False), (2, True), (1, False), (3, True), (2, False),
                (4, True), (3, False)]
    if stage == 1:
        want_ids = [(-1, False), (0, True), (0, False), (1, True), (1, False), (2, True), (2, False), (3, True),
                    (3, False), (4, True)]
    assert [sched._step_to_micro_batch(s) for s in range(10)] == want_ids


def _micro_batch_of(sched, step, instr):
    """The micro-batch whose slot a transfer instruction of a step names."""
    mb, _ = sched._step_to_micro_batch(step)
    if isinstance(instr, (SendActivation, SendGrad)):
        mb, _ = sched._step_to_micro_batch(step - 1)
    assert sched._buffer_idx(mb) == instr.buffer_id
    return mb


@pytest.mark.parametrize("stages", [1, 2, 3, 4])
@pytest.mark.parametrize("micro_batches", range(7))
def test_stages_match(stages, micro_batches):
    scheds = [HybridTrainSchedule(micro_batches, stages, k) for k in range(stages)]
    runs = [list(s) for s in scheds]
    total = max(1, 2 * (micro_batches + stages - 1))  # every schedule closes, with no micro-batch too
    assert all(len(r) == total for r in runs)
    for step in range(total):
        for k in range(stages):
            cmds = runs[k][step]
            for instr in cmds:
                if isinstance(instr, SendActivation):
                    mb = _micro_batch_of(scheds[k], step, instr)
                    got = [_micro_batch_of(scheds[k + 1], step, i) for i in runs[k + 1][step]
                           if isinstance(i, RecvActivation)]
                    assert got == [mb]
                if isinstance(instr, SendGrad):
                    mb = _micro_batch_of(scheds[k], step, instr)
                    got = [_micro_batch_of(scheds[k - 1], step, i) for i in runs[k - 1][step]
                           if isinstance(i, RecvGrad)]
                    assert got == [mb]
                if isinstance(instr, RecvActivation):
                    assert any(isinstance(i, SendActivation) for i in runs[k - 1][step])
                if isinstance(instr, RecvGrad):
                    assert any(isinstance(i, SendGrad) for i in runs[k + 1][step])
            if k == 0:
                assert not any(isinstance(i, (SendGrad, RecvActivation)) for i in cmds)
            if k == stages - 1:
                assert not any(isinstance(i, (RecvGrad, SendActivation)) for i in cmds)
            if 0 < k < stages - 1:
                assert not any(isinstance(i, LoadMicroBatch) for i in cmds)
            closing = cmds[-3:] == CLOSE
            assert closing == (step == total - 1)
    for k, sched in enumerate(scheds):
        forwards, backwards, in_flight = [], [], 0
        for step, cmds in enumerate(runs[k]):
            mb, _ = sched._step_to_micro_batch(step)
            for instr in cmds:
                if isinstance(instr, ForwardPass):
                    forwards.append(mb)
                    in_flight += 1
                if isinstance(instr, BackwardPass):
                    backwards.append(mb)
                    in_flight -= 1
                assert 0 <= in_flight <= sched.num_pipe_buffers()
        assert forwards == list(range(micro_batches))
        assert backwards == list(range(micro_batches))


@pytest.mark.parametrize("micro_batches,stages,stage,want", [
    (1, 1, 0, 2), (1, 3, 2, 2), (4, 3, 0, 3), (4, 3, 1, 2), (4, 3, 2, 2), (6, 4, 0, 4),
])
def test_num_pipe_buffers(micro_batches, stages, stage, want):
    assert HybridTrainSchedule(micro_batches, stages, stage).num_pipe_buffers() == want


def test_small_schedules():
    assert list(HybridTrainSchedule(2, 1, 0)) == [[L(0), F(0)], [B(0)], [L(1), F(1)], [B(1)] + CLOSE]
    assert list(HybridTrainSchedule(0, 1, 0)) == [CLOSE]
    for stage in (0, 1):
        assert list(HybridTrainSchedule(0, 2, stage)) == [[], CLOSE]
    mid = list(HybridTrainSchedule(4, 3, 1))
    assert [s for s, c in enumerate(mid) if any(isinstance(i, RecvActivation) for i in c)] == [1, 3, 5, 7]
    last = list(HybridTrainSchedule(4, 3, 2))
    assert [s for s, c in enumerate(last) if any(isinstance(i, LoadMicroBatch) for i in c)] == [2, 4, 6, 8]


def test_floor_division_and_attributes():
    s = HybridTrainSchedule(4, 2, 1)
    assert ((s.prev_stage, s.next_stage, s.is_first_stage, s.is_last_stage, s.num_micro_batches)
            == (0, 2, False, True, 4))
    assert s._even_step_backward_id(0) == -1
    assert HybridTrainSchedule(4, 2, 0)._even_step_forward_id(-1) == -1
    assert HybridTrainSchedule(4, 2, 0)._odd_step_backward_id(0) == -2  # (0 - 1) // 2 - 2 + 1
    with pytest.raises(AssertionError):
        s._buffer_idx(4)
    with pytest.raises(AssertionError):
        s._step_to_micro_batch(0.5)


@pytest.mark.parametrize("args, kind, message", [
    ((4, 2, 5), ValueError, "stage_id must be a stage of the 2-stage pipeline, 0 to 1, got 5"),
    ((4, 2, 2), ValueError, "stage_id must be a stage of the 2-stage pipeline, 0 to 1, got 2"),
    ((4, 2, -1), ValueError, "stage_id must be a stage of the 2-stage pipeline, 0 to 1, got -1"),
    ((-3, 2, 0), ValueError, "micro_batches must be 0 or more, got -3"),
    ((4, 0, 0), ValueError, "stages must be 1 or more, got 0"),
    ((4, -2, 0), ValueError, "stages must be 1 or more, got -2"),
    ((2.5, 2, 0), TypeError, "micro_batches must be an integer, got 2.5"),
    ((4, "2", 0), TypeError, "stages must be an integer, got '2'"),
    ((4, 2, None), TypeError, "stage_id must be an integer, got None"),
])
def test_impossible_schedules_are_refused(args, kind, message):
    with pytest.raises(kind, match="HybridTrainSchedule: " + re.escape(message)):
        HybridTrainSchedule(*args)


def test_iteration_restarts_and_ends():
    s = HybridTrainSchedule(2, 2, 0)
    first = list(s)
    assert list(s) == first
    it = iter(s)
    for _ in first:
        next(it)
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    assert next(iter(s)) == first[0]
    gen_a, gen_b = s.steps(), s.steps()
    next(gen_a)
    assert next(gen_b) == first[0]
