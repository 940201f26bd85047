"""examples/serve.py: its safe resend (`add_new` stores only the ids the
index does not hold, however many copies of the others it holds already),
its whole backups while a load writes, its answers to requests it refuses,
and what clients see while idle, slow or too many of them hold connections
and large bodies arrive together, in a process whose memory is capped."""

import collections
import contextlib
import http.client
import json
import os
import select
import socket
import subprocess
import sys
import threading

import pytest

import kest

waitress = pytest.importorskip("waitress")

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


@contextlib.contextmanager
def served(tmp_path, **app_options):
    """The example's application (made with app_options) served by waitress
    in this process, on a fresh index holding "seed" and a free port."""
    index = kest.Index.create(str(tmp_path / "served.kest"), serve.MAPPING)
    index.add({"_id": "seed", "title": "sea river", "n": 0})
    httpd = serve.create_server(
        serve.make_app(lambda: contextlib.nullcontext(index), **app_options), 0, threads=2)
    thread = threading.Thread(target=httpd.run, daemon=True)
    thread.start()
    try:
        yield httpd.effective_port, index
    finally:
        # Closed on the server's own thread, which then finds nothing left to serve.
        httpd.trigger.pull_trigger(lambda: waitress.wasyncore.close_all(httpd._map))
        thread.join()
        httpd.task_dispatcher.shutdown()


@pytest.fixture
def server(tmp_path):
    with served(tmp_path) as port_and_index:
        yield port_and_index


def read_answer(sock):
    """The status, the body (parsed when JSON: waitress's own refusals are
    text) and whether the server closes the connection after it."""
    response = http.client.HTTPResponse(sock)
    response.begin()
    data = response.read()
    if response.getheader("Content-Type") == "application/json":
        data = json.loads(data)
    else:
        data = data.decode()
    return response.status, data, response.will_close


def request(sock, head, body=b"", half_close=False):
    """Sends one request and reads its answer (read_answer)."""
    sock.sendall(head.encode("latin-1") + b"\r\n\r\n" + body)
    if half_close:
        sock.shutdown(socket.SHUT_WR)
    return read_answer(sock)


def message(body):
    return body["error"] if isinstance(body, dict) else body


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
# connection closes). waitress reads a whole request before the application
# sees it, so only its own refusals of a head close the connection.
REFUSED = {
    "docs not JSON": (post("/docs", b"title=sea"), b"title=sea", 400, "not JSON", False),
    "bulk not JSON": (post("/bulk", b"[{"), b"[{", 400, "not JSON", False),
    "not UTF-8": (post("/docs", b'{"title": "\xff"}'), b'{"title": "\xff"}', 400,
                  "not UTF-8", False),
    "UTF-16": (post("/docs", '{"title": "sea"}'.encode("utf-16")),
               '{"title": "sea"}'.encode("utf-16"), 400, "not UTF-8", False),
    "empty": (post("/docs", b""), b"", 400, "empty", False),
    "blank": (post("/bulk", b" \r\n"), b" \r\n", 400, "empty", False),
    "no Content-Length": (post("/docs", b"", length=""), b"", 400, "empty", False),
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
    # waitress decodes a chunked body: this one is not JSON.
    "chunked": (post("/docs", b"", length="", extra="\r\nTransfer-Encoding: chunked"),
                b"5\r\n{}{}{\r\n0\r\n\r\n", 400, "not JSON", False),
    "unknown path": (post("/doc", b"{}"), b"{}", 404, "not found", False),
    "wrong method": ("GET /docs HTTP/1.1\r\nHost: x", b"", 405, "/docs takes no GET", False),
    "no backups": (post("/backup", b""), b"", 404, "--backup PATH", False),
    "query over the clause limit": (
        "GET /search?q=" + "+".join(f"w{i}" for i in range(2000)) + " HTTP/1.1\r\nHost: x",
        b"", 400, "max_clause_count", False),
    "Content-Length not a number": (post("/docs", b"{}", length="two"), b"{}", 400,
                                    "Content-Length is invalid", True),
    "Content-Length negative": (post("/docs", b"{}", length="-1"), b"{}", 400,
                                "Content-Length is invalid", True),
    "Content-Length twice": (post("/docs", b"{}", extra="\r\nContent-Length: 3"), b"{}", 400,
                             "Content-Length is invalid", True),
    "over the limit": (post("/docs", b"", length=str(serve.MAX_BODY_BYTES + 1)), b"", 413,
                       "Request Entity Too Large", True),
}


@pytest.mark.parametrize("name", REFUSED)
def test_refused_request_is_answered_and_the_server_goes_on(server, name):
    port, index = server
    head, body, status, words, closes = REFUSED[name]
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        got = request(sock, head, body)
        assert got[0] == status and words in message(got[1]) and got[2] == closes, got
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


def test_a_body_at_the_limit_is_read(server):
    """--max-body-bytes is the largest body taken, not the first refused."""
    port, _index = server
    doc = b'{"_id": "big", "title": "sea"}'
    doc += b" " * (serve.MAX_BODY_BYTES - len(doc))
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        assert request(sock, post("/docs", doc), doc)[:2] == (201, {"added": True})


SEED_ANSWER = json.dumps({"hits": [{"id": "seed", "title": "sea river"}]}).encode()


@pytest.mark.parametrize("limit, status", [(len(SEED_ANSWER), 200), (len(SEED_ANSWER) - 1, 507)])
def test_an_answer_over_the_limit_is_refused_507(tmp_path, limit, status):
    """--max-answer-bytes is the largest answer sent; a larger one is
    replaced by an error naming the limit, and the connection goes on."""
    with served(tmp_path, max_answer_bytes=limit) as (port, _index):
        with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
            got = request(sock, "GET /search?q=sea HTTP/1.1\r\nHost: x")
            assert got[0] == status and not got[2], got
            if status == 507:
                assert f"--max-answer-bytes {limit}" in got[1]["error"], got
            assert request(sock, "GET /search?q=nothing HTTP/1.1\r\nHost: x")[:2] == (
                200, {"hits": []})


def read_answers(sock, count):
    """The (status, parsed JSON body) of the next count answers on sock. One
    reader for them all: a reader per answer could take the next one's
    bytes into its buffer with its own."""
    answers = []
    with sock.makefile("rb") as stream:
        for _ in range(count):
            status = int(stream.readline().split()[1])
            head = http.client.parse_headers(stream)
            answers.append((status, json.loads(stream.read(int(head["Content-Length"])))))
    return answers


def test_pipelined_requests_are_each_answered(server):
    """Two requests sent in one go: the second's bytes, read with the
    first, are served without waiting for more."""
    port, _index = server
    doc = b'{"_id": "p", "title": "stone"}'
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        sock.sendall(post("/docs", doc).encode() + b"\r\n\r\n" + doc +
                     b"GET /search?q=stone HTTP/1.1\r\nHost: x\r\n\r\n")
        answers = read_answers(sock, 2)
    assert answers == [(201, {"added": True}), (200, {"hits": [{"id": "p", "title": "stone"}]})]


# The server in a process of its own whose address space is capped at what
# it holds once started plus HEADROOM: each of its threads' stack (8 MiB)
# and allocator arena (64 MiB, reserved on the thread's first allocation)
# and a parsed body count against it. The hard limit stays as it is (a
# process may lower it, never raise it back): under a runner's own cap,
# the server's cap is the lower of the two.
HEADROOM = 1024 << 20
BOOT = """
import resource, sys
sys.path.insert(0, sys.argv[1])
import serve
def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
cap = address_space() + int(sys.argv[2])
for limit in (soft, hard):
    if limit != resource.RLIM_INFINITY:
        cap = min(cap, limit)
resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
sys.argv = ["serve.py"] + sys.argv[3:]
serve.main()
"""


@contextlib.contextmanager
def capped_server(tmp_path, *options, headroom=HEADROOM, loaded=None, docs=()):
    """examples/serve.py run with options on a fresh index holding "seed"
    and docs, in a child with capped memory and two request threads; yields
    its port. loaded, an event, is set when the server says its load is
    done."""
    path = os.path.join(tmp_path, f"served-{len(os.listdir(tmp_path))}.kest")
    index = kest.Index.create(path, serve.MAPPING)
    index.bulk([{"_id": "seed", "title": "sea river", "n": 0}, *docs])
    del index
    kest_dir = os.path.dirname(os.path.dirname(os.path.abspath(kest.__file__)))
    env = dict(os.environ,
               PYTHONPATH=os.pathsep.join(filter(None, [kest_dir, os.environ.get("PYTHONPATH")])))
    child = subprocess.Popen(
        [sys.executable, "-c", BOOT, os.path.join(ROOT, "examples"), str(headroom), path,
         "--port", "0", "--threads", "2", *options],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    said = []

    def read():
        for line in child.stdout:
            said.append(line)
            if line.startswith("loaded ") and loaded is not None:
                loaded.set()

    reader = threading.Thread(target=read, daemon=True)
    try:
        line = child.stdout.readline()
        assert line.startswith("serving "), line + child.stdout.read()
        reader.start()
        yield int(line.rsplit(":", 1)[1])
    finally:
        child.kill()
        child.wait()
        if reader.ident is not None:
            reader.join()
        # Shown with a failing test: what the server said, if anything.
        print("".join(said), f"exit status {child.returncode}")


def search(port, timeout=60):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        return request(sock, "GET /search?q=sea HTTP/1.1\r\nHost: x")


SEARCH = "GET /search?q=sea HTTP/1.1\r\nHost: x"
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


def test_idle_clients_hold_no_thread(tmp_path):
    """Clients that connect and send nothing, far more than the threads
    (two) and than the process has room for were each given one: a new
    client's search is answered while they wait, and they are closed once
    idle past the limit."""
    idle_count = 200  # 1.6 GB of thread stacks, were each given a thread
    with capped_server(tmp_path, "--idle-timeout", "60", "--max-connections", "300") as port:
        idle = [socket.create_connection(("127.0.0.1", port), timeout=60)
                for _ in range(idle_count)]
        try:
            assert search(port)[:2] == SEED_HITS
            # A keep-alive connection between requests waits the same way.
            with socket.create_connection(("127.0.0.1", port), timeout=60) as kept:
                for _ in range(3):
                    assert request(kept, SEARCH)[:2] == SEED_HITS
            assert all(still_open(sock) for sock in idle)
        finally:
            for sock in idle:
                sock.close()
    with capped_server(tmp_path, "--idle-timeout", "2") as port:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
            assert closed_by_server(sock)
        with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
            assert request(sock, SEARCH)[:2] == SEED_HITS
            assert closed_by_server(sock)


def test_clients_that_leave_big_answers_unread_hold_no_thread(tmp_path):
    """Clients, twice as many as the threads, that each send two searches in
    one go, each answered with 24 MiB of hits, and read nothing: the
    answers wait in the server while the threads go on, so a new client's
    search is answered well within the idle limit, and the answers left
    waiting are whole when read."""
    idle_timeout = 30
    big_search = b"GET /search?q=garden HTTP/1.1\r\nHost: x\r\n\r\n"
    # Blanks make the answer big and the document quick to index.
    doc = {"_id": "big", "title": "garden" + " " * (24 << 20), "n": 1}
    with capped_server(tmp_path, "--max-answer-bytes", str(32 << 20),
                       "--idle-timeout", str(idle_timeout), docs=[doc]) as port:
        unread = [socket.create_connection(("127.0.0.1", port), timeout=60) for _ in range(4)]
        try:
            for sock in unread:
                sock.sendall(big_search * 2)
            # Each one's first answer has started to come: its requests went
            # to a thread, in turn.
            for sock in unread:
                assert select.select([sock], [], [], idle_timeout)[0] == [sock]
            assert search(port, timeout=idle_timeout)[:2] == SEED_HITS
            # The last one's answers were made last: the idle limit, which
            # counts from the last byte sent, is furthest for it.
            hits = [{"id": "big", "title": doc["title"]}]
            assert read_answers(unread[-1], 2) == [(200, {"hits": hits})] * 2
        finally:
            for sock in unread:
                sock.close()


def test_clients_past_the_connection_limit_wait_and_are_answered(tmp_path):
    """waitress accepts no connection past its limit: a client beyond it
    waits in the kernel's queue, unanswered and not refused, and is served
    once a held connection closes; none is lost."""
    with capped_server(tmp_path, "--max-connections", "5", "--idle-timeout", "60") as port:
        held = [socket.create_connection(("127.0.0.1", port), timeout=60) for _ in range(5)]
        for sock in held:  # each one taken by the server
            assert request(sock, SEARCH)[:2] == SEED_HITS
        waiting = [socket.create_connection(("127.0.0.1", port), timeout=60) for _ in range(3)]
        for sock in waiting:
            sock.sendall(SEARCH.encode() + b"\r\n\r\n")
        assert select.select(waiting, [], [], 1.0)[0] == []
        for sock in held:
            sock.close()
        for sock in waiting:
            assert read_answer(sock)[:2] == SEED_HITS
            sock.close()


def test_closed_connections_give_their_place_back(tmp_path):
    """One request at a time, each on a connection the client closes after
    its answer: with room for two connections, every one is served."""
    with capped_server(tmp_path, "--max-connections", "2", "--idle-timeout", "60") as port:
        for _ in range(40):
            assert search(port)[:2] == SEED_HITS


def test_slow_clients_hold_no_thread_and_silent_ones_are_closed(tmp_path):
    """A client that stops in the middle of its request, one whose body
    stops short and one that sends its head a byte at a time: none holds a
    thread, so a new client is answered meanwhile; the two silent ones are
    closed, unanswered, once silent past the idle limit, and the slow one
    is answered once its request is whole."""
    with capped_server(tmp_path, "--idle-timeout", "2") as port:
        stalled = socket.create_connection(("127.0.0.1", port), timeout=60)
        stalled.sendall(SEARCH.encode()[:30])
        short_body = socket.create_connection(("127.0.0.1", port), timeout=60)
        short_body.sendall(post("/docs", b"{}", length="100").encode() + b"\r\n\r\n{")
        trickling = socket.create_connection(("127.0.0.1", port), timeout=60)
        trickling.sendall(SEARCH.encode() + b"\r\n")
        assert search(port)[:2] == SEED_HITS
        # Each byte well within the idle limit of the one before.
        for byte in b"X-Slow: 1\r\n" * 4:
            assert select.select([trickling], [], [], 0.05)[0] == []
            trickling.sendall(bytes([byte]))
        trickling.sendall(b"\r\n")
        assert read_answer(trickling)[:2] == SEED_HITS
        for sock in (stalled, short_body):
            assert closed_by_server(sock)
            sock.close()
        trickling.close()
        assert search(port)[:2] == SEED_HITS


def test_a_client_that_ends_its_body_short_is_closed_unanswered(server):
    """The request never came whole: there is nothing to answer."""
    port, index = server
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        sock.sendall(post("/docs", b"{}", length="100").encode() + b"\r\n\r\n{}")
        sock.shutdown(socket.SHUT_WR)
        assert closed_by_server(sock)
    assert index.count({"match_all": {}}) == 1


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


def test_a_body_over_the_limit_is_answered_413_from_its_head(tmp_path):
    """waitress answers 413 from the head and closes the connection without
    reading the body: a client still sending it finds the connection reset,
    and the 413 in what it reads. Each round, and the server goes on."""
    body = b"[" + b" " * (8 << 20) + b"]"
    with capped_server(tmp_path, "--max-body-bytes", str(1 << 20)) as port:
        for _ in range(5):
            with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
                with contextlib.suppress(ConnectionResetError, BrokenPipeError):
                    sock.sendall(post("/bulk", body).encode() + b"\r\n\r\n" + body)
                status, text, closes = read_answer(sock)
                assert (status, closes) == (413, True) and "exceeds max_body" in text, text
        assert search(port)[:2] == SEED_HITS


def padded_batch(mib):
    """A /bulk body of mib MiB that takes some 20 times that once parsed: one
    document, its bulk of "[]" arrays under a field, which the index refuses
    once it has the whole batch."""
    pad = b"[]," * ((mib << 20) // 3)
    return b'[{"_id": "big", "n": "not a number", "pad": [' + pad + b'[]]}]'


def test_big_bodies_arriving_together_are_each_answered(tmp_path):
    """Six bodies that take 90 MB each once parsed, together more than the
    capped process has room for, sent together: with two request threads,
    at most two are parsed at once, and each is refused by the index in
    turn, none for lack of memory."""
    body = padded_batch(4)
    with capped_server(tmp_path, headroom=640 << 20) as port:
        answers = send_all_at_once(port, [(post("/bulk", body), body)] * 6 + [(SEARCH, b"")])
        for answer in answers[:6]:
            assert answer[0] == 400 and "field '" in answer[1]["error"], answer
        assert answers[6] == SEED_HITS
        assert search(port)[:2] == SEED_HITS


def test_a_request_out_of_memory_is_answered_503(tmp_path):
    """A body whose parse cannot fit the process's memory: answered 503, and
    the server goes on."""
    body = padded_batch(60)  # some 1.3 GB once parsed
    with capped_server(tmp_path) as port:
        answers = send_all_at_once(port, [(post("/bulk", body), body)])
        assert answers[0][0] == 503 and "out of memory" in answers[0][1]["error"], answers
        assert search(port)[:2] == SEED_HITS


def test_backups_taken_during_a_load_are_whole(tmp_path):
    """Backups taken while a background load commits batch after batch:
    each copy opens as an index holding the seed and whole batches."""
    backup = str(tmp_path / "backup.kest")
    loaded = threading.Event()
    docs, batch = 20_000, 1000
    with capped_server(tmp_path, "--load", str(docs), "--backup", backup, loaded=loaded) as port:
        counts = []
        for round_ in range(6):
            with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
                status, body, _ = request(sock, post("/backup", b""))
            assert status == 200 and body["backup"] == backup, body
            kept = str(tmp_path / f"kept-{round_}.kest")
            os.replace(backup, kept)
            counts.append(kest.Index.open(kept).count({"match_all": {}}))
        for count in counts:
            assert (count - 1) % batch == 0 and 1 <= count <= docs + 1, counts
        # The load goes on to its end: the last backup has every document.
        assert loaded.wait(600)
        with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
            assert request(sock, post("/backup", b""))[0] == 200
        assert kest.Index.open(backup).count({"match_all": {}}) == docs + 1
