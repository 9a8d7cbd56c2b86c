# pylint: disable=invalid-name
"""QAOA demo"""
import copy
import heapq
import math
import numbers
import os

import numpy as np
import pymorsk as vorp
from pytavlo._extras import needs_extra

with needs_extra:
    import xlwt
    from networkx import random_regular_graph
    from scipy.optimize import minimize


# the legacy .xls format: rows and columns of one sheet, characters of a text cell and of a sheet name
_XLS_MAX_ROWS = 65536
_XLS_MAX_COLUMNS = 256
_XLS_MAX_TEXT = 32767
_XLS_MAX_SHEET_NAME = 31
_XLS_SHEET_NAME_BANNED = "[]:\\?/*\x00"
_SHOWN = 120


def _cell(v):
    """A cell value xlwt stores: NumPy numbers as the interpreter's numbers."""
    return v.item() if isinstance(v, np.generic) else v


def _one_line(value, count):
    """`value` as one printed line of at most about _SHOWN characters."""
    text = " ".join(str(value).split())
    if len(text) <= _SHOWN:
        return text
    return text[:_SHOWN] + f" ... ({count} values)"


def _sheet_name_fault(name):
    """Why the .xls format takes no sheet of the name `name`, or None."""
    if not 1 <= len(name) <= _XLS_MAX_SHEET_NAME:
        return f"a sheet name of the .xls format has 1 to {_XLS_MAX_SHEET_NAME} characters, not {len(name)}"
    if name.startswith("'"):
        return "a sheet name of the .xls format does not begin with an apostrophe"
    for c in name:
        if c in _XLS_SHEET_NAME_BANNED:
            return f"a sheet name of the .xls format holds none of [ ] : \\ ? / * and NUL, this one holds {c!r}"
    return None


def _cell_name(row, column):
    """The spreadsheet's name of a cell counted from 0: row 0, column 27 is AB1."""
    letters, column = "", column + 1
    while column:
        column, r = divmod(column - 1, 26)
        letters = chr(ord("A") + r) + letters
    return f"{letters}{row + 1}"


def write_excel_xls(path, sheet_name, value):
    """Write the results to an Excel sheet.

    Element [i][j] of `value` goes to row j, column i. A sheet of the .xls format holds at most
    65536 rows and 256 columns, a text cell at most 32767 characters, and a sheet name has 1 to 31
    characters, none of [ ] : \\ ? / * and no apostrophe in front: a `value` or a name beyond that is
    refused before anything is written.

    :param path: Excel file path
    :param sheet_name: A string
    :param value: Results to be written, a 2D list
    """
    fault = _sheet_name_fault(sheet_name) if isinstance(sheet_name, str) else None
    if fault:
        raise ValueError(f"sheet {sheet_name!r}: {fault}")
    index = len(value)
    if index > _XLS_MAX_COLUMNS:
        raise ValueError(f"sheet {sheet_name!r}: the .xls format holds at most {_XLS_MAX_COLUMNS} columns, "
                         f"value has {index} rows (one column each)")
    for i in range(index):
        if len(value[i]) > _XLS_MAX_ROWS:
            raise ValueError(f"sheet {sheet_name!r}: the .xls format holds at most {_XLS_MAX_ROWS} rows, "
                             f"row {i} of value has {len(value[i])} values (one row each)")
    for i in range(index):
        for j, v in enumerate(value[i]):
            if isinstance(v, str) and len(v) > _XLS_MAX_TEXT:
                raise ValueError(f"sheet {sheet_name!r}: the .xls format holds at most {_XLS_MAX_TEXT} characters in "
                                 f"a cell, value[{i}][{j}] (cell {_cell_name(j, i)}) has {len(v)}")
    print("value = ", _one_line(value, sum(len(value[i]) for i in range(index))))
    workbook = xlwt.Workbook()
    sheet = workbook.add_sheet(sheet_name)
    for i in range(index):
        for j in range(len(value[i])):
            sheet.write(j, i, _cell(value[i][j]))
    workbook.save(path)
    print("Excel data successfully written to", path)


def Hamiltonian_MaxCut(edge_list=None, j_list=None):
    """Generate the MaxCut problem Hamiltonian from a random graph.

    Every edge k = (i, j) adds w_k * (0.5 * Z_i Z_j - 0.5), so the energy of a basis state is minus
    the weight of its cut. `j_list` holds one weight per edge, in the order of `edge_list`; another
    number of weights is refused with a ValueError.
    """
    edges = list(edge_list)
    if len(j_list) != len(edges):  # a weight left over is as much a mistake as one missing
        raise ValueError(f"j_list has {len(j_list)} weights for {len(edges)} edges: one weight per edge")
    hamiltonian = vorp.PauliOperator(0)
    for k, edge in enumerate(edges):
        i, j = edge[0], edge[1]
        for v in (i, j):
            if isinstance(v, bool) or not isinstance(v, (int, np.integer)) or v < 0:
                raise ValueError(f"edge {k} {tuple(edge)!r}: a vertex is the index of its qubit, an int of at "
                                 f"least 0, got {v!r}")
        weight = j_list[k]
        if isinstance(weight, bool) or not isinstance(weight, numbers.Real) or not math.isfinite(weight):
            raise ValueError(f"edge {k} {tuple(edge)!r}: its weight must be a finite number, got {weight!r}")
        word = "Z" + str(i) + " Z" + str(j)
        hamiltonian -= (vorp.PauliOperator(0.5) - vorp.PauliOperator(word, 0.5)) * j_list[k]
    return hamiltonian


def INTERP(beta, gamma):
    """Starting angles of depth q + 1 from the optimum of depth q (linear interpolation)."""
    q = len(beta)

    def grow(old):
        new = [old[0]]
        for i in range(1, q):
            new.append(i / q * old[i - 1] + (q - i) / q * old[i])
        new.append(old[-1])
        return new

    new_gamma = grow(gamma)
    new_beta = grow(beta)
    return list(new_beta) + list(new_gamma)


def pauli_zoperator_to_circuit(operator, qubits, input_ang=np.pi):
    """Generate the quantum circuit for exp(-i * input_ang * operator)

    Every factor of every term counts as Z; a constant term only changes the global phase.
    """
    circuit = vorp.Brelvic()
    for term in operator:
        index_list = list(term[0].keys())
        ang = term[1] * input_ang
        m = len(index_list)
        if m == 0:
            continue
        if m == 1:
            circuit << vorp.RZ(qubits[index_list[0]], 2 * ang)
            continue
        chain = [qubits[i] for i in index_list]
        for j in range(m - 1):
            circuit << vorp.CNOT(chain[j], chain[j + 1])
        circuit << vorp.RZ(chain[m - 1], 2 * ang)
        for j in range(m - 1):
            circuit << vorp.CNOT(chain[m - 2 - j], chain[m - 1 - j])
    return circuit


def _state_of(n_qubits, circuit_of):
    """Run the circuit that ``circuit_of(qubits)`` builds on a fresh simulator; its amplitudes."""
    machine = vorp.CPUQVM()
    machine.initQVM()
    qubits = machine.qAlloc_many(n_qubits)
    machine.directly_run(circuit_of(qubits))
    state = machine.get_qstate()
    machine.finalize()
    return state


class QAOA:
    """
    Example::

        import os
        import numpy as np
        from networkx import random_regular_graph
        from pytavlo.qnn.qaoa.qaoa import QAOA, Hamiltonian_MaxCut, write_excel_xls

        N, R, P = 4, 20, 10
        os.makedirs("./qaoa_result", exist_ok=True)
        exp_file = "./qaoa_result/exp.xls"
        params_file = "./qaoa_result/params.xls"
        edge = random_regular_graph(3, N).edges
        j_list = [1] * len(edge)
        H_u3r = Hamiltonian_MaxCut(edge_list=edge, j_list=j_list)
        qaoa_class = QAOA(N, H_u3r)
        info, params_info, _ = qaoa_class.run(layer=P, N_random=R, method="L-BFGS-B", tol=1e-5,
                                              period_gamma=0.5 * np.pi)
        write_excel_xls(exp_file, "exp_r_poss_iter", info)
        write_excel_xls(params_file, "beta_gamma", params_info)
    """

    def __init__(self, n_qubits=None, Hamiltonian=None):
        if isinstance(n_qubits, bool) or not isinstance(n_qubits, (int, np.integer)) or n_qubits < 1:
            raise ValueError(f"n_qubits should be a positive number of qubits, got {n_qubits!r}")
        self.n_qubits = n_qubits
        self.H_p = Hamiltonian.toHamiltonian(1)
        beyond = sorted({q for term in self.H_p for q in term[0] if q >= n_qubits})
        if beyond:
            raise ValueError(f"the Hamiltonian acts on qubits {beyond}, beyond the {n_qubits} qubits of the problem")
        self.exp_list = self.exp_of_string()
        self.min_v, self.min_id_list, self.gap_list = self.allmin_of_list()
        self.iter = 0
        self.iter_exp = []

    def exp_of_string(self):
        """calculate the energy of each basis state"""
        n = self.n_qubits
        table = [0] * 2 ** n
        bits = [0] * n
        for i in range(2 ** n):
            j = i
            for k in range(n):
                bits[k] = j % 2
                j = j // 2
            for term in self.H_p:
                keys, coeff = term[0], term[1]
                value = coeff
                for q in keys:
                    value = value * (-1) ** bits[q]
                table[i] += value
        return table

    def allmin_of_list(self):
        """find the groud state"""
        energies = copy.deepcopy(self.exp_list)
        levels = list(set(energies))
        min_v = min(energies)
        # every index at the ground energy, by a direct scan (exact equality, ascending)
        min_id_list = [i for i, e in enumerate(energies) if e == min_v]
        print("min value = ", min_v)
        print("number of opt: ", len(min_id_list))
        gap_list = heapq.nsmallest(2, levels)
        print("gap_list = ", gap_list)
        return min_v, min_id_list, gap_list

    def U_mixer(self, qubits, beta):
        """For the k-th layer (1 <= k <= p), implement exp(-i * beta_k * H_B), where H_B = -1 * Σ X_i"""
        circuit = vorp.Brelvic()
        for i in range(self.n_qubits):
            circuit << vorp.RX(qubits[i], -2 * beta)
        return circuit

    def U_cost(self, qubits, gamma):
        """For the k-th layer (1 <= k <= p), implement exp(-i * gamma_k * H_P)"""
        return pauli_zoperator_to_circuit(self.H_p, qubits, gamma)

    def prep_state(self, params, qubits):
        """Construct the QAOA circuit for p layers."""
        circuit = vorp.Brelvic()
        p = int(len(params) * 0.5)
        beta = params[:p]
        gamma = params[p:]
        circuit << vorp.hadamard_circuit(qubits)
        for i in range(p):
            circuit << self.U_cost(qubits, gamma[i]) << self.U_mixer(qubits, beta[i])
        return circuit

    def expectation(self, params):
        state = _state_of(self.n_qubits, lambda qubits: self.prep_state(params, qubits))
        value = 0
        for i, amplitude in enumerate(state):
            value += abs(amplitude) ** 2 * self.exp_list[i]
        self.iter_exp.append(value)
        return value

    def verb_func(self, params):
        self.iter += 1
        print("Iteration : ", self.iter, " exp = ", self.iter_exp[-1], "len of exp = ", len(self.iter_exp))
        print("params = ", params)
        return False

    def possibility_of_opt(self, params):
        state = _state_of(self.n_qubits, lambda qubits: self.prep_state(params, qubits))
        value = 0
        for i in self.min_id_list:
            value += abs(state[i]) ** 2
        return value

    def beta_gamma_params_bound_init(self, p, period_beta, period_gamma, beta_opt_1, gamma_opt_1, beta_opt,
                                     gamma_opt):
        if p == 1:
            params_init = list(np.random.uniform(0, period_beta, p)) + list(np.random.uniform(0, period_gamma, p))
            bound = [(0, period_beta)] * p + [(0, period_gamma)] * p
        elif p == 2:
            params_init = (list(beta_opt_1) + list(np.random.uniform(0, period_beta, p - 1))
                           + list(gamma_opt_1) + list(np.random.uniform(0, period_gamma, p - 1)))
            bound = [(0, period_beta)] * p + [(0, period_gamma)] * p
        else:
            params_init = INTERP(beta_opt, gamma_opt)
            bound = [(0, period_beta)] * p + [(0, 2 * period_gamma)] * p
        return params_init, bound

    def _keep(self, exp_inter, beta_inter, gamma_inter, names):
        """Print and return the new optimum (deep copies of its angles) and its angle list."""
        beta, gamma = copy.deepcopy(beta_inter), copy.deepcopy(gamma_inter)
        print("\n exp_opt={} \n {}={} \n {}={}".format(exp_inter, names[0], beta, names[1], gamma))
        params = list(beta) + list(gamma)
        self._poss_of_opt = self.possibility_of_opt(params)
        print("poss of opt = ", self._poss_of_opt)
        return beta, gamma, params

    def compute_params_opt(self, p, params_opt, exp_inter, exp_opt, beta_inter, gamma_inter, beta_opt_1,
                           gamma_opt_1, beta_opt, gamma_opt):
        if p == 1:
            if exp_inter < exp_opt:
                beta_opt_1, gamma_opt_1, params_opt = self._keep(exp_inter, beta_inter, gamma_inter,
                                                                 ("beta_opt1", "gamma_opt1"))
                exp_opt = exp_inter
        elif p != 2 or exp_inter < exp_opt:
            beta_opt, gamma_opt, params_opt = self._keep(exp_inter, beta_inter, gamma_inter,
                                                         ("beta_opt", "gamma_opt"))
            exp_opt = exp_inter
        return params_opt, exp_opt, beta_opt, gamma_opt, beta_opt_1, gamma_opt_1

    def assert_beta_opt(self, beta_opt, p):
        if p == 2 and len(beta_opt) != p:
            message = ("\n!!! Layer 2 result not better than layer 1, likely insufficient random initial "
                       "parameter trials !!!")
            print(message)
            raise RuntimeError(message.strip())

    def run(self, layer=None, N_random=20, method="L-BFGS-B", tol=1e-5, options=None, period_beta=0.25 * np.pi,
            period_gamma=np.pi):
        """Run the QAOA algorithm for the MaxCut problem.

        Depth by depth, minimise the exact energy over the 2p angles: ``N_random`` random starts at
        depths 1 and 2, one interpolated start at every later depth. Returns (info, params_info,
        exp_list): info is a 4 x layer array (per depth: kept energy, 1 - energy / ground energy,
        probability of the ground states, number of energy evaluations so far); params_info holds
        the kept angle vector of every depth.
        """
        if isinstance(layer, bool) or not isinstance(layer, (int, np.integer)) or layer < 1:
            raise ValueError(f"layer should be a depth of at least 1, got {layer!r}")
        if isinstance(N_random, bool) or not isinstance(N_random, (int, np.integer)) or N_random < 1:
            raise ValueError(f"N_random should be a number of random starts of at least 1, got {N_random!r}")
        if self.min_v == 0:
            raise ValueError("the ground energy is 0 (a graph without edges, or no cut of positive weight): there "
                             "is no cut to approximate")
        if options is None:
            options = {"eps": 0.001}
        Np_random = [1] * layer
        # random starts at depths 1 and 2, as far as the run goes
        for p in range(min(layer, 2)):
            Np_random[p] = N_random
        params_opt = []
        params_info = []
        exp_opt = self.expectation([0, 0])
        beta_opt, gamma_opt, beta_opt_1, gamma_opt_1 = [], [], [], []
        info = np.zeros([4, layer])
        self._poss_of_opt = self.possibility_of_opt([0, 0])
        for p in range(1, layer + 1):
            for n_random in range(Np_random[p - 1]):
                print("\n\nlayer: ", p, "  n_random: ", n_random)
                params_init, bound = self.beta_gamma_params_bound_init(p, period_beta, period_gamma, beta_opt_1,
                                                                       gamma_opt_1, beta_opt, gamma_opt)
                final = minimize(self.expectation, params_init, jac=False, bounds=bound, method=method,
                                 callback=self.verb_func, tol=tol, options=options)
                exp_inter = self.expectation(final.x)
                beta_inter = final.x[:p]
                gamma_inter = final.x[p:]
                print("n_random={} exp_opt={} exp_inter={}".format(n_random, exp_opt, exp_inter))
                (params_opt, exp_opt, beta_opt, gamma_opt, beta_opt_1,
                 gamma_opt_1) = self.compute_params_opt(p, params_opt, exp_inter, exp_opt, beta_inter, gamma_inter,
                                                        beta_opt_1, gamma_opt_1, beta_opt, gamma_opt)
            if p == 1 and len(beta_opt_1) == 0:
                # no start beat the all-zero angles, whose energy is the kept one: keep them
                beta_opt_1, gamma_opt_1 = np.zeros(1), np.zeros(1)
                params_opt = [0.0, 0.0]
            self.assert_beta_opt(beta_opt, p)
            info[0, p - 1] = exp_opt
            info[1, p - 1] = 1 - exp_opt / self.min_v
            info[2, p - 1] = self._poss_of_opt
            info[3, p - 1] = len(self.iter_exp)
            params_info.append(params_opt)
        return info, params_info, self.exp_list


if __name__ == "__main__":
    N = 4
    R = 20
    P = 10
    exp_file = os.path.join(os.curdir, "exp.xls")
    params_file = os.path.join(os.curdir, "params.xls")
    for _r in range(1):
        edge = random_regular_graph(3, N).edges
        j_list = [1] * len(edge)
        print("edge: ", edge)
        H_u3r = Hamiltonian_MaxCut(edge_list=edge, j_list=j_list)
        qaoa_class = QAOA(N, H_u3r)
        info, params_info, _ = qaoa_class.run(layer=P, N_random=20, method="L-BFGS-B", tol=1e-5,
                                              period_gamma=0.5 * np.pi)
