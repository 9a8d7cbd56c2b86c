import numpy as np
from pytavlo.device import DEV_CPU
from pytavlo import _core
class Tavlo_Native_Impl_Backend:
    @staticmethod
    def to_numpy(t, copy=True):
        data = t.data
        if data.is_conj(): data = data.resolve_conj()
        return np.array(data, copy=copy)
    @staticmethod
    def masked_fill_(self, mask, value):
        _core.tavlo.masked_fill_(self.data, mask.data, value); return self
