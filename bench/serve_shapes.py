"""How serving shapes fare: requests per second and failed writes.

    python bench/serve_shapes.py [--seconds 10] [--clients 8] [--workers 4]
                                 [--docs 20000] [--shapes threads,prefork,...]

Serves one index over HTTP (the WSGI application of examples/serve.py: GET
/search, POST /docs, POST /bulk) with Python's own WSGI server (waitress for
the example's own shape) in each shape below, drives it with client threads
for a while (every tenth request a write, the rest searches; a connection
per request), and prints one line per shape:

  threads      one process, a thread per request, one shared handle
  waitress     the example itself: one process, one shared handle, on
               waitress with the example's limits (4 request threads)
  threads+idx  the same, beside a separate indexer process adding a batch
               every 0.2 s through its own handle
  threads+load the same, beside a loader that posts a batch of new documents
               to /bulk every 0.2 s and loses every third answer (it closes
               the connection unread) and so sends that batch again
  prefork      the parent opens the index, then forks workers that serve
               on a shared socket with the handle they inherited
  prefork/req  forked workers that open the index for each request and
               drop it once the answer is read

Nothing but kest and the standard library (and waitress for its shape); the
driver never opens the index.
"""

import argparse
import contextlib
import http.client
import json
import logging
import os
import signal
import socket
import sys
import tempfile
import threading
import time
from socketserver import ThreadingMixIn
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import serve  # noqa: E402

import kest  # noqa: E402

def seed(path, docs):
    pid = os.fork()
    if pid == 0:
        index = kest.Index.create(path, serve.MAPPING)
        index.bulk([serve.generated(n) for n in range(docs)])
        os._exit(0)
    os.waitpid(pid, 0)


def forked(body):
    """Runs body() in a child process; returns its pid."""
    pid = os.fork()
    if pid == 0:
        try:
            body()
        finally:
            os._exit(0)
    return pid


def listening_socket():
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    return sock


class QuietHandler(WSGIRequestHandler):
    """Logs no request."""

    def log_message(self, *args):
        pass


class QuietServer(WSGIServer):
    """Says nothing of a client that closed its connection before the
    answer (the loader's lost answers)."""

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class QuietThreadingServer(ThreadingMixIn, QuietServer):
    daemon_threads = True


def serve_on(sock, server_class, app):
    server = server_class(sock.getsockname(), QuietHandler, bind_and_activate=False)
    server.socket.close()
    server.socket = sock
    server.server_name, server.server_port = sock.getsockname()
    server.setup_environ()
    server.set_app(app)
    server.serve_forever()


def shared_handle(index):
    return lambda: contextlib.nullcontext(index)


def handle_per_request(path):
    @contextlib.contextmanager
    def session():
        yield kest.Index.open(path)  # dropped when the request is done
    return session


def start_threads(path, sock):
    return [forked(lambda: serve_on(sock, QuietThreadingServer,
                                    serve.make_app(shared_handle(kest.Index.open(path)))))]


def start_waitress(path, sock):
    # The example as it runs: its own server and limits, at their defaults.
    def body():
        # Eight clients on four threads keep a queue, which waitress warns
        # of at every request.
        logging.getLogger("waitress.queue").setLevel(logging.ERROR)
        app = serve.make_app(shared_handle(kest.Index.open(path)))
        serve.create_server(app, 0, sock=sock).run()
    return [forked(body)]


def start_prefork(path, sock, workers, kept):
    # Opened in the parent, which keeps it as a preloading server's master
    # keeps the application it loaded; each worker's first call opens the
    # file again for that worker.
    index = kest.Index.open(path)
    kept.append(index)
    app = serve.make_app(shared_handle(index))
    return [forked(lambda: serve_on(sock, QuietServer, app)) for _ in range(workers)]


def start_prefork_per_request(path, sock, workers):
    app = serve.make_app(handle_per_request(path))
    return [forked(lambda: serve_on(sock, QuietServer, app)) for _ in range(workers)]


def run_indexer(path, stop_at, report):
    """A separate process adding a batch every 0.2 s; writes its counts."""
    def body():
        index = kest.Index.open(path)
        ok = failed = n = 0
        waits = []
        while time.monotonic() < stop_at:
            started = time.monotonic()
            try:
                index.bulk([serve.generated(10**7 + n + i) for i in range(100)])
                ok += 1
            except RuntimeError:
                failed += 1
            waits.append(time.monotonic() - started)
            n += 100
            time.sleep(0.2)
        os.write(report, json.dumps([ok, failed, max(waits, default=0)]).encode())
    return forked(body)


LOAD_BATCH = 100
LOST_EVERY = 3
LOADED_FROM = 10**8  # the loader's documents have n from here on


def post_batch(port, docs, read_answer=True):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("POST", "/bulk", json.dumps(docs),
                     {"Content-Type": "application/json", "Connection": "close"})
        if read_answer:
            return conn.getresponse().status
        return None
    finally:
        conn.close()


def run_loader(port, stop_at, outcome):
    """Posts batches of new documents (with their own _ids) until stop_at;
    every third batch's answer is lost and the batch is sent again, which may
    reach the server before the first sending is done. Counts into
    `outcome`."""
    def body():
        batch = 0
        while time.monotonic() < stop_at:
            first = LOADED_FROM + batch * LOAD_BATCH
            docs = [dict(serve.generated(n), _id=f"load-{n}") for n in range(first, first + LOAD_BATCH)]
            if batch % LOST_EVERY == LOST_EVERY - 1:
                post_batch(port, docs, read_answer=False)
                outcome["resent"] += 1
            status = post_batch(port, docs)
            outcome["batches"] += 1
            outcome["failed"] += status != 201
            batch += 1
            time.sleep(0.2)
    thread = threading.Thread(target=body)
    thread.start()
    return thread


def count_in_child(path, query):
    """The documents matching the query, counted by a child process (the
    driver never opens the index)."""
    read, write = os.pipe()
    pid = forked(lambda: os.write(write, str(kest.Index.open(path).count(query)).encode()))
    os.close(write)
    os.waitpid(pid, 0)
    with os.fdopen(read) as answer:
        return int(answer.read())


def drive(port, seconds, clients):
    # A connection per request: a forked worker serves one connection at a
    # time, as a synchronous worker of a pre-forking server does.
    counts = {"search": 0, "write": 0, "failed write": 0, "error": 0}
    refusals = {}  # failed writes by the start of their message
    latencies = {"search": [], "write": []}
    lock = threading.Lock()
    stop_at = time.monotonic() + seconds

    def client(k):
        n = k
        while time.monotonic() < stop_at:
            n += clients
            write = n % 10 == 0
            started = time.monotonic()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            try:
                if write:
                    conn.request("POST", "/docs", json.dumps(serve.generated(n)),
                                 {"Content-Type": "application/json", "Connection": "close"})
                else:
                    conn.request("GET", f"/search?q={serve.WORDS[n % len(serve.WORDS)]}",
                                 headers={"Connection": "close"})
                response = conn.getresponse()
                body = response.read()
                status = response.status
            except (OSError, http.client.HTTPException):
                status = None
            took = time.monotonic() - started
            with lock:
                if status is None:
                    counts["error"] += 1
                elif write:
                    counts["write" if status == 201 else "failed write"] += 1
                    latencies["write"].append(took)
                    if status != 201:
                        why = json.loads(body)["error"].split(":")[:2]
                        refusals[":".join(why)] = refusals.get(":".join(why), 0) + 1
                else:
                    counts["search" if status == 200 else "error"] += 1
                    latencies["search"].append(took)
            conn.close()

    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return counts, latencies, refusals


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else 0.0


def run_shape(shape, args, directory):
    path = os.path.join(directory, f"{shape.replace('/', '-').replace('+', '-')}.kest")
    seed(path, args.docs)
    sock = listening_socket()
    kept = []
    if shape.startswith("threads"):
        pids = start_threads(path, sock)
    elif shape == "waitress":
        pids = start_waitress(path, sock)
    elif shape == "prefork":
        pids = start_prefork(path, sock, args.workers, kept)
    else:
        pids = start_prefork_per_request(path, sock, args.workers)
    indexer = loader = None
    if shape == "threads+idx":
        report_r, report_w = os.pipe()
        indexer = run_indexer(path, time.monotonic() + args.seconds, report_w)
        os.close(report_w)
    if shape == "threads+load":
        loaded = {"batches": 0, "resent": 0, "failed": 0}
        loader = run_loader(sock.getsockname()[1], time.monotonic() + args.seconds, loaded)
    counts, latencies, refusals = drive(sock.getsockname()[1], args.seconds, args.clients)
    if loader is not None:
        loader.join()
    for pid in pids:
        os.kill(pid, signal.SIGTERM)
        os.waitpid(pid, 0)
    kept.clear()
    sock.close()
    requests = sum(counts.values())
    line = (f"{shape:12} {requests / args.seconds:6.0f} req/s  searches {counts['search']:6d}"
            f" (median {median(latencies['search']) * 1000:5.1f} ms, longest"
            f" {max(latencies['search'], default=0):4.1f} s)  writes ok {counts['write']:4d}"
            f" failed {counts['failed write']:4d} (median"
            f" {median(latencies['write']) * 1000:6.1f} ms)  errors {counts['error']}")
    for why, count in sorted(refusals.items()):
        line += f"\n{'':12} {count:5d} x {why}"
    if indexer is not None:
        os.waitpid(indexer, 0)
        ok, failed, longest = json.loads(os.read(report_r, 1024))
        os.close(report_r)
        line += f"\n{'':12} indexer: batches ok {ok} failed {failed} (longest {longest:.1f} s)"
    if loader is not None:
        stored = count_in_child(path, {"range": {"n": {"gte": LOADED_FROM}}})
        line += (f"\n{'':12} loader: {loaded['batches']} batches of {LOAD_BATCH}"
                 f" ({loaded['failed']} failed), {loaded['resent']} sent again after a lost"
                 f" answer: {stored} documents stored for"
                 f" {loaded['batches'] * LOAD_BATCH} ids")
    print(line, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--docs", type=int, default=20_000, help="documents in the index")
    parser.add_argument("--shapes",
                        default="threads,waitress,threads+idx,threads+load,prefork,prefork/req")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        for shape in args.shapes.split(","):
            run_shape(shape, args, directory)


if __name__ == "__main__":
    main()
