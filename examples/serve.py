"""Serving kest over HTTP from one process: threads and one shared handle.

    python examples/serve.py INDEX [--port 8000] [--load DOCS] [limits, below]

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

A connection that waits for its next request holds no thread: one thread
watches them all, and a request gets a thread once its first bytes come.
Slow, idle or too many clients cannot keep others from an answer:

  --max-connections N    connections held at once (default 256); one more
                         is answered 503 and closed
  --idle-timeout S       seconds a connection may wait before its next
                         request starts (default 15), then it is closed
  --request-timeout S    seconds a client has to send a request, head and
                         body, from its first byte (default 30); the
                         connection is closed when it has not
  --max-parsing-bytes N  bytes of bodies read and parsed at once (default
                         64 MiB, one body at the largest size): a body
                         past it waits for others to finish, at most the
                         request timeout, then is answered 503 (retry)

A request that fails for lack of memory is answered 503 and its connection
closed.
"""

import argparse
import contextlib
import dataclasses
import json
import os
import re
import selectors
import socket
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

import kest

MAPPING = {"properties": {"title": {"type": "text"}, "n": {"type": "long"}}}
WORDS = "sea river stone light garden winter letter silver forest island".split()
# The largest body a POST may carry, refused before any of it is read: a
# document may take 64 MiB as compact JSON.
MAX_BODY_BYTES = 64 * 1024 * 1024
# Parsing a body takes some 25 times its size (a 64 MiB array of small
# objects, 1.7 GB): this many bytes of bodies are read and parsed at once.
MAX_PARSING_BYTES = MAX_BODY_BYTES
# Each connection at work holds a thread (8 MiB of address space for its
# stack); idle ones hold a socket.
MAX_CONNECTIONS = 256
IDLE_TIMEOUT = 15.0
REQUEST_TIMEOUT = 30.0


@dataclasses.dataclass(frozen=True)
class Limits:
    """What a server holds at once and how long it waits on a client."""
    max_connections: int = MAX_CONNECTIONS
    idle_timeout: float = IDLE_TIMEOUT
    request_timeout: float = REQUEST_TIMEOUT
    max_parsing_bytes: int = MAX_PARSING_BYTES


class Refused(Exception):
    """A request answered with an error status and a message naming why."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def http_answer(status, reason, body, close=False):
    """The bytes of a whole answer with a JSON body."""
    data = json.dumps(body).encode()
    head = (f"HTTP/1.1 {status} {reason}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(data)}\r\n" + ("Connection: close\r\n" if close else ""))
    return head.encode() + b"\r\n" + data


# Made before it is needed: the answer to a request that ran out of memory.
OUT_OF_MEMORY = http_answer(503, "Service Unavailable",
                            {"error": "the server ran out of memory for this request: retry it"},
                            close=True)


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


class ByteBudget:
    """Bytes that requests take and give back; a taker waits until its bytes
    fit. One taker may take the whole budget, never more."""

    def __init__(self, limit):
        self.limit = limit
        self.used = 0
        self.changed = threading.Condition()

    def take(self, wanted, timeout):
        """The bytes taken (to give back), or None when they did not fit in time."""
        wanted = min(wanted, self.limit)
        with self.changed:
            if not self.changed.wait_for(lambda: self.used + wanted <= self.limit, timeout):
                return None
            self.used += wanted
            return wanted

    def give(self, taken):
        with self.changed:
            self.used -= taken
            self.changed.notify_all()


def handler_for(session, limits=Limits()):
    """A request handler that reaches the index through `session()`, a
    context manager giving the handle for one request: here always the one
    shared handle."""
    parsing = ByteBudget(limits.max_parsing_bytes)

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
            self.parsing_taken = 0
            try:
                status, body = work()
            except Refused as refused:
                status, body = refused.status, {"error": str(refused)}
            except RuntimeError as error:  # I/O, the write lock: worth retrying
                status, body = 503, {"error": str(error)}
            except ValueError as error:  # a document or query the index refuses
                status, body = 400, {"error": str(error)}
            except MemoryError:
                # What the request had built is gone with the exception; the
                # answer is made beforehand, and the connection ends with it.
                self.close_connection = True
                self.wfile.write(OUT_OF_MEMORY)
                return
            finally:
                self.give_back()
            self.answer(status, body)

        def give_back(self):
            if self.parsing_taken:
                parsing.give(self.parsing_taken)
                self.parsing_taken = 0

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
            # Held until the answer: the parsed body lives as long as the request.
            self.parsing_taken = parsing.take(length, limits.request_timeout)
            if self.parsing_taken is None:
                self.parsing_taken = 0
                raise Refused(503, "the server is parsing other large bodies: retry the request")
            if hasattr(self.rfile, "deadline"):  # the client's time starts when it is read
                self.rfile.deadline = time.monotonic() + limits.request_timeout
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


class ConnectionReader:
    """The reading end of a connection, as the request handler reads it
    (readline, read), that keeps the bytes read past a request for the next
    and gives up at a deadline: a client has a time limit for a whole
    request, which a timeout for each read would not give it (a byte every
    few seconds keeps such a read going for ever)."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = bytearray()
        self.deadline = None

    def pending(self):
        """Whether bytes of a next request were read already."""
        return bool(self.buffer)

    def receive(self, into):
        if self.deadline is not None:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("the client did not send its request in time")
            self.sock.settimeout(left)
        return self.sock.recv_into(into)

    def fill(self):
        """Reads more into the buffer; False at the end of the stream."""
        chunk = bytearray(65536)
        got = self.receive(chunk)
        self.buffer += memoryview(chunk)[:got]
        return got > 0

    def take(self, count):
        out = bytes(self.buffer[:count])
        del self.buffer[:count]
        return out

    def readline(self, limit=-1):
        while True:
            end = self.buffer.find(b"\n")
            if end >= 0 and (limit < 0 or end < limit):
                return self.take(end + 1)
            if 0 <= limit <= len(self.buffer) or not self.fill():
                return self.take(len(self.buffer) if limit < 0 else limit)

    def read(self, count):
        """count bytes, or fewer when the stream ends first."""
        out = bytearray(count)
        got = min(count, len(self.buffer))
        out[:got] = self.take(got)
        view = memoryview(out)
        while got < count:
            n = self.receive(view[got:])
            if n == 0:
                break
            got += n
        del view
        del out[got:]
        return out


class ConnectionWriter:
    """The writing end: each answer is sent whole, within the time limit."""

    def __init__(self, sock, timeout):
        self.sock = sock
        self.timeout = timeout

    def write(self, data):
        self.sock.settimeout(self.timeout)
        self.sock.sendall(data)
        return len(data)

    def flush(self):
        pass


def refuse(sock, message):
    """Answers 503 on a connection no thread serves, and closes it. The
    answer fits an empty socket buffer, so the sending waits for nothing."""
    try:
        sock.setblocking(False)
        sock.send(http_answer(503, "Service Unavailable", {"error": message}, close=True))
        sock.shutdown(socket.SHUT_WR)
        # Closing with unread bytes would reset the connection, and the
        # client could lose the answer: what came so far is read first.
        while sock.recv(65536):
            pass
    except OSError:
        pass
    finally:
        sock.close()


class Connection:
    def __init__(self, sock, address):
        self.sock = sock
        self.address = address
        self.reader = ConnectionReader(sock)
        self.handler = None
        self.deadline = 0.0


class Server(HTTPServer):
    """Python's HTTP server, but a connection holds a thread only while a
    request of it is at work: between requests, and before the first, one
    thread waits on every connection at once (at most idle_timeout). At most
    max_connections are held; one more is answered 503 and closed, as is a
    request for which no thread can be started."""

    request_queue_size = 128  # clients connecting at once wait in the kernel, not refused

    def __init__(self, address, handler_class, limits=Limits()):
        super().__init__(address, handler_class)
        self.limits = limits
        self.lock = threading.Lock()
        self.held = 0
        self.parked = []  # connections a thread is done with, to wait on again
        self.stopping = False
        self.selector = selectors.DefaultSelector()
        self.wake_read, self.wake_write = socket.socketpair()
        self.wake_read.setblocking(False)
        self.wake_write.setblocking(False)
        self.selector.register(self.wake_read, selectors.EVENT_READ)
        self.waiter = threading.Thread(target=self.wait_for_requests, daemon=True)
        self.waiter.start()

    def process_request(self, request, client_address):
        with self.lock:
            full = self.held >= self.limits.max_connections
            if not full:
                self.held += 1
        if full:
            refuse(request, f"the server holds its limit of {self.limits.max_connections} "
                            "connections: retry later")
            return
        self.park(Connection(request, client_address))

    def park(self, connection):
        connection.deadline = time.monotonic() + self.limits.idle_timeout
        with self.lock:
            self.parked.append(connection)
        self.wake()

    def wake(self):
        try:
            self.wake_write.send(b"x")
        except BlockingIOError:  # already woken
            pass

    def release(self, connection):
        with contextlib.suppress(OSError):
            connection.sock.close()
        with self.lock:
            self.held -= 1

    def wait_for_requests(self):
        """The waiting thread: starts a thread for each connection whose next
        request begins, and closes the ones idle past their time."""
        while not self.stopping:
            waiting = [key.data for key in self.selector.get_map().values() if key.data]
            now = time.monotonic()
            timeout = max(0.0, min(c.deadline for c in waiting) - now) if waiting else None
            for key, _ in self.selector.select(timeout):
                if key.data is None:
                    with contextlib.suppress(BlockingIOError):
                        while self.wake_read.recv(4096):
                            pass
                    continue
                self.selector.unregister(key.fileobj)
                self.start(key.data)
            with self.lock:
                parked, self.parked = self.parked, []
            for connection in parked:
                self.selector.register(connection.sock, selectors.EVENT_READ, connection)
            now = time.monotonic()
            for key in list(self.selector.get_map().values()):
                if key.data is not None and key.data.deadline <= now:
                    self.selector.unregister(key.fileobj)
                    self.release(key.data)
        for key in list(self.selector.get_map().values()):
            if key.data is not None:
                self.release(key.data)

    def start(self, connection):
        try:
            threading.Thread(target=self.serve_connection, args=(connection,),
                             daemon=True).start()
        except RuntimeError:  # "can't start new thread"
            with self.lock:
                self.held -= 1
            refuse(connection.sock, "the server cannot take this request now: retry it")

    def serve_connection(self, connection):
        """Serves the requests that have come on a connection, then hands it
        back to the waiting thread or closes it."""
        parked = False
        try:
            handler = connection.handler or self.handler_on(connection)
            while True:
                connection.reader.deadline = time.monotonic() + self.limits.request_timeout
                handler.handle_one_request()
                if handler.close_connection:
                    break
                if not connection.reader.pending():
                    self.park(connection)
                    parked = True
                    return
        except MemoryError:
            with contextlib.suppress(OSError):
                connection.sock.settimeout(self.limits.request_timeout)
                connection.sock.sendall(OUT_OF_MEMORY)
        except OSError:  # the client went away
            pass
        finally:
            if not parked:
                self.linger(connection)
                self.release(connection)

    def linger(self, connection):
        """Ends the sending side, then reads what the client still sends (the
        rest of a body its answer refused) until it closes, for at most the
        request time limit: closing with bytes unread would reset the
        connection, and the client could lose its answer."""
        sock = connection.sock
        deadline = time.monotonic() + self.limits.request_timeout
        with contextlib.suppress(OSError):
            sock.shutdown(socket.SHUT_WR)
            discard = bytearray(65536)
            left = MAX_BODY_BYTES + len(discard)
            while left > 0 and (timeout := deadline - time.monotonic()) > 0:
                sock.settimeout(timeout)
                got = sock.recv_into(discard)
                if got == 0:
                    break
                left -= got

    def handler_on(self, connection):
        """The request handler of a connection, kept between its requests.
        A handler's constructor would serve a whole connection on one thread
        (setup, handle, finish): here each request is served on its own, and
        the connection waits for the next without a thread."""
        handler = self.RequestHandlerClass.__new__(self.RequestHandlerClass)
        handler.server = self
        handler.request = handler.connection = connection.sock
        handler.client_address = connection.address
        handler.rfile = connection.reader
        handler.wfile = ConnectionWriter(connection.sock, self.limits.request_timeout)
        handler.close_connection = True
        connection.handler = handler
        return handler

    def server_close(self):
        self.stopping = True
        self.wake()
        self.waiter.join()
        self.selector.close()
        self.wake_read.close()
        self.wake_write.close()
        super().server_close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("index")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--load", type=int, default=0, metavar="DOCS")
    parser.add_argument("--max-connections", type=int, default=MAX_CONNECTIONS, metavar="N")
    parser.add_argument("--idle-timeout", type=float, default=IDLE_TIMEOUT, metavar="S")
    parser.add_argument("--request-timeout", type=float, default=REQUEST_TIMEOUT, metavar="S")
    parser.add_argument("--max-parsing-bytes", type=int, default=MAX_PARSING_BYTES, metavar="N")
    args = parser.parse_args()
    limits = Limits(max_connections=args.max_connections, idle_timeout=args.idle_timeout,
                    request_timeout=args.request_timeout,
                    max_parsing_bytes=args.max_parsing_bytes)
    index = open_index(args.index)
    if args.load:
        load_in_background(index, args.load)
    handler = handler_for(lambda: contextlib.nullcontext(index), limits)
    server = Server(("127.0.0.1", args.port), handler, limits)
    print(f"serving {args.index} on http://127.0.0.1:{server.server_port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
