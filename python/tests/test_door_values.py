"""Values and options the engine cannot answer correctly are refused where
they come in, naming the field and the value, instead of being accepted and
then answered wrongly: numbers outside an integer or float field's range,
coordinates off the globe (documents and queries), script scores that are no
scores, and sort, aggregation and query options that would be narrowed
silently."""

import pytest

from kest import _kest

MAPPING = {"properties": {
    "i": {"type": "integer"},
    "l": {"type": "long"},
    "f": {"type": "float"},
    "d": {"type": "double"},
    "loc": {"type": "geo_point"},
    "area": {"type": "geo_shape"},
    "title": {"type": "text", "fields": {"raw": {"type": "keyword"}}},
    "body": {"type": "text"},
    "tag": {"type": "keyword"},
    "vec": {"type": "dense_vector", "dims": 2},
    "kids": {"type": "nested", "properties": {"n": {"type": "long"}}},
    "word": {"type": "keyword"},
}}


@pytest.fixture
def index(tmp_path):
    return _kest.Index.create(str(tmp_path / "door.kest"), mapping={"mappings": MAPPING})


def count(index):
    return index.count({"match_all": {}})


# ---- Numbers outside a field's range.

I32_MAX = 2**31 - 1
I32_MIN = -2**31
F32_MAX = 3.4028234663852886e38

# (field, value, the value as the message shows it); every one refused.
OUT_OF_RANGE = [
    ("i", 2**31, "2147483648"),
    ("i", -2**31 - 1, "-2147483649"),
    ("i", 2**40, "1099511627776"),
    ("i", "2147483648", '"2147483648"'),
    ("i", 3e9, "3000000000.0"),
    ("f", 3.5e38, "3.5e38"),
    ("f", -1e39, "-1e39"),
    ("f", "1e39", '"1e39"'),
]

RANGE_MESSAGES = {
    "i": "is not an integer in [-2147483648, 2147483647] (integer field)",
    "f": "is not a number in the 32-bit float range (float field)",
}

# Each way a value comes in: it must fail and leave nothing behind.
def via_add(index, doc):
    index.add(doc)


def via_bulk(index, doc):
    index.bulk([{"_id": "ok"}, doc])


def via_update(index, doc):
    index.add({"_id": doc["_id"]})
    before = count(index)
    try:
        index.update(doc["_id"], {k: v for k, v in doc.items() if k != "_id"})
    finally:
        assert count(index) == before


def via_transaction(index, doc):
    with index.transaction() as txn:
        txn.add({"_id": "ok"})
        txn.add(doc)


ENTRIES = [via_add, via_bulk, via_update, via_transaction]


@pytest.mark.parametrize("entry", ENTRIES, ids=[e.__name__ for e in ENTRIES])
@pytest.mark.parametrize("field, value, shown", OUT_OF_RANGE,
                         ids=[f"{f}={v!r}" for f, v, _ in OUT_OF_RANGE])
def test_out_of_range_numbers_are_refused_everywhere_they_come_in(index, entry, field, value,
                                                                  shown):
    with pytest.raises(ValueError) as info:
        entry(index, {"_id": "x", field: value})
    message = str(info.value)
    assert f"field '{field}': {shown.lower()} {RANGE_MESSAGES[field]}" in message.lower()
    assert index.search({"query": {"exists": {"field": field}}}).total_hits["value"] == 0
    assert index.get("x") is None or field not in index.get("x")["_source"]


# The edges of each range are kept, and queries find what sorts and
# aggregations see.
IN_RANGE = [
    ("i", I32_MAX), ("i", I32_MIN), ("i", 0),
    ("l", 2**31), ("l", -2**31 - 1), ("l", 2**62),
    ("f", F32_MAX), ("f", -F32_MAX), ("f", 1.5),
    ("d", 1e300), ("d", -1e308),
]


@pytest.mark.parametrize("field, value", IN_RANGE, ids=[f"{f}={v!r}" for f, v in IN_RANGE])
def test_values_in_range_are_found_by_term_and_range(index, field, value):
    index.add({"_id": "x", field: value})
    assert index.count({"term": {field: value}}) == 1
    assert index.count({"range": {field: {"gte": value, "lte": value}}}) == 1
    hits = index.search({"sort": [{field: "asc"}], "query": {"exists": {"field": field}}}).hits
    assert [h.id for h in hits] == ["x"]


# ---- Coordinates off the globe.

BAD_POINTS = [
    ({"lat": 91, "lon": 0}, "latitude 91 is outside [-90, 90]"),
    ({"lat": -1000, "lon": 0}, "latitude -1000 is outside [-90, 90]"),
    ([181, 0], "longitude 181 is outside [-180, 180]"),
    ({"lat": 0, "lon": 1e308}, "longitude 1e+308 is outside [-180, 180]"),
    ("200,300", "latitude 200 is outside [-90, 90]"),
    ("0,-inf", "longitude -inf is not finite"),
    ("nan,0", None),  # no number at all: refused as before, without a coordinate
]


@pytest.mark.parametrize("entry", ENTRIES, ids=[e.__name__ for e in ENTRIES])
@pytest.mark.parametrize("point, why", BAD_POINTS, ids=[repr(p) for p, _ in BAD_POINTS])
def test_points_off_the_globe_are_refused_in_documents(index, entry, point, why):
    with pytest.raises(ValueError) as info:
        entry(index, {"_id": "x", "loc": point})
    message = str(info.value)
    assert "field 'loc': " in message and "is not a geo_point" in message
    if why:
        assert why in message
    assert index.search({"aggs": {"c": {"geo_centroid": {"field": "loc"}}}}).aggregations[
        "c"] == {"value": None}


def polygon(*ring):
    return {"type": "Polygon", "coordinates": [list(ring)]}


BAD_SHAPES = [
    ({"type": "Point", "coordinates": [181, 0]}, "longitude 181 is outside [-180, 180]"),
    (polygon([0, 0], [10, 0], [10, 95], [0, 0]), "latitude 95 is outside [-90, 90]"),
    ({"type": "LineString", "coordinates": [[0, 0], [1e308, 1]]},
     "longitude 1e+308 is outside [-180, 180]"),
    ({"type": "envelope", "coordinates": [[-200, 10], [0, 0]]},
     "longitude -200 is outside [-180, 180]"),
    ({"type": "GeometryCollection", "geometries": [
        {"type": "Point", "coordinates": [0, 0]},
        {"type": "MultiPoint", "coordinates": [[1, 1], [2, -91]]}]},
     "latitude -91 is outside [-90, 90]"),
]


@pytest.mark.parametrize("shape, why", BAD_SHAPES, ids=[s["type"] for s, _ in BAD_SHAPES])
def test_shapes_off_the_globe_are_refused_in_documents(index, shape, why):
    with pytest.raises(ValueError) as info:
        index.add({"_id": "x", "area": shape})
    message = str(info.value)
    assert "field 'area': " in message and "is not a GeoJSON geometry: " + why in message
    assert count(index) == 0


def test_the_globe_edges_are_kept(index):
    index.add({"_id": "a", "loc": {"lat": 90, "lon": 180}, "area": polygon(
        [-180, -90], [180, -90], [180, 90], [-180, -90])})
    index.add({"_id": "b", "loc": [-180, -90]})
    got = index.search({"size": 0, "aggs": {"g": {"geohash_grid": {"field": "loc",
                                                                   "precision": 1}}}})
    assert sum(b["doc_count"] for b in got.aggregations["g"]["buckets"]) == 2


BAD_QUERIES = [
    ({"geo_distance": {"distance": "5km", "loc": {"lat": 91, "lon": 0}}},
     "geo_distance: invalid geo point for field 'loc': latitude 91 is outside [-90, 90]"),
    ({"geo_distance": {"distance": "5km", "loc": "200,300"}},
     "geo_distance: invalid geo point for field 'loc': latitude 200 is outside [-90, 90]"),
    ({"geo_bounding_box": {"loc": {"top_left": [-181, 10], "bottom_right": [0, 0]}}},
     "invalid top_left: longitude -181 is outside [-180, 180]"),
    ({"geo_bounding_box": {"loc": {"top_left": [0, 10], "bottom_right": [10, -1000]}}},
     "invalid bottom_right: latitude -1000 is outside [-90, 90]"),
    ({"geo_shape": {"area": {"shape": polygon([0, 0], [1e308, 0], [0, 1], [0, 0])}}},
     "geo_shape: invalid shape for field 'area': longitude 1e+308 is outside [-180, 180]"),
]


@pytest.mark.parametrize("query, message", BAD_QUERIES, ids=[m for _, m in BAD_QUERIES])
def test_points_and_shapes_off_the_globe_are_refused_in_queries(index, query, message):
    index.add({"_id": "a", "loc": "1,1", "area": {"type": "Point", "coordinates": [1, 1]}})
    with pytest.raises(ValueError) as info:
        index.search({"query": query})
    assert message in str(info.value)


# ---- script_score values that are no scores.

INVALID_SCORES = [
    ("1 / 0", "Infinity"),
    ("_score / 0", "Infinity"),
    ("0 / 0", "NaN"),
    ("Math.sqrt(-1)", "NaN"),
    ("Math.ln(0)", "-Infinity"),
    ("_score - 10", "-9"),
    ("Math.pow(10, 300)", "1e+300"),
]


@pytest.mark.parametrize("source, value", INVALID_SCORES, ids=[s for s, _ in INVALID_SCORES])
@pytest.mark.parametrize("extra", [{}, {"sort": ["_score"]},
                                   {"aggs": {"t": {"terms": {"field": "tag"}}}}],
                         ids=["plain", "sorted", "aggs"])
def test_invalid_script_scores_fail_the_search(index, source, value, extra):
    index.bulk([{"_id": "a", "tag": "x"}, {"_id": "b", "tag": "y"}])
    request = {"query": {"script_score": {"query": {"match_all": {}},
                                          "script": {"source": source}}}, **extra}
    with pytest.raises(ValueError) as info:
        index.search(request)
    assert (f"script_score: script returned an invalid score [{value}]; a score must be "
            "finite and non-negative") in str(info.value)


def test_valid_script_scores_are_kept(index):
    index.bulk([{"_id": "a", "tag": "x"}, {"_id": "b", "tag": "y"}])
    hits = index.search({"query": {"script_score": {"query": {"match_all": {}},
                                                    "script": {"source": "_score - 1"}}}}).hits
    assert sorted(h.score for h in hits) == [0.0, 0.0]


# ---- Options the engine cannot honour.

UNSORTABLE = [
    ("title", "sort[title]: cannot sort on a text field, which has no sortable values; "
              "sort on 'title.raw' instead"),
    ("body", "sort[body]: cannot sort on a text field, which has no sortable values"),
    ("vec", "sort[vec]: cannot sort on a dense_vector field"),
    ("loc", "sort[loc]: cannot sort on a geo_point field"),
    ("area", "sort[area]: cannot sort on a geo_shape field"),
    ("kids", "sort[kids]: cannot sort on a nested field"),
]


@pytest.mark.parametrize("field, message", UNSORTABLE, ids=[f for f, _ in UNSORTABLE])
def test_sort_on_fields_without_sortable_values_is_refused(index, field, message):
    index.bulk([{"_id": "a", "title": "b"}, {"_id": "b", "title": "a"}])
    with pytest.raises(ValueError) as info:
        index.search({"sort": [{field: "desc"}]})
    assert message in str(info.value)


def test_sort_on_a_dynamic_text_field_points_to_its_keyword(tmp_path):
    index = _kest.Index.create(str(tmp_path / "dyn.kest"))
    index.bulk([{"_id": "a", "name": "b"}, {"_id": "b", "name": "a"}])
    with pytest.raises(ValueError, match=r"sort on 'name\.keyword' instead"):
        index.search({"sort": ["name"]})
    assert [h.id for h in index.search({"sort": ["name.keyword"]}).hits] == ["b", "a"]
    # A field no document has yet (often a misspelt one) is refused, as a
    # collapse on it is, rather than sorting every hit as missing.
    with pytest.raises(ValueError, match=r"sort\[nowhere\]: the field is not mapped"):
        index.search({"sort": ["nowhere", "_doc"]})


@pytest.mark.parametrize("precision, ok", [(0, False), (1, True), (12, True), (13, False)])
def test_geohash_grid_precision_outside_the_cell_lengths_is_refused(index, precision, ok):
    index.add({"_id": "a", "loc": "10,20"})
    request = {"size": 0, "aggs": {"g": {"geohash_grid": {"field": "loc",
                                                          "precision": precision}}}}
    if ok:
        assert len(index.search(request).aggregations["g"]["buckets"]) == 1
        return
    with pytest.raises(ValueError) as info:
        index.search(request)
    assert (f"g.geohash_grid: geohash_grid 'precision' must be between 1 and 12, got "
            f"{precision}") in str(info.value)


@pytest.mark.parametrize("fuzziness, ok", [(0, True), (2, True), (3, False), (100, False)])
def test_fuzziness_above_two_is_refused(index, fuzziness, ok):
    index.add({"_id": "a", "word": "abcdefgh"})
    query = {"fuzzy": {"word": {"value": "abcdexyz", "fuzziness": fuzziness}}}
    if ok:
        assert index.count(query) == 0
        return
    with pytest.raises(ValueError) as info:
        index.count(query)
    assert f'"fuzziness" must be 0, 1 or 2, got {fuzziness}' in str(info.value)


def test_histogram_keys_that_cannot_be_computed_are_refused(index):
    index.bulk([{"_id": "a", "d": 1e6}, {"_id": "b", "d": -1e6}])
    with pytest.raises(ValueError) as info:
        index.search({"size": 0, "aggs": {"h": {"histogram": {"field": "d",
                                                              "interval": 1e-13}}}})
    assert "histogram on 'd': the value -1e+06 is -1e+19 intervals of 1e-13 from 0" in str(
        info.value)
    # A fine interval whose buckets would pass the bucket budget is refused too.
    with pytest.raises(ValueError, match="buckets"):
        index.search({"size": 0, "aggs": {"h": {"histogram": {
            "field": "d", "interval": 1e-6, "min_doc_count": 0}}}})
    got = index.search({"size": 0, "aggs": {"h": {"histogram": {"field": "d",
                                                                "interval": 1e6}}}})
    assert [(b["key"], b["doc_count"]) for b in got.aggregations["h"]["buckets"]] == [
        (-1e6, 1), (1e6, 1)]
