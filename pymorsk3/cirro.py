"""Local stand-in of the quantum cloud: services, backends (chips), jobs and results.

Nothing leaves this machine: a job runs synchronously on the local simulator when it is
submitted; no socket, environment variable or file is used, and the URL is only stored.

- ``CirroService(api_key="local", url=None, *, seed=None, noise_model=None,
  polls_before_finish=0, fail_jobs=False)``. The token must be a non-blank string (else
  RuntimeError("invalid api token")); it is checked and then dropped, never stored or shown.
- Chips: "TORVEN_M1" (default; samples ``shots`` outcomes and reports counts/shots for the
  outcomes seen), "full_amplitude", "partial_amplitude", "single_amplitude" (exact
  probabilities over every key; one program per task).
- Job ids are deterministic: ``f"{chip}-{service_serial:04d}-{job_counter:08d}"``; each job
  samples with a generator seeded from (service seed, job counter), so results do not depend
  on polling.
- ``status()`` returns RUNNING for the first ``polls_before_finish`` calls, then FINISHED (or
  FAILED forever with ``fail_jobs``); ``result()`` returns at once (a failed job raises
  RuntimeError("cirro job failed")).
- Result keys are bit strings over the measured classical bits, highest bit leftmost; a program
  without measurements is reported over all its qubits, as if each were measured into its own
  bit.
"""
import enum
import itertools

import numpy as np

from ._engine.noise import Noise as _Noise
from ._engine.program import (OpList as _OpList, program_of as _program_of, check_shots as _check_shots,
                              keys_of as _keys_of, simulate as _simulate)
from ._engine.ops import Op as _Op
from ._engine.sim import marginal as _marginal

__all__ = ["JobStatus", "CirroBackend", "CirroJob", "CirroOptions", "CirroResult", "CirroService",
           "current_haldenqc_chip_type", "set_token_validator"]

current_haldenqc_chip_type = "TORVEN_M1"
CHIPS = ("TORVEN_M1", "full_amplitude", "partial_amplitude", "single_amplitude")
_EXACT_CHIPS = CHIPS[1:]


class JobStatus(enum.Enum):
    WAITING = 0
    RUNNING = 1
    FINISHED = 2
    FAILED = 3
    CANCELLED = 4


def _default_validator(token):
    return isinstance(token, str) and token.strip() != ""


_validator = [_default_validator]


def set_token_validator(fn=None):
    """Replaces the token check (a callable taking the token, returning truthy to accept);
    None restores the default."""
    _validator[0] = _default_validator if fn is None else fn


def check_token(token):
    ok = False
    try:
        ok = bool(_validator[0](token))
    except Exception:
        ok = False
    if not ok:
        raise RuntimeError("invalid api token")


class CirroOptions:
    """Options carried into a run and recorded on the job; local execution ignores them."""

    def __init__(self, amend=True, mapping=True, optimization=True, specified_block=None):
        self.amend = bool(amend)
        self.mapping = bool(mapping)
        self.optimization = bool(optimization)
        self.specified_block = [] if specified_block is None else specified_block

    def set_amend(self, v):
        self.amend = bool(v)

    def set_mapping(self, v):
        self.mapping = bool(v)

    def set_optimization(self, v):
        self.optimization = bool(v)

    def set_specified_block(self, v):
        if not isinstance(v, (list, tuple, str)):
            raise TypeError(f"specified_block must be a list or a text, got {type(v).__name__}")
        self.specified_block = list(v) if isinstance(v, tuple) else v

    def get_amend(self):
        return self.amend

    def get_mapping(self):
        return self.mapping

    def get_optimization(self):
        return self.optimization

    def get_specified_block(self):
        return self.specified_block

    def __repr__(self):
        return (f"CirroOptions(amend={self.amend}, mapping={self.mapping}, optimization={self.optimization}, "
                f"specified_block={self.specified_block!r})")


class CirroResult:
    def __init__(self, probs, counts):
        self._probs = probs
        self._counts = counts

    def get_probs_list(self):
        """One probability dict per program, in submission order."""
        return [dict(p) for p in self._probs]

    def get_probs(self):
        return dict(self._probs[0]) if len(self._probs) == 1 else self.get_probs_list()

    def get_counts_list(self):
        return [dict(c) for c in self._counts]

    def get_countss(self):
        """The counts dict of a one-program job; a list of dicts for several programs."""
        return dict(self._counts[0]) if len(self._counts) == 1 else self.get_counts_list()

    get_counts = get_countss


class CirroJob:
    def __init__(self, job_id, result, polls, failed, options, shots, chip):
        self._id = job_id
        self._result = result
        self._polls_left = polls
        self._failed = failed
        self.options = options
        self.shots = shots
        self.chip = chip

    def job_id(self):
        return self._id

    def status(self):
        if self._polls_left > 0:
            self._polls_left -= 1
            return JobStatus.RUNNING
        return JobStatus.FAILED if self._failed else JobStatus.FINISHED

    def result(self):
        """Waits until the job is done (here: at once)."""
        if self._failed:
            raise RuntimeError("cirro job failed")
        self._polls_left = 0
        return self._result

    def __repr__(self):
        return f"<CirroJob {self._id}>"


def _normalise(progs):
    if isinstance(progs, (_OpList, _Op, str)):
        progs = [progs]
    elif not isinstance(progs, (list, tuple)):
        raise TypeError(f"expected a program, a circuit text or a list of them, got {type(progs).__name__}")
    out = []
    for p in progs:
        if isinstance(p, str):
            out.append(_program_of(p, _OpList))
        elif isinstance(p, (_OpList, _Op)):
            out.append(p)
        else:
            raise TypeError(f"expected a program or a circuit text, got {type(p).__name__}")
    return out


def _exact_dist(outcome):
    if outcome.cbits():
        return outcome.cbit_dist()
    n = outcome.n
    p = _marginal(outcome.probs(), n, list(range(n)))
    return {k: float(v) for k, v in zip(_keys_of(n), p, strict=False) if v > 0}


def _full_dist(outcome):
    """Exact probabilities over every key of the measured bits (zeros included)."""
    cb = outcome.cbits()
    k = len(cb) if cb else outcome.n
    d = _exact_dist(outcome)
    return {key: float(d.get(key, 0.0)) for key in _keys_of(k)}


def _sample(dist, shots, rng):
    keys = list(dist)
    if not keys:
        return {}
    p = np.array([dist[k] for k in keys])
    c = rng.multinomial(shots, p / p.sum())
    return {k: int(v) for k, v in zip(keys, c, strict=False) if v}


class CirroBackend:
    """One chip of a service."""

    def __init__(self, service, name):
        self._service = service
        self.name = name

    def run(self, progs, shots=1000, options=None):
        """Submits the programs (a program, a circuit text or a list of either) and returns
        the job. Execution happens now, on this machine."""
        shots = _check_shots(shots)
        if options is not None and options != "" and not isinstance(options, CirroOptions):
            raise TypeError(f"options must be CirroOptions, '' or None, got {type(options).__name__}")
        plist = _normalise(progs)
        exact = self.name in _EXACT_CHIPS
        if exact and len(plist) > 1:
            raise ValueError(f"chip {self.name} takes one program per task, got {len(plist)}")
        if not exact and shots == 0:
            raise ValueError(f"chip {self.name} needs shots >= 1")
        svc = self._service
        counter = svc._next_job()
        rng = np.random.default_rng(np.random.SeedSequence([svc._seed, counter]))
        probs, counts = [], []
        for p in plist:
            out = _simulate(p, svc._noise)
            dist = _exact_dist(out)
            c = _sample(dist, shots, rng) if shots else {}
            counts.append(c)
            if exact:
                probs.append(_full_dist(out))
            else:
                probs.append({k: v / shots for k, v in c.items()})
        job_id = f"{self.name}-{svc._serial:04d}-{counter:08d}"
        return CirroJob(job_id, CirroResult(probs, counts), svc._polls, svc._fail, options, shots, self.name)

    def __repr__(self):
        return f"<CirroBackend {self.name}>"


_service_serial = itertools.count(1)


class CirroService:
    def __init__(self, api_key="local", url=None, *, seed=None, noise_model=None, polls_before_finish=0,
                 fail_jobs=False):
        check_token(api_key)
        if noise_model is not None and not isinstance(noise_model, _Noise):
            raise TypeError(f"noise_model must be a NoiseModel, got {type(noise_model).__name__}")
        polls = _check_shots(polls_before_finish, "polls_before_finish")
        self.url = url
        self._seed = int(np.random.randint(0, 2**31 - 1)) if seed is None else int(seed)
        if self._seed < 0:  # refused here, not by the generator of every job run later
            raise ValueError(f"seed must be a non-negative integer, got {seed!r}")
        self._noise = None if noise_model is None or noise_model.is_ideal() else noise_model
        self._polls = polls
        self._fail = bool(fail_jobs)
        self._serial = next(_service_serial)
        self._jobs = 0
        self._backends = {}

    def _next_job(self):
        self._jobs += 1
        return self._jobs

    def backends(self):
        return list(CHIPS)

    def backend(self, name=current_haldenqc_chip_type):
        if name not in CHIPS:
            raise ValueError(f"unknown chip: {name}")
        b = self._backends.get(name)
        if b is None:
            b = self._backends[name] = CirroBackend(self, name)
        return b

    def run(self, prog, shots=1000, options=""):
        return self.backend(current_haldenqc_chip_type).run(prog, shots, options)

    def __repr__(self):
        return f"<CirroService #{self._serial} (local)>"
