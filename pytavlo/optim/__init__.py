"""Optimizers of the package."""
from pytavlo.optim.optimizer import Optimizer  # noqa: F401
from pytavlo.optim.sgd import SGD  # noqa: F401
from pytavlo.optim.adagrad import Adagrad  # noqa: F401
from pytavlo.optim.adadelta import Adadelta  # noqa: F401
from pytavlo.optim.rmsprop import RMSProp  # noqa: F401
from pytavlo.optim.adamax import Adamax  # noqa: F401
from pytavlo.optim.adam import Adam, AdamW  # noqa: F401
from pytavlo.optim.rotosolve import Rotosolve  # noqa: F401
