"""Serving kest over HTTP from one process: threads and one shared handle.

    python examples/serve.py INDEX [--port 8000] [--load DOCS]

Opens (or creates) the index at INDEX once, and serves it with Python's own
threaded HTTP server: every request runs on a thread of its own and uses the
same handle. GET /search?q=WORDS answers the ids and titles of the ten best
matches; POST /docs with a JSON document adds it (one commit per request);
POST /bulk with a JSON list of documents, each with an "_id", adds the ones
whose _id is not in the index yet (one commit), so that a loader which lost
an answer can send the batch again without storing anything twice. With
--load, a background thread bulk-loads DOCS generated documents in batches
meanwhile. Searches run side by side, writes take turns, and no
write ever waits for another process: no other process has the file open.
A request it refuses (a body that is not JSON, or not of the shape its
path takes, a document or query the index refuses) is answered with a 4xx
status and {"error": MESSAGE} naming what was wrong; the server goes on.
"""

import argparse
import contextlib
import json
import os
import re
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import kest

MAPPING = {"properties": {"title": {"type": "text"}, "n": {"type": "long"}}}
WORDS = "sea river stone light garden winter letter silver forest island".split()
# The largest body a POST may carry, refused before any of it is read: a
# document may take 64 MiB as compact JSON.
MAX_BODY_BYTES = 64 * 1024 * 1024


class Refused(Exception):
    """A request answered with an error status and a message naming why."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def json_kind(value):
    """The JSON name of a parsed value's type, for messages."""
    for kinds, name in ((dict, "an object"), (list, "an array"), (str, "a string"),
                        (bool, "a boolean"), ((int, float), "a number")):
        if isinstance(value, kinds):
            return name
    return "null"


def open_index(path):
    if os.path.exists(path):
        return kest.Index.open(path)
    return kest.Index.create(path, MAPPING)


def generated(n):
    return {"title": " ".join(WORDS[int(digit)] for digit in str(n)), "n": n}


def load_in_background(index, docs, batch=1000):
    """One thread adds documents in batches: each bulk is one commit, and the
    searches running meanwhile see each batch once it committed."""
    def load():
        started = time.monotonic()
        for start in range(0, docs, batch):
            index.bulk([generated(n) for n in range(start, min(start + batch, docs))])
        print(f"loaded {docs} documents in {time.monotonic() - started:.1f} s", flush=True)
    threading.Thread(target=load, daemon=True).start()


# Taken by every /bulk from the lookup of its ids to the end of its bulk, so
# that two sendings of one batch (a resend overtaking the first) cannot both
# find an id absent. It covers every write because this process is the only
# one that writes the index.
LOAD_LOCK = threading.Lock()
LOOKUP_CHUNK = 1000  # ids per lookup, and hits per page: a search's size stays within its limit


def present_ids(index, ids):
    """The ids of the list that the index holds. Each lookup is read page by
    page until it runs out: an id stored several times (by a plain `bulk`,
    or before this lookup was used) has a hit per copy, and a single page as
    long as the list could fill up with copies and leave a present id out."""
    present = set()
    for start in range(0, len(ids), LOOKUP_CHUNK):
        request = {"query": {"terms": {"_id": ids[start:start + LOOKUP_CHUNK]}},
                   "size": LOOKUP_CHUNK, "sort": ["_doc"], "_source": False}
        while True:
            hits = index.search(request).hits
            present.update(hit.id for hit in hits)
            if len(hits) < LOOKUP_CHUNK:
                break
            request["search_after"] = hits[-1].sort
    return present


def add_new(index, docs):
    """Adds, in one bulk, the documents whose _id the index does not hold yet
    (nor an earlier document of the list), and answers how many it added.
    `add` and `bulk` keep every copy they are given, by design: skipping
    what is there is what makes sending a batch again safe. The handle that
    looks must be the one that writes (its view then holds every commit of
    this process's loads)."""
    if not all(isinstance(doc, dict) and isinstance(doc.get("_id"), str) for doc in docs):
        raise ValueError("every document sent to /bulk needs a string _id")
    with LOAD_LOCK:
        present = present_ids(index, [doc["_id"] for doc in docs])
        fresh = []
        for doc in docs:
            if doc["_id"] not in present:
                present.add(doc["_id"])
                fresh.append(doc)
        if fresh:
            index.bulk(fresh)
        return len(fresh)


def handler_for(session):
    """A request handler that reaches the index through `session()`, a
    context manager giving the handle for one request: here always the one
    shared handle."""
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # keeps connections open between requests

        def do_GET(self):
            self.respond(self.search)

        def do_POST(self):
            self.respond(self.write)

        def respond(self, work):
            """Answers what work() returns, or the error it raises: every
            request gets an answer, and the server goes on serving."""
            self.body_read = False
            try:
                status, body = work()
            except Refused as refused:
                status, body = refused.status, {"error": str(refused)}
            except RuntimeError as error:  # I/O, the write lock: worth retrying
                status, body = 503, {"error": str(error)}
            except ValueError as error:  # a document or query the index refuses
                status, body = 400, {"error": str(error)}
            self.answer(status, body)

        def search(self):
            url = urllib.parse.urlsplit(self.path)
            if url.path != "/search":
                raise Refused(404, "not found")
            words = urllib.parse.parse_qs(url.query).get("q", [""])[0]
            with session() as index:
                results = index.search({"query": {"match": {"title": words}}, "size": 10})
                # Hits read their bytes when first asked: everything the
                # answer needs is read while the handle is open.
                hits = [{"id": hit.id, "title": hit.source["title"]} for hit in results.hits]
            return 200, {"hits": hits}

        def write(self):
            if self.path not in ("/docs", "/bulk"):
                raise Refused(404, "not found")
            body = self.read_json()
            if self.path == "/docs" and not isinstance(body, dict):
                raise Refused(400, f"POST /docs takes a JSON object, not {json_kind(body)}")
            if self.path == "/bulk" and not isinstance(body, list):
                raise Refused(400, "POST /bulk takes a JSON array of objects, "
                                   f"not {json_kind(body)}")
            with session() as index:
                if self.path == "/docs":
                    index.add(body)
                    return 201, {"added": True}
                return 201, {"added": add_new(index, body)}

        def read_json(self):
            """The body, parsed as JSON; Refused names what is wrong with it."""
            if "Transfer-Encoding" in self.headers:
                raise Refused(411, "send the body with a Content-Length, not in chunks")
            lengths = [value.strip() for value in self.headers.get_all("Content-Length", [])]
            if not lengths:
                raise Refused(411, "the request has no Content-Length: send its JSON body with one")
            if len(set(lengths)) > 1 or not re.fullmatch(r"[0-9]+", lengths[0]):
                raise Refused(400, f"invalid Content-Length: {', '.join(lengths)}")
            length = int(lengths[0])
            if length > MAX_BODY_BYTES:
                raise Refused(413, f"the body of {length} bytes is over the limit of "
                                   f"{MAX_BODY_BYTES} bytes")
            data = self.rfile.read(length)
            if len(data) < length:
                raise Refused(400, f"the body ended after {len(data)} of the {length} bytes "
                                   "its Content-Length announced")
            self.body_read = True
            if not data.strip():
                raise Refused(400, "the body is empty: send JSON")
            try:
                return json.loads(data.decode("utf-8"))
            except UnicodeDecodeError as error:
                raise Refused(400, f"the body is not UTF-8: {error}") from None
            except json.JSONDecodeError as error:
                raise Refused(400, f"the body is not JSON: {error}") from None
            except RecursionError:
                raise Refused(400, "the body nests too deeply to be read") from None

        def answer(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            if not self.body_read and ("Transfer-Encoding" in self.headers or
                                       self.headers.get("Content-Length", "0").strip() != "0"):
                # What is left of this request's body would be read as the
                # next request: the connection ends with this answer.
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("index")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--load", type=int, default=0, metavar="DOCS")
    args = parser.parse_args()
    index = open_index(args.index)
    if args.load:
        load_in_background(index, args.load)
    handler = handler_for(lambda: contextlib.nullcontext(index))
    server = ThreadingHTTPServer(("127.0.0.1", args.port), handler)
    print(f"serving {args.index} on http://127.0.0.1:{server.server_port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
