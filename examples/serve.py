"""Serving kest over HTTP from one process: threads and one shared handle.

    python examples/serve.py INDEX [--port 8000] [--load DOCS]

Opens (or creates) the index at INDEX once, and serves it with Python's own
threaded HTTP server: every request runs on a thread of its own and uses the
same handle. GET /search?q=WORDS answers the ids and titles of the ten best
matches; POST /docs with a JSON document adds it (one commit per request).
With --load, a background thread bulk-loads DOCS generated documents in
batches meanwhile. Searches run side by side, writes take turns, and no
write ever waits for another process: no other process has the file open.
"""

import argparse
import contextlib
import json
import os
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import kest

MAPPING = {"properties": {"title": {"type": "text"}, "n": {"type": "long"}}}
WORDS = "sea river stone light garden winter letter silver forest island".split()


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


def handler_for(session):
    """A request handler that reaches the index through `session()`, a
    context manager giving the handle for one request: here always the one
    shared handle."""
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # keeps connections open between requests

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            if url.path != "/search":
                return self.answer(404, {"error": "not found"})
            words = urllib.parse.parse_qs(url.query).get("q", [""])[0]
            with session() as index:
                results = index.search({"query": {"match": {"title": words}}, "size": 10})
                # Hits read their bytes when first asked: everything the
                # answer needs is read while the handle is open.
                hits = [{"id": hit.id, "title": hit.source["title"]} for hit in results.hits]
            self.answer(200, {"hits": hits})

        def do_POST(self):
            if self.path != "/docs":
                return self.answer(404, {"error": "not found"})
            doc = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            try:
                with session() as index:
                    index.add(doc)
            except (RuntimeError, ValueError) as error:
                return self.answer(503 if isinstance(error, RuntimeError) else 400,
                                   {"error": str(error)})
            self.answer(201, {"added": True})

        def answer(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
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
