"""The 1F1B schedule of one pipeline stage in hybrid training."""
import operator

from pytavlo.distributed.pp.schedule import (BackwardPass, ForwardPass, LoadMicroBatch, OptimizerStep, ReduceGrads,
                                             ReduceTiedGrads, SendActivation, SendGrad, RecvActivation, RecvGrad,
                                             _is_even, _is_odd)


def _count(name, value):
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError("HybridTrainSchedule: %s must be an integer, got %r" % (name, value)) from None


def _check_arguments(micro_batches, stages, stage_id):
    """Refuses a schedule that no pipeline can run: a negative number of micro-batches, no stage, or a
    stage outside the pipeline (each would give steps of no meaning instead of an error)."""
    micro, n, stage = _count("micro_batches", micro_batches), _count("stages", stages), _count("stage_id", stage_id)
    if micro < 0:
        raise ValueError("HybridTrainSchedule: micro_batches must be 0 or more, got %d" % micro)
    if n < 1:
        raise ValueError("HybridTrainSchedule: stages must be 1 or more, got %d" % n)
    if not 0 <= stage < n:
        raise ValueError("HybridTrainSchedule: stage_id must be a stage of the %d-stage pipeline, 0 to %d, got %d"
                         % (n, n - 1, stage))


class HybridTrainSchedule:
    """1F1B schedule for hybrid parallel training.

    Same algorithm as TrainSchedule (from pp module).
    Quantum bit-parallel gradient reduction is handled internally
    by DistPellanceAdjoint, so no QuantumReduceGrads instruction needed.
    """

    def __init__(self, micro_batches, stages, stage_id):
        _check_arguments(micro_batches, stages, stage_id)
        self.micro_batches = micro_batches
        self.stages = stages
        self.stage_id = stage_id
        self.prev_stage = self.stage_id - 1
        self.next_stage = self.stage_id + 1

    @property
    def is_first_stage(self):
        return self.stage_id == 0

    @property
    def is_last_stage(self):
        return self.stage_id == self.stages - 1

    @property
    def num_micro_batches(self):
        return self.micro_batches

    def num_pipe_buffers(self):
        return max(2, min(self.stages - self.stage_id, self.micro_batches))

    def _valid_micro_batch(self, micro_batch_id):
        return 0 <= micro_batch_id < self.micro_batches

    def _valid_stage(self, stage_id):
        return 0 <= stage_id < self.stages

    def _buffer_idx(self, micro_batch_id):
        assert self._valid_micro_batch(micro_batch_id)
        return micro_batch_id % self.num_pipe_buffers()

    def _step_to_micro_batch(self, step_id):
        if _is_even(step_id) and _is_even(self.stage_id):
            return self._even_step_forward_id(step_id), True
        if _is_odd(step_id) and _is_odd(self.stage_id):
            return self._odd_step_forward_id(step_id), True
        if _is_even(step_id) and _is_odd(self.stage_id):
            return self._even_step_backward_id(step_id), False
        if _is_odd(step_id) and _is_even(self.stage_id):
            return self._odd_step_backward_id(step_id), False
        raise AssertionError

    def _even_step_forward_id(self, step_id):
        base = step_id // 2
        return int(base - self.stage_id // 2)

    def _odd_step_forward_id(self, step_id):
        base = (step_id - 1) // 2
        return int(base - self.stage_id // 2)

    def _even_step_backward_id(self, step_id):
        base = step_id // 2
        return int(base - self.stages + (self.stage_id + 1) // 2)

    def _odd_step_backward_id(self, step_id):
        base = (step_id - 1) // 2 - self.stages + 1
        return int(base + self.stage_id // 2)

    def steps(self):
        prev_micro_batch_id = -1
        # one step at least: a one-stage schedule of no micro-batches still closes with the gradient
        # reductions and the optimizer step, as a longer pipeline's does, so that the reductions of a
        # replica whose share of the batch is empty pair with the other replicas' of the same batch
        total_steps = max(1, 2 * (self.micro_batches + self.stages - 1))
        prev_buffer = curr_buffer = None
        for step_id in range(total_steps):
            micro_batch_id, is_forward = self._step_to_micro_batch(step_id)
            prev_valid = self._valid_micro_batch(prev_micro_batch_id)
            curr_valid = self._valid_micro_batch(micro_batch_id)
            if prev_valid:
                prev_buffer = self._buffer_idx(prev_micro_batch_id)
            if curr_valid:
                curr_buffer = self._buffer_idx(micro_batch_id)

            cmds = []
            if is_forward:
                if prev_valid and self._valid_stage(self.prev_stage):
                    cmds.append(SendGrad(prev_buffer))
                if curr_valid and self._valid_stage(self.prev_stage):
                    cmds.append(RecvActivation(curr_buffer))
            else:
                if curr_valid and self._valid_stage(self.next_stage):
                    cmds.append(RecvGrad(curr_buffer))
                if prev_valid and self._valid_stage(self.next_stage):
                    cmds.append(SendActivation(prev_buffer))

            if is_forward:
                if (self.stage_id == 0 or self.stage_id == self.stages - 1) and curr_valid:
                    cmds.append(LoadMicroBatch(curr_buffer))
                if curr_valid:
                    cmds.append(ForwardPass(curr_buffer))
            elif curr_valid:
                cmds.append(BackwardPass(curr_buffer))

            if step_id == total_steps - 1:
                cmds.append(ReduceTiedGrads())
                cmds.append(ReduceGrads())
                cmds.append(OptimizerStep())

            prev_micro_batch_id = micro_batch_id
            yield cmds

    def __iter__(self):
        self.it = None
        return self

    def __next__(self):
        if getattr(self, "it", None) is None:
            self.it = self.steps()
        return next(self.it)
