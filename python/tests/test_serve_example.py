"""examples/serve.py: its safe resend (`add_new` stores only the ids the
index does not hold, however many copies of the others it holds already),
and its answers to requests it refuses."""

import collections
import contextlib
import http.client
import json
import os
import socket
import sys
import threading
from http.server import ThreadingHTTPServer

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
    """The example's handler serving a fresh index on a free port."""
    index = kest.Index.create(str(tmp_path / "served.kest"), serve.MAPPING)
    index.add({"_id": "seed", "title": "sea river", "n": 0})
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), serve.handler_for(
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
