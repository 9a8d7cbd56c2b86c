"""A text summary of a model: its classical layers and parameters, its qubits and its quantum gates."""
from pytavlo.nn import Module  # noqa: F401

from pytavlo.qnn.vqc import Corvane, Measurements, Operator


def _is(module, cls):
    return cls is not None and isinstance(module, cls)


def _children(module):
    """The module's direct children, a child registered under two names twice. Under the torch backend
    `modules()` is torch's walk of the whole tree from the module itself; the summary walks the tree
    itself, so it takes the registered children there."""
    children = module.modules()
    if isinstance(children, list):
        return children
    return [m for m in module._modules.values() if m is not None]


def model_summary(vqc_module: "Module"):
    """Returns the summary text of `vqc_module` (see `summary`)."""
    return summary(vqc_module)


def summary(vqc_module: "Module", s_dict=None):
    """
    Summarises the classical layers and quantum gates of a model.

    Only the leaves of the module tree are counted; a dictionary passed as `s_dict` receives the
    counters and may be passed again to sum several models.

    :param vqc_module: the model
    :param s_dict: dictionary of the counters, default None (a new one)
    :return: the summary text
    """
    if s_dict is None:
        s_dict = {}
    if len(s_dict) == 0:
        s_dict["gates"] = {}
        s_dict["pgates"] = 0
        s_dict["gates_num"] = 0
        s_dict["qp_num"] = 0
        s_dict["qnum"] = 0
        s_dict["cp_num"] = 0
        s_dict["clayer"] = {}
    class_name = vqc_module.__class__.__name__
    children = _children(vqc_module)
    if len(children) == 0:
        if _is(vqc_module, Operator):
            s_dict["gates_num"] += 1
            name = vqc_module.name
            if name in s_dict["gates"]:
                s_dict["gates"][name] += 1
            else:
                s_dict["gates"][name] = 1
            if name in Operator.parameterized_ops:
                s_dict["pgates"] += 1
                s_dict["qp_num"] += vqc_module.num_params
        elif _is(vqc_module, Measurements):
            pass
        elif _is(vqc_module, Corvane):
            s_dict["qnum"] = vqc_module.num_wires if vqc_module.num_wires >= s_dict["qnum"] else s_dict["qnum"]
        else:
            s_dict["cp_num"] += sum((p.numel() for p in vqc_module.parameters()), 0)
            if class_name not in s_dict["clayer"]:
                s_dict["clayer"][class_name] = 1
            else:
                s_dict["clayer"][class_name] += 1
    for child in children:
        summary(child, s_dict)
    return (
        "\n\n"
        + "###################" + class_name + " Summary#######################\n"
        + "\n"
        + "classic layers: " + str(s_dict["clayer"]) + "\n"
        + "total classic parameters: " + str(s_dict["cp_num"]) + "\n"
        + "\n"
        + "=========================================\n"
        + "qubits num: " + str(s_dict["qnum"]) + "\n"
        + "gates: " + str(s_dict["gates"]) + "\n"
        + "total quantum gates: " + str(s_dict["gates_num"]) + "\n"
        + "total quantum parameter gates: " + str(s_dict["pgates"]) + "\n"
        + "total quantum parameters: " + str(s_dict["qp_num"]) + "\n"
        + "#########################################################\n"
        + "    "
    )
