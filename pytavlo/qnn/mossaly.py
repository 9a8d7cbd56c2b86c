"""Batch execution over version 2 of the SDK (`pymorsk`): the twin of `pytavlo.qnn.vorp3.mossaly`.

The same routines and the same `VORP_CIRRO_UTILS` settings, bound to version-2 programs (objects
built on version-2 machines) and machines:

- local simulator: `submit_task_cpuqvm` caches programs or haldenir texts, `query_by_taskid_cpuqvm`
  computes their exact probabilities on the caller's `CPUQVM` (texts are parsed at query time);
- cloud: `submit_task_asyn_batched_cirro` takes a `Cirro` machine started with its token and runs
  each task group on the chip `chip_id` of the machine's cloud service (a cloud backend is also
  accepted as it is); in fake mode the groups are cached and simulated at query time;
- the expectation post-processors are the version-3 functions themselves.

`pymorsk` is imported when a routine first needs it, not when this module loads.
"""


def hex_to_binary(hex_text, width=0):
    """The bit string of a hexadecimal outcome text ("0x5" or "5"), left-padded with "0" to
    `width` characters."""
    return format(int(hex_text, 16), "b").zfill(width)


def remapping(result, width):
    """A result mapping keyed by hexadecimal outcome texts, re-keyed by bit strings of `width`
    characters (highest bit leftmost); values of keys that name the same outcome are added."""
    out = {}
    for key, value in result.items():
        b = hex_to_binary(key, width)
        out[b] = out.get(b, 0) + value
    return out


# the version-3 module re-exports the two helpers above, so they are defined before it loads
from .vorp3 import mossaly as _m3  # noqa: E402
from .vorp3.mossaly import (  # noqa: E402,F401
    current_haldenqc_chip_type, _parse_result_dict_fun, get_measure_number_from_ir, get_qc_number_from_ir,
    parity_check, calc_vantorel_asyn_batched, calc_split_circuits_exp_asyn_batched, add_empty_pauli_coeff,
    _check_empty_pauli, calc_exp_asyn_batched, _split_single_pauli_morsk2style, _get_measure_num, _are_qwc,
    qwc_group_pauli_terms, compute_grouped_expectations, _greedy_qwc_group, calc_exp_asyn_batched_qwc,
    CirroOptions, JobStatus,
)
from types import SimpleNamespace  # noqa: E402


def _pm():
    import pymorsk
    return pymorsk


def _new_cpuqvm():
    m = _pm().CPUQVM()
    m.init_qvm()
    return m


def _v2_exact_probs(machine, prog):
    """Exact probabilities of one program on a version-2 simulator, over the classical bits its
    measurement statements write (all qubits when it has none)."""
    text = _pm().convert_qprog_to_haldenir(prog, machine)
    sources = _m3._measured_sources(text)
    if sources:
        return _m3._cbit_probs(lambda qubits: machine.prob_run_list(prog, qubits), sources)
    qubits = list(range(get_qc_number_from_ir(text)[0]))
    probs = machine.prob_run_list(prog, qubits)
    k = len(qubits)
    keys = [format(i, f"0{k}b") for i in range(len(probs))] if k else [""]
    return dict(zip(keys, probs, strict=False))


def _v2_cloud_run(machine, progs, shots, options, chip_id):
    pm = _pm()
    if isinstance(machine, pm.Cirro):
        if machine.service is None:
            raise RuntimeError("the Cirro machine is not started: call init_qvm with the API token first")
        machine = machine.service.backend(chip_id)
    return machine.run(progs, shots, options)


_V2 = SimpleNamespace(
    is_prog=lambda x: isinstance(x, _pm().QProg),
    local_item_ok=lambda x: isinstance(x, (_pm().QProg, str)),
    new_prog=lambda: _pm().QProg(),
    H=lambda q: _pm().H(q),
    RX=lambda q, t: _pm().RX(q, t),
    measure=lambda q, c: _pm().Measure(q, c),
    to_text=lambda p: _pm().convert_qprog_to_haldenir(p),
    to_prog=lambda t: _pm().convert_haldenir_string_to_qprog(t),
    new_sim=_new_cpuqvm, exact_probs=_v2_exact_probs, CirroOptions=CirroOptions, cloud_run=_v2_cloud_run,
)
_m3._bind_sdk(globals(), _V2)


class VORP_CIRRO_UTILS(_m3.VORP_CIRRO_UTILS):
    """The batch runner over version 2 of the SDK (see the module text)."""

    _sdk = _V2

    submit_task_cpuqvm = _m3.VORP_CIRRO_UTILS.submit_task_qvm
    query_by_taskid_cpuqvm = _m3.VORP_CIRRO_UTILS.query_by_taskid_qvm


def _parse_dict_fun(input, all_len):
    """Counts or probabilities of one run as a list of 2^all_len values, outcome j under the key
    of the binary digits of j (most significant first); an absent key counts 0."""
    return _parse_result_dict_fun(input, all_len)


def reverse_output_idx(input, all_len, reverse=True):
    """The probabilities of the measured qubits as a list of 2^all_len values. The SDK's keys carry
    the highest measured qubit leftmost; with `reverse` true the outcomes are read the other way
    round, so entry j belongs to the outcome whose binary digits of j name the measured qubits
    from the lowest to the highest (the lowest measured qubit is the most significant bit)."""
    dense = _parse_result_dict_fun(input, all_len)
    if not reverse or all_len <= 1:
        return dense
    return [dense[int(format(j, f"0{all_len}b")[::-1], 2)] for j in range(len(dense))]
