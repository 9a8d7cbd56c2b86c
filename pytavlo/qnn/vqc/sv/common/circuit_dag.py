"""Layers of a recorded circuit's dependency graph, for the block-diagonal metric tensor."""
_PARAMETRIC = frozenset({"rx", "ry", "rz", "phaseshift", "u1"})


def _wires_of(rec):
    w = rec["wires"]
    if isinstance(w, int):
        return [w]
    return [int(v) for v in w]


class CircuitGraph:
    """The gate records of `op_history` as a dependency graph (an op depends on the last earlier op
    on each of its wires). A parametrised op's layer is the number of parametrised ops on its
    longest path of predecessors, so the ops of one layer never depend on each other."""

    def __init__(self, op_history, wires, train_params_indices):
        self.wires = list(wires)
        self.train_params_indices = train_params_indices
        self.records = [rec for rec in op_history if rec.get("wires") is not None and not rec["name"].startswith(
            "measure_")]
        self.preds = []
        self.layer = []
        self.param_number = []
        last = {}
        depth = []
        number = 0
        for k, rec in enumerate(self.records):
            preds = sorted({last[w] for w in _wires_of(rec) if w in last})
            d = 0
            for p in preds:
                d = max(d, depth[p] + (1 if self._is_param(p) else 0))
            depth.append(d)
            self.preds.append(preds)
            if rec.get("params") is not None:
                self.param_number.append(number)
                number += 1
            else:
                self.param_number.append(None)
            for w in _wires_of(rec):
                last[w] = k
        self.depth = depth

    def _is_param(self, k):
        return self.records[k].get("params") is not None

    def _ancestors(self, ks):
        seen, stack = set(), list(ks)
        while stack:
            k = stack.pop()
            for p in self.preds[k]:
                if p not in seen:
                    seen.add(p)
                    stack.append(p)
        return sorted(seen)

    def iterate_parametrized_layers(self):
        """Yields (records before the layer, the layer's records, their parameter numbers, None) for
        every layer of parametrised ops, in circuit order."""
        layers = {}
        for k in range(len(self.records)):
            if self._is_param(k):
                layers.setdefault(self.depth[k], []).append(k)
        for d in sorted(layers):
            ks = layers[d]
            queue = [self.records[k] for k in self._ancestors(ks)]
            yield queue, [self.records[k] for k in ks], [self.param_number[k] for k in ks], None
