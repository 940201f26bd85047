"""Parallel searches from several Python threads, at each pool size
(set_num_threads) from 1 to 16, with a writer committing beside them, then a
fork straight after them whose child searches from two threads of its own.

Not a pytest file: `make test-tsan` runs it on the ThreadSanitizer build of
the module (the interpreter loads libtsan first), where each pool size takes
a few seconds. Each size runs in a fresh interpreter, as the pool is sized
once per process; a size fails on a wrong count, an exception, a child that
does not exit cleanly within a minute, or (under the sanitizer) any report,
which makes the interpreter exit with a non-zero code. On a module with the
test hooks it also fails when no search of the parent's threads, or none of
the child's, handed its segments to the pool: the run would then check
nothing of the pool.

Usage: python python/tests/pool_threads_run.py [--sizes 1-16] [--jobs N]
       python python/tests/pool_threads_run.py --one SIZE   (one size, here)
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import kest
from kest import _kest

MAPPING = {"properties": {"body": {"type": "text"}}}
# Segments of even size whose shared word costs well above the cheap-search
# threshold: searches for it hand the segments to the pool.
SEGMENTS = 5
PER_SEGMENT = 1000
SEARCHERS = 4
SEARCHES_EACH = 6
WRITER_COMMITS = 4
PER_COMMIT = 300
CHILD_SECONDS = 60
# The calling thread's last schedule: (segments searched alone, segments
# handed to the pool); None on a module built without the test hooks.
last_schedule = getattr(_kest, "_test_last_schedule", None)


def docs(word, count):
    return [{"body": f"common {word} w{i % 13}"} for i in range(count)]


def total(index, word, pooled):
    """The count of documents holding word; appends to pooled whether the
    search handed segments to the pool."""
    found = index.search({"query": {"match": {"body": word}}, "track_total_hits": True,
                          "size": 5}).total_hits["value"]
    if last_schedule is not None:
        pooled.append(last_schedule()[1] != 0)
    return found


def check_counts(index, fresh_at_least, failures, where, pooled):
    stable = total(index, "stable", pooled)
    fresh = total(index, "fresh", pooled)
    common = total(index, "common", pooled)
    if (stable != SEGMENTS * PER_SEGMENT or fresh < fresh_at_least or fresh % PER_COMMIT
            or fresh > WRITER_COMMITS * PER_COMMIT or common < stable + fresh
            or common > stable + WRITER_COMMITS * PER_COMMIT):
        failures.append(f"{where}: stable {stable}, fresh {fresh} (at least {fresh_at_least}), "
                        f"common {common}")


def run_threads(targets):
    threads = [threading.Thread(target=t) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def pool_reached(pooled, failures, where):
    """Fails the run when searches were traced and none reached the pool."""
    if last_schedule is not None and not any(pooled):
        failures.append(f"{where}: none of {len(pooled)} searches handed segments to the pool")


def child_searches(index):
    """The child's exit code: 0 when two threads' searches count every
    document and reach the pool."""
    failures = []
    pooled = []

    def searcher():
        try:
            for _ in range(3):
                check_counts(index, WRITER_COMMITS * PER_COMMIT, failures, "child", pooled)
        except BaseException as error:  # reported through the exit code
            failures.append(f"child: {type(error).__name__}: {error}")

    run_threads([searcher, searcher])
    pool_reached(pooled, failures, "child")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


def wait_child(pid):
    """The child's exit code; it is killed after CHILD_SECONDS."""
    deadline = time.monotonic() + CHILD_SECONDS
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            return "no exit within a minute"
        time.sleep(0.05)


def one_size(size):
    kest.set_num_threads(size)
    failures = []
    pooled = []
    with tempfile.TemporaryDirectory() as tmp:
        index = kest.Index.create(os.path.join(tmp, "index.kest"), mapping=MAPPING)
        for _ in range(SEGMENTS):
            index.bulk(docs("stable", PER_SEGMENT))
        committed = [0]
        start = threading.Barrier(SEARCHERS + 1)

        def searcher():
            start.wait()
            try:
                for _ in range(SEARCHES_EACH):
                    check_counts(index, committed[0], failures, "parent", pooled)
            except BaseException as error:
                failures.append(f"parent: {type(error).__name__}: {error}")

        def writer():
            start.wait()
            for _ in range(WRITER_COMMITS):
                index.bulk(docs("fresh", PER_COMMIT))
                committed[0] += PER_COMMIT

        run_threads([searcher] * SEARCHERS + [writer])
        pool_reached(pooled, failures, "parent")
        if last_schedule is not None:
            print(f"{sum(pooled)} of {len(pooled)} searches on the pool", flush=True)
        # Forked straight after the parallel searches, with the workers just
        # back from them; the child's Index opens the file again there.
        pid = os.fork()
        if pid == 0:
            code = 99
            try:
                code = child_searches(index)
            finally:
                os._exit(code)
        code = wait_child(pid)
        if code != 0:
            failures.append(f"child exit: {code}")
        check_counts(index, WRITER_COMMITS * PER_COMMIT, failures, "parent after fork", [])
    for failure in failures:
        print(f"pool size {size}: {failure}", file=sys.stderr)
    return 1 if failures else 0


def sizes(text):
    first, _, last = text.partition("-")
    return list(range(int(first), int(last or first) + 1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--one", type=int)
    parser.add_argument("--sizes", type=sizes, default=sizes("1-16"))
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()
    if args.one is not None:
        return one_size(args.one)

    def run(size):
        started = time.monotonic()
        done = subprocess.run([sys.executable, __file__, "--one", str(size)],
                              capture_output=True, text=True)
        return size, done, time.monotonic() - started

    failed = 0
    with ThreadPoolExecutor(max_workers=args.jobs) as runs:
        for size, done, seconds in runs.map(run, args.sizes):
            state = "ok" if done.returncode == 0 else f"FAILED (exit {done.returncode})"
            said = done.stdout.strip().splitlines()
            note = f" ({said[0]})" if done.returncode == 0 and said else ""
            print(f"pool size {size:2}: {state} in {seconds:.1f}s{note}", flush=True)
            if done.returncode != 0:
                failed += 1
                sys.stderr.write(done.stdout + done.stderr)
    print(f"{len(args.sizes) - failed} of {len(args.sizes)} pool sizes passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
