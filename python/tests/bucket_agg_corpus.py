"""The generated index of the histogram and range tests: three segments of
documents with long, double, boolean, multi-valued long, constant and date
fields, some documents deleted afterwards; each test compares the engine with
a plain-Python reference over the live documents."""

import datetime
import random

from kest import _kest

MAPPING = {
    "properties": {
        "n": {"type": "long"},
        "x": {"type": "double"},
        "ok": {"type": "boolean"},
        "m": {"type": "long"},
        "c": {"type": "long"},
        "day": {"type": "date"},
        "tag": {"type": "keyword"},
        "title": {"type": "text"},
    }
}

EPOCH_2020 = 1577836800000
DAY = 86400000


def record(i, batch, rng):
    """One document; "_millis" (not indexed) is the epoch milliseconds of "day"."""
    doc = {"_id": str(i), "title": rng.choice(["red fox", "blue fox", "red hen"]),
           "tag": rng.choice(["p", "q"])}
    if rng.random() < 0.8:
        doc["n"] = rng.randint(-300, 300)
    if rng.random() < 0.7:
        doc["x"] = rng.uniform(-100, 100)
    if rng.random() < 0.6:
        doc["ok"] = rng.random() < 0.3
    if batch < 2 and rng.random() < 0.7:
        # Multi-valued, with repeats and values sharing a bucket; absent
        # from the last segment.
        doc["m"] = [rng.randint(-60, 60) for _ in range(rng.randint(1, 4))]
    if batch == 1:
        doc["c"] = 17  # one constant in this segment
    if rng.random() < 0.9:
        # 2019-11-01 .. 2020-05-01 at a random instant
        millis = EPOCH_2020 - 61 * DAY + rng.randrange(182 * DAY)
        instant = datetime.datetime.fromtimestamp(millis / 1000, datetime.timezone.utc)
        doc["day"] = instant.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
        doc["_millis"] = millis
    return doc


def build_segments(path, mapping, make_record, seed, per_segment, private):
    """(index, live records by id): three segments of per_segment records
    made by make_record(number, segment, rng), the member named private kept
    out of the stored documents, then 300 records deleted."""
    rng = random.Random(seed)
    index = _kest.Index.create(str(path), mapping=mapping)
    records = {}
    for batch in range(3):  # three segments
        docs = [make_record(batch * 1000 + i, batch, rng) for i in range(per_segment)]
        index.bulk([{k: v for k, v in d.items() if k != private} for d in docs])
        records.update((d["_id"], d) for d in docs)
    for doc_id in rng.sample(sorted(records), 300):
        index.delete(doc_id)
        del records[doc_id]
    return index, records


def build(path, seed):
    """(index, live records by id)."""
    return build_segments(path, MAPPING, record, seed, 600, "_millis")


def values(doc, field):
    """The document's values of field as floats ("day" as epoch ms)."""
    v = doc.get("_millis" if field == "day" else field)
    if v is None:
        return []
    return [float(item) for item in (v if isinstance(v, list) else [v])]
