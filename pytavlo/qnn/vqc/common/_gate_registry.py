"""The gate registry: one row per gate, and every name table of the gate library built from it.

A row says what the gate is (class name, base class, parameter and wire counts, basis, the name it
is recorded under), where its pieces live (the gate functions of `brelvic`, the matrix functions of
`tymbrel` under their table keys, the decomposition rule of `_decompositions`) and where its names
sit in the ordered tables callers read: the gate-name lookup of the native backend (`names`, each
key with its slot), the summary's operation lists (`listed`) and the adjoint method's lists
(`adjoint`: "basic" gates are applied whole, "decompose" gates as their decomposition). Slots keep
the order those tables have always had; a new gate takes the next free slot of each table it joins.

This module is plain data: it imports nothing of the package, so any layer may read it.
"""
from dataclasses import dataclass, field

ANY_WIRES = -1  # `WiresEnum.AnyWires`


@dataclass(frozen=True)
class Gate:
    """One gate of the library (or one matrix of the matrix tables that has no gate class)."""

    cls: object  # gate class name in `brelvic` (None: a matrix or function only)
    base: str = "Operation"  # base class of `silbane`
    params: int = 0
    wires: int = 1  # ANY_WIRES: any number
    record: object = None  # the name the gate is recorded under (op history, circuit text)
    basis: object = None
    doc: object = None  # class docstring
    func: object = None  # the gate function the class calls (`cls.func`)
    functions: tuple = ()  # public gate functions the package exports
    make: object = None  # how `brelvic` makes `func`: "fixed", "builder", "transformer:<source>"; None: by hand
    fn_doc: object = None  # gate function docstring head
    fn_options: dict = field(default_factory=dict)  # options of `brelvic._gate_function`
    matrices: dict = field(default_factory=dict)  # `tymbrel` table key -> matrix function (builders if params)
    names: tuple = ()  # (key, slot) pairs of the backend's gate-name lookup
    listed: object = None  # slot in `Operator.parameterized_ops` / `non_parameterized_ops`
    adjoint: object = None  # ("basic" | "decompose", slot)
    decomposition: object = None  # rule in `_decompositions`
    op_name: bool = True  # in `utils.op_name_dict` (class name -> recorded name)
    rotation: object = None  # (kind, control wires) of the core's rotation kernel, for the direct road
    generator: object = None  # (c, observable class): U = exp(i c theta G), for the metric tensor's records
    freq: tuple = ()  # angle frequency f of each parameter (entries are A cos f θ + B sin f θ + C): the
    # adjoint method's two-point derivative of the matrix builder
    form: object = None  # the core's form of a parametric gate outside `rotation`, for the direct road:
    # ("pauli", word): exp(-i θ/2 P) for the Pauli word on the gate's wires (one letter for any wires:
    # that letter on each); ("pair", (a, b, G[b, a])): exp(-i θ/2 G), G Hermitian on the basis states a
    # and b of the wires and zero elsewhere; ("angles", kind): a one-target gate of several angles
    # ("2" U2, "3" U3, "r" Rot) on the last wire under the others


def _g(cls, base, params, wires, record, func=None, **kw):
    """A class row; its gate function is named after the recorded name unless `func` says otherwise,
    and is exported unless private or `functions` names the exported ones."""
    func = func or record
    functions = kw.pop("functions", () if func.startswith("_") else (func,))
    return Gate(cls, base, params, wires, record, func=func, functions=tuple(functions), **kw)


_OP, _DIAG, _OBS = "Operation", "DiagonalOperation", "Observable"


def _doc(cls):
    return "Class for " + cls + " Gate."


GATES = (
    _g("MultiControlledX", _OP, 0, ANY_WIRES, "multicontrolledx", basis="X", doc=_doc("MultiControlledX"),
       names=(("multicontrolledx", 2),)),
    _g("T", _DIAG, 0, 1, "t", basis="Z", doc=_doc("T"), make="fixed", matrices={"t": "t_matrix"}, names=(("t", 22),),
       listed=6),
    _g("iSWAP", _OP, 0, 2, "iswap", doc="Class for ISWAP gate.", make="fixed", matrices={"iswap": "iswap_matrix"},
       names=(("iswap", 1),), listed=13),
    _g("IsingXX", _DIAG, 1, 2, "isingxx", doc="Class for IsingXX gate.", make="builder",
       matrices={"isingxx": "isingxx_matrix"}, names=(("isingxx", 44),), listed=20, adjoint=("decompose", 9),
       decomposition="_isingxx_decomp", freq=(0.5,),
       form=("pauli", "XX")),
    _g("IsingYY", _DIAG, 1, 2, "isingyy", doc="Class for IsingYY gate.", make="builder",
       matrices={"isingyy": "isingyy_matrix"}, names=(("isingyy", 45),), listed=21, adjoint=("decompose", 12),
       decomposition="_isingyy_decomp", freq=(0.5,),
       form=("pauli", "YY")),
    _g("IsingZZ", _DIAG, 1, 2, "isingzz", doc="Class for IsingZZ gate.", make="builder",
       matrices={"isingzz": "isingzz_matrix"}, names=(("isingzz", 46),), listed=22, adjoint=("decompose", 11),
       decomposition="_isingzz_decomp", freq=(0.5,),
       form=("pauli", "ZZ")),
    _g("IsingXY", _DIAG, 1, 2, "isingxy", doc="Class for IsingXY gate.", make="builder",
       matrices={"isingxy": "isingxy_matrix"}, names=(("isingxy", 47),), listed=23, adjoint=("decompose", 10),
       decomposition="_isingxy_decomp", freq=(0.5,),
       form=("pair", (1, 2, -1.0))),
    _g("PhaseShift", _DIAG, 1, 1, "phaseshift", basis="Z", doc="Class for PhaseShift gate.", make="builder",
       fn_options={"dagger_as_given": True}, matrices={"phaseshift": "phaseshift_matrix"},
       names=(("phaseshift", 43),), listed=7, adjoint=("basic", 3), rotation=("p", 0), generator=(-0.5, "PauliZ"),
       freq=(1.0,)),
    _g("MultiRZ", _DIAG, 1, ANY_WIRES, "multirz", doc="Class for MultiRZ gate.",
       matrices={"multirz": "multirz_matrix"}, names=(("multirz", 48),), listed=9, adjoint=("decompose", 13),
       decomposition="_multirz_decomp", freq=(0.5,),
       form=("pauli", "Z")),
    _g("SDG", _OP, 0, 1, "sdg", doc=_doc("SDG"), make="fixed", matrices={"sdg": "sdg_matrix"}, names=(("sdg", 49),)),
    _g("TDG", _OP, 0, 1, "tdg", doc=_doc("TDG"), make="fixed", matrices={"tdg": "tdg_matrix"}, names=(("tdg", 50),)),
    _g("ControlledPhaseShift", _OP, 1, 2, "controlledphaseshift", basis="Z", doc=_doc("ControlledPhaseShift"),
       make="builder", fn_options={"dagger_as_given": True},
       matrices={"controlledphaseshift": "controlledphaseshift_matrix"}, names=(("controlledphaseshift", 51),),
       adjoint=("decompose", 14), decomposition="_cps_decomp", rotation=("p", 1), freq=(1.0,)),
    _g("SingleExcitation", _OP, 1, 2, "single_excitation", func="_se", functions=("single_excitation",),
       doc=_doc("SingleExcitation"), make="builder", fn_options={"params_required": True, "params_first": True},
       matrices={"single_excitation": "single_excitation_matrix"},
       names=(("single_excitation", 3), ("singleexcitation", 52)), listed=25, adjoint=("decompose", 15),
       decomposition="_single_excitation_decomp", freq=(0.5,),
       form=("pair", (1, 2, 1j))),
    _g("DoubleExcitation", _OP, 1, 4, "double_excitation", func="_de", functions=("double_excitation",),
       doc=_doc("DoubleExcitation"), make="builder", fn_options={"params_required": True},
       matrices={"double_excitation": "double_excitation_matrix"},
       names=(("double_excitation", 4), ("doubleexcitation", 53)), listed=24, adjoint=("decompose", 16),
       decomposition="_double_excitation_decomp", freq=(0.5,),
       form=("pair", (3, 12, 1j))),
    _g("CR", _DIAG, 1, 2, "cu1", func="cr", doc="Class for CR gate.", make="builder",
       fn_doc="controlled u1 gate function, recorded as \"cu1\".", matrices={"cu1": "cu1_matrix", "cr": "cu1_matrix"},
       names=(("cu1", 58), ("cr", 60)), listed=17, rotation=("p", 1), freq=(1.0,)),
    _g("U2", _OP, 2, 1, "u2", doc="Class for U2 gate.", make="builder", fn_options={"one_row": True},
       matrices={"u2": "u2_matrix"}, names=(("u2", 56),), listed=15, adjoint=("decompose", 7),
       decomposition="_u2_decomp", freq=(1.0, 1.0),
       form=("angles", "2")),
    _g("Rot", _OP, 3, 1, "rot", doc=_doc("Rotation"), make="builder", fn_options={"one_row": True},
       matrices={"rot": "rot_matrix"}, names=(("rot", 59),), decomposition="_rot_decomp", freq=(0.5, 0.5, 0.5),
       form=("angles", "r")),
    _g("U3", _OP, 3, 1, "u3", doc="Class for U3 gate.", make="builder", fn_options={"one_row": True},
       matrices={"u3": "u3_matrix"}, names=(("u3", 57),), listed=16, adjoint=("decompose", 6),
       decomposition="_u3_decomp", freq=(0.5, 1.0, 1.0),
       form=("angles", "3")),
    _g("QFT", _OP, 0, ANY_WIRES, "qft", names=(("qft", 67),), op_name=False),
    _g("Toffoli", _OP, 0, 3, "toffoli", basis="X", doc=_doc("Toffoli"), make="fixed",
       matrices={"toffoli": "toffoli_matrix"}, names=(("toffoli", 41), ("ccx", 42)), listed=12),
    _g("CSWAP", _OP, 0, 3, "cswap", doc=_doc("CSWAP"), make="fixed", matrices={"cswap": "cswap_matrix"},
       names=(("cswap", 61),), listed=11, decomposition="_cswap_decomp"),
    _g("SWAP", _OP, 0, 2, "swap", doc=_doc("SWAP"), make="fixed", matrices={"swap": "swap_matrix"},
       names=(("swap", 40),), listed=10),
    _g("Hadamard", _OBS, 0, 1, "hadamard", doc=_doc("Hadamard"), make="fixed",
       matrices={"hadamard": "hadamard_matrix"}, names=(("hadamard", 8), ("h", 9)), listed=0),
    _g("CNOT", _OP, 0, 2, "cnot", basis="X", doc=_doc("CNOT"), make="transformer:_apply_cnot",
       matrices={"cnot": "cnot_matrix"}, names=(("cx", 23), ("cnot", 24)), listed=7),
    _g("RING_CNOT", _OP, 0, ANY_WIRES, "ring_cnot", basis="X", names=(("ring_cnot", 0),), adjoint=("decompose", 17)),
    _g("I", _OBS, 0, 1, "i", doc=_doc("Identity"), make="fixed", fn_doc="identity gate function.",
       matrices={"i": "identity_matrix", "I": "identity_matrix"}, names=(("i", 19), ("I", 20)), listed=4),
    _g("RX", _OP, 1, 1, "rx", basis="X", doc=_doc("RX"), make="builder", matrices={"rx": "rx_matrix"},
       names=(("rx", 29),), listed=0, adjoint=("basic", 0), rotation=("x", 0), generator=(-0.5, "PauliX"),
       freq=(0.5,)),
    _g("RY", _OP, 1, 1, "ry", basis="Y", doc=_doc("RY"), make="builder", matrices={"ry": "ry_matrix"},
       names=(("ry", 30),), listed=1, adjoint=("basic", 1), rotation=("y", 0), generator=(-0.5, "PauliY"),
       freq=(0.5,)),
    _g("RZ", _DIAG, 1, 1, "rz", basis="Z", doc=_doc("RZ"), matrices={"rz": "rz_matrix"}, names=(("rz", 31),),
       listed=2, adjoint=("basic", 2), rotation=("z", 0), generator=(-0.5, "PauliZ"), freq=(0.5,)),
    _g("CRX", _OP, 1, 2, "crx", basis="X", doc="Class for Controlled Rotation X gate.", make="builder",
       matrices={"crx": "crx_matrix"}, names=(("crx", 26),), listed=10, adjoint=("decompose", 0),
       decomposition="_crx_decomp", rotation=("x", 1), freq=(0.5,)),
    _g("CRY", _OP, 1, 2, "cry", basis="Y", doc="Class for Controlled Rotation Y gate.", make="builder",
       matrices={"cry": "cry_matrix"}, names=(("cry", 27),), listed=11, adjoint=("decompose", 1),
       decomposition="_cry_decomp", rotation=("y", 1), freq=(0.5,)),
    _g("CRZ", _OP, 1, 2, "crz", basis="Z", doc="Class for Controlled Rotation Z gate.", make="builder",
       matrices={"crz": "crz_matrix"}, names=(("crz", 28),), listed=12, adjoint=("decompose", 2),
       decomposition="_crz_decomp", rotation=("z", 1), freq=(0.5,)),
    _g("RYY", _OP, 1, 2, "ryy", doc=_doc("RYY"), make="builder", fn_doc="rotate yy gate function.",
       matrices={"ryy": "ryy_matrix"}, names=(("ryy", 34), ("yy", 35)), listed=4, adjoint=("decompose", 4),
       decomposition="_ryy_decomp", freq=(0.5,),
       form=("pauli", "YY")),
    _g("RZZ", _OP, 1, 2, "rzz", doc=_doc("RZZ"), make="builder", fn_doc="rotate zz gate function.",
       matrices={"rzz": "rzz_matrix"}, names=(("rzz", 36), ("zz", 37)), listed=5, adjoint=("decompose", 5),
       decomposition="_rzz_decomp", freq=(0.5,),
       form=("pauli", "ZZ")),
    _g("RXX", _OP, 1, 2, "rxx", doc=_doc("RXX"), make="builder", fn_doc="rotate xx gate function.",
       matrices={"rxx": "rxx_matrix"}, names=(("rxx", 32), ("xx", 33)), listed=3, adjoint=("decompose", 3),
       decomposition="_rxx_decomp", freq=(0.5,),
       form=("pauli", "XX")),
    _g("RZX", _OP, 1, 2, "rzx", doc=_doc("RZX"), make="builder", fn_doc="rotate zx gate function.",
       matrices={"rzx": "rzx_matrix"}, names=(("rzx", 38), ("zx", 39)), listed=6, adjoint=("decompose", 8),
       decomposition="_rzx_decomp", freq=(0.5,),
       form=("pauli", "ZX")),
    _g("PauliZ", _OBS, 0, 1, "pauliz", basis="Z", doc=_doc("Pauli Z"), make="fixed",
       matrices={"pauliz": "pauliz_matrix", "Z": "Z_matrix"}, names=(("pauliz", 14), ("z", 15), ("Z", 18)), listed=3),
    _g("PauliX", _OBS, 0, 1, "paulix", functions=("paulix", "x"), basis="X", doc=_doc("Pauli X"), make="fixed",
       matrices={"paulix": "paulix_matrix", "X": "X_matrix"}, names=(("paulix", 10), ("x", 11), ("X", 16)), listed=1),
    _g("PauliY", _OBS, 0, 1, "pauliy", basis="Y", doc=_doc("Pauli Y"), make="fixed",
       matrices={"pauliy": "pauliy_matrix", "Y": "Y_matrix"}, names=(("pauliy", 12), ("y", 13), ("Y", 17)), listed=2),
    _g("S", _DIAG, 0, 1, "s", basis="Z", doc=_doc("S"), make="fixed", matrices={"s": "s_matrix"}, names=(("s", 21),),
       listed=5),
    _g("X1", _OP, 0, 1, "x1", doc=_doc("X1"), make="fixed", matrices={"x1": "x1_matrix"}, names=(("x1", 5),)),
    _g("Y1", _OP, 0, 1, "y1", doc=_doc("Y1"), make="fixed", matrices={"y1": "y1_matrix"}, names=(("y1", 6),)),
    _g("Z1", _OP, 0, 1, "z1", doc=_doc("Z1"), make="fixed", matrices={"z1": "z1_matrix"}, names=(("z1", 7),)),
    _g("U1", _DIAG, 1, 1, "u1", functions=("u1", "p"), doc="Class for U1.", make="builder",
       matrices={"u1": "u1_matrix"}, names=(("u1", 54), ("p", 55)), listed=14, adjoint=("basic", 4),
       rotation=("p", 0), generator=(-0.5, "PauliZ"), freq=(1.0,)),
    _g("CZ", _DIAG, 0, 2, "cz", doc=_doc("CZ"), make="fixed", matrices={"cz": "cz_matrix"}, names=(("cz", 25),),
       listed=8, decomposition="_cz_decomp"),
    _g("CY", _OP, 0, 2, "cy", basis="Y", doc=_doc("CY"), make="fixed", matrices={"cy": "cy_matrix"},
       names=(("cy", 62),), listed=9),
    _g("CH", _OP, 0, 2, "CH", func="vqc_controlled_hadamard_wrapper", doc=_doc("CH"), make="fixed",
       matrices={"CH": "ch_matrix"}, names=(("CH", 65),), decomposition="_ch_decomp", op_name=False),
    _g("CCZ", _OP, 0, 3, "CCZ", func="vqc_ccz_wrapper", doc=_doc("CCZ"), make="fixed", matrices={"CCZ": "ccz_matrix"},
       names=(("ccz", 63), ("CCZ", 64)), decomposition="_ccz_decomp"),
    _g("CRot", _OP, 3, 2, "crot", func="CRot_wrapper", doc=_doc("CRot"), make="builder",
       matrices={"crot": "crot_matrix"}, names=(("crot", 66),), listed=13, decomposition="_crot_decomp",
       freq=(0.5, 0.5, 0.5),
       form=("angles", "r")),
    # gates recorded by a gate function that has no class of its own: the record replays through
    # a private class that applies the recorded matrix
    _g("_UnitaryOp", _OP, 0, ANY_WIRES, "unitary", names=(("unitary", 68),), op_name=False),
    _g("_MultiControlRZOp", _OP, 0, ANY_WIRES, "multi_control_rz", func="unitary", functions=("multi_control_rz",),
       names=(("multi_control_rz", 69),), op_name=False),
    # matrices of the matrix tables without a gate of their own
    Gate(None, matrices={"shadamard": "shadamard_matrix"}),
    Gate(None, matrices={"sx": "sx_matrix"}),
    Gate(None, params=0, wires=2, matrices={"sswap": "sswap_matrix"}),
)

# names of the summary's parametric list that belong to no gate class (slot -> name)
UNCLASSED_PARAMETERIZED = {8: "ControlledPhaseShiftRot", 18: "CU2", 19: "CU3"}
# other names the package exports with the gates
ALIAS_CLASSES = {"P": "U1"}


def classes():
    """The gate rows that declare a class, in declaration order."""
    return [g for g in GATES if g.cls is not None]


def public_classes():
    return [g for g in classes() if not g.cls.startswith("_")]


def _slotted(pairs):
    """Values ordered by their slots; the slots must be 0, 1, ... without gaps or repeats."""
    ordered = sorted(pairs)
    if [s for s, _ in ordered] != list(range(len(ordered))):
        raise AssertionError("gate registry: slots " + str([s for s, _ in ordered]) + " are not 0..n-1")
    return [v for _, v in ordered]


def lookup_names():
    """(key, class name) pairs of the backend's gate-name lookup, in table order."""
    return _slotted([(slot, (key, g.cls)) for g in classes() for key, slot in g.names])


def operation_list(parametric):
    """`Operator.parameterized_ops` (parametric) or `non_parameterized_ops`."""
    rows = [(g.listed, g.cls) for g in classes() if g.listed is not None and (g.params > 0) == parametric]
    if parametric:
        rows += list(UNCLASSED_PARAMETERIZED.items())
    return _slotted(rows)


def adjoint_list(kind):
    """`Operator.adjoint_basic_supported_ops` ("basic") or `adjoint_decompose_supported_ops` ("decompose")."""
    return _slotted([(g.adjoint[1], g.cls) for g in classes() if g.adjoint is not None and g.adjoint[0] == kind])


def op_names():
    """`utils.op_name_dict`: gate class name -> the name its gate function records."""
    return {g.cls: g.record for g in public_classes() if g.op_name}


def matrix_table():
    """(key, matrix function, is a builder) rows of `tymbrel`'s per-precision lookups."""
    return [(key, fn, g.params > 0) for g in GATES for key, fn in g.matrices.items()]


def decompositions():
    """Class name -> decomposition rule name (in `_decompositions`)."""
    return {g.cls: g.decomposition for g in classes() if g.decomposition is not None}


def _record_keys(g):
    """The recorded name and the gate functions' names the lookup also knows (`p` for `u1`)."""
    return (g.record,) + tuple(k for k, _ in g.names if k != g.record and k in g.functions)


def record_generators():
    """Recorded name -> (c, observable class name) of the one-parameter rotations."""
    return {name: g.generator for g in classes() if g.generator for name in _record_keys(g)}


def angle_frequencies():
    """Recorded name -> the angle frequencies of the parametric gates."""
    return {name: g.freq for g in classes() if g.freq for name in _record_keys(g)}


def _two_term_exact(g):
    """Whether every angle of the parametric row `g` enters as exp(i t G) with G of two eigenvalues
    one apart (+-1/2, or 0 and 1 up to a global phase), so that an expectation is A cos t + B sin t + C
    in each angle: rotations and phases on one target, phases under controls (G the projector onto
    the all-ones state), Pauli-word rotations, and the several-angle kinds on one wire (each angle one
    rotation or phase of a product). Rotations under controls and the pair forms (G with a kernel
    besides its +-1/2) have two frequencies."""
    if g.rotation is not None:
        kind, controls = g.rotation
        return controls == 0 or kind == "p"
    if g.form is not None:
        return g.form[0] == "pauli" or (g.form[0] == "angles" and g.wires == 1)
    return False


def two_term_shift_records():
    """The recorded names of the parametric gates for which the two-term shift rule (shifts +-pi/2,
    halved difference) gives exact derivatives in every angle."""
    return frozenset(name for g in classes() if g.params > 0 and _two_term_exact(g) for name in _record_keys(g))


def exports():
    """The gate classes and gate functions the package `pytavlo.qnn.vqc` exports."""
    names = [g.cls for g in public_classes()] + list(ALIAS_CLASSES)
    names += [f for g in classes() for f in g.functions]
    return names
