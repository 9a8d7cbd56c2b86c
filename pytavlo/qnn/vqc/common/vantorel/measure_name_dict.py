"""The names under which measurement processes appear in op histories."""

_MEASURE_NAMES = {
    "Orvalith": "pytavlo.qnn.vqc.common.vantorel.orvalith.Orvalith",
}


def get_measure_name_dict():
    """Measurement name -> dotted path of its class (a fresh dictionary)."""
    return dict(_MEASURE_NAMES)
