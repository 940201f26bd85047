"""Serving kest over HTTP from one process: threads and one shared handle.

    python examples/serve.py INDEX [--port 8000] [--load DOCS] [--backup PATH]
                             [--threads N] [--max-connections N]
                             [--idle-timeout S] [--max-body-bytes N]
                             [--max-answer-bytes N]

Opens (or creates) the index at INDEX once and serves it with waitress (`pip
install waitress`), a WSGI server of one process with a pool of threads:
every request runs on one of them and uses the same handle. Searches run
side by side, writes take turns, and no write ever waits for another
process: no other process has the file open.

  GET /search?q=WORDS  the ids and titles of the ten best matches
  POST /docs           adds the JSON document of the body (one commit)
  POST /bulk           adds, of the JSON list of documents of the body, each
                       with an "_id", the ones whose _id the index does not
                       hold yet (one commit): a loader that lost an answer
                       can send the batch again without storing anything twice
  POST /backup         copies the index, as of its last commit, to PATH
                       (--backup) while no write of this process runs

With --load, a background thread bulk-loads DOCS generated documents in
batches meanwhile. A request it refuses (a body that is not JSON, or not of
the shape its path takes, a document or query the index refuses) is
answered with a 4xx status and {"error": MESSAGE} naming what was wrong,
one that ran out of memory with 503, one whose answer would be larger than
--max-answer-bytes with 507; the server goes on.

The limits are waitress's own. waitress reads each request whole, head and
body, on its one thread that waits on every connection, before it hands the
request to a worker thread: slow and idle clients hold a connection, never
a thread, and bodies past 512 KiB wait in temporary files. Answers go the
other way round: a request thread hands its answer to that one thread and
never waits for the client to read it, so a client that reads slowly or not
at all holds a connection and the answers it has not read yet, never a
thread. Each answer waits in memory up to 64 KiB and in a temporary file
beyond; waitress reads 8 KiB of a connection at a time and none more until
the answers to the requests in them are sent, so a connection holds at most
as many unread answers as requests fit in 8 KiB.

  --threads N          requests at work at once (default 4); each may hold
                       its body parsed (some 25 times the body's size)
  --max-connections N  connections held at once (waitress's
                       connection_limit, default 100); past it the server
                       accepts no more until one closes, and new clients
                       wait in the kernel's queue
  --idle-timeout S     a connection that sends nothing for S seconds between
                       requests, or in the middle of one, is closed
                       (channel_timeout, default 15)
  --max-body-bytes N   the largest body (default 64 MiB, a document's
                       largest compact JSON): a larger one is answered 413
                       from its head, before its body is read
  --max-answer-bytes N the largest answer (default 1 MiB): a search whose
                       ten hits take more is answered 507
"""

import argparse
import contextlib
import json
import os
import shutil
import threading
import time
import urllib.parse

import kest

MAPPING = {"properties": {"title": {"type": "text"}, "n": {"type": "long"}}}
WORDS = "sea river stone light garden winter letter silver forest island".split()
MAX_BODY_BYTES = 64 * 1024 * 1024
MAX_ANSWER_BYTES = 1024 * 1024
# An answer waiting for a slow reader stays in memory up to this size, and
# goes to a temporary file beyond it.
ANSWER_IN_MEMORY_BYTES = 64 * 1024
THREADS = 4
MAX_CONNECTIONS = 100
IDLE_TIMEOUT = 15.0

STATUS = {200: "200 OK", 201: "201 Created", 400: "400 Bad Request", 404: "404 Not Found",
          405: "405 Method Not Allowed", 503: "503 Service Unavailable",
          507: "507 Insufficient Storage"}
HEAD = [("Content-Type", "application/json")]
# Made before it is needed: the answer to a request that ran out of memory.
OUT_OF_MEMORY = json.dumps({"error": "the server ran out of memory for this request: "
                                     "retry it"}).encode()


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


# Taken by every write of this process (a request's, the loader's) and by
# the backup: a copy of the file is whole only while the process commits
# nothing, and two sendings of one /bulk batch (a resend overtaking the
# first) must not both find an id absent. It covers every write because this
# process is the only one that writes the index.
WRITE_LOCK = threading.Lock()
LOOKUP_CHUNK = 1000  # ids per lookup, and hits per page: a search's size stays within its limit


def load_in_background(index, docs, batch=1000):
    """One thread adds documents in batches: each bulk is one commit, and the
    searches running meanwhile see each batch once it committed."""
    def load():
        started = time.monotonic()
        for start in range(0, docs, batch):
            with WRITE_LOCK:
                index.bulk([generated(n) for n in range(start, min(start + batch, docs))])
        print(f"loaded {docs} documents in {time.monotonic() - started:.1f} s", flush=True)
    thread = threading.Thread(target=load, daemon=True)
    thread.start()
    return thread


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
    this process's writes)."""
    if not all(isinstance(doc, dict) and isinstance(doc.get("_id"), str) for doc in docs):
        raise ValueError("every document sent to /bulk needs a string _id")
    with WRITE_LOCK:
        present = present_ids(index, [doc["_id"] for doc in docs])
        fresh = []
        for doc in docs:
            if doc["_id"] not in present:
                present.add(doc["_id"])
                fresh.append(doc)
        if fresh:
            index.bulk(fresh)
        return len(fresh)


def back_up(index_path, backup_path):
    """Copies the index file while no write of this process runs, which makes
    the copy whole: no other process can commit while this one has the file
    open. The copy replaces an earlier backup only once it is complete.
    Answers its size in bytes."""
    partial = backup_path + ".partial"
    with WRITE_LOCK:
        shutil.copyfile(index_path, partial)
    os.replace(partial, backup_path)
    return os.path.getsize(backup_path)


def read_json(environ):
    """The request's body, parsed as JSON; Refused names what is wrong with
    it. waitress has read all of it already (a chunked one too), within
    --max-body-bytes."""
    length = int(environ.get("CONTENT_LENGTH") or 0)
    data = environ["wsgi.input"].read(length)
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


def make_app(session, index_path=None, backup_path=None, max_answer_bytes=MAX_ANSWER_BYTES):
    """The WSGI application. It reaches the index through `session()`, a
    context manager giving the handle for one request: here always the one
    shared handle. No answer is larger than max_answer_bytes: what a client
    leaves unread waits in the server, and the cap bounds it."""

    def search(environ):
        words = urllib.parse.parse_qs(environ.get("QUERY_STRING", "")).get("q", [""])[0]
        with session() as index:
            results = index.search({"query": {"match": {"title": words}}, "size": 10})
            # Hits read their bytes when first asked: everything the answer
            # needs is read while the handle is open.
            hits = [{"id": hit.id, "title": hit.source["title"]} for hit in results.hits]
        return 200, {"hits": hits}

    def add(environ):
        body = read_json(environ)
        if not isinstance(body, dict):
            raise Refused(400, f"POST /docs takes a JSON object, not {json_kind(body)}")
        with session() as index, WRITE_LOCK:
            index.add(body)
        return 201, {"added": True}

    def bulk(environ):
        body = read_json(environ)
        if not isinstance(body, list):
            raise Refused(400, f"POST /bulk takes a JSON array of objects, not {json_kind(body)}")
        with session() as index:
            return 201, {"added": add_new(index, body)}

    def backup(_environ):
        if backup_path is None:
            raise Refused(404, "no backups here: start the server with --backup PATH")
        return 200, {"backup": backup_path, "bytes": back_up(index_path, backup_path)}

    routes = {("GET", "/search"): search, ("POST", "/docs"): add, ("POST", "/bulk"): bulk,
              ("POST", "/backup"): backup}

    def app(environ, start_response):
        """Answers what the route returns, or the error it raises: every
        request gets an answer, and the server goes on serving."""
        method, path = environ["REQUEST_METHOD"], environ.get("PATH_INFO", "")
        try:
            route = routes.get((method, path))
            if route is None:
                if any(known == path for _, known in routes):
                    raise Refused(405, f"{path} takes no {method}")
                raise Refused(404, "not found")
            status, body = route(environ)
        except Refused as refused:
            status, body = refused.status, {"error": str(refused)}
        except RuntimeError as error:  # I/O, the write lock: worth retrying
            status, body = 503, {"error": str(error)}
        except ValueError as error:  # a document or query the index refuses
            status, body = 400, {"error": str(error)}
        except MemoryError:
            # What the request had built is gone with the exception; the
            # answer is made beforehand.
            start_response(STATUS[503], HEAD + [("Content-Length", str(len(OUT_OF_MEMORY)))])
            return [OUT_OF_MEMORY]
        data = json.dumps(body).encode()
        if len(data) > max_answer_bytes:
            status = 507
            data = json.dumps({"error": f"the answer takes {len(data)} bytes, more than this "
                                        f"server sends (--max-answer-bytes "
                                        f"{max_answer_bytes})"}).encode()
        start_response(STATUS[status], HEAD + [("Content-Length", str(len(data)))])
        return [data]

    return app


def create_server(app, port, threads=THREADS, max_connections=MAX_CONNECTIONS,
                  idle_timeout=IDLE_TIMEOUT, max_body_bytes=MAX_BODY_BYTES, sock=None):
    """A waitress server of app on 127.0.0.1:port (0: a free one), or on the
    listening socket sock, not yet running: its run() serves until the
    process ends."""
    import waitress  # the example's one dependency beyond kest

    where = {"sockets": [sock]} if sock is not None else {"host": "127.0.0.1", "port": port}
    return waitress.create_server(
        app, **where, threads=threads,
        # waitress counts its listening socket and its wake-up pipe with the
        # connections.
        connection_limit=max_connections + 2, channel_timeout=idle_timeout,
        # How often idle connections are looked for: a few times per timeout.
        cleanup_interval=max(0.1, min(30.0, idle_timeout / 4)),
        # waitress refuses a body of this many bytes or more.
        max_request_body_size=max_body_bytes + 1,
        # A request thread that finds more than outbuf_high_watermark bytes
        # unsent on its connection waits, with no time limit, until the
        # client reads them: a client that sends two requests at once and
        # reads neither answer would hold the thread for as long as it stays
        # connected, and the idle limit spares a connection with a request
        # at work. No connection can hold this much (each answer is capped,
        # and waitress reads no more requests of a connection until its
        # answers are sent), so no thread ever waits for a reader.
        outbuf_high_watermark=1 << 62, outbuf_overflow=ANSWER_IN_MEMORY_BYTES)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("index")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--load", type=int, default=0, metavar="DOCS")
    parser.add_argument("--backup", metavar="PATH")
    parser.add_argument("--threads", type=int, default=THREADS, metavar="N")
    parser.add_argument("--max-connections", type=int, default=MAX_CONNECTIONS, metavar="N")
    parser.add_argument("--idle-timeout", type=float, default=IDLE_TIMEOUT, metavar="S")
    parser.add_argument("--max-body-bytes", type=int, default=MAX_BODY_BYTES, metavar="N")
    parser.add_argument("--max-answer-bytes", type=int, default=MAX_ANSWER_BYTES, metavar="N")
    args = parser.parse_args()
    index = open_index(args.index)
    app = make_app(lambda: contextlib.nullcontext(index), args.index, args.backup,
                   max_answer_bytes=args.max_answer_bytes)
    server = create_server(app, args.port, threads=args.threads,
                           max_connections=args.max_connections,
                           idle_timeout=args.idle_timeout, max_body_bytes=args.max_body_bytes)
    if args.load:
        load_in_background(index, args.load)
    print(f"serving {args.index} on http://127.0.0.1:{server.effective_port}", flush=True)
    try:
        server.run()
    except KeyboardInterrupt:
        pass
    finally:
        server.close()


if __name__ == "__main__":
    main()
