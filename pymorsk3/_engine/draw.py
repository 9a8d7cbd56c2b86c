"""A PNG picture of a circuit, drawn with Matplotlib (Agg, no display)."""
from .program import ops_of
from pytavlo._extras import needs_extra


def _label(op):
    s = op.name
    if op.params:
        s += "(" + ",".join(f"{p:.3g}" if isinstance(p, float) else "p" for p in op.params) + ")"
    if op.dag:
        s += "\u2020"
    return s


def draw_png(prog, filename):
    with needs_extra:
        import matplotlib
    matplotlib.use("Agg", force=False)
    with needs_extra:
        from matplotlib.figure import Figure

    ops, n = ops_of(prog)
    n = max(n, 1)
    cols = max(len(ops), 1)
    fig = Figure(figsize=(min(2 + 0.9 * cols, 200), 1 + 0.6 * n))
    ax = fig.add_subplot(111)
    ax.set_xlim(-1, cols + 0.5)
    ax.set_ylim(-0.7, n - 0.3)
    ax.invert_yaxis()
    ax.axis("off")
    for q in range(n):
        ax.plot([-0.5, cols], [q, q], color="black", lw=0.8, zorder=0)
        ax.text(-0.7, q, f"q[{q}]", ha="right", va="center", fontsize=9)
    for x, op in enumerate(ops):
        wires = op.qubits + op.controls
        if not wires:
            continue
        if len(wires) > 1:
            ax.plot([x, x], [min(wires), max(wires)], color="black", lw=0.8, zorder=1)
        for c in op.controls:
            ax.plot(x, c, "o", color="black", ms=5, zorder=2)
        if op.name == "MEASURE":
            label = f"M\u2192c{op.cbit}"
        elif op.name == "BARRIER":
            for q in op.qubits:
                ax.plot([x, x], [q - 0.4, q + 0.4], color="grey", ls="--", lw=0.8)
            continue
        else:
            label = _label(op)
        for q in op.qubits:
            ax.text(x, q, label, ha="center", va="center", fontsize=7, zorder=3,
                    bbox=dict(boxstyle="square,pad=0.25", fc="white", ec="black", lw=0.8))
    fig.savefig(filename, format="png", dpi=100, bbox_inches="tight")
