"""Batch execution of SDK programs on the quantum cloud or a local simulator.

`VORP_CIRRO_UTILS` holds the run settings, submits batches of programs (SDK programs or haldenir
circuit texts) in task groups and queries their results; the module functions build measurement
circuits for Pauli-word observables, group qubit-wise-commuting terms and turn measured
probabilities into expectations.

Conventions of this module:

- A Pauli word is whitespace-separated factors, a letter X, Y, Z or I followed by a wire index
  ("Z0 X1"); the index is a position in the caller's qubit and classical-bit lists. Other letters
  (lower case included) and negative indices are refused with ValueError. A word with no factor
  other than I is an identity term: its contribution is its coefficient and nothing is measured.
- Measurement lines are written as ``MEASURE q[i],c[j]``; they are recognised with any blanks
  after the comma.
- Result mappings are keyed by bit strings over the measured classical bits, highest bit leftmost.
- A task handle is a cloud job, or (local simulator and fake mode) the text of a random UUID, "_"
  and the task's program count, which keys the object's program cache. Queries tell the two apart
  by the kind of handle.

The SDK-facing routines are written once (`_sdk_routines`) and bound here to version 3 of the SDK;
the version-2 twin `pytavlo.qnn.mossaly` binds the same routines to version 2.
"""
import math
import numbers
import re
import warnings
import time
import uuid
from itertools import chain
from types import SimpleNamespace
from typing import Dict, List, Union  # noqa: F401  (re-exported)

import numpy as np

import pymorsk3.core as vorp
from pymorsk3.hamiltonian import Hamiltonian, PauliOperator  # noqa: F401  (re-exported)
from pymorsk3.intermediate_compiler import convert_haldenir_string_to_qprog, convert_qprog_to_haldenir
from pymorsk3.cirro import JobStatus, CirroBackend, CirroJob, CirroOptions, CirroResult, CirroService  # noqa: F401

from ..._typecheck import _type_name

current_haldenqc_chip_type = "TORVEN_M1"

_AMPLITUDE_CHIPS = ("full_amplitude", "partial_amplitude", "single_amplitude")
_PAULI_LETTERS = ("X", "Y", "Z", "I")
# a measurement statement: MEASURE, later a comma, optional blanks, then the classical bit
_MEASURE_LINE = re.compile(r"^.*?MEASURE.*?,\s*c\[?\d*?\]?.*?$")
_QINIT = re.compile(r"\bQINIT\s+(\d+)\b")
_CREG = re.compile(r"\bCREG\s+(\d+)\b")
_HALF_PI = np.pi / 2


def _failed_statuses():
    return tuple(getattr(JobStatus, n) for n in ("FAILED", "CANCELLED") if hasattr(JobStatus, n))


def _exact_list(value, name):
    if type(value) is not list:
        msg = f"Argument '{name}' has incorrect type (expected list, got {_type_name(value)})"
        if isinstance(value, list):
            msg += ". Subclasses of built-in types are refused: pass an exact list"
        raise TypeError(msg)


def _new_task_id(n):
    return f"{uuid.uuid4()}_{n}"


def _text(value):
    """A value as written into circuit text: strings as they are, floats as the shortest decimal
    that reads back to the same double, anything else in its default form."""
    if isinstance(value, str):
        return value
    if isinstance(value, float):
        return repr(float(value))
    return str(value)


def _is_empty_word(pauli_dict):
    """True for the parsed word of an empty or blank key: the identity term of a dictionary, which
    the term builder and the identity sum tell apart from a word of I factors (such as I0)."""
    return not pauli_dict


def _is_identity(pauli_dict):
    """True for a parsed word without any factor other than I."""
    for letter in pauli_dict.values():
        if letter != "I":
            return False
    return True


# the longest single sleep of a poll (time.sleep refuses a few times 1e9 s at once); a longer interval
# is taken as a poll every this many seconds
_LONGEST_SLEEP = 1e6


def _least_count(budget):
    """The least interval whose sum reaches `budget`: a smaller one, added to the waited time just
    under the budget, leaves it as it was, and the counter would stop short of the budget for ever
    (0 for a budget of no such count: not positive, infinite, or past the floats)."""
    try:
        top = math.nextafter(float(budget), 0)
    except OverflowError:
        return 0
    return math.ulp(top) / 2 if 0 < top < math.inf else 0


class VORP_CIRRO_UTILS:
    """Deals with the SDK's quantum cloud or its local simulators: run settings, batched task
    submission and query, and conversion of the results into the form the layers use."""

    # the SDK binding (programs, gates, conversions, simulators, cloud calls); set below
    _sdk = None

    def __init__(self, shots=100):
        self.chip_id = current_haldenqc_chip_type
        self.is_amend = True
        self.is_mapping = True
        self.is_optimization = True
        self.default_task_group_size = 200
        self.test_cirro_fake = False
        self.timeout = 1
        self.print_query_info = False
        self.print_ir = False
        self.sub_circuits_split_size = 1
        self.server_ip_address = ""
        self.hacky_measure_nums = -1
        self.shots = shots
        self._cached_qprogs = {}
        self.total_timeout = 60
        self.if_print_cirro_log = False
        self.set_specified_block = []
        self.use_qwc = True
        self._qwc_group_infos = None
        self._qwc_identity_map = None

    # ---- settings ------------------------------------------------------------------------------

    def update_submit_json(self, submit_json):
        for key in ("if_print_cirro_log", "chip_id", "set_specified_block", "is_amend", "is_mapping",
                    "default_task_group_size", "test_cirro_fake", "print_ir", "server_ip_address", "use_qwc"):
            if key in submit_json:
                setattr(self, key, submit_json[key])
        for chip in _AMPLITUDE_CHIPS:
            if self.chip_id == chip:
                self.default_task_group_size = 1
                break

    def update_query_json(self, query_json):
        for key in ("total_timeout", "timeout", "print_query_info", "sub_circuits_split_size"):
            if key in query_json:
                setattr(self, key, query_json[key])

    def get_hacky_measure_nums(self):
        return self.hacky_measure_nums

    def set_hacky_measure_nums(self, hacky_measure_nums):
        self.hacky_measure_nums = hacky_measure_nums

    def set_test_cirro_fake(self, value):
        self.test_cirro_fake = value

    def get_test_cirro_fake(self):
        return self.test_cirro_fake

    def reorg_hami(self, pauli_str_dict):
        if not self.sub_circuits_split_size > 1:
            return pauli_str_dict
        assert isinstance(pauli_str_dict, list), (
            " isinstance(pauli_str_dict,list) when self.sub_circuits_split_size > 1")
        try:
            return [list(col) for col in zip(*pauli_str_dict, strict=False)]
        except Exception as e:
            raise ValueError("Not valid pauli_str_dict ,use [sub_circuits_split_size,num_of_exp") from e

    # ---- task groups ---------------------------------------------------------------------------

    def _split_groups(self, circuits, submit_one, machine, shots):
        """Cuts `circuits` into groups of `default_task_group_size` when it is longer; returns the
        list of the groups' handles, or None when the batch is one task."""
        g = self.default_task_group_size
        if isinstance(g, bool) or not isinstance(g, numbers.Real) or not g >= 1:
            raise ValueError(f"default_task_group_size must be an integer >= 1, got {g!r}")
        if not len(circuits) > g:
            return None
        groups, cur = [], []
        for c in circuits:
            if len(cur) >= g:
                groups.append(cur)
                cur = []
            cur.append(c)
        if cur:
            groups.append(cur)
        return [submit_one(machine, grp, shots) for grp in groups]

    def _print_irs(self, circuits):
        sdk = self._sdk
        for c in circuits:
            print(sdk.to_text(c) if sdk.is_prog(c) else c)

    def _as_programs(self, circuits):
        sdk = self._sdk
        return [c if sdk.is_prog(c) else sdk.to_prog(c) for c in circuits]

    def _kept_circuits(self, circuits):
        """The circuits of a local task as it keeps them until its query: each program a copy of its
        ops at submission (a program that is changed or appended to afterwards runs as it was
        submitted, as a cloud task does), a text as it is, in a list of the task's own."""
        sdk = self._sdk
        kept = []
        for c in circuits:
            if sdk.is_prog(c):
                copy = sdk.new_prog()
                copy << c  # appending copies the ops in
                c = copy
            kept.append(c)
        return kept

    def _submit_task_asyn_batched_cirro_group(self, machine: CirroBackend, circuits, shots=1000):
        many = self._split_groups(circuits, self._submit_task_asyn_batched_cirro_group, machine, shots)
        if many is not None:
            return many
        if self.print_query_info is True:
            print("submit a batched circuits len: " + str(len(circuits)))
        if self.print_ir:
            self._print_irs(circuits)
        if self.test_cirro_fake is True:
            taskid = _new_task_id(len(circuits))
            self._cached_qprogs[taskid] = self._as_programs(self._kept_circuits(circuits))
            return taskid
        sdk = self._sdk
        try:
            progs = self._as_programs(circuits)
            options = sdk.CirroOptions()
            options.set_amend(self.is_amend)
            options.set_mapping(self.is_mapping)
            options.set_optimization(self.is_optimization)
            print("self.set_specified_block " + str(self.set_specified_block))
            options.set_specified_block(self.set_specified_block)
            return sdk.cloud_run(machine, progs, shots, options, self.chip_id)
        except Exception as e:
            raise RuntimeError("pymorsk3 error: " + str(e)) from e

    def _submit_task_qvm_group(self, machine, circuits, shots=1000):
        many = self._split_groups(circuits, self._submit_task_qvm_group, machine, shots)
        if many is not None:
            return many
        if self.print_ir:
            self._print_irs(circuits)
        taskid = _new_task_id(len(circuits))
        self._cached_qprogs[taskid] = self._kept_circuits(circuits)
        return taskid

    # ---- measurement circuits --------------------------------------------------------------------

    def insert_circuits_with_obs(self, machine, circuits: "List[vorp.QProg]", shots=1000, hamiltonian=None,
                                 sub_spilt_size=1, use_qwc=False):
        sdk = self._sdk
        _exact_list(circuits, "circuits")
        n = sdk.get_qc_number_from_ir_or_qprog(circuits[0])[0]
        true_qubits = list(range(n))
        true_cbits = list(range(n))

        def _sss_func(machine, circuits, shots, hamiltonian, new_qprogs, true_qubits, new_coffs, new_qcir_offset,
                      new_qcir_offsets):
            _exact_list(circuits, "circuits")
            for c in circuits:
                for h in (hamiltonian if isinstance(hamiltonian, list) else [hamiltonian]):
                    progs, coffs = sdk.get_cir_and_coffs_with_hami_obs(c, true_qubits, true_cbits,
                                                                       _measured_words(h))
                    k = len(coffs)
                    new_qprogs.extend(progs)
                    new_coffs.extend(coffs)
                    new_qcir_offsets.append(list(range(new_qcir_offset, new_qcir_offset + k)))
                    new_qcir_offset += k
            return new_qcir_offset

        if use_qwc and hamiltonian is not None and _is_obs_list(hamiltonian):
            merged, infos, identity_map, offsets = sdk._build_qwc_circuits_for_obs(
                hamiltonian, circuits, true_qubits, true_cbits)
            self._qwc_group_infos = infos
            self._qwc_identity_map = identity_map
            return merged, [1.0] * len(merged), offsets

        new_qprogs, new_coffs, new_qcir_offsets = [], [], []
        if sub_spilt_size == 1:
            _sss_func(machine, circuits, shots, hamiltonian, new_qprogs, true_qubits, new_coffs, 0, new_qcir_offsets)
        else:
            assert len(hamiltonian) == sub_spilt_size, "len(hamiltonian) == sub_spilt_size"
            for h in hamiltonian:
                assert isinstance(h, list) and len(h) > 0
            offset = 0
            for i in range(len(hamiltonian[0])):
                word, coeff = "", None
                for h in hamiltonian:
                    term = h[i]
                    assert isinstance(term, dict)
                    assert len(term) == 1, "not support pauli sum for sub_spilt_size >1"
                    for key, value in term.items():
                        # I factors measure nothing; left in, one could override another
                        # sub-circuit's letter on the same wire
                        word += "".join(f + " " for f in key.split() if f[0] != "I")
                        if coeff is not None and coeff != value:
                            raise ValueError("not same coeff for sub_spilt_size >1")
                        coeff = value
                offset = _sss_func(machine, circuits, shots, {word: coeff}, new_qprogs, true_qubits, new_coffs,
                                   offset, new_qcir_offsets)
        self._qwc_group_infos = None
        self._qwc_identity_map = None
        return new_qprogs, new_coffs, new_qcir_offsets

    # ---- submission ----------------------------------------------------------------------------

    def _prepare_submission(self, machine, circuits, shots, pauli_str_dict, use_qwc):
        if pauli_str_dict is not None:
            if isinstance(pauli_str_dict, (list, dict)) and len(pauli_str_dict) == 0:
                raise ValueError("not use empty pauli_str_dict, use pauli_str_dict= None")
            if use_qwc is None:
                use_qwc = self.use_qwc
            return self.insert_circuits_with_obs(machine, circuits, shots, pauli_str_dict,
                                                 self.sub_circuits_split_size, use_qwc=use_qwc)
        return circuits, [], []

    def _submit(self, submit_group, machine, new_qprog, shots):
        if isinstance(new_qprog, list):
            taskid = submit_group(machine, new_qprog, shots)
        elif self._sdk.is_prog(new_qprog):
            taskid = submit_group(machine, [new_qprog], shots)
        else:
            raise TypeError("circuits must be a list of programs or circuit texts, or one program, got "
                            + _type_name(new_qprog))
        return taskid if isinstance(taskid, list) else [taskid]

    def submit_task_qvm(self, machine, circuits, shots=1000, pauli_str_dict=None, use_qwc=None):
        new_qprog, new_coffs, new_qcir_offsets = self._prepare_submission(machine, circuits, shots, pauli_str_dict,
                                                                          use_qwc)
        self._cached_qprogs = {}
        if isinstance(new_qprog, list):
            for p in new_qprog:
                if not self._sdk.local_item_ok(p):
                    raise ValueError("Input is not a valid [Qprog].")
        taskid = self._submit(self._submit_task_qvm_group, machine, new_qprog, shots)
        return taskid, new_coffs, new_qcir_offsets

    def submit_task_asyn_batched_cirro(self, machine, circuits, shots=1000, pauli_str_dict=None, use_qwc=None):
        new_qprog, new_coffs, new_qcir_offsets = self._prepare_submission(machine, circuits, shots, pauli_str_dict,
                                                                          use_qwc)
        self._cached_qprogs = {}
        taskid = self._submit(self._submit_task_asyn_batched_cirro_group, machine, new_qprog, shots)
        return taskid, new_coffs, new_qcir_offsets

    # ---- query ---------------------------------------------------------------------------------

    def _run_cached(self, taskid, machine_of, report):
        n = int(taskid.split("_")[1])
        progs = self._cached_qprogs[taskid]
        sdk = self._sdk
        out = []
        for b in range(n):
            p = progs[b]
            r = sdk.gen_fake_result(machine_of(), p if sdk.is_prog(p) else sdk.to_prog(p), self.shots)
            out.append(r)
            if report:
                print("cirro query simulation result: " + str(r))
        return out

    def _pause(self, waited):
        """(the next sleep of a poll, the waited time after it): the interval, cut at what is left of the
        budget (an interval longer than the budget would outlast it) and at the longest sleep (one past
        what the clock can hold would fail at once). The waited time counts the sleeps taken."""
        interval, budget = self.timeout, self.total_timeout
        for name, value in (("timeout", interval), ("total_timeout", budget)):
            if isinstance(value, bool) or not isinstance(value, numbers.Real):
                raise TypeError(f"the query setting {name} must be a number of seconds, got {_type_name(value)}")
            if value != value:
                raise ValueError(f"the query setting {name} must not be NaN")
        if interval < 0:
            raise ValueError(f"the query setting timeout must not be negative, got {interval!r}")
        if interval == 0 and budget > 0:
            raise ValueError("the query setting timeout is 0 while total_timeout is "
                             f"{budget!r}: the job would be polled without end")
        if 0 < interval < _least_count(budget):
            raise ValueError(f"the query setting timeout {interval!r} is too small to count against total_timeout "
                             f"{budget!r}: the job would be polled without end")
        left = budget if budget == float("inf") else max(budget - waited, 0)
        step = min(interval, left, _LONGEST_SLEEP)
        return step, (budget if step == left else waited + step)

    def _wait_for_job(self, job):
        waited = 0
        failed = _failed_statuses()
        while True:
            status = job.status()
            if self.print_query_info is True:
                print("cirro query status: " + str(status))
                print("cirro query timeout: " + str(self.timeout) + "s.")
            if status == JobStatus.FINISHED:
                probs = job.result().get_probs_list()
                if self.print_query_info is True:
                    print("cirro query result: " + str(probs))
                return probs
            if status in failed:
                raise RuntimeError("query pymorsk3 cirro job ended with status " + str(status) + ": "
                                   + _job_error(job))
            pause, waited = self._pause(waited)
            time.sleep(pause)
            if waited >= self.total_timeout:
                raise RuntimeError("query pymorsk3 cirro result exceed total_timeout: " + str(self.total_timeout))

    def query_by_taskid_sync_batched_cirro(self, machine, taskids):
        results = []
        report = self.print_query_info is True
        if report:
            print("enter Tavlo query_by_taskid_sync_batched_cirro")
        for taskid in taskids:
            if isinstance(taskid, str):
                # a fake-mode task: its programs are cached here and simulated exactly
                results.extend(self._run_cached(taskid, self._sdk.new_sim, report))
            else:
                results += self._wait_for_job(taskid)
        if report:
            print("exit Tavlo query_by_taskid_sync_batched_cirro")
        return results

    def query_by_taskid_qvm(self, machine, taskids):
        results = []
        for taskid in taskids:
            results.extend(self._run_cached(taskid, lambda: machine, False))
        return results


def _job_error(job):
    try:
        job.result()
    except Exception as e:
        return str(e)
    return "no error reported"


def _is_obs_list(hamiltonian):
    if not isinstance(hamiltonian, list) or len(hamiltonian) == 0:
        return False
    for h in hamiltonian:
        if not isinstance(h, dict):
            return False
    return True


# ---- results ---------------------------------------------------------------------------------------


def _parse_result_dict_fun(input, all_len):
    keys = input.keys()
    out = []
    for i in range(2 ** all_len):
        key = "{0:b}".format(i)
        while len(key) < all_len:
            key = "0" + key
        out.append(input[key] if key in keys else 0)
    return out


def get_measure_number_from_ir(str_ir):
    return sum(1 for line in str_ir.split("\n") if _MEASURE_LINE.match(line))


def get_qc_number_from_ir(input_str):
    q = _QINIT.search(input_str)
    c = _CREG.search(input_str)
    missing = [name for name, m in (("QINIT", q), ("CREG", c)) if m is None]
    if missing:
        raise ValueError("circuit text has no " + " and no ".join(missing)
                         + " declaration (expected 'QINIT <qubits>' and 'CREG <classical bits>')")
    return int(q.group(1)), int(c.group(1))


def _measured_sources(text):
    """{classical bit: the qubit measured into it} of the measurement statements of a circuit text;
    a bit written twice holds its last measurement."""
    sources = {}
    for line in text.split("\n"):
        if _MEASURE_LINE.match(line):
            c = re.search(r"c\[(\d+)\]", line) or re.search(r"c(\d+)", line)
            q = re.search(r"q\[(\d+)\]", line) or re.search(r"q(\d+)", line)
            if c and q:
                sources[int(c.group(1))] = int(q.group(1))
    return sources


def _cbit_probs(qubit_probs, sources):
    """The exact distribution of the classical bits of `sources` ({bit: qubit}): all 2^k keys
    ascending, the highest bit leftmost, as the cloud reports measured bits. `qubit_probs(qubits)`
    gives the probabilities of the listed qubits (ascending), entry i with qubit qubits[j] in bit j
    of i. A qubit measured into a bit of another number is read from its own bit of the state."""
    qubits = sorted(set(sources.values()))
    probs = qubit_probs(qubits)
    cbits = sorted(sources, reverse=True)
    k = len(cbits)
    out = [0.0] * (2 ** k)
    for i, p in enumerate(probs):
        j = 0
        for c in cbits:
            j = (j << 1) | ((i >> qubits.index(sources[c])) & 1)
        out[j] += p
    return {format(j, f"0{k}b"): out[j] for j in range(2 ** k)}


def parity_check(number):
    return bin(number).count("1") % 2


def calc_vantorel_asyn_batched(outputs, infered_measure_nums=-100):
    """post process vantorel outputs"""
    w = infered_measure_nums
    out = []
    for o in outputs:
        for key in o.keys():
            if w > 0 and w != len(key):
                raise ValueError("not same measure qubits number.")
            w = len(key)
            break
        out.append(_parse_result_dict_fun(o, w))
    return out


def calc_split_circuits_exp_asyn_batched(outputs, qcir_offsets, coffs, pauli_str_dict, sub_circuits_split_size=1):
    """Expectations of circuits that pack `sub_circuits_split_size` sub-circuits side by side:
    one row per batch element, sub-circuit-major and observable-minor. Only the indices of the
    non-identity factors of the sub-circuits' words are read (an I factor is never measured)."""
    S = sub_circuits_split_size
    B = len(coffs) // len(pauli_str_dict)

    collected = []
    for group in qcir_offsets:
        for idx in group:
            dist = outputs[idx]
            coff = coffs[idx]
            n = _get_measure_num(dist)
            probs = np.asarray(_parse_result_dict_fun(dist, n), dtype=np.float64)

            def _calc_single_qbit_exp_in_multi_measure(idxs, result, expect_dim):
                if not idxs:
                    raise ValueError("a sub-circuit has no measured Pauli factor")
                for k in idxs:
                    if k >= expect_dim:
                        raise IndexError(f"key position {k} is beyond the {expect_dim} measured bits")
                outcomes = np.arange(len(result))
                parity = np.zeros(len(result), dtype=np.int64)
                for k in idxs:
                    parity ^= (outcomes >> (expect_dim - 1 - k)) & 1
                return float(_parity_expectation(result, parity))

            entry = pauli_str_dict[idx // B]
            indices, owners = [], []
            for s in range(S):
                for pauli_dict, _ in _split_single_pauli_morsk2style(entry[s]):
                    for k, letter in pauli_dict.items():
                        if letter != "I":
                            indices.append(int(k))
                            owners.append(s)
            if len(set(indices)) != len(indices):
                raise ValueError(str(entry) + " can not have same index of pauli.")
            order = sorted(indices, reverse=True)
            values = []
            for s in range(S):
                selected = {i for i, o in zip(indices, owners, strict=False) if o == s}
                positions = [k for k, v in enumerate(order) if v in selected]
                values.append(_calc_single_qbit_exp_in_multi_measure(positions, probs, n) * coff)
            collected.append(values)

    n_obs = len(pauli_str_dict)
    result = []
    for b in range(B):
        rows = [collected[B * o + b] for o in range(n_obs)]
        result.append(list(chain.from_iterable([rows[o][s] for o in range(n_obs)] for s in range(S))))
    return result


def add_empty_pauli_coeff(hami):
    total = 0
    for term in hami:
        if _is_empty_word(term[0]):
            total = total + term[1]
    return total


def _check_empty_pauli(pauli_map, sub_circuits_split_size):
    for term in pauli_map:
        if _is_identity(term[0]) and sub_circuits_split_size > 1:
            raise ValueError("not support empty pauli operator for sub_circuits_split_size > 1")


def calc_exp_asyn_batched(outputs, qcir_offsets, coffs, pauli_str_dict, sub_circuits_split_size=1):
    """post process batch data(circuits)'s expectation asynchronous"""
    terms = _split_single_pauli_morsk2style(pauli_str_dict)
    _check_empty_pauli(terms, sub_circuits_split_size)
    if sub_circuits_split_size != 1:
        raise RuntimeError("not supported!")
    # words of I factors only (I0) are counted here with the empty ones: the batch builds them no
    # circuit, since a circuit without measurements reads back the whole register
    identity = 0
    for word, coeff in terms:
        if _is_identity(word):
            identity = identity + coeff
    values = []
    for entry in qcir_offsets:
        total = 0
        for idx in entry:
            result = outputs[idx]
            probs = _parse_result_dict_fun(result, _get_measure_num(result))
            e = 0
            for i, p in enumerate(probs):
                e = e - p if parity_check(i) else e + p
            total = total + e * coffs[idx]
        values.append(total + identity)
    return values


# ---- Pauli words -----------------------------------------------------------------------------------


def _measured_words(hami):
    """The terms of an observable dictionary that measure something: empty words and words of I
    factors only are left out (their coefficient is added without a circuit)."""
    if hami is None:
        return hami
    return {key: value
            for (word, _), (key, value) in zip(_split_single_pauli_morsk2style(hami), hami.items(), strict=False)
            if not _is_identity(word)}


def _split_single_pauli_morsk2style(hami):
    items = hami.items()
    out = []
    for key, value in items:
        pauli_dict = {}
        for part in key.split():
            letter, rest = part[0], part[1:]
            if letter not in _PAULI_LETTERS:
                raise ValueError(f"Pauli word {key!r} has the letter {letter!r}; use X, Y, Z or I")
            index = int(rest)
            if index < 0:
                raise ValueError(f"Pauli word {key!r} has a negative wire index {index}")
            pauli_dict[index] = letter
        out.append((pauli_dict, float(value)))
    return out


def _get_measure_num(output):
    for key in output.keys():
        return len(key)
    return -100


def _are_qwc(p1, p2):
    for q in set(p1.keys()) | set(p2.keys()):
        a, b = p1.get(q, "I"), p2.get(q, "I")
        if a != "I" and b != "I" and a != b:
            return False
    return True


def _first_fit(groups, item, word_of):
    word = word_of(item)
    for g in groups:
        if all(_are_qwc(word, word_of(m)) for m in g):
            g.append(item)
            return
    groups.append([item])


def qwc_group_pauli_terms(hamiltonian):
    identity = [t for t in hamiltonian if _is_identity(t[0])]
    others = [t for t in hamiltonian if not _is_identity(t[0])]
    if not others:
        return [identity] if identity else []
    groups = []
    for term in sorted(others, key=lambda t: len(t[0]), reverse=True):
        _word, _coeff = term   # a term is a pair
        _first_fit(groups, term, lambda m: m[0])
    if identity:
        groups.append(identity)
    return groups


def _parity_expectation(probs, parity):
    """sum_i probs[i] (-1)^parity[i], NumPy's pairwise sum of the products: np.dot would hand a long
    vector to NumPy's BLAS, whose threads add its parts in an order that follows their count, so the
    bits of an expectation over many measured qubits would change with OMP_NUM_THREADS."""
    return np.add.reduce(np.multiply(probs, 1.0 - 2.0 * parity))


def compute_grouped_expectations(probs, term_info):
    p = np.asarray(probs, dtype=np.float64).reshape(-1)
    m = int(np.log2(len(p)))
    outcomes = np.arange(2 ** m)
    values = []
    for coeff, positions in term_info:
        if not positions:
            values.append(coeff)
            continue
        parity = np.zeros(len(outcomes), dtype=np.int64)
        for pos in positions:
            parity = parity + ((outcomes >> pos) & 1)
        parity %= 2
        values.append(coeff * _parity_expectation(p, parity))
    return values


def _greedy_qwc_group(items):
    identity_terms = [t for t in items if _is_identity(t[1])]
    groups = []
    for t in items:
        if _is_identity(t[1]):
            continue
        _sum_idx, _word, _coeff = t   # a term is a triple
        _first_fit(groups, t, lambda m: m[1])
    return groups, identity_terms


def calc_exp_asyn_batched_qwc(outputs, qcir_offsets, group_infos, identity_map, num_paulisums):
    """Expectations of several Pauli sums from merged qubit-wise-commuting circuits.

    outputs: one result mapping per merged circuit; qcir_offsets and group_infos: from the
    grouping builder; identity_map: sum index -> total identity coefficient; num_paulisums: the
    number of Pauli sums. Returns one value per offsets entry, row-major over (batch row, sum).
    """
    values = []
    for k, entry in enumerate(qcir_offsets):
        s = k % num_paulisums
        total = identity_map.get(s, 0.0)
        for g in entry:
            info = group_infos[g]
            mapping = info["mapping"]
            if not mapping:
                continue
            result = outputs[g]
            width = max((len(key) for key in result.keys()), default=0) if result else 0
            if width == 0:
                for (coeff, positions), (sum_idx, _word, _c) in zip(info["term_info"], mapping, strict=False):
                    if not positions and sum_idx == s:
                        total += coeff
                continue
            probs = _parse_result_dict_fun(result, width)
            grouped = compute_grouped_expectations(probs, info["term_info"])
            for value, (sum_idx, _word, _c) in zip(grouped, mapping, strict=False):
                if sum_idx == s:
                    total += value
        values.append(total)
    return values


def vorp3_vqc_run(x, param, pauli_dicts, m_prog_func):
    from pymorsk3.vbrelvic import DiffMethod
    expectations, gradients = [], []
    for d in pauli_dicts:
        observable = Hamiltonian(d)
        circuit = m_prog_func(x, param)
        params = np.concatenate([x, param])
        res = circuit.get_gradients_and_expectation(params=params, observable=observable,
                                                    diff_method=DiffMethod.ADJOINT_DIFF)
        g = res.gradients()
        e = res.expectation_val()
        expectations.append(e)
        gradients.append(g)
    return expectations, gradients


# ---- real-chip expectation, one job per term ------------------------------------------------------------


def get_one_expectation_component(machine, program, qubit_list, clists, shots=1000,
                                  qtype=current_haldenqc_chip_type, option=None):
    _V3.get_one_expectation_component_prog(program, qubit_list, clists)
    backend = machine.backend(qtype)
    if current_haldenqc_chip_type != "full_amplitude":
        assert option is not None
        job = backend.run(program, shots, option)
    else:
        job = backend.run(program, shots)
    dist = job.result().get_probs_list()[0]
    value = 0
    for j, p in enumerate(_parse_result_dict_fun(dist, len(qubit_list))):
        value = value - p if parity_check(j) else value + p
    return value


def get_expectation_realchip(machine, qubit_list, program, pauli_str_dict, clists, shots=1000,
                             qtype=current_haldenqc_chip_type, option=None):
    total = 0
    for pauli_dict, coeff in _split_single_pauli_morsk2style(pauli_str_dict):
        if _is_identity(pauli_dict):
            total += coeff
            continue
        prog = vorp.QProg()
        prog << program
        qubits, cbits = [], []
        for k, letter in pauli_dict.items():
            q, c = qubit_list[k], clists[k]
            if letter == "X":
                prog << vorp.H(q)
            elif letter == "Y":
                prog << vorp.RX(q, _HALF_PI)
            if letter != "I":
                qubits.append(q)
                cbits.append(c)
        total += get_one_expectation_component(machine, prog, qubits, cbits, shots, qtype, option) * coeff
    return total


# ---- SDK-facing routines, written once for both SDK versions ----------------------------------------------


def _sdk_routines(sdk):
    """The routines that build, inspect or run SDK programs, bound to one SDK version. `sdk`
    offers: is_prog, new_prog, H, RX, measure, to_text, to_prog and exact_probs(machine, prog)."""

    def get_measure_number_from_qprog(qprog):
        return get_measure_number_from_ir(sdk.to_text(qprog))

    def get_measure_number_from_qprog_or_ir(x):
        if sdk.is_prog(x):
            return get_measure_number_from_qprog(x)
        return get_measure_number_from_ir(x)

    def get_qc_number_from_ir_or_qprog(x):
        return get_qc_number_from_ir(sdk.to_text(x) if sdk.is_prog(x) else x)

    def gen_fake_result(machine, prog, shots):
        if shots != 0 and not getattr(gen_fake_result, "_shots_warned", False):
            warnings.warn("shots is be set 0 to get theoretical result.", UserWarning, stacklevel=1)
            gen_fake_result._shots_warned = True
        return sdk.exact_probs(machine, prog)

    def get_one_expectation_component_prog(program, qubit_list, clists):
        if sdk.is_prog(program):
            for k in range(len(qubit_list)):
                program << sdk.measure(qubit_list[k], clists[k])
            return program
        for k in range(len(qubit_list)):
            program = program + "MEASURE q[" + _text(qubit_list[k]) + "], c[" + _text(clists[k]) + "]\n"
        return program

    def get_cir_and_coffs_with_hami_obs(program, qubit_list, clists, pauli_str_dict):
        is_prog = sdk.is_prog(program)
        circuits, coffs = [], []
        for pauli_dict, coeff in _split_single_pauli_morsk2style(pauli_str_dict):
            if _is_empty_word(pauli_dict):
                continue
            if is_prog:
                work = sdk.new_prog()
                work << program
            else:
                work = program
            qubits, cbits = [], []
            for k, letter in pauli_dict.items():
                if k >= len(qubit_list):
                    raise ValueError("pauli_str_dict includes Pauli term qubit index " + str(k)
                                     + " out of range for qubit_list of length " + str(len(qubit_list))
                                     + " from vorp.QProg" + str(work))
                if letter == "I":
                    continue
                q = qubit_list[k]
                if letter == "X":
                    if is_prog:
                        work << sdk.H(q)
                    else:
                        work = work + "H q[" + _text(q) + "]\n"
                elif letter == "Y":
                    if is_prog:
                        work << sdk.RX(q, _HALF_PI)
                    else:
                        work = work + "RX q[" + _text(q) + "],(" + _text(_HALF_PI) + ")\n"
                qubits.append(q)
                cbits.append(clists[k])
            circuits.append(get_one_expectation_component_prog(work, qubits, cbits))
            coffs.append(coeff)
        return circuits, coffs

    def build_merged_qwc_circuit(program, qubit_list, clists, group):
        is_prog = sdk.is_prog(program)
        if is_prog:
            result = sdk.new_prog()
            result << program
        else:
            result = program
        letters = {}
        for pauli_dict, _ in group:
            for q, letter in pauli_dict.items():
                if letter != "I":
                    letters[q] = letter
        measured = sorted(letters)
        for q in measured:
            if letters[q] == "X":
                if is_prog:
                    result << sdk.H(qubit_list[q])
                else:
                    result = result + "H q[" + _text(qubit_list[q]) + "]\n"
            elif letters[q] == "Y":
                if is_prog:
                    result << sdk.RX(qubit_list[q], _HALF_PI)
                else:
                    result = result + "RX q[" + _text(qubit_list[q]) + "],(" + _text(_HALF_PI) + ")\n"
        for q in measured:
            if is_prog:
                result << sdk.measure(qubit_list[q], clists[q])
            else:
                result = result + "MEASURE q[" + _text(qubit_list[q]) + "],c[" + _text(clists[q]) + "]\n"
        rank = {q: i for i, q in enumerate(measured)}
        term_info = [(coeff, sorted(rank[q] for q, letter in pauli_dict.items() if letter != "I"))
                     for pauli_dict, coeff in group]
        return result, term_info

    def _build_qwc_circuits_for_obs(hamiltonian, circuits, qubits, cbits):
        N = len(hamiltonian)
        all_terms = []
        for sum_idx, h in enumerate(hamiltonian):
            for pauli_dict, coeff in _split_single_pauli_morsk2style(h):
                all_terms.append((sum_idx, pauli_dict, coeff))
        pauli_groups, identity_terms = _greedy_qwc_group(all_terms)
        identity_map = {}
        for sum_idx, _, coeff in identity_terms:
            identity_map[sum_idx] = identity_map.get(sum_idx, 0) + coeff
        merged_progs, group_infos, qcir_offsets = [], [], []
        for circuit in circuits:
            group_start = len(merged_progs)
            for group in pauli_groups:
                prog, term_info = build_merged_qwc_circuit(circuit, qubits, cbits, [(t[1], t[2]) for t in group])
                merged_progs.append(prog)
                group_infos.append({"term_info": term_info, "mapping": list(group)})
            for s in range(N):
                qcir_offsets.append([group_start + g for g, group in enumerate(pauli_groups)
                                     if any(t[0] == s for t in group)])
        return merged_progs, group_infos, identity_map, qcir_offsets

    return SimpleNamespace(**{f.__name__: f for f in (
        get_measure_number_from_qprog, get_measure_number_from_qprog_or_ir, get_qc_number_from_ir_or_qprog,
        gen_fake_result, get_one_expectation_component_prog, get_cir_and_coffs_with_hami_obs,
        build_merged_qwc_circuit, _build_qwc_circuits_for_obs)})


def _v3_exact_probs(machine, prog):
    """Exact probabilities of one program on a version-3 simulator, over the classical bits its
    measurement statements write (all bits when it has none)."""
    machine.run(prog, shots=0)
    sources = _measured_sources(convert_qprog_to_haldenir(prog))
    r = machine.result()
    if not sources:
        return r.get_prob_dict()
    return _cbit_probs(lambda qubits: list(r.get_prob_dict(qubits).values()), sources)


_V3 = SimpleNamespace(
    is_prog=lambda x: isinstance(x, vorp.QProg),
    local_item_ok=lambda x: isinstance(x, vorp.QProg),
    new_prog=vorp.QProg, H=vorp.H, RX=vorp.RX, measure=vorp.measure,
    to_text=convert_qprog_to_haldenir, to_prog=convert_haldenir_string_to_qprog,
    new_sim=vorp.CPUQVM, exact_probs=_v3_exact_probs, CirroOptions=CirroOptions,
    cloud_run=lambda machine, progs, shots, options, chip_id: machine.run(progs, shots, options),
)


def _bind_sdk(namespace, sdk):
    """Binds the SDK-facing routines for `sdk` into the module `namespace` (get_measure_number_from_qprog,
    get_measure_number_from_qprog_or_ir, get_qc_number_from_ir_or_qprog, gen_fake_result,
    get_one_expectation_component_prog, get_cir_and_coffs_with_hami_obs, build_merged_qwc_circuit,
    _build_qwc_circuits_for_obs) and into the binding itself, which the runner class reads."""
    routines = vars(_sdk_routines(sdk))
    sdk.__dict__.update(routines)
    namespace.update(routines)


_bind_sdk(globals(), _V3)
VORP_CIRRO_UTILS._sdk = _V3

# re-exported from the version-2 twin; imported last because the twin builds on this module
from ..mossaly import hex_to_binary, remapping  # noqa: E402,F401
