"""geo_point and geo_shape fields from Python: geo_distance and
geo_bounding_box equal a plain haversine / box filter over random points (the
antimeridian included), geo_shape relations equal shapely's predicates on the
same shapes (when shapely is importable; it is a test-only reference), and
results survive force_merge and a reopen in another process. A query's shape
refuses members its type does not read; a document's GeoJSON keeps them."""

import json
import math
import os
import random
import subprocess
import sys

import pytest

from kest import _kest
from kest._kest import Index

MAPPING = {"properties": {
    "title": {"type": "text"},
    "loc": {"type": "geo_point"},
    "area": {"type": "geo_shape"},
}}


def haversine_km(lat1, lon1, lat2, lon2):
    r = 0.017453292519943295
    a = math.sin((lat1 - lat2) * r * 0.5)
    b = math.sin((lon1 - lon2) * r * 0.5)
    return 2 * math.asin(math.sqrt(a * a + math.cos(lat1 * r) * math.cos(lat2 * r) * b * b)) * 6371


def rect(x0, y0, x1, y1):
    return {"type": "Polygon", "coordinates": [[[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0]]]}


# Stored shapes: rectangles, polygons (a concave one, one with a hole),
# lines, points, multi-geometries and collections.
SHAPES = [
    rect(0, 0, 2, 2),
    rect(-1, -1, 5, 5),
    rect(1, 1, 1.5, 1.5),
    {"type": "envelope", "coordinates": [[3, 3], [6, 6]]},
    {"type": "Polygon", "coordinates": [[[0, 0], [4, 0], [4, 4], [3, 4], [3, 1], [1, 1], [1, 4],
                                         [0, 4], [0, 0]]]},
    {"type": "Polygon", "coordinates": [[[10, 10], [20, 10], [20, 20], [10, 20], [10, 10]],
                                        [[12, 12], [18, 12], [18, 18], [12, 18], [12, 12]]]},
    {"type": "LineString", "coordinates": [[0.5, 3], [3.5, 3]]},
    {"type": "LineString", "coordinates": [[-2, 1], [7, 1]]},
    {"type": "LineString", "coordinates": [[0, 0], [0, 2]]},
    {"type": "Point", "coordinates": [1, 1]},
    {"type": "Point", "coordinates": [0, 1]},
    {"type": "Point", "coordinates": [15, 15]},
    {"type": "MultiPoint", "coordinates": [[1, 1], [30, 30]]},
    {"type": "MultiLineString", "coordinates": [[[1, 0.5], [1.5, 0.5]], [[2.5, 0.5], [3, 0.5]]]},
    {"type": "MultiPolygon", "coordinates": [[[[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]],
                                             [[[8, 8], [9, 8], [9, 9], [8, 9], [8, 8]]]]},
    {"type": "GeometryCollection", "geometries": [
        {"type": "Point", "coordinates": [0.5, 0.5]},
        {"type": "LineString", "coordinates": [[1, 1], [1.8, 1.8]]}]},
    {"type": "GeometryCollection", "geometries": [
        {"type": "Point", "coordinates": [40, 40]}]},
]

QUERIES = [
    rect(0, 0, 4, 4),
    rect(0.5, 0.5, 1.6, 1.6),
    {"type": "Polygon", "coordinates": [[[0, 0], [4, 0], [4, 4], [3, 4], [3, 1], [1, 1], [1, 4],
                                         [0, 4], [0, 0]]]},
    {"type": "LineString", "coordinates": [[-3, 1.2], [8, 1.2]]},
    {"type": "Point", "coordinates": [1, 1]},
    {"type": "MultiPoint", "coordinates": [[1.2, 1.2], [1.4, 1.3]]},
    {"type": "envelope", "coordinates": [[9, 21], [21, 9]]},
    {"type": "GeometryCollection", "geometries": [
        {"type": "Point", "coordinates": [1.2, 1.2]},
        {"type": "Polygon", "coordinates": [[[10, 10], [11, 10], [11, 11], [10, 10]]]}]},
]

RELATIONS = ["intersects", "disjoint", "within", "contains", "covers", "coveredby", "touches",
             "crosses", "overlaps", "equals", "contains_properly"]


def random_points(seed, n):
    rng = random.Random(seed)
    docs = []
    for i in range(n):
        doc = {"_id": f"p{i}", "title": "even" if i % 2 == 0 else "odd"}
        k = rng.choice([0, 1, 1, 1, 2, 3])
        points = []
        for _ in range(k):
            lat, lon = rng.uniform(-90, 90), rng.uniform(-180, 180)
            if i % 5 == 0:
                lon = rng.choice([179.9, -179.9]) + rng.uniform(-0.09, 0.09)
            if i % 13 == 0:
                lat = rng.uniform(-50, 50) / 100.0
            points.append((lat, lon))
        forms = [f"{lat},{lon}" if j % 3 == 0 else [lon, lat] if j % 3 == 1 else
                 {"lat": lat, "lon": lon} for j, (lat, lon) in enumerate(points)]
        if len(forms) == 1:
            doc["loc"] = forms[0]
        elif forms:
            doc["loc"] = forms
        docs.append((doc, points))
    return docs


@pytest.fixture(scope="module")
def geo_index(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("geo") / "geo.kest")
    index = Index.create(path, mapping={"mappings": MAPPING})
    points = random_points(7, 800)
    shape_docs = [{"_id": f"s{i}", "title": "shape", "area": s} for i, s in enumerate(SHAPES)]
    # Two documents with several shapes each.
    shape_docs.append({"_id": "m0", "area": [SHAPES[2], SHAPES[11]]})
    shape_docs.append({"_id": "m1", "area": [SHAPES[2], SHAPES[9]]})
    docs = [d for d, _ in points] + shape_docs
    random.Random(3).shuffle(docs)
    for start in range(0, len(docs), 250):  # several segments
        index.bulk(docs[start:start + 250])
    model = {d["_id"]: p for d, p in points}
    return path, index, model


def ids(index, query):
    n = index.count(query)
    if n == 0:
        return set()
    return {hit.id for hit in index.search({"query": query, "size": n}).hits}


def test_distance_and_box_equal_brute_force(geo_index):
    _, index, model = geo_index
    rng = random.Random(11)
    for q in range(30):
        lat, lon = rng.uniform(-80, 80), rng.uniform(-180, 180)
        if q % 4 == 0:
            lon = 179.99
        km = rng.choice([10, 500, 3000, 8000])
        want = {i for i, pts in model.items()
                if any(haversine_km(p[0], p[1], lat, lon) <= km for p in pts)}
        got = ids(index, {"geo_distance": {"distance": f"{km}km", "loc": [lon, lat]}})
        assert got == want, (lat, lon, km)

        a, b = sorted([rng.uniform(-90, 90), rng.uniform(-90, 90)])
        c, d = sorted([rng.uniform(-180, 180), rng.uniform(-180, 180)])
        want = {i for i, pts in model.items() if any(a <= p[0] <= b and c <= p[1] <= d for p in pts)}
        got = ids(index, {"geo_bounding_box": {"loc": {"top_left": {"lat": b, "lon": c},
                                                       "bottom_right": {"lat": a, "lon": d}}}})
        assert got == want


def test_top_hits_are_the_first_matching_documents(tmp_path):
    # One segment of points, some documents with two, a few deleted: a top-k
    # holds the first k matching live documents in index order, whether the
    # query keeps most points, a few in a hundred or almost none (the last
    # found only past the points a first pass in id order looks at).
    index = Index.create(str(tmp_path / "top.kest"), mapping={"mappings": MAPPING})
    rng = random.Random(21)
    docs, model = [], []
    for i in range(6000):
        pts = [(rng.uniform(-60, 60), rng.uniform(-170, 170)) for _ in range(2 if i % 7 == 0 else 1)]
        if i == 5500:
            pts = [(1.5, 1.5)]
        docs.append({"_id": f"d{i}", "loc": [[lon, lat] for lat, lon in pts]})
        model.append(pts)
    index.bulk(docs)
    deleted = {f"d{i}" for i in range(0, 6000, 13)}
    for d in deleted:
        index.delete(d)
    boxes = [(-55, -160, 55, 160), (-10, -20, 10, 20), (-10, -10, 10, 10), (1, 1, 2, 2),
             (70, 0, 80, 10)]
    for lat0, lon0, lat1, lon1 in boxes:
        query = {"geo_bounding_box": {"loc": {"top_left": {"lat": lat1, "lon": lon0},
                                              "bottom_right": {"lat": lat0, "lon": lon1}}}}
        want = [f"d{i}" for i, pts in enumerate(model)
                if f"d{i}" not in deleted and any(lat0 <= a <= lat1 and lon0 <= b <= lon1
                                                  for a, b in pts)]
        for size in (1, 10, 100):
            got = [h.id for h in index.search({"query": query, "size": size}).hits]
            assert got == want[:size], (lat0, size)


def test_antimeridian_and_units(geo_index):
    _, index, model = geo_index
    near = {i for i, pts in model.items()
            if any(haversine_km(p[0], p[1], 0, 180) <= 50 for p in pts)}
    assert near
    assert ids(index, {"geo_distance": {"distance": "50km", "loc": "0,180"}}) == near
    assert ids(index, {"geo_distance": {"distance": "50000m", "loc": "0,-180"}}) == near
    assert ids(index, {"geo_distance": {"distance": "31.0686mi", "loc": "0,180"}}) == near


@pytest.mark.parametrize("query, message", [
    ({"geo_distance": {"distance": "5KM", "loc": "0,0"}}, "geo_distance: invalid distance '5KM'"),
    ({"geo_distance": {"distance": "5ft", "loc": "0,0"}}, "geo_distance: invalid distance '5ft'"),
    ({"geo_distance": {"distance": "", "loc": "0,0"}}, "geo_distance: invalid distance ''"),
    # A negative distance would match nothing; a bare number is metres or
    # kilometres depending on the reader, so its unit is asked for.
    ({"geo_distance": {"distance": "-5km", "loc": "0,0"}},
     "geo_distance: invalid distance '-5km': a distance must not be negative"),
    ({"geo_distance": {"distance": 5000, "loc": "0,0"}},
     'geo_distance: "distance" must be a string with a unit, such as "5km", got 5000'),
    ({"geo_shape": {"area": {"shape": {"type": "Point", "coordinates": [1]}}}},
     "geo_shape: invalid shape for field 'area'"),
    # A member the shape's type does not read would be dropped without a
    # word; a query names it (a document's GeoJSON may carry it).
    ({"geo_shape": {"area": {"shape": {"type": "Point", "coordinates": [1, 1],
                                       "coordinate": [40, 40]}}}},
     "geo_shape[area].shape: unknown field `coordinate`, expected one of type, coordinates"),
    ({"geo_shape": {"area": {"shape": {"type": "Point", "coordinate": [1, 1]}}}},
     "geo_shape[area].shape: unknown field `coordinate`, expected one of type, coordinates"),
    ({"geo_shape": {"area": {"shape": dict(rect(0, 0, 4, 4), orientation="clockwise")}}},
     "geo_shape[area].shape: unknown field `orientation`, expected one of type, coordinates"),
    ({"geo_shape": {"area": {"shape": {"type": "Point", "coordinates": [1, 1],
                                       "geometries": [rect(0, 0, 4, 4)]}}}},
     "geo_shape[area].shape: unknown field `geometries`, expected one of type, coordinates"),
    ({"geo_shape": {"area": {"shape": dict(QUERIES[-1], coordinates=[1, 1])}}},
     "geo_shape[area].shape: unknown field `coordinates`, expected one of type, geometries"),
    ({"geo_shape": {"area": {"shape": {"type": "GeometryCollection", "geometries": [
        {"type": "Point", "coordinates": [1, 1]},
        dict(rect(0, 0, 4, 4), bbox=[0, 0, 4, 4])]}}}},
     "geo_shape[area].shape.geometries[1]: unknown field `bbox`, expected one of type, "
     "coordinates"),
    ({"geo_shape": {"area": {"shape": {"type": "envelope", "coordinates": [[0, 4], [4, 0]],
                                       "radius": "5km"}}}},
     "geo_shape[area].shape: unknown field `radius`, expected one of type, coordinates"),
])
def test_typos_are_errors(geo_index, query, message):
    _, index, _ = geo_index
    with pytest.raises(ValueError) as info:
        index.count(query)
    assert message in str(info.value)


def test_boost_is_not_a_field(geo_index):
    _, index, model = geo_index
    q = {"geo_distance": {"boost": 2.0, "distance": "3000km", "loc": "0,0"}}
    want = {i for i, pts in model.items() if any(haversine_km(p[0], p[1], 0, 0) <= 3000 for p in pts)}
    assert ids(index, q) == want


def test_foreign_members_of_a_document_s_geojson_are_kept_out_of_the_way(tmp_path):
    # GeoJSON lets a geometry carry members of its own; a document keeps them
    # in its source and indexes the geometry alone.
    index = Index.create(str(tmp_path / "f.kest"), mapping={"mappings": MAPPING})
    shape = dict(rect(0, 0, 2, 2), bbox=[0, 0, 2, 2], properties={"name": "square"})
    collection = {"type": "GeometryCollection", "id": 7, "geometries": [
        {"type": "Point", "coordinates": [10, 10], "orientation": "clockwise"}]}
    index.bulk([{"_id": "a", "area": shape}, {"_id": "b", "area": collection}])
    assert ids(index, {"geo_shape": {"area": {"shape": rect(1, 1, 3, 3)}}}) == {"a"}
    assert ids(index, {"geo_shape": {"area": {"shape": rect(9, 9, 11, 11)}}}) == {"b"}
    assert index.get("a")["_source"]["area"] == shape


def test_bad_values_fail_the_document(tmp_path):
    index = Index.create(str(tmp_path / "bad.kest"), mapping={"mappings": MAPPING})
    with pytest.raises(ValueError, match="is not a geo_point"):
        index.add({"_id": "x", "loc": "91"})
    with pytest.raises(ValueError, match="is not a GeoJSON geometry"):
        index.add({"_id": "y", "area": {"type": "POINT", "coordinates": [1, 2]}})


def stored_shape(doc_id):
    if doc_id == "m0":
        return [SHAPES[2], SHAPES[11]]
    if doc_id == "m1":
        return [SHAPES[2], SHAPES[9]]
    return [SHAPES[int(doc_id[1:])]]


def shapely_geometry(geojson):
    from shapely.geometry import box, shape
    if geojson["type"].lower() == "envelope":
        (x0, y0), (x1, y1) = geojson["coordinates"]
        return box(min(x0, x1), min(y0, y1), max(x0, x1), max(y0, y1))
    if geojson["type"] == "GeometryCollection":
        from shapely.geometry import GeometryCollection
        return GeometryCollection([shapely_geometry(g) for g in geojson["geometries"]])
    return shape(geojson)


def shapely_relation(relation, stored, query):
    """The relation with the stored shape first, as the query defines it."""
    s, q = stored, query
    return {
        "intersects": lambda: s.intersects(q),
        "disjoint": lambda: not s.intersects(q),
        "within": lambda: q.contains(s),
        "contains": lambda: s.contains(q),
        "covers": lambda: s.covers(q),
        "coveredby": lambda: s.covered_by(q),
        "touches": lambda: s.touches(q),
        "crosses": lambda: s.crosses(q),
        "overlaps": lambda: s.overlaps(q),
        "equals": lambda: s.equals(q),
        "contains_properly": lambda: s.relate_pattern(q, "T**FF*FF*"),
    }[relation]()


def has_collection(geojson):
    return geojson["type"] == "GeometryCollection"


@pytest.mark.parametrize("relation", RELATIONS)
def test_shape_relations_equal_shapely(geo_index, relation):
    pytest.importorskip("shapely")
    _, index, _ = geo_index
    doc_ids = [f"s{i}" for i in range(len(SHAPES))] + ["m0", "m1"]
    for qi, query in enumerate(QUERIES):
        got = ids(index, {"geo_shape": {"area": {"shape": query, "relation": relation}}})
        q = shapely_geometry(query)
        for doc_id in doc_ids:
            shapes = stored_shape(doc_id)
            # Collections are decided member by member, which differs from
            # the relation of their union for the predicates that look at
            # both interiors; those pairs are checked in the engine's tests.
            if (has_collection(query) or any(has_collection(s) for s in shapes)) and relation in (
                    "touches", "crosses", "overlaps", "equals", "contains", "covers",
                    "contains_properly", "within", "coveredby"):
                continue
            answers = [shapely_relation(relation, shapely_geometry(s), q) for s in shapes]
            if relation in ("within", "coveredby"):
                want = all(answers)
            elif relation == "disjoint":
                want = all(answers)  # no shape of the document meets the query
            else:
                want = any(answers)
            assert (doc_id in got) == want, (relation, qi, doc_id)


def test_geo_inside_bool_with_match(geo_index):
    _, index, model = geo_index
    near = ids(index, {"geo_distance": {"distance": "5000km", "loc": "10,10"}})
    even = ids(index, {"match": {"title": "even"}})
    got = ids(index, {"bool": {"must": [{"match": {"title": "even"}}],
                               "filter": [{"geo_distance": {"distance": "5000km", "loc": "10,10"}}]}})
    assert got == near & even and got
    within = ids(index, {"bool": {"should": [
        {"geo_shape": {"area": {"shape": rect(0, 0, 4, 4), "relation": "within"}}},
        {"match": {"title": "odd"}}]}})
    assert {"s0", "s2", "s6"} <= within


QUERY_SET = [
    {"geo_distance": {"distance": "2500km", "loc": "20,30"}},
    {"geo_distance": {"distance": "800km", "loc": [179.95, 0]}},
    {"geo_bounding_box": {"loc": {"top_left": "60,-120", "bottom_right": "-10,40"}}},
    {"geo_shape": {"area": {"shape": rect(0, 0, 4, 4), "relation": "intersects"}}},
    {"geo_shape": {"area": {"shape": rect(0, 0, 4, 4), "relation": "within"}}},
    {"geo_shape": {"area": {"shape": rect(0, 0, 4, 4), "relation": "disjoint"}}},
    {"geo_shape": {"area": {"shape": {"type": "Point", "coordinates": [1, 1]},
                            "relation": "contains"}}},
]


def answers(index):
    return [sorted(ids(index, q)) for q in QUERY_SET]


def test_force_merge_and_reopen_in_another_process(geo_index):
    path, index, _ = geo_index
    before = answers(index)
    index.admin.force_merge(1)
    after = answers(index)
    assert after == before
    script = (
        "import json, sys\n"
        "from kest._kest import Index\n"
        f"index = Index.open({path!r})\n"
        f"queries = json.loads({json.dumps(json.dumps(QUERY_SET))})\n"
        "out = []\n"
        "for q in queries:\n"
        "    n = index.count(q)\n"
        "    hits = index.search({'query': q, 'size': n}).hits if n else []\n"
        "    out.append(sorted(h.id for h in hits))\n"
        "print(json.dumps(out))\n")
    env = dict(os.environ)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == before


def test_deleted_documents_leave_the_merged_stores(tmp_path):
    index = Index.create(str(tmp_path / "del.kest"), mapping={"mappings": MAPPING})
    index.bulk([{"_id": "a", "loc": "1,1", "area": rect(0, 0, 1, 1)},
                {"_id": "b", "loc": ["2,2", "3,3"]}])
    index.bulk([{"_id": "c", "loc": "1.5,1.5"}, {"_id": "d", "area": rect(5, 5, 6, 6)}])
    index.delete("b")
    index.delete("d")
    index.admin.force_merge(1)
    assert ids(index, {"geo_bounding_box": {"loc": {"top_left": "10,0", "bottom_right": "0,10"}}}) \
        == {"a", "c"}
    assert ids(index, {"geo_shape": {"area": {"shape": rect(-10, -10, 10, 10)}}}) == {"a"}


def test_exists_finds_the_documents_with_geo_values(geo_index):
    _, index, model = geo_index
    with_points = {i for i, p in model.items() if p}
    assert ids(index, {"exists": {"field": "loc"}}) == with_points
    with_shapes = {f"s{i}" for i in range(len(SHAPES))} | {"m0", "m1"}
    assert ids(index, {"exists": {"field": "area"}}) == with_shapes
    assert ids(index, {"bool": {"must_not": {"exists": {"field": "loc"}},
                                "filter": {"exists": {"field": "area"}}}}) == with_shapes


@pytest.mark.skipif(not hasattr(_kest, "_test_set_bulk_scoring"), reason="needs a test-hooks build")
def test_counts_and_top_hits_equal_the_scorer_loop(tmp_path):
    # Several segments with deletions and multi-valued documents: counting
    # without a match list and a top-k that stops after k documents give the
    # hits and totals of the scorer loop over the whole list.
    mapping = {"properties": dict(MAPPING["properties"], tag={"type": "keyword"})}
    index = Index.create(str(tmp_path / "bulk.kest"), mapping={"mappings": mapping})
    docs = [d for d, _ in random_points(5, 1500)]
    for d in docs[3::40]:
        d["tag"] = "rare"
    docs += [{"_id": f"s{i}", "area": s} for i, s in enumerate(SHAPES * 3)]
    random.Random(4).shuffle(docs)
    for start in range(0, len(docs), 400):
        index.bulk(docs[start:start + 400])
    for i, d in enumerate(docs):
        if i % 6 == 0:
            index.delete(d["_id"])

    def run(query, size, track):
        request = {"query": query, "size": size}
        if track is not None:
            request["track_total_hits"] = track
        got = index.search(request)
        return [(h.id, h.score) for h in got.hits], got.total_hits

    # A rare term leading a conjunction: the geo clauses test its few
    # candidates' points instead of listing their matches.
    rare = {"term": {"tag": "rare"}}
    broad = [{"geo_distance": {"distance": "9000km", "loc": "0,0"}},
             {"geo_bounding_box": {"loc": {"top_left": "80,-170", "bottom_right": "-80,170"}}}]
    conjunctions = [{"bool": {"filter": [rare, q]}} for q in broad]
    for q, both in zip(broad, conjunctions):
        assert ids(index, both) == ids(index, rare) & ids(index, q)
        assert ids(index, both)
    for query in QUERY_SET + conjunctions + [{"geo_distance": {"distance": "0km", "loc": "0,0"}}]:
        loop = {}
        try:
            _kest._test_set_bulk_scoring(False)
            for size, track in SIZES_AND_TRACKS:
                loop[size, track] = run(query, size, track)
        finally:
            _kest._test_set_bulk_scoring(True)
        exact = loop[0, True][1]
        assert exact["relation"] == "eq"
        assert index.count(query) == exact["value"]
        for size, track in SIZES_AND_TRACKS:
            hits, total = run(query, size, track)
            assert hits == loop[size, track][0], (query, size, track)
            if track is True:
                assert total == exact
            else:
                # A top-k may stop counting once it holds k documents.
                assert total["value"] <= exact["value"]
                if total["relation"] == "eq":
                    assert total == exact


SIZES_AND_TRACKS = [(0, True), (1, None), (10, None), (10, True), (5000, None)]
