"""examples/serve.py: its safe resend (`add_new` stores only the ids the
index does not hold, however many copies of the others it holds already),
its answers to requests it refuses, and its answers while idle, slow or
too many clients hold connections and large bodies arrive together, in a
process whose memory is capped."""

import collections
import contextlib
import http.client
import json
import os
import select
import socket
import subprocess
import sys
import tempfile
import threading

import pytest

import kest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "examples"))
import serve  # noqa: E402

sys.path.pop(0)


def copies(index, doc_id):
    return index.count({"term": {"_id": doc_id}})


@pytest.mark.parametrize(
    "bulks, batch, chunk",
    [
        # A page of two hits holds only a's copies.
        ([["a", "a", "b", "b"]], ["a", "b"], serve.LOOKUP_CHUNK),
        ([["a", "a", "c"], ["a", "c", "b"]], ["c", "a", "d", "b", "d"], serve.LOOKUP_CHUNK),
        # Lookups of two ids in pages of two hits: copies run over several
        # pages of one lookup (and segments), and a batch over several lookups.
        ([["a", "a", "a", "b"], ["e", "b", "e", "c"], ["e", "e"]],
         ["a", "b", "c", "d", "e", "f"], 2),
        ([["a"] * 5], ["a"], 2),
        ([], ["x", "y", "x"], 2),
    ],
)
def test_add_new_adds_only_absent_ids(tmp_path, monkeypatch, bulks, batch, chunk):
    monkeypatch.setattr(serve, "LOOKUP_CHUNK", chunk)
    index = kest.Index.create(str(tmp_path / "i.kest"), serve.MAPPING)
    for ids in bulks:
        index.bulk([{"_id": i, "title": "old", "n": 0} for i in ids])
    stored = collections.Counter(i for ids in bulks for i in ids)

    new_ids = [i for i in dict.fromkeys(batch) if i not in stored]
    added = serve.add_new(index, [{"_id": i, "title": "new", "n": 1} for i in batch])

    assert added == len(new_ids)
    for doc_id in set(batch) | set(stored):
        assert copies(index, doc_id) == stored.get(doc_id, 1), doc_id


@pytest.fixture
def server(tmp_path):
    """The example's server serving a fresh index on a free port."""
    index = kest.Index.create(str(tmp_path / "served.kest"), serve.MAPPING)
    index.add({"_id": "seed", "title": "sea river", "n": 0})
    httpd = serve.Server(("127.0.0.1", 0), serve.handler_for(
        lambda: contextlib.nullcontext(index)))
    thread = threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    yield httpd.server_port, index
    httpd.shutdown()
    httpd.server_close()
    thread.join()


def request(sock, head, body=b"", half_close=False):
    """Sends one request; answers its status, parsed JSON body and whether
    the server closes the connection after it."""
    sock.sendall(head.encode("latin-1") + b"\r\n\r\n" + body)
    if half_close:
        sock.shutdown(socket.SHUT_WR)
    response = http.client.HTTPResponse(sock)
    response.begin()
    return response.status, json.loads(response.read()), response.will_close


def post(path, body, length=None, extra=""):
    """The head of a POST of body, announcing len(body) unless length says
    otherwise ("" for no Content-Length)."""
    length = str(len(body)) if length is None else length
    head = f"POST {path} HTTP/1.1\r\nHost: x"
    if length:
        head += f"\r\nContent-Length: {length}"
    return head + extra


DEEP = b"[" * 100_000 + b"]" * 100_000

# name: (head, body, status, words of the error message, whether the
# connection closes; it does whenever bytes of the body may be left unread).
REFUSED = {
    "docs not JSON": (post("/docs", b"title=sea"), b"title=sea", 400, "not JSON", False),
    "bulk not JSON": (post("/bulk", b"[{"), b"[{", 400, "not JSON", False),
    "not UTF-8": (post("/docs", b'{"title": "\xff"}'), b'{"title": "\xff"}', 400,
                  "not UTF-8", False),
    "UTF-16": (post("/docs", '{"title": "sea"}'.encode("utf-16")),
               '{"title": "sea"}'.encode("utf-16"), 400, "not UTF-8", False),
    "empty": (post("/docs", b""), b"", 400, "empty", False),
    "blank": (post("/bulk", b" \r\n"), b" \r\n", 400, "empty", False),
    "docs array": (post("/docs", b'[{"title": "sea"}]'), b'[{"title": "sea"}]', 400,
                   "takes a JSON object, not an array", False),
    "docs string": (post("/docs", b'"sea"'), b'"sea"', 400, "not a string", False),
    "docs null": (post("/docs", b"null"), b"null", 400, "not null", False),
    "bulk object": (post("/bulk", b'{"_id": "a"}'), b'{"_id": "a"}', 400,
                    "takes a JSON array of objects, not an object", False),
    "bulk number": (post("/bulk", b"5"), b"5", 400, "not a number", False),
    "bulk boolean": (post("/bulk", b"true"), b"true", 400, "not a boolean", False),
    "bulk item not object": (post("/bulk", b"[5]"), b"[5]", 400, "string _id", False),
    "too deep": (post("/bulk", DEEP), DEEP, 400, "nests too deeply", False),
    "NaN": (post("/docs", b'{"n": NaN}'), b'{"n": NaN}', 400, "non-finite", False),
    "lone surrogate": (post("/docs", b'{"title": "\\ud800"}'), b'{"title": "\\ud800"}', 400,
                       "encode", False),
    "mapping refuses": (post("/docs", b'{"n": "abc"}'), b'{"n": "abc"}', 400,
                        "not an integer", False),
    "no Content-Length": (post("/docs", b"", length=""), b"", 411, "no Content-Length", False),
    "chunked": (post("/docs", b"", length="", extra="\r\nTransfer-Encoding: chunked"),
                b"5\r\n{}{}{\r\n0\r\n\r\n", 411, "not in chunks", True),
    "Content-Length not a number": (post("/docs", b"{}", length="two"), b"{}", 400,
                                    "invalid Content-Length: two", True),
    "Content-Length negative": (post("/docs", b"{}", length="-1"), b"{}", 400,
                                "invalid Content-Length: -1", True),
    "Content-Length twice": (post("/docs", b"{}", extra="\r\nContent-Length: 3"), b"{}", 400,
                             "invalid Content-Length: 2, 3", True),
    "over the limit": (post("/docs", b"", length=str(serve.MAX_BODY_BYTES + 1)), b"", 413,
                       "over the limit", True),
    "body cut short": (post("/docs", b"{}", length="100"), b"{}", 400,
                       "ended after 2 of the 100 bytes", True),
    "unknown path": (post("/doc", b"{}"), b"{}", 404, "not found", True),
    "query over the clause limit": (
        "GET /search?q=" + "+".join(f"w{i}" for i in range(2000)) + " HTTP/1.1\r\nHost: x",
        b"", 400, "max_clause_count", False),
}


@pytest.mark.parametrize("name", REFUSED)
def test_refused_request_is_answered_and_the_server_goes_on(server, name):
    port, index = server
    head, body, status, words, closes = REFUSED[name]
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        got = request(sock, head, body, half_close=name == "body cut short")
        assert got[0] == status and words in got[1]["error"] and got[2] == closes, got
        if not closes:  # the same connection serves the next request
            assert request(sock, "GET /search?q=sea HTTP/1.1\r\nHost: x")[:2] == (
                200, {"hits": [{"id": "seed", "title": "sea river"}]})
    assert index.count({"match_all": {}}) == 1
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        doc = b'{"_id": "new", "title": "stone"}'
        assert request(sock, post("/docs", doc), doc)[:2] == (201, {"added": True})
        batch = b'[{"_id": "seed"}, {"_id": "b", "title": "light"}]'
        assert request(sock, post("/bulk", batch), batch)[:2] == (201, {"added": 1})
    assert index.count({"match_all": {}}) == 3


def test_pipelined_requests_are_each_answered(server):
    """Two requests sent in one go: the second's bytes, read with the
    first, are served without waiting for more."""
    port, _index = server
    doc = b'{"_id": "p", "title": "stone"}'
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        sock.sendall(post("/docs", doc).encode() + b"\r\n\r\n" + doc +
                     b"GET /search?q=stone HTTP/1.1\r\nHost: x\r\n\r\n")
        # One reader for both answers: a reader per answer could take the
        # second one's bytes into its buffer with the first.
        answers = []
        with sock.makefile("rb") as stream:
            for _ in range(2):
                status = int(stream.readline().split()[1])
                head = http.client.parse_headers(stream)
                answers.append((status, json.loads(stream.read(int(head["Content-Length"])))))
    assert answers == [(201, {"added": True}), (200, {"hits": [{"id": "p", "title": "stone"}]})]


# The server in a process of its own whose address space is capped at what
# it holds once started plus HEADROOM: a thread's stack (8 MiB) and a parsed
# body count against it. One malloc arena per process keeps the C library's
# per-thread reservations (64 MiB each) out of the count.
HEADROOM = 640 << 20
BOOT = """
import resource, sys
sys.path.insert(0, sys.argv[1])
import serve
def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
cap = address_space() + int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))
sys.argv = ["serve.py"] + sys.argv[3:]
serve.main()
"""


@contextlib.contextmanager
def capped_server(tmp_path, *options, headroom=HEADROOM):
    """examples/serve.py run with options on a fresh index holding "seed",
    in a child with capped memory; yields its port."""
    path = os.path.join(tempfile.mkdtemp(dir=tmp_path), "served.kest")
    index = kest.Index.create(path, serve.MAPPING)
    index.add({"_id": "seed", "title": "sea river", "n": 0})
    del index
    kest_dir = os.path.dirname(os.path.dirname(os.path.abspath(kest.__file__)))
    env = dict(os.environ, MALLOC_ARENA_MAX="1",
               PYTHONPATH=os.pathsep.join(filter(None, [kest_dir, os.environ.get("PYTHONPATH")])))
    child = subprocess.Popen(
        [sys.executable, "-c", BOOT, os.path.join(ROOT, "examples"), str(headroom), path,
         "--port", "0", *options],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        line = child.stdout.readline()
        assert line.startswith("serving "), line + child.stdout.read()
        yield int(line.rsplit(":", 1)[1])
    finally:
        child.kill()
        # Shown with a failing test: what the server said, if anything.
        print(child.communicate()[0], f"exit status {child.returncode}")


def search(port, timeout=60):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        return request(sock, "GET /search?q=sea HTTP/1.1\r\nHost: x")


SEED_HITS = (200, {"hits": [{"id": "seed", "title": "sea river"}]})


def still_open(sock):
    """Whether the server has left sock open, without waiting."""
    sock.setblocking(False)
    try:
        return sock.recv(1) != b""
    except BlockingIOError:
        return True
    finally:
        sock.setblocking(True)


def closed_by_server(sock):
    """Waits until the server closes sock; True when it did without
    answering (a socket timeout fails the test instead)."""
    return sock.recv(65536) == b""


def test_idle_clients_leave_a_new_search_answered(tmp_path):
    """Clients that connect and send nothing, more than the threads the
    process has room for: a new client's search is answered while they wait,
    and they are closed once idle past the limit."""
    idle_count = 200  # 1.6 GB of thread stacks, were each given a thread
    with capped_server(tmp_path, "--idle-timeout", "60") as port:
        idle = [socket.create_connection(("127.0.0.1", port), timeout=60)
                for _ in range(idle_count)]
        try:
            assert search(port)[:2] == SEED_HITS
            # A keep-alive connection between requests waits the same way.
            with socket.create_connection(("127.0.0.1", port), timeout=60) as kept:
                for _ in range(3):
                    assert request(kept, "GET /search?q=sea HTTP/1.1\r\nHost: x")[:2] == SEED_HITS
            assert all(still_open(sock) for sock in idle)
        finally:
            for sock in idle:
                sock.close()
    with capped_server(tmp_path, "--idle-timeout", "0.5") as port:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
            assert closed_by_server(sock)
        with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
            assert request(sock, "GET /search?q=sea HTTP/1.1\r\nHost: x")[:2] == SEED_HITS
            assert closed_by_server(sock)


def test_connections_over_the_limit_are_answered_503(tmp_path):
    with capped_server(tmp_path, "--max-connections", "5", "--idle-timeout", "60") as port:
        held = [socket.create_connection(("127.0.0.1", port), timeout=60) for _ in range(5)]
        status, body, closes = search(port)
        assert (status, closes) == (503, True) and "limit of 5 connections" in body["error"]
        for sock in held:
            sock.close()
        # The server sees them go on its own time: each try is one whole
        # request and answer, until a slot is free again.
        for _ in range(1000):
            answer = search(port)
            if answer[0] != 503:
                break
        assert answer[:2] == SEED_HITS


def test_slow_clients_are_cut_off_and_others_answered(tmp_path):
    """A client that stops in the middle of its request, one that sends its
    head a byte at a time and one whose body stops short: each is closed
    once its request has taken longer than the limit, unanswered, and a new
    client is answered meanwhile."""
    with capped_server(tmp_path, "--request-timeout", "1") as port:
        stalled = socket.create_connection(("127.0.0.1", port), timeout=60)
        stalled.sendall(b"GET /search?q=sea HTTP/1.1\r\nHo")
        short_body = socket.create_connection(("127.0.0.1", port), timeout=60)
        short_body.sendall(post("/docs", b"{}", length="100").encode() + b"\r\n\r\n{")
        trickling = socket.create_connection(("127.0.0.1", port), timeout=60)
        trickling.sendall(b"GET /search?q=sea HTTP/1.1\r\n")
        assert search(port)[:2] == SEED_HITS
        # Each byte comes well within a second of the one before, so only a
        # limit on the whole request ends it.
        for sent in range(600):
            if select.select([trickling], [], [], 0.1)[0]:
                break
            trickling.sendall(b"X-Slow: 1\r\n"[sent % 11:sent % 11 + 1])
        for sock in (stalled, short_body, trickling):
            assert closed_by_server(sock)
            sock.close()
        assert search(port)[:2] == SEED_HITS


def send_all_at_once(port, requests):
    """Sends each (head, body) on a connection of its own, all together;
    answers each one's (status, body), or the exception that ended it."""
    answers = [None] * len(requests)

    def send(i):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=120) as sock:
                answers[i] = request(sock, *requests[i])[:2]
        except Exception as error:  # noqa: BLE001: the test reports what each client saw
            answers[i] = error

    threads = [threading.Thread(target=send, args=(i,)) for i in range(len(requests))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return answers


def padded_batch(mib):
    """A /bulk body of mib MiB that takes some 20 times that once parsed: one
    document, its bulk of "[]" arrays under a field, which the index refuses
    once it has the whole batch."""
    pad = b"[]," * ((mib << 20) // 3)
    return b'[{"_id": "big", "n": "not a number", "pad": [' + pad + b'[]]}]'


def test_big_bodies_arriving_together_are_each_answered(tmp_path):
    """Eight bodies that take 180 MB each once parsed, sent together: each
    would be held, parsed, while the others' batches take their turn. With
    the bytes parsed at once bounded by one body, each is parsed in turn and
    refused by the index, none for lack of memory."""
    body = padded_batch(8)
    # Time enough for all eight in turn on a busy machine: past it, a body
    # still waiting would be answered 503.
    with capped_server(tmp_path, "--max-parsing-bytes", str(len(body)),
                       "--request-timeout", "600") as port:
        answers = send_all_at_once(port, [(post("/bulk", body), body)] * 8 + [(
            "GET /search?q=sea HTTP/1.1\r\nHost: x", b"")])
        for answer in answers[:8]:
            assert answer[0] == 400 and "field '" in answer[1]["error"], answer
        assert answers[8] == SEED_HITS
        assert search(port)[:2] == SEED_HITS


def test_a_request_out_of_memory_is_answered_503(tmp_path):
    """A body whose parse cannot fit the process's memory: answered 503, and
    the server goes on."""
    body = padded_batch(40)  # some 900 MB once parsed
    with capped_server(tmp_path) as port:
        answers = send_all_at_once(port, [(post("/bulk", body), body)])
        assert answers[0][0] == 503 and "out of memory" in answers[0][1]["error"], answers
        assert search(port)[:2] == SEED_HITS
