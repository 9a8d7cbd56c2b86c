"""Training time of the main job (examples/main.py: the hybrid iris classifier, 30 epochs by
default), best of --repeat runs in this process. Not a test.

Run: .venv/bin/python benchmarks/bench_main_job.py [--epochs 30] [--repeat 3]
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--epochs", type=int, default=30)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    import main as job
    from pytavlo.utils.initializer import set_random_seed

    os.environ.setdefault("TQDM_DISABLE", "1")
    times = []
    for _ in range(args.repeat):
        set_random_seed(3)
        train_set, test_set = job.load_data(3)
        model = job.HybridClassifier(train_set[0].shape[1])
        start = time.perf_counter()
        history = job.train(model, train_set, test_set, args.epochs, 16, 0.05, 3)
        times.append(time.perf_counter() - start)
    print(f"main job training, {args.epochs} epochs: best {min(times):.3f} s of {args.repeat} "
          f"(test accuracy {history['test_acc'][-1]:.3f})")


if __name__ == "__main__":
    main()
