"""Running functions in Python threads of their own, started together, for the tests of threads."""
import threading


def run_together(functions):
    """The results of calling every function in a thread of its own, the threads started at once
    (each waits at a barrier for the others); the first error of any thread is raised here."""
    results, errors = [None] * len(functions), []
    start = threading.Barrier(len(functions))

    def run(i):
        try:
            start.wait()
            results[i] = functions[i]()
        except BaseException as e:  # noqa: BLE001 (raised in the calling thread below)
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(functions))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results
