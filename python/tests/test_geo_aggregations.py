"""geo_bounds and geo_centroid from Python against a plain-Python reference
over the same live documents: three segments, deletions, multi-valued points,
documents without points, at top level and under filtering queries."""

import math
import random

import pytest

from kest import _kest

MAPPING = {
    "properties": {
        "at": {"type": "geo_point"},
        "g": {"type": "keyword"},
        "n": {"type": "long"},
    }
}


def record(i, rng):
    doc = {"_id": str(i), "g": rng.choice("ab"), "n": i}
    roll = rng.random()
    if roll < 0.6:
        doc["at"] = {"lat": rng.uniform(-90, 90), "lon": rng.uniform(-180, 180)}
    elif roll < 0.85:
        doc["at"] = [{"lat": rng.uniform(-60, 60), "lon": rng.choice([-179.5, 179.5, rng.uniform(-10, 10)])}
                     for _ in range(rng.randint(1, 4))]
    return doc


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    rng = random.Random(11)
    index = _kest.Index.create(str(tmp_path_factory.mktemp("geo_aggs") / "g.kest"), mapping=MAPPING)
    records = {}
    for batch in range(3):  # three segments
        docs = [record(batch * 500 + i, rng) for i in range(500)]
        index.bulk(docs)
        records.update((d["_id"], d) for d in docs)
    for doc_id in rng.sample(sorted(records), 300):
        index.delete(doc_id)
        del records[doc_id]
    return index, records


def points_of(records):
    out = []
    for r in records:
        at = r.get("at")
        if at is None:
            continue
        out.extend((p["lat"], p["lon"]) for p in (at if isinstance(at, list) else [at]))
    return out


def expected(points):
    if not points:
        return {"value": None}, {"value": None}
    lats = [p[0] for p in points]
    lons = [p[1] for p in points]
    n = float(len(points))
    bounds = {"count": n, "top_left.lat": max(lats), "top_left.lon": min(lons),
              "bottom_right.lat": min(lats), "bottom_right.lon": max(lons)}
    sum_lat, sum_lon = math.fsum(lats), math.fsum(lons)
    centroid = {"count": n, "lat": sum_lat / n, "lon": sum_lon / n,
                "sum_lat": sum_lat, "sum_lon": sum_lon}
    return bounds, centroid


QUERIES = [
    (None, lambda r: True),
    ({"term": {"g": "a"}}, lambda r: r["g"] == "a"),
    ({"range": {"n": {"gte": 400, "lt": 1100}}}, lambda r: 400 <= r["n"] < 1100),
    ({"term": {"g": "none"}}, lambda r: False),
]


@pytest.mark.parametrize("size", [0, 5])
@pytest.mark.parametrize("query, keep", QUERIES)
def test_geo_metrics_match_reference(corpus, query, keep, size):
    index, records = corpus
    live = [r for r in records.values() if keep(r)]
    request = {"size": size, "aggs": {"b": {"geo_bounds": {"field": "at"}},
                                      "c": {"geo_centroid": {"field": "at"}},
                                      "m": {"geo_centroid": {"field": "missing"}}}}
    if query is not None:
        request["query"] = query
    got = index.search(request).aggregations
    bounds, centroid = expected(points_of(live))
    # Extremes are exact; sums may round differently from fsum.
    assert got["b"] == bounds
    assert set(got["c"]) == set(centroid)
    for key, want in centroid.items():
        if want is None:
            assert got["c"][key] is None
        else:
            assert got["c"][key] == pytest.approx(want, rel=1e-9, abs=1e-9), key
    assert got["m"] == {"value": None}


def test_geo_metrics_refuse_other_field_types(corpus):
    index, _ = corpus
    with pytest.raises(Exception, match="aggregation 'geo_bounds' does not support field 'g' of type keyword"):
        index.search({"aggs": {"b": {"geo_bounds": {"field": "g"}}}})
