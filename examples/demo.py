"""kest end to end on a real corpus: WordNet's 117,000 synsets.

Creates an index with an explicit mapping in a temporary folder, bulk-loads
the synsets with a progress display, reopens the file as a fresh handle
would, and runs a few match, term and bool queries, printing ranked hits
with their matches marked in the text (from the hits' highlight spans). The
index is removed when the demo ends.
"""

import os
import signal
import sys
import tempfile
import time

import kest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wordnet_corpus  # noqa: E402

MAPPING = {
    "mappings": {
        "properties": {
            "headword": {"type": "keyword"},
            "words": {"type": "text"},
            "definition": {"type": "text"},
            "examples": {"type": "text"},
            "pos": {"type": "keyword"},
            "category": {"type": "keyword"},
            "word_count": {"type": "integer"},
        }
    }
}

BATCH = 5000

# Each title says what its query finds; python/tests/test_demo_example.py
# checks the hits the demo prints against WordNet's own word lists and
# hypernyms.
QUERIES = [
    ("match: a plain-text question, best matches first",
     {"query": {"match": {"definition": "large body of salt water"}}}),
    # words is a list: a synset matches when any of its words does.
    ("match: synsets with 'river' among their words", {"query": {"match": {"words": "river"}}}),
    ("term: the synsets of one exact category", {"query": {"term": {"category": "noun.animal"}}, "size": 5}),
    (
        "bool: musical instruments that are not drums",
        {
            "query": {
                "bool": {
                    # A definition that opens by saying what the thing is ("a brass
                    # musical instrument", "a musical percussion instrument"), not
                    # one that names an instrument later ("a bank of keys on a
                    # musical instrument"); instruments are artifacts.
                    "must": [{"span_first": {
                        "match": {"span_near": {"clauses": [{"span_term": {"definition": "musical"}},
                                                            {"span_term": {"definition": "instrument"}}],
                                                "slop": 1, "in_order": True}},
                        "end": 4}}],
                    "filter": [{"term": {"category": "noun.artifact"}}],
                    # The drum's definition does not say drum: its words do.
                    "must_not": [{"multi_match": {"query": "drum", "fields": ["words", "definition"]}}],
                }
            }
        },
    ),
    (
        "bool: should clauses rank the overlap first",
        {
            "query": {
                "bool": {
                    "should": [
                        {"match": {"definition": "fruit"}},
                        {"match": {"definition": "tropical"}},
                        {"match": {"examples": "sweet"}},
                    ]
                }
            },
            "size": 5,
        },
    ),
]


def progress(done, total, started):
    width = 40
    filled = int(width * done / total)
    rate = done / max(time.perf_counter() - started, 1e-9)
    sys.stdout.write(f"\r  [{'#' * filled}{'.' * (width - filled)}] {done:>7}/{total} docs  {rate:,.0f} docs/s")
    sys.stdout.flush()


def excerpt(text, n=90):
    return text if len(text) <= n else text[: n - 3] + "..."


# The text fields whose matches the demo marks, in display order.
HIGHLIGHT_FIELDS = ("words", "definition", "examples")
MARK_OPEN, MARK_CLOSE = "\033[1;33m", "\033[0m"  # bold yellow on a terminal
if not sys.stdout.isatty():
    MARK_OPEN, MARK_CLOSE = "[", "]"


def marked(text, spans, n=90):
    """The text with each span wrapped in marks, cut to about n characters
    from a little before the first match. Span offsets are UTF-8 byte offsets
    into the text."""
    data = text.encode()
    ranges = sorted((len(data[:s.start].decode()), len(data[:s.end].decode())) for s in spans)
    lo = max(0, ranges[0][0] - n // 3)
    hi = min(len(text), lo + n)
    out, at = [], lo
    for a, b in ranges:
        if a < at or b > hi:  # overlapping, or past the cut
            continue
        out += [text[at:a], MARK_OPEN, text[a:b], MARK_CLOSE]
        at = b
    out.append(text[at:hi])
    return ("..." if lo else "") + "".join(out) + ("..." if hi < len(text) else "")


def highlighted_lines(hit, src):
    """One line per text field with matches: every matching token marked."""
    config = {"fields": {f: {"number_of_fragments": 0} for f in HIGHLIGHT_FIELDS}}
    found = hit.highlight_with_config(config) or {}
    lines = []
    for field in HIGHLIGHT_FIELDS:
        spans = found.get(field)
        if not spans:
            continue
        value = src[field]
        texts = value if isinstance(value, list) else [value]
        for element in sorted({s.element for s in spans}):
            own = [s for s in spans if s.element == element]
            lines.append(f"{field}: {marked(texts[element], own)}")
    return lines


def run(path, docs):
    print(f"kest demo: indexing {len(docs):,} WordNet synsets into {path}")
    index = kest.Index.create(path, MAPPING)
    started = time.perf_counter()
    for i in range(0, len(docs), BATCH):
        index.bulk(docs[i : i + BATCH])  # one commit per batch
        progress(min(i + BATCH, len(docs)), len(docs), started)
    elapsed = time.perf_counter() - started
    size = os.path.getsize(path)
    print(f"\n  indexed in {elapsed:.1f} s; file size {size / 1e6:.1f} MB")
    del index

    started = time.perf_counter()
    index = kest.Index.open(path)
    print(f"reopened in {1000 * (time.perf_counter() - started):.1f} ms; "
          f"{index.count({'match_all': {}}):,} documents")

    for title, request in QUERIES:
        # An exact total costs a little pruning; the demo wants to show it.
        request = dict(request, track_total_hits=True)
        started = time.perf_counter()
        results = index.search(request)
        took = 1000 * (time.perf_counter() - started)
        total = results.total_hits
        print(f"\n== {title}")
        print(f"   {request['query']}")
        print(f"   {total['value']:,} hits ({total['relation']}), {took:.2f} ms")
        for hit in results.hits:
            src = hit.source
            print(f"   {hit.score:7.3f}  {hit.id:<16} {src['headword']:<22} {excerpt(src['definition'])}")
            for line in highlighted_lines(hit, src):
                print(f"{'':>10}{line}")

    doc = index.get("noun.00001740")
    print(f"\nget('noun.00001740') -> {doc}")


class Stopped(BaseException):
    """A signal that ends the demo (kill, timeout, a closed terminal), raised
    where the demo is, so that the temporary folder goes as on Ctrl-C."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


def stop(signum, _frame):
    # A second signal must not cut the removal of the folder short.
    for each in STOP_SIGNALS:
        signal.signal(each, signal.SIG_IGN)
    raise Stopped(signum)


def main():
    if not wordnet_corpus.available():
        sys.exit("WordNet data not found in /usr/share/wordnet (Debian package wordnet-base)")
    # The index (about 47 MB) lives in a temporary folder that goes when the
    # demo ends, however it ends; `run` has dropped its handles by then.
    workdir = None
    try:
        # Inside the try: a signal that comes before the folder exists (while
        # the corpus is read) ends the demo as well, with nothing to remove.
        for signum in STOP_SIGNALS:
            signal.signal(signum, stop)
        docs = list(wordnet_corpus.synsets())
        with tempfile.TemporaryDirectory(prefix="kest-demo-") as workdir:
            run(os.path.join(workdir, "wordnet.kest"), docs)
    except Stopped as stopped:
        if workdir is None:
            print(f"stopped by {stopped} before the index was made", flush=True)
        else:
            print(f"\nstopped by {stopped}: removed the index and its folder {workdir}",
                  flush=True)
        # Ends as the signal would have ended it, for whoever waits on it.
        signal.signal(stopped.signum, signal.SIG_DFL)
        os.kill(os.getpid(), stopped.signum)
        raise
    print(f"\nremoved the index and its folder {workdir}")


if __name__ == "__main__":
    main()
