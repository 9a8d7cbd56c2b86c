"""MaxCut QAOA: the Hamiltonian and its circuits, exact evaluation, the depth-by-depth driver and
the results spreadsheet."""
import itertools

import numpy as np
import pytest
import xlrd

import pymorsk as vorp
from pytavlo.qnn.qaoa.qaoa import INTERP, QAOA, Hamiltonian_MaxCut, pauli_zoperator_to_circuit, write_excel_xls

TRIANGLE = [(0, 1), (1, 2), (0, 2)]
K4 = list(itertools.combinations(range(4), 2))


def gates(circuit):
    return [(op.name, op.qubits, tuple(round(p, 12) for p in op.params)) for op in circuit.ops]


def dense_energy(n, edges, weights, i):
    bits = [(i >> k) & 1 for k in range(n)]
    return -sum(w for (a, b), w in zip(edges, weights, strict=False) if bits[a] != bits[b])


@pytest.fixture
def triangle(capsys):
    q = QAOA(3, Hamiltonian_MaxCut(TRIANGLE, [1, 1, 1]))
    return q, capsys.readouterr().out


def test_triangle_energy_table_ground_states_and_printed_lines(triangle):
    q, out = triangle
    assert q.exp_list == [0.0, -2.0, -2.0, -2.0, -2.0, -2.0, -2.0, 0.0]
    assert (q.min_v, q.min_id_list, q.gap_list) == (-2.0, [1, 2, 3, 4, 5, 6], [-2.0, 0.0])
    assert out.splitlines() == ["min value =  -2.0", "number of opt:  6", "gap_list =  [-2.0, 0.0]"]
    assert (q.iter, q.iter_exp) == (0, [])


@pytest.mark.parametrize("weights", [[1, 1, 1], [0, 2, 1], [0.5, 3, 2]])
def test_energy_table_is_minus_the_cut_weight(weights, capsys):
    q = QAOA(3, Hamiltonian_MaxCut(TRIANGLE, weights))
    assert q.exp_list == pytest.approx([dense_energy(3, TRIANGLE, weights, i) for i in range(8)])
    terms = dict((tuple(t[0]), t[1]) for t in q.H_p)
    assert terms[()] == pytest.approx(-0.5 * sum(weights))


def test_uniform_and_equal_energies(capsys):
    q = QAOA(2, vorp.PauliOperator(3.0))
    assert q.min_id_list == [0, 1, 2, 3] and q.gap_list == [3.0]
    # a ground energy above the old search's sentinel still finds every ground state
    big = QAOA(2, vorp.PauliOperator(20000.0) + vorp.PauliOperator("Z0", 1.0))
    assert big.min_id_list == [1, 3] and big.min_v == 19999.0


def test_evaluation_of_the_uniform_superposition(triangle):
    q, _ = triangle
    assert q.expectation([]) == pytest.approx(-1.5)
    assert q.possibility_of_opt([]) == pytest.approx(0.75)
    assert len(q.iter_exp) == 1


def test_expectation_matches_a_dense_simulation(triangle):
    q, _ = triangle
    beta, gamma = [0.3, 0.7], [0.4, 1.1]
    n = 3
    state = np.ones(2 ** n) / np.sqrt(2 ** n)
    energies = np.array(q.exp_list)
    x = np.array([[0, 1], [1, 0]])
    for b, g in zip(beta, gamma, strict=False):
        state = np.exp(-1j * g * energies) * state      # exp(-i g H_P) up to the constant's phase
        rx = np.cos(b) * np.eye(2) + 1j * np.sin(b) * x  # RX(-2b)
        op = rx
        for _ in range(n - 1):
            op = np.kron(op, rx)
        state = op @ state
    assert q.expectation(beta + gamma) == pytest.approx(float(np.abs(state) ** 2 @ energies), abs=1e-10)


def test_circuit_shapes():
    m = vorp.CPUQVM()
    m.initQVM()
    qs = m.qAlloc_many(3)
    assert gates(pauli_zoperator_to_circuit([({}, -1.5)], qs, 0.3)) == []
    assert gates(pauli_zoperator_to_circuit([({1: "Z"}, 0.5)], qs, 0.3)) == [("RZ", (1,), (0.3,))]
    three = gates(pauli_zoperator_to_circuit([({0: "Z", 1: "Z", 2: "Z"}, 0.25)], qs, 2.0))
    assert [g[:2] for g in three] == [("CNOT", (0, 1)), ("CNOT", (1, 2)), ("RZ", (2,)), ("CNOT", (1, 2)),
                                      ("CNOT", (0, 1))]
    assert three[2][2] == (1.0,)
    assert gates(pauli_zoperator_to_circuit([({0: "Z"}, 1.0)], qs)) == [("RZ", (0,), (round(2 * np.pi, 12),))]
    q = QAOA.__new__(QAOA)
    q.n_qubits, q.H_p = 3, Hamiltonian_MaxCut(TRIANGLE, [1, 1, 1]).toHamiltonian(1)
    assert gates(q.U_mixer(qs, 0.5)) == [("RX", (i,), (-1.0,)) for i in range(3)]
    assert [g[0] for g in gates(q.prep_state([], qs))] == ["H"] * 3
    layered = gates(q.prep_state([0.1, 0.2, 0.3, 0.4, 9.9], qs))
    rz = [g[2][0] for g in layered if g[0] == "RZ"]
    rx = [g[2][0] for g in layered if g[0] == "RX"]
    assert rz == pytest.approx([0.3] * 3 + [0.4] * 3) and rx == pytest.approx([-0.2] * 3 + [-0.4] * 3)


def test_interp():
    assert INTERP([1.0], [2.0]) == [1.0, 1.0, 2.0, 2.0]
    a, c = [1.0, 2.0, 4.0], [3.0, 6.0, 9.0]
    assert INTERP(a, c) == pytest.approx([1, 1 / 3 + 4 / 3, 4 / 3 + 4 / 3, 4, 3, 1 + 4, 4 + 3, 9])


def test_bounds_and_starts(triangle):
    q, _ = triangle
    init, bound = q.beta_gamma_params_bound_init(4, np.pi / 4, np.pi, [], [], [0.1, 0.2, 0.3], [0.4, 0.5, 0.6])
    assert bound == [(0, np.pi / 4)] * 4 + [(0, 2 * np.pi)] * 4 and len(init) == 8
    init, bound = q.beta_gamma_params_bound_init(2, 0.5, 1.0, [0.1], [0.2], [], [])
    assert init[0] == 0.1 and init[2] == 0.2 and bound == [(0, 0.5)] * 2 + [(0, 1.0)] * 2


def test_k4_reaches_the_known_depth_one_and_two_energies(capsys):
    np.random.seed(0)
    q = QAOA(4, Hamiltonian_MaxCut(K4, [1] * 6))
    info, params_info, exp_list = q.run(layer=3, N_random=5)
    assert info.shape == (4, 3) and exp_list is q.exp_list
    assert info[0, 0] == pytest.approx(-3.6975, abs=2e-3)
    assert info[0, 1] <= -3.99 and info[2, 1] >= 0.95
    assert info[1, 1] == pytest.approx(1 - info[0, 1] / -4.0)
    assert list(info[3]) == sorted(info[3]) and info[3, 2] == len(q.iter_exp)
    assert [len(p) for p in params_info] == [2, 4, 6]
    assert q.possibility_of_opt(params_info[1]) == pytest.approx(info[2, 1])
    assert q.iter > 0 and "Iteration : " in capsys.readouterr().out


def test_layer_two_without_improvement_raises_instead_of_ending_the_process(triangle, monkeypatch):
    q, _ = triangle
    with pytest.raises(RuntimeError, match="Layer 2 result not better than layer 1"):
        q.assert_beta_opt([], 2)
    assert q.assert_beta_opt([], 3) is None


def test_depth_one_without_improvement_keeps_the_zero_angles(triangle, monkeypatch):
    q, _ = triangle
    monkeypatch.setattr("pytavlo.qnn.qaoa.qaoa.minimize", lambda f, x0, **kw: type("R", (), {"x": np.zeros(len(x0))}))
    with pytest.raises(RuntimeError, match="Layer 2"):
        q.run(layer=2, N_random=1)
    # depth 2 got a full start vector, so the minimiser ran there (and found no improvement)
    assert len(q.iter_exp) >= 3


@pytest.mark.parametrize("value, cells", [
    ([[1, 2, 3], [4, 5]], {(0, 0): 1, (1, 0): 2, (2, 0): 3, (0, 1): 4, (1, 1): 5}),
    ([], {}),
])
def test_spreadsheet_is_the_transpose(tmp_path, capsys, value, cells):
    path = str(tmp_path / "out.xls")
    write_excel_xls(path, "sheet", value)
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("value = ") and out[-1] == "Excel data successfully written to " + path
    sheet = xlrd.open_workbook(path).sheet_by_name("sheet")
    read = {(r, c): sheet.cell_value(r, c) for r in range(sheet.nrows) for c in range(sheet.ncols)
            if sheet.cell_value(r, c) != ""}
    assert read == cells


def test_spreadsheet_of_an_info_table(tmp_path, capsys):
    info = np.arange(40, dtype=float).reshape(4, 10)
    path = str(tmp_path / "info.xls")
    write_excel_xls(path, "exp_r_poss_iter", info)
    sheet = xlrd.open_workbook(path).sheet_by_index(0)
    assert (sheet.nrows, sheet.ncols) == (10, 4) and sheet.cell_value(3, 2) == info[2][3]


def test_depth_one_runs(triangle):
    q, _ = triangle
    np.random.seed(0)
    info, params_info, _ = q.run(layer=1, N_random=2)
    assert info.shape == (4, 1) and len(params_info) == 1 and len(params_info[0]) == 2
    assert info[0, 0] < q.expectation([0, 0]) and info[0, 0] >= q.min_v


@pytest.mark.parametrize("make, run, match", [
    (lambda: QAOA(3, Hamiltonian_MaxCut(TRIANGLE, [1, 1, 1])), dict(layer=0), "layer should be a depth"),
    (lambda: QAOA(3, Hamiltonian_MaxCut(TRIANGLE, [1, 1, 1])), dict(layer=None), "layer should be a depth"),
    (lambda: QAOA(3, Hamiltonian_MaxCut(TRIANGLE, [1, 1, 1])), dict(layer=2, N_random=0), "N_random should be"),
    (lambda: QAOA(3, Hamiltonian_MaxCut([], [])), dict(layer=1), "ground energy is 0"),
    (lambda: QAOA(3, Hamiltonian_MaxCut(TRIANGLE, [0, 0, 0])), dict(layer=1), "ground energy is 0"),
    (lambda: QAOA(3, Hamiltonian_MaxCut(TRIANGLE, [-1, -2, -1])), dict(layer=1), "ground energy is 0"),
    (lambda: QAOA(3, Hamiltonian_MaxCut(TRIANGLE, [1, 1])), None, "j_list has 2 weights for 3 edges"),
    (lambda: QAOA(3, Hamiltonian_MaxCut(TRIANGLE, [1, 1, 1, 5])), None, "j_list has 4 weights for 3 edges"),
    (lambda: QAOA(3, Hamiltonian_MaxCut(TRIANGLE, [1, np.nan, 1])), None, r"edge 1 \(1, 2\): its weight must be"),
    (lambda: QAOA(3, Hamiltonian_MaxCut(TRIANGLE, [1, 1, np.inf])), None, "weight must be a finite number"),
    (lambda: QAOA(3, Hamiltonian_MaxCut([(0, 1), (1, 5)], [1, 1])), None, r"qubits \[5\], beyond the 3 qubits"),
    (lambda: QAOA(3, Hamiltonian_MaxCut([(0, 1), (-1, 2)], [1, 1])), None, "edge 1 .*got -1"),
    (lambda: QAOA(0, Hamiltonian_MaxCut(TRIANGLE, [1, 1, 1])), None, "n_qubits should be"),
])
def test_problems_and_runs_that_cannot_be_solved_are_refused(make, run, match, capsys):
    with pytest.raises(ValueError, match=match):
        make().run(**run)
    assert "Iteration" not in capsys.readouterr().out


@pytest.mark.parametrize("sheet, value, match", [
    ("big", [[0.0]] * 257, r"sheet 'big': the .xls format holds at most 256 columns, value has 257 rows"),
    ("big", [[1.0], [0.0] * 65537], r"sheet 'big': the .xls format holds at most 65536 rows, row 1 of value has 65537"),
    ("big", [[1.0]] * 27 + [["x", 2.0, "y" * 32768]],
     r"sheet 'big': the .xls format holds at most 32767 characters in a cell, value\[27\]\[2\] \(cell AB3\) has 32768"),
    ("", [[1.0]], r"sheet '': a sheet name of the .xls format has 1 to 31 characters, not 0"),
    ("s" * 32, [[1.0]], r"sheet 's{32}': a sheet name of the .xls format has 1 to 31 characters, not 32"),
    ("'q", [[1.0]], r"sheet \"'q\": a sheet name of the .xls format does not begin with an apostrophe"),
    ("depth 1/2", [[1.0]],
     r"sheet 'depth 1/2': a sheet name .* holds none of \[ \] : \\ \? / \* and NUL, this one holds '/'"),
])
def test_spreadsheet_limits_are_refused_before_writing(tmp_path, capsys, sheet, value, match):
    path = tmp_path / "big.xls"
    with pytest.raises(ValueError, match=match):
        write_excel_xls(str(path), sheet, value)
    assert not path.exists() and capsys.readouterr().out == ""


def test_spreadsheet_of_numpy_numbers_and_a_long_column_prints_one_short_line(tmp_path, capsys):
    path = str(tmp_path / "n.xls")
    column = list(np.arange(65536, dtype=np.int64))
    write_excel_xls(path, "n", [column, [np.float32(0.5), np.bool_(True), np.int8(3)]])
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 2 and len(out[0]) < 200 and out[0].endswith("(65539 values)")
    sheet = xlrd.open_workbook(path).sheet_by_index(0)
    assert sheet.nrows == 65536 and sheet.cell_value(65535, 0) == 65535
    assert [sheet.cell_value(r, 1) for r in range(3)] == [0.5, True, 3]
