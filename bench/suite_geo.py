"""Geo search side by side with SQLite's R*Tree module and shapely's STRtree.

Data (deterministic, seed 1): points (1M by default) drawn from a synthetic
mix of 400 clusters: cluster centres uniform in latitude -60..70 and
longitude -180..180, each point Gaussian around its centre with a spread of
0.2 to 3 degrees, plus 15% uniform background points; and polygons (100k by
default, a tenth of the points) of 3 to 8 corners around random cluster
points, 0.005 to 0.3 degrees across, a fifth of them rectangles. No place
gazetteer of that size ships as a package here, so the clusters stand in for
towns.

Every engine answers the same queries:
  kest      one index, geo_point field `loc` and geo_shape field `area`,
            merged to one segment; count and top-10 through Index.count and
            Index.search
  sqlite    R*Tree tables of the point boxes and the polygon boxes (the
            R*Tree keeps 32-bit coordinates, so a count may differ by a point
            on a box edge); distance with the box prefilter and a haversine
            function registered in Python, box queries on the R*Tree alone;
            geo_shape rows return the
            R*Tree's box candidates only (SQLite has no exact predicates, so
            its count is an upper bound: the row shows its speed, not its
            answer)
  shapely   STRtree over the points and over the polygons; distance with the
            tree's box query and a vectorised haversine (numpy), shapes with
            the tree's predicate query
  numpy     geohash_grid only: the cells of every point by vectorised
            bisection (exact, as kest's encoder) and np.unique counts

Usage: python bench/suite_geo.py [--smoke] [--docs N] [--repeats R]
(--docs sets the number of points; PYTHONPATH must reach kest's extension).
"""

import argparse
import json
import math
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SMOKE_POINTS = 50_000
DEFAULT_POINTS = 1_000_000
BATCH = 20_000
BATCH_MS = 5.0
MAX_BATCH = 200
EARTH_KM = 6371.0
RAD = 0.017453292519943295


GEOHASH_ALPHABET = "0123456789bcdefghjkmnpqrstuvwxyz"


def geohash_text(code, length):
    return "".join(GEOHASH_ALPHABET[(code >> 5 * (length - 1 - k)) & 31] for k in range(length))


def haversine_km(lat1, lon1, lat2, lon2):
    a = math.sin((lat1 - lat2) * RAD * 0.5)
    b = math.sin((lon1 - lon2) * RAD * 0.5)
    return 2 * math.asin(math.sqrt(a * a + math.cos(lat1 * RAD) * math.cos(lat2 * RAD) * b * b)) \
        * EARTH_KM


def distance_boxes(lat, lon, km):
    """The latitude half-height and the longitude ranges (split at the
    antimeridian) of a box holding every point within km of (lat, lon)."""
    dlat = km / 111.0
    dlon = 360.0 if abs(lat) + dlat >= 89 else min(360.0, dlat / math.cos(math.radians(abs(lat) + dlat)))
    boxes = [(lon - dlon, lon + dlon)]
    if lon - dlon < -180:
        boxes.append((lon - dlon + 360, 180))
    if lon + dlon > 180:
        boxes.append((-180, lon + dlon - 360))
    return dlat, boxes


def make_data(n_points, n_polys, seed=1):
    rng = random.Random(seed)
    centres = [(rng.uniform(-60, 70), rng.uniform(-180, 180), rng.uniform(0.2, 3.0))
               for _ in range(400)]
    points = []
    for _ in range(n_points):
        if rng.random() < 0.15:
            points.append((rng.uniform(-85, 85), rng.uniform(-180, 180)))
            continue
        lat, lon, s = centres[rng.randrange(len(centres))]
        points.append((max(-89.9, min(89.9, rng.gauss(lat, s))),
                       (rng.gauss(lon, s) + 180.0) % 360.0 - 180.0))
    polys = []
    for _ in range(n_polys):
        lat, lon = points[rng.randrange(n_points)]
        size = rng.uniform(0.005, 0.3)
        # The engines take no shape across the antimeridian or a pole (kest
        # refuses coordinates outside the globe), so shapes near them move in.
        lat = max(-89.6, min(89.6, lat))
        lon = max(-179.6, min(179.6, lon))
        if rng.random() < 0.2:
            ring = [[lon, lat], [lon + size, lat], [lon + size, lat + size], [lon, lat + size]]
        else:
            k = rng.randint(3, 8)
            angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(k))
            ring = [[lon + size * rng.uniform(0.4, 1) * math.cos(a),
                     lat + size * rng.uniform(0.4, 1) * math.sin(a)] for a in angles]
        ring.append(ring[0])
        polys.append(ring)
    return centres, points, polys


class Engines:
    def __init__(self, points, polys, workdir, engines):
        self.engines = engines
        if "kest" in engines:
            import kest
            t0 = time.perf_counter()
            path = os.path.join(workdir, "geo.kest")
            index = kest.Index.create(path, mapping={"mappings": {"properties": {
                "loc": {"type": "geo_point"}, "area": {"type": "geo_shape"}}}})
            docs = [{"_id": f"p{i}", "loc": [lon, lat]} for i, (lat, lon) in enumerate(points)]
            docs += [{"_id": f"g{i}", "area": {"type": "Polygon", "coordinates": [ring]}}
                     for i, ring in enumerate(polys)]
            for s in range(0, len(docs), BATCH):
                index.bulk(docs[s:s + BATCH])
            index.admin.force_merge(1)
            self.kest = index
            print(f"kest index built in {time.perf_counter() - t0:.1f} s", flush=True)
        if "sqlite" in engines:
            t0 = time.perf_counter()
            db = sqlite3.connect(os.path.join(workdir, "geo.sqlite"))
            db.execute("CREATE VIRTUAL TABLE pts USING rtree(id, min_lon, max_lon, min_lat, max_lat)")
            db.execute("CREATE VIRTUAL TABLE polys USING rtree(id, min_x, max_x, min_y, max_y)")
            db.executemany("INSERT INTO pts VALUES (?, ?, ?, ?, ?)",
                           ((i, lon, lon, lat, lat) for i, (lat, lon) in enumerate(points)))
            db.executemany("INSERT INTO polys VALUES (?, ?, ?, ?, ?)",
                           ((i, min(p[0] for p in r), max(p[0] for p in r),
                             min(p[1] for p in r), max(p[1] for p in r))
                            for i, r in enumerate(polys)))
            db.commit()
            db.create_function("haversine", 4, haversine_km, deterministic=True)
            self.sqlite = db
            print(f"sqlite built in {time.perf_counter() - t0:.1f} s", flush=True)
        if "shapely" in engines or "numpy" in engines:
            import numpy as np
            self.np = np
            self.lats = np.array([p[0] for p in points])
            self.lons = np.array([p[1] for p in points])
        if "shapely" in engines:
            import shapely
            t0 = time.perf_counter()
            self.shapely = shapely
            self.pt_tree = shapely.STRtree(shapely.points(self.lons, self.lats))
            self.polys = [shapely.Polygon(r) for r in polys]
            self.poly_tree = shapely.STRtree(self.polys)
            print(f"shapely trees built in {time.perf_counter() - t0:.1f} s", flush=True)

    def numpy_geohash_grid(self, precision, size):
        """The first `size` (cell, count) pairs, most points first, then by
        cell."""
        np = self.np
        lon_lo = np.full(len(self.lons), -180.0)
        lon_hi = np.full(len(self.lons), 180.0)
        lat_lo = np.full(len(self.lats), -90.0)
        lat_hi = np.full(len(self.lats), 90.0)
        code = np.zeros(len(self.lons), dtype=np.int64)
        for i in range(5 * precision):
            v, lo, hi = (self.lons, lon_lo, lon_hi) if i % 2 == 0 else (self.lats, lat_lo, lat_hi)
            mid = (lo + hi) / 2
            up = v >= mid
            np.copyto(lo, mid, where=up)
            np.copyto(hi, mid, where=~up)
            code = (code << 1) | up
        cells, counts = np.unique(code, return_counts=True)
        top = np.lexsort((cells, -counts))[:size]
        return tuple((geohash_text(int(cells[i]), precision), int(counts[i])) for i in top)

    # ---- kest
    def kest_geohash_grid(self, precision, size):
        got = self.kest.search({"size": 0, "aggs": {"g": {"geohash_grid": {
            "field": "loc", "precision": precision, "size": size}}}})
        return tuple((b["key"], b["doc_count"]) for b in got.aggregations["g"]["buckets"])

    def kest_count(self, q):
        return self.kest.count(q)

    def kest_top(self, q):
        return len(self.kest.search({"query": q, "size": 10}).hits)

    # ---- sqlite
    def sqlite_distance(self, lat, lon, km, limit=None):
        dlat, boxes = distance_boxes(lat, lon, km)
        total = 0
        for lo, hi in boxes:
            sql = ("SELECT count(*) FROM (SELECT id FROM pts WHERE min_lat >= ? AND max_lat <= ? "
                   "AND min_lon >= ? AND max_lon <= ? AND haversine(min_lat, min_lon, ?, ?) <= ?"
                   + (f" LIMIT {limit}" if limit else "") + ")")
            total += self.sqlite.execute(sql, (lat - dlat, lat + dlat, lo, hi, lat, lon, km)).fetchone()[0]
        return min(total, limit) if limit else total

    def sqlite_box(self, b, limit=None):
        sql = ("SELECT count(*) FROM (SELECT id FROM pts WHERE min_lat >= ? AND max_lat <= ? "
               "AND min_lon >= ? AND max_lon <= ?" + (f" LIMIT {limit}" if limit else "") + ")")
        return self.sqlite.execute(sql, (b[1], b[3], b[0], b[2])).fetchone()[0]

    def sqlite_shape_boxes(self, b):
        return self.sqlite.execute(
            "SELECT count(*) FROM polys WHERE max_x >= ? AND min_x <= ? AND max_y >= ? AND min_y <= ?",
            (b[0], b[2], b[1], b[3])).fetchone()[0]

    # ---- shapely
    def shapely_distance(self, lat, lon, km):
        np = self.np
        dlat, boxes = distance_boxes(lat, lon, km)
        total = 0
        for lo, hi in boxes:
            idx = self.pt_tree.query(self.shapely.box(lo, lat - dlat, hi, lat + dlat))
            la, lo_ = self.lats[idx], self.lons[idx]
            a = np.sin((la - lat) * RAD * 0.5)
            b = np.sin((lo_ - lon) * RAD * 0.5)
            d = 2 * np.arcsin(np.sqrt(a * a + np.cos(la * RAD) * math.cos(lat * RAD) * b * b)) * EARTH_KM
            total += int((d <= km).sum())
        return total

    def shapely_box(self, b):
        return len(self.pt_tree.query(self.shapely.box(*b)))

    def shapely_shape(self, ring, predicate):
        return len(self.poly_tree.query(self.shapely.Polygon(ring), predicate=predicate))


def timed(fns, repeats):
    """Per engine, the min and median over the repeats of the mean time per
    call of a batch: calls of well under a millisecond are batched to about
    BATCH_MS, so that one timer read or one scheduler hiccup on the shared
    machine does not decide the figure."""
    last = {e: f() for e, f in fns.items()}
    batch = {}
    for e, f in fns.items():
        t0 = time.perf_counter()
        f()
        once = max(time.perf_counter() - t0, 1e-7)
        batch[e] = max(1, min(MAX_BATCH, int(BATCH_MS / 1000.0 / once)))
    times = {e: [] for e in fns}
    for _ in range(repeats):
        for e, f in fns.items():
            t0 = time.perf_counter()
            for _ in range(batch[e]):
                last[e] = f()
            times[e].append((time.perf_counter() - t0) * 1000.0 / batch[e])
    return last, {e: {"min": min(t), "median": statistics.median(t)} for e, t in times.items()}


def main(argv):
    ap = argparse.ArgumentParser(prog="suite_geo")
    ap.add_argument("--docs", type=int, default=None, help="number of points (default 1M)")
    ap.add_argument("--smoke", action="store_true", help=f"{SMOKE_POINTS} points, 1 repeat")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--engines", default="kest,sqlite,shapely,numpy")
    ap.add_argument("--json", default=os.path.join(HERE, "results", "suite_geo.json"))
    args = ap.parse_args(argv)
    n_points = SMOKE_POINTS if args.smoke else (args.docs or DEFAULT_POINTS)
    n_polys = n_points // 10
    repeats = 1 if args.smoke else args.repeats
    engines = [e for e in args.engines.split(",") if e]

    centres, points, polys = make_data(n_points, n_polys)
    rng = random.Random(2)
    rows = []
    with tempfile.TemporaryDirectory(prefix="kest-geo-bench-") as workdir:
        eng = Engines(points, polys, workdir, engines)

        def row(label, fns, check=True):
            fns = {e: f for e, f in fns.items() if e in engines}
            last, ms = timed(fns, repeats)
            r = {"label": label, "ms": ms, "results": last}
            # SQLite's R*Tree keeps 32-bit coordinates, which can move a point
            # across a box edge: only kest and shapely must agree exactly.
            values = set(v for e, v in last.items() if e != "sqlite")
            if check and len(values) > 1:
                r["note"] = f"engines disagree: {last}"
            rows.append(r)
            k = ms.get("kest")
            parts = [f"{label:<44}"]
            for e in engines:
                m = ms.get(e)
                if m is None:
                    continue
                s = f"{e} {m['min']:.3f}/{m['median']:.3f} ms"
                if e != "kest" and k and k["min"] > 0:
                    s += f" ({m['min'] / k['min']:.2f}x)"
                parts.append(s)
            if "note" in r:
                parts.append("NOTE " + r["note"])
            print("  ".join(parts), flush=True)

        for km in (5, 50, 500):
            lat, lon, _ = centres[rng.randrange(len(centres))]
            q = {"geo_distance": {"distance": f"{km}km", "loc": [lon, lat]}}
            row(f"geo_distance {km} km count", {
                "kest": lambda q=q: eng.kest_count(q),
                "sqlite": lambda lat=lat, lon=lon, km=km: eng.sqlite_distance(lat, lon, km),
                "shapely": lambda lat=lat, lon=lon, km=km: eng.shapely_distance(lat, lon, km)})
            row(f"geo_distance {km} km top-10", {
                "kest": lambda q=q: eng.kest_top(q),
                "sqlite": lambda lat=lat, lon=lon, km=km: eng.sqlite_distance(lat, lon, km, 10),
                "shapely": lambda lat=lat, lon=lon, km=km: min(10, eng.shapely_distance(lat, lon, km))},
                check=False)
        for span in (0.5, 5, 30):
            lat, lon, _ = centres[rng.randrange(len(centres))]
            b = (lon - span, lat - span / 2, lon + span, lat + span / 2)
            q = {"geo_bounding_box": {"loc": {"top_left": {"lat": b[3], "lon": b[0]},
                                              "bottom_right": {"lat": b[1], "lon": b[2]}}}}
            row(f"geo_bounding_box {span} deg count", {
                "kest": lambda q=q: eng.kest_count(q),
                "sqlite": lambda b=b: eng.sqlite_box(b),
                "shapely": lambda b=b: eng.shapely_box(b)})
            row(f"geo_bounding_box {span} deg top-10", {
                "kest": lambda q=q: eng.kest_top(q),
                "sqlite": lambda b=b: eng.sqlite_box(b, 10),
                "shapely": lambda b=b: min(10, eng.shapely_box(b))}, check=False)
        for span in (0.5, 3):
            lat, lon, _ = centres[rng.randrange(len(centres))]
            ring = [[lon - span, lat - span], [lon + span * 1.2, lat - span * 0.8],
                    [lon + span, lat + span], [lon - span * 0.7, lat + span * 1.1],
                    [lon - span, lat - span]]
            b = (lon - span, lat - span, lon + span * 1.2, lat + span * 1.1)
            shape = {"type": "Polygon", "coordinates": [ring]}
            for relation, predicate in (("intersects", "intersects"), ("within", "contains")):
                q = {"geo_shape": {"area": {"shape": shape, "relation": relation}}}
                row(f"geo_shape {relation} {span} deg count", {
                    "kest": lambda q=q: eng.kest_count(q),
                    "sqlite": lambda b=b: eng.sqlite_shape_boxes(b),
                    "shapely": lambda ring=ring, p=predicate: eng.shapely_shape(ring, p)},
                    check=False)
                # kest and shapely must agree exactly; SQLite gives box candidates.
                if rows[-1]["results"].get("kest") != rows[-1]["results"].get("shapely"):
                    rows[-1]["note"] = f"kest and shapely disagree: {rows[-1]['results']}"
                    print("NOTE", rows[-1]["note"], flush=True)
                row(f"geo_shape {relation} {span} deg top-10", {
                    "kest": lambda q=q: eng.kest_top(q)}, check=False)

        # Aggregation over every point: the kest row includes the search
        # and the conversion of its buckets to Python.
        for precision in (3, 5, 7):
            row(f"geohash_grid precision {precision} (all points)", {
                "kest": lambda p=precision: eng.kest_geohash_grid(p, 10),
                "numpy": lambda p=precision: eng.numpy_geohash_grid(p, 10)})

    print(f"\n== suite geo: {n_points} points, {n_polys} polygons; ms min/median per call, "
          "(x) = peer time / kest time, above 1 means kest is faster ==")
    os.makedirs(os.path.dirname(args.json), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump({"suite": "geo", "points": n_points, "polygons": n_polys, "repeats": repeats,
                   "rows": rows}, f, indent=1)


if __name__ == "__main__":
    main(sys.argv[1:])
