"""A quantum GAN learns a log-normal distribution on the grid 0, 1, ..., 7 (three qubits).

The generator is a circuit whose basis-state probabilities are the generated distribution over the
grid; a small classical network is the discriminator. Training keeps the parameters of its best
batch in a `.npz` record in the result folder (owner-only, replaced atomically); `eval` draws the
generated against the real distribution and the loss curves into two PNG files there.

    python examples/qgan_lognormal.py [--out FOLDER]
"""
import argparse
import contextlib
import io
import os

import numpy as np

from pytavlo.optim import Adam
from pytavlo.qnn.qgan.lorbent import QGANAPI
from pytavlo.utils.initializer import set_random_seed


def main(out="qgan_results"):
    np.random.seed(3)
    set_random_seed(0)
    data = np.random.lognormal(mean=1, sigma=1, size=3000)   # one dimension; values beyond 7 are dropped
    qgan = QGANAPI(data, num_qubits=3, batch_size=300, num_epochs=60, bounds=[0.0, 7.0], reps=1, metric="kl",
                   tol_rel_ent=0.1, if_save_param_dir=out,
                   opt_g=lambda p: Adam(p, lr=0.01, beta1=0.7, beta2=0.99, amsgrad=True),
                   opt_d=lambda p: Adam(p, lr=0.01, amsgrad=True))
    before = qgan.eval_metric(None, "kl")
    with contextlib.redirect_stdout(io.StringIO()):          # training prints the losses of every batch
        qgan.train()
    params = qgan.get_trained_quantum_parameters()            # read back from the record in `out`
    after = qgan.eval_metric(params, "kl")
    qgan.eval(data)                                           # the two figures
    print(f"KL divergence to the data: {before:.4f} before training, {after:.4f} after")
    kinds = ("_trained_qgan_param.npz", "_PDF.png", "_loss_curve.png")
    print("files:", ", ".join(k for k in kinds for name in os.listdir(out) if name.endswith(k)))
    return before, after


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default="qgan_results")
    main(ap.parse_args().out)
