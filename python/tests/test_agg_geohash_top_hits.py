"""geohash_grid and top_hits from Python against plain-Python references over
the same live documents: three segments, deletions, multi-valued points,
points on cell borders, on the edges of the map and outside it, at top level
and under filtering queries. The reference geohash encoder below counts cells
in exact fractions, apart from the engine's bisection."""

import random
from collections import Counter
from fractions import Fraction

import pytest

from kest import _kest

MAPPING = {
    "properties": {
        "at": {"type": "geo_point"},
        "g": {"type": "keyword"},
        "n": {"type": "long"},
    }
}

ALPHABET = "0123456789bcdefghjkmnpqrstuvwxyz"
AALBORG = {"lat": 57.64911, "lon": 10.40744}


def geohash(lon, lat, length):
    """The cell text, or None for a point outside the map or a length
    outside 1..12. Each coordinate's cell index is its exact position on a
    grid of 2^bits cells, the last cell closing the interval."""
    if not 1 <= length <= 12 or not (-180 <= lon <= 180 and -90 <= lat <= 90):
        return None
    bits = 5 * length
    lon_bits, lat_bits = (bits + 1) // 2, bits // 2

    def index(v, low, span, b):
        return min(int((Fraction(v) - low) / span * (1 << b)), (1 << b) - 1)

    x, y = index(lon, -180, 360, lon_bits), index(lat, -90, 180, lat_bits)
    code = 0
    for i in range(bits):
        if i % 2 == 0:
            lon_bits -= 1
            code = code << 1 | (x >> lon_bits) & 1
        else:
            lat_bits -= 1
            code = code << 1 | (y >> lat_bits) & 1
    return "".join(ALPHABET[(code >> 5 * (length - 1 - k)) & 31] for k in range(length))


@pytest.mark.parametrize("lon, lat, length, cell", [
    (10.40744, 57.64911, 5, "u4pru"),
    (10.40744, 57.64911, 11, "u4pruydqqvj"),
    (0, 0, 5, "s0000"),
    (-180, -90, 12, "000000000000"),
    (180, 90, 12, "zzzzzzzzzzzz"),
    (180, -90, 3, "pbp"),
    (-181, 0, 5, None),
    (0, 90.5, 5, None),
    (0, 0, 13, None),
])
def test_reference_encoder(lon, lat, length, cell):
    assert geohash(lon, lat, length) == cell


EDGES = [-180.0, 180.0, -90.0, 90.0, 0.0]


def random_point(rng):
    roll = rng.random()
    if roll < 0.1:
        return {"lat": rng.choice([-90.0, 90.0, 0.0, 45.0]), "lon": rng.choice([-180.0, 180.0, 0.0, -90.0])}
    if roll < 0.2:
        # Exactly on a fine cell border, or one step below it.
        lat = -90 + 180 * rng.randrange(1 << 15) / (1 << 15)
        lon = -180 + 360 * rng.randrange(1 << 15) / (1 << 15)
        return {"lat": lat, "lon": lon}
    if roll < 0.25:
        # Near the map's edges (points off it are refused when added).
        return {"lat": rng.choice([89.999, -89.5, 10.0]),
                "lon": rng.choice([-179.999, 179.5, 10.0])}
    if roll < 0.4:
        return dict(AALBORG)
    if roll < 0.55:
        # A small area, so that coarse cells gather many documents.
        return {"lat": rng.uniform(48.80, 48.90), "lon": rng.uniform(2.25, 2.40)}
    return {"lat": rng.uniform(-90, 90), "lon": rng.uniform(-180, 180)}


def record(i, rng):
    doc = {"_id": str(i), "g": rng.choice("ab"), "n": i}
    roll = rng.random()
    if roll < 0.6:
        doc["at"] = random_point(rng)
    elif roll < 0.85:
        doc["at"] = [random_point(rng) for _ in range(rng.randint(1, 4))]
    return doc


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """The index, the live records by id, and every record's (segment,
    position) in insertion order."""
    rng = random.Random(17)
    index = _kest.Index.create(str(tmp_path_factory.mktemp("geohits") / "g.kest"), mapping=MAPPING)
    records, place = {}, {}
    for batch in range(3):  # three segments
        docs = [record(batch * 400 + i, rng) for i in range(400)]
        index.bulk(docs)
        for position, d in enumerate(docs):
            records[d["_id"]] = d
            place[d["_id"]] = (batch, position)
    for doc_id in rng.sample(sorted(records), 250):
        index.delete(doc_id)
        del records[doc_id]
    return index, records, place


def points_of(record):
    at = record.get("at")
    if at is None:
        return []
    return at if isinstance(at, list) else [at]


def expected_grid(records, precision, size):
    counts = Counter()
    for r in records:
        cells = {geohash(p["lon"], p["lat"], precision) for p in points_of(r)}
        counts.update(c for c in cells if c is not None)
    ordered = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0].encode()))
    return {"buckets": [{"key": k, "doc_count": c} for k, c in ordered[:size]]}


QUERIES = [
    (None, lambda r: True),
    ({"term": {"g": "a"}}, lambda r: r["g"] == "a"),
    ({"range": {"n": {"gte": 300, "lt": 900}}}, lambda r: 300 <= r["n"] < 900),
    ({"term": {"g": "none"}}, lambda r: False),
]


@pytest.mark.parametrize("hits", [0, 4])
@pytest.mark.parametrize("query, keep", QUERIES)
def test_geohash_grid_against_the_reference(corpus, query, keep, hits):
    index, records, _ = corpus
    kept = [r for r in records.values() if keep(r)]
    aggs = {f"p{p}": {"geohash_grid": {"field": "at", "precision": p, "size": size}}
            for p, size in [(1, 10000), (2, 7), (3, 50), (5, 10000), (7, 5), (9, 20), (12, 10000)]}
    request = {"size": hits, "aggs": aggs}
    if query is not None:
        request["query"] = query
    got = index.search(request).aggregations
    for name, body in aggs.items():
        spec = body["geohash_grid"]
        assert got[name] == expected_grid(kept, spec["precision"], spec["size"]), name


def test_geohash_grid_defaults_and_the_aalborg_cell(corpus):
    index, records, _ = corpus
    got = index.search({"size": 0, "aggs": {"g": {"geohash_grid": {"field": "at"}}}}).aggregations["g"]
    want = expected_grid(records.values(), 5, 10000)
    assert got == want
    aalborg = sum(1 for r in records.values() if AALBORG in points_of(r))
    assert aalborg > 50
    # Every Aalborg document, and no other point in that cell.
    assert {"key": "u4pru", "doc_count": aalborg} in got["buckets"]
    assert got["buckets"][0]["key"] == "u4pru"


@pytest.mark.parametrize("body, error", [
    ({"field": "g"}, "aggregation 'geohash_grid' does not support field 'g' of type keyword"),
    ({"field": "at", "precision": -1}, "precision"),
    ({"field": "at", "size": 1.5}, "size"),
    ({"field": "at", "shape": 1}, "unknown field `shape`"),
])
def test_geohash_grid_refusals(corpus, body, error):
    index, _, _ = corpus
    with pytest.raises(ValueError, match=error):
        index.search({"aggs": {"g": {"geohash_grid": body}}})


def expected_hits(records, place, layout, size):
    """The first `size` live records in index order: segment by segment in
    the store's order, documents in insertion order."""
    order, doc_ids = layout
    rank = {batch: i for i, batch in enumerate(order)}

    def key(r):
        batch, position = place[r["_id"]]
        return rank[batch], position

    ordered = sorted(records, key=key)[:size]
    return [{"_doc_id": doc_ids[r["_id"]], "_source": r} for r in ordered]


@pytest.fixture(scope="module")
def layout(corpus):
    """The store's segment order (as batches) and every live document's
    number, as the hits of every live document show them: each segment's
    documents come together, numbered in insertion order (merges renumber
    documents, so numbers are not positions)."""
    index, records, place = corpus
    got = index.search({"size": 0, "aggs": {"t": {"top_hits": {"size": 5000}}}}).aggregations["t"]
    hits = got["hits"]["hits"]
    assert sorted(h["_source"]["_id"] for h in hits) == sorted(records)
    batches = [place[h["_source"]["_id"]][0] for h in hits]
    order = list(dict.fromkeys(batches))
    assert sorted(order) == [0, 1, 2]
    assert batches == sorted(batches, key=order.index)
    for batch in order:
        run = [h for h in hits if place[h["_source"]["_id"]][0] == batch]
        positions = [place[h["_source"]["_id"]][1] for h in run]
        numbers = [h["_doc_id"] for h in run]
        assert positions == sorted(positions)
        assert numbers == sorted(set(numbers))
    return order, {h["_source"]["_id"]: h["_doc_id"] for h in hits}


@pytest.mark.parametrize("size", [None, 0, 1, 5, 2000])
@pytest.mark.parametrize("hits", [0, 3])
@pytest.mark.parametrize("query, keep", QUERIES)
def test_top_hits_against_the_reference(corpus, layout, query, keep, hits, size):
    index, records, place = corpus
    body = {} if size is None else {"size": size}
    request = {"size": hits, "aggs": {"t": {"top_hits": body}}}
    if query is not None:
        request["query"] = query
    got = index.search(request).aggregations["t"]
    kept = [r for r in records.values() if keep(r)]
    assert got == {"hits": {"hits": expected_hits(kept, place, layout, 3 if size is None else size)}}


def test_top_hits_refusals(corpus):
    index, _, _ = corpus
    with pytest.raises(ValueError, match="unknown field `sort`"):
        index.search({"aggs": {"t": {"top_hits": {"sort": ["n"]}}}})
    with pytest.raises(ValueError, match="cannot have sub-aggregations"):
        index.search({"aggs": {"t": {"top_hits": {}, "aggs": {"m": {"max": {"field": "n"}}}}}})


@pytest.mark.parametrize("query, keep", QUERIES[:3])
def test_per_bucket_under_terms(corpus, layout, query, keep):
    """Each terms bucket keeps its own first documents and its own cells,
    merged across segments."""
    index, records, place = corpus
    request = {"size": 0, "aggs": {"by_g": {"terms": {"field": "g"}, "aggs": {
        "t": {"top_hits": {"size": 2}},
        "cells": {"geohash_grid": {"field": "at", "precision": 3, "size": 4}}}}}}
    if query is not None:
        request["query"] = query
    buckets = index.search(request).aggregations["by_g"]["buckets"]
    kept = [r for r in records.values() if keep(r)]
    groups = Counter(r["g"] for r in kept)
    assert [(b["key"], b["doc_count"]) for b in buckets] == \
        sorted(groups.items(), key=lambda kv: (-kv[1], kv[0]))
    for b in buckets:
        members = [r for r in kept if r["g"] == b["key"]]
        assert b["t"] == {"hits": {"hits": expected_hits(members, place, layout, 2)}}
        assert b["cells"] == expected_grid(members, 3, 4)
