"""Small helpers of pipeline configurations: readers with defaults, a duplicate-key check and a JSON
encoder that writes large numbers in scientific notation."""
import collections
import collections.abc
import json
import math


class ScientificNotationEncoder(json.JSONEncoder):
    """
    This class overrides ``json.dumps`` default formatter.

    This version keeps everything as normal except formats numbers bigger than 1e3 using scientific notation.

    Just pass ``cls=ScientificNotationEncoder`` to ``json.dumps`` to activate it
    """

    def _key_text(self, key):
        # keys go through the standard string encoder, so quotes, backslashes and control characters are escaped
        return json.encoder.encode_basestring_ascii(format(key, "")) if self.ensure_ascii \
            else json.encoder.encode_basestring(format(key, ""))

    def iterencode(self, o, _one_shot=False, level=0):
        indent = self.indent if self.indent is not None else 4
        prefix_close = " " * level * indent
        level += 1
        prefix = " " * level * indent
        if isinstance(o, bool):
            return "true" if o else "false"
        if isinstance(o, (float, int)):
            if isinstance(o, float) and not math.isfinite(o):
                raise ValueError("Out of range float values are not JSON compliant: " + repr(o))
            if o > 1e3:
                return f"{o:e}"
            return f"{o}"
        if isinstance(o, collections.abc.Mapping):
            items = o.items()
            if self.sort_keys:
                items = sorted(items)
            x = [f'\n{prefix}{self._key_text(k)}: {self.iterencode(v, level=level)}' for k, v in items]
            return "{" + ", ".join(x) + f"\n{prefix_close}" + "}"
        if isinstance(o, collections.abc.Sequence) and not isinstance(o, str):
            return f"[{', '.join(map(self.iterencode, o))}]"
        return "\n, ".join(super().iterencode(o, _one_shot))


class DeepSpeedConfigObject(object):
    """
    For json serialization
    """

    def repr(self):
        return self.__dict__

    def __repr__(self):
        return json.dumps(self.__dict__, sort_keys=True, indent=4, cls=ScientificNotationEncoder)


def get_scalar_param(param_dict, param_name, param_default_value):
    return param_dict.get(param_name, param_default_value)


def get_list_param(param_dict, param_name, param_default_value):
    return param_dict.get(param_name, param_default_value)


def get_dict_param(param_dict, param_name, param_default_value):
    return param_dict.get(param_name, param_default_value)


def dict_raise_error_on_duplicate_keys(ordered_pairs):
    """Reject duplicate keys."""
    d = dict((k, v) for k, v in ordered_pairs)
    if len(d) != len(ordered_pairs):
        counter = collections.Counter([pair[0] for pair in ordered_pairs])
        keys = [key for key, value in counter.items() if value > 1]
        raise ValueError("Duplicate keys in DeepSpeed config: {}".format(keys))
    return d
