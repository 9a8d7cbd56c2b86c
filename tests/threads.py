"""Running functions in Python threads of their own, started together, for the tests of threads."""
import sys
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


def beside_a_call(call, tries, then=lambda: None):
    """Runs `call` up to `tries` times while another thread waits for the lock, with a switch interval
    far longer than the test, so that the interpreter hands the lock over only where a call gives it
    up; the other thread, once it has the lock, runs `then()`. The calls stop once `then` has begun:
    on a busy machine the other thread may wake only after a short call ended, and the next call gives
    it the lock again, so `call` must be one that can run again. Returns (whether `call` was running
    when `then` began, whether it was still running when `then` returned, what `then` returned)."""
    inside, began, seen = [False], [], []
    go = threading.Event()

    def watcher():
        go.wait()
        began.append(inside[0])
        got = then()
        seen.append((inside[0], got))

    old = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    try:
        t = threading.Thread(target=watcher)
        t.start()
        go.set()
        for _ in range(tries):
            inside[0] = True
            call()
            inside[0] = False
            if began:
                break
        t.join(60)
    finally:
        sys.setswitchinterval(old)
    assert not t.is_alive(), "the other thread did not end"
    return (began[0],) + seen[0]
