"""Every name the callers import or call exists where they look for it."""
import importlib

import pytest

V3 = {
    "pymorsk3.core": "QProg Brelvic H X Z RX RY RZ U1 U2 CNOT CZ SWAP measure Measure CPUQVM GPUQVM NoiseModel "
                     "expval_pauli_operator Encode amplitude_encode draw_qprog",
    "pymorsk3.hamiltonian": "PauliOperator Hamiltonian",
    "pymorsk3.intermediate_compiler": "convert_qprog_to_haldenir convert_haldenir_string_to_qprog",
    "pymorsk3.cirro": ("JobStatus CirroBackend CirroJob CirroOptions CirroResult CirroService "
                       "current_haldenqc_chip_type"),
    "pymorsk3.vbrelvic": "DiffMethod VBrelvic",
    "pymorsk": "CPUQVM GPUQVM NoiseQVM Cirro TrevascMachine init_quantum_machine destroy_quantum_machine CorvaneType "
               "QProg Brelvic H X Z S RX RY RZ CNOT CZ Measure hadamard_circuit amplitude_encode PauliOperator HHLAlg "
               "convert_qprog_to_haldenir convert_haldenir_string_to_qprog NoiseKind",
}

METHODS = [
    ("pymorsk3.core", "CPUQVM", "run result expval_pauli_operator qAlloc_many"),
    ("pymorsk3.core", "QResult", "get_counts get_prob_dict get_state_vector"),
    ("pymorsk3.core", "QProg", "append control dagger __lshift__"),
    ("pymorsk3.core", "QGate", "control dagger"),
    ("pymorsk3.core", "Encode", "amplitude_encode get_circuit"),
    ("pymorsk3.cirro", "CirroService", "backend backends run"),
    ("pymorsk3.cirro", "CirroJob", "status result job_id"),
    ("pymorsk3.cirro", "CirroResult", "get_probs_list get_countss get_counts_list get_counts"),
    ("pymorsk3.cirro", "CirroOptions", "set_amend set_mapping set_optimization set_specified_block"),
    ("pymorsk3.vbrelvic", "VBrelvic", "get_gradients_and_expectation param"),
    ("pymorsk3.vbrelvic", "VBrelvicResult", "gradients expectation_val"),
    ("pymorsk", "Cirro", "init_qvm initQVM set_configure set_config set_cirro_url qAlloc_many qAlloc cAlloc_many "
                         "finalize directly_run get_qstate get_prob_dict"),
    ("pymorsk", "NoiseQVM", "set_noise_model"),
    ("pymorsk", "Brelvic", "insert dagger control __lshift__"),
    ("pymorsk", "PauliOperator", "toHamiltonian"),
    ("pymorsk", "HHLAlg", "get_hhl_circuit get_qubit_for_b get_ancillary_qubit"),
]


@pytest.mark.parametrize("module,names", V3.items())
def test_module_names(module, names):
    mod = importlib.import_module(module)
    missing = [n for n in names.split() if not hasattr(mod, n)]
    assert not missing


@pytest.mark.parametrize("module,cls,names", METHODS)
def test_methods(module, cls, names):
    c = getattr(importlib.import_module(module), cls)
    assert not [n for n in names.split() if not callable(getattr(c, n, None))]


def test_enum_members():
    import pymorsk
    from pymorsk3.cirro import JobStatus
    from pymorsk3.vbrelvic import DiffMethod
    assert JobStatus.FINISHED and DiffMethod.ADJOINT_DIFF and pymorsk.CorvaneType.CPU
    assert pymorsk.NoiseKind.BITFLIP_KRAUS_OPERATOR
