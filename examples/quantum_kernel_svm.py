"""Two classifiers of a two-class toy data set in the plane: a support vector machine on the
quantum kernel of the ZZ feature map, and the variational quantum classifier.

`QuantumKernel_Tavlo(n_qbits=2).evaluate(a, b)` gives the kernel matrix [len(a), len(b)] of the
rows of `a` against those of `b`, each entry the share of 1024 shots in which the feature map of one
row followed by the inverse map of the other returns to |00>. `vqc_qsvm` trains four angles per
layer with SPSA; its samples are rows of two features and its labels 0 and 1.

    python examples/quantum_kernel_svm.py [--out FOLDER]
"""
import argparse
import os

import numpy as np
from sklearn.svm import SVC

from pytavlo.qnn.svm.crostine import QuantumKernel_Tavlo, gen_vqc_qsvm_data, vqc_qsvm


def main(out="qsvm_results"):
    np.random.seed(3)
    # 20 training and 10 test points per class, labels 0 and 1, features in [0, 2 pi)
    train, test, train_label, test_label, class_map = gen_vqc_qsvm_data(training_size=20, test_size=10, gap=0.3)

    kernel = QuantumKernel_Tavlo(n_qbits=2)
    k_train = kernel.evaluate(train)            # [40, 40], symmetric, positive semidefinite
    k_test = kernel.evaluate(test, train)       # [20, 40]
    svc = SVC(kernel="precomputed").fit(k_train, train_label)
    print(f"quantum kernel SVM test accuracy: {svc.score(k_test, test_label):.2f}")

    model = vqc_qsvm(minibatch_size=40, maxiter=30, rep=3)
    model.train(train, train_label)
    probabilities, accuracy = model.predict(test, test_label)   # [20, 2] class probabilities
    print(f"variational classifier test accuracy: {accuracy:.2f}")

    os.makedirs(out, exist_ok=True)
    model.save_thetas(out)                      # vqc_qsvm_cir.png and the record vqc_qsvm_data.npz
    model.plot(train, test, train_label, test_label, class_map, save_dir=out)   # Crostine.png
    print("files:", ", ".join(sorted(os.listdir(out))))


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default="qsvm_results")
    main(ap.parse_args().out)
