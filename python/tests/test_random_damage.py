"""Random damage to an index's segments, against an undamaged copy: one byte
changed anywhere in a segment (its header, or any component: postings and
dictionaries, columns, stored sources, spatial stores, field presence, block
checksums), then every kind of search. Each search either fails with
"index corrupted" or answers exactly as the undamaged copy does; a search that
answers otherwise is a silent answer, and there must be none. A damaged share
of a field's statistics is the case that once went unseen: a term or match
whose matches all lie in other segments read no byte of the damaged one, yet
its scores changed. A merge after the damage either fails the same way or
leaves every answer as it was."""

import random
import shutil
import struct

import pytest

from kest._kest import Index

MAPPING = {
    "properties": {
        "title": {"type": "text"},
        "plain": {"type": "text", "norms": False},
        "kw": {"type": "keyword"},
        "tags": {"type": "keyword"},
        "kw_nodv": {"type": "keyword", "doc_values": False},
        "n": {"type": "long"},
        "i": {"type": "integer"},
        "f": {"type": "double"},
        "flag": {"type": "boolean"},
        "when": {"type": "date"},
        "addr": {"type": "ip"},
        "loc": {"type": "geo_point"},
        "emb": {"type": "dense_vector", "dims": 3, "quantization": "none"},
        "items": {"type": "nested", "properties": {"k": {"type": "keyword"},
                                                    "v": {"type": "long"}}},
    }
}
SEGMENTS = 3
DOCS_PER_SEGMENT = 40
DAMAGES = 200
SEED = 20261216

WORDS = ["alpha", "beta", "gamma", "delta", "omega"]


def document(part, n):
    """Segment `part` holds its own words and keywords (s{part}), so a term
    on one of them matches in that segment alone."""
    rng = random.Random(part * 1000 + n)
    own = f"s{part}"
    doc = {
        "_id": f"d{part}-{n}",
        "title": " ".join([own] + rng.sample(WORDS, 1 + n % 3)),
        "plain": " ".join([own, rng.choice(WORDS)]),
        "kw": rng.choice(WORDS + [own]),
        "tags": [own, rng.choice(WORDS)] if n % 5 == 0 else rng.choice(WORDS),
        "kw_nodv": own if n % 2 else rng.choice(WORDS),
        "n": part * 100 + n,
        "i": n - 20,
        "f": n / 4,
        "flag": n % 3 == 0,
        "when": 1_700_000_000_000 + n * 86_400_000,
        "addr": f"10.{part}.0.{n}",
        "loc": {"lat": n / 10, "lon": part + n / 20},
        "emb": [1 + n, part + 1, 0.5],
        "items": [{"k": rng.choice(WORDS), "v": n + c} for c in range(n % 3)],
    }
    # Every option also leaves some documents without a value.
    for field in ("plain", "kw_nodv", "i", "f", "flag", "addr", "loc", "emb"):
        if rng.random() < 0.15:
            del doc[field]
    return doc


def scored(query, **more):
    return {"query": query, "size": 20, **more}


SEARCHES = [
    # Statistics read from every segment; matches in one segment only.
    scored({"term": {"kw": "s0"}}),
    scored({"term": {"kw": "s2"}}),
    scored({"term": {"kw_nodv": "s1"}}),
    scored({"match": {"plain": "s2"}}),
    scored({"match": {"plain": "alpha s0"}}),
    scored({"match": {"title": "s1 gamma"}}),
    scored({"match_phrase": {"title": "s0 alpha"}}),
    scored({"bool": {"should": [{"term": {"kw": "beta"}}, {"match": {"title": "delta"}}],
                     "filter": [{"range": {"n": {"gte": 100}}}]}}),
    scored({"prefix": {"kw": "s"}}),
    scored({"wildcard": {"title": "om*a"}}),
    scored({"regexp": {"kw": "s[0-2]"}}),
    scored({"fuzzy": {"title": {"value": "gama"}}}),
    scored({"range": {"i": {"gte": -5, "lt": 10}}}),
    scored({"range": {"when": {"gte": 1_700_000_000_000 + 10 * 86_400_000}}}),
    scored({"term": {"addr": "10.1.0.7"}}),
    scored({"term": {"flag": True}}),
    scored({"exists": {"field": "plain"}}),
    scored({"exists": {"field": "kw_nodv"}}),
    scored({"exists": {"field": "emb"}}),
    scored({"exists": {"field": "f"}}),
    scored({"geo_distance": {"distance": "200km", "loc": {"lat": 2, "lon": 1}}}),
    scored({"nested": {"path": "items", "query": {"term": {"items.k": "beta"}}}}),
    scored({"knn": {"field": "emb", "query_vector": [3, 2, 0.5], "k": 5}}),
    scored({"match_all": {}}, sort=[{"kw": "asc"}, {"n": "desc"}]),
    scored({"match_all": {}}, sort=[{"f": "desc"}, {"i": "asc"}]),
    scored({"match": {"title": "alpha"}}, collapse={"field": "kw"}),
    scored({"match_all": {}}, fields=["kw", "tags", "i", "when", "addr", "flag"]),
    {"size": 0, "aggs": {
        "kw": {"terms": {"field": "kw"}},
        "tags": {"terms": {"field": "tags"}},
        "i": {"stats": {"field": "i"}},
        "f": {"histogram": {"field": "f", "interval": 2}},
        "when": {"date_histogram": {"field": "when", "calendar_interval": "week"}},
        "flag": {"terms": {"field": "flag"}},
        "items": {"nested": {"path": "items"},
                  "aggs": {"v": {"sum": {"field": "items.v"}}}},
        "n": {"cardinality": {"field": "n"}},
    }},
]
COUNTS = [{"match_all": {}}, {"term": {"kw_nodv": "s0"}}, {"match": {"plain": "s1"}}]
GETS = ["d0-3", "d1-17", "d2-39"]


def answers(index):
    """Every search's answer, or the error it ended with."""
    out = []

    def attempt(name, run):
        try:
            out.append((name, "ok", run()))
        except ValueError as e:
            out.append((name, "error", str(e)))

    for n, body in enumerate(SEARCHES):
        def run(body=body):
            r = index.search(body)
            hits = [(h.id, h.score, h.sort, h.collapse_key, h.source, h.fields) for h in r.hits]
            return (r.total_hits, hits, r.aggregations)
        attempt(f"search {n} {body}", run)
    for query in COUNTS:
        attempt(f"count {query}", lambda query=query: index.count(query))
    for doc_id in GETS:
        attempt(f"get {doc_id}", lambda doc_id=doc_id: index.get(doc_id))
    return out


def segment_regions(data):
    """(start, end) of each segment's header and of each of its components,
    found by the segment magic at the start of a block."""
    regions = []
    block = 262144
    at = data.find(b"MSEG", 4096)
    while at >= 0:
        if (at - 4096) % block == 0:
            count = data[at + 28]
            table = at + 29
            ends = []
            for c in range(count):
                offset, length = struct.unpack_from("<QQ", data, table + 25 * c + 1)
                if length:
                    regions.append((at + offset, at + offset + length))
                    ends.append(offset)
            regions.append((at, at + min(ends)))
        at = data.find(b"MSEG", at + 4)
    return regions


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("random-damage") / "pristine.kest")
    index = Index.create(path, mapping=MAPPING)
    for part in range(SEGMENTS):
        index.bulk([document(part, n) for n in range(DOCS_PER_SEGMENT)])
    expected = answers(index)
    del index
    errors = [a for a in expected if a[1] != "ok"]
    assert not errors, errors
    with open(path, "rb") as f:
        data = f.read()
    regions = segment_regions(data)
    assert len(regions) >= 2 * 6, regions
    # After a merge, ties may fall in another order: a merged damaged copy is
    # held to a merged undamaged one.
    merged_path = path + ".merged"
    shutil.copyfile(path, merged_path)
    merged = Index.open(merged_path)
    merged.admin.force_merge(1)
    expected_merged = answers(merged)
    del merged
    return path, expected, expected_merged, regions


def test_random_damage_is_reported_or_changes_no_answer(pristine, tmp_path):
    source, expected, expected_merged, regions = pristine
    rng = random.Random(SEED)
    silent = []
    refused = 0
    for damage in range(DAMAGES):
        start, end = rng.choice(regions)
        at = rng.randrange(start, end)
        flip = rng.randrange(1, 256)
        path = str(tmp_path / f"damaged-{damage % 4}.kest")
        shutil.copyfile(source, path)
        with open(path, "r+b") as f:
            f.seek(at)
            byte = f.read(1)[0]
            f.seek(at)
            f.write(bytes([byte ^ flip]))
        try:
            index = Index.open(path)
        except ValueError as e:
            assert "index corrupted" in str(e), (at, str(e))
            refused += 1
            continue
        got = answers(index)
        for want, have in zip(expected, got):
            if have[1] == "error":
                assert "index corrupted" in have[2], (at, have)
                refused += 1
            elif have != want:
                silent.append((at, flip, have[0]))
        # A merge reads every source whole: it refuses the damage, or what it
        # wrote answers as the undamaged copy did.
        if damage % 8 == 0:
            try:
                index.admin.force_merge(1)
            except ValueError as e:
                assert "index corrupted" in str(e), (at, str(e))
            else:
                for want, have in zip(expected_merged, answers(index)):
                    if have != want:
                        silent.append((at, flip, "after the merge: " + have[0]))
        del index
    assert not silent, f"{len(silent)} silent answers: {silent[:10]}"
    # The damages were met, not missed: most touch a byte some search reads.
    assert refused > DAMAGES // 2
