from pytavlo._core import tavlo
class no_grad:
    def __enter__(self):
        self.prev = tavlo.is_grad_enabled(); tavlo.set_grad_enabled(False)
    def __exit__(self, *a):
        tavlo.set_grad_enabled(self.prev)
class enable_grad(no_grad):
    def __enter__(self):
        self.prev = tavlo.is_grad_enabled(); tavlo.set_grad_enabled(True)
class set_grad_enabled:
    def __init__(self, mode):
        self.prev = tavlo.is_grad_enabled(); self.mode = bool(mode); tavlo.set_grad_enabled(self.mode)
    def __enter__(self): tavlo.set_grad_enabled(self.mode)
    def __exit__(self, *a): tavlo.set_grad_enabled(self.prev)
