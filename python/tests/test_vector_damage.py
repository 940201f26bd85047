"""A damaged vector blob fails only what needs it: the index opens, text and
structured search, get and aggregations go on, and so do the other vector
field and writes that leave the damaged field alone; knn on the damaged field
and adding a vector to it fail with IndexCorrupted naming the field. Once a
write of a handle has met the damage, every later write of that handle fails
with it, until the index is opened again."""

import random
import shutil
import struct

import pytest

from kest._kest import Index

DAMAGED_DIMS = 3
OTHER_DIMS = 5
MAPPING = {
    "properties": {
        "emb": {"type": "dense_vector", "dims": DAMAGED_DIMS},
        "other": {"type": "dense_vector", "dims": OTHER_DIMS, "quantization": "none"},
        "title": {"type": "text"},
        "tag": {"type": "keyword"},
        "n": {"type": "long"},
    }
}
DOCS = 30


def vec(seed, dims):
    rng = random.Random(seed)
    return [rng.uniform(0.1, 1) for _ in range(dims)]


def knn(index, field, dims, k=5):
    body = {"field": field, "query_vector": vec(999, dims), "k": k}
    return [hit.id for hit in index.search({"query": {"knn": body}, "size": 50}).hits]


def blob_regions(data, dims):
    """Offsets of one byte in each region of the field's vector blob (told
    apart from the other field's by the dimensions in its graph header)."""
    at = 0
    while True:
        at = data.find(b"VIDX", at)
        assert at >= 0, "no vector blob of that field in the file"
        graph = at + 9
        if struct.unpack_from("<I", data, graph + 5)[0] == dims:
            break
        at += 4
    graph_len = struct.unpack_from("<I", data, at + 5)[0]
    count = struct.unpack_from("<I", data, graph + 14)[0]
    assert count == DOCS
    vectors_end = graph + 26 + count * dims * 4
    resolver = graph + graph_len
    tombstones = resolver + 4 + 12 * count
    tombstone_len = struct.unpack_from("<I", data, tombstones)[0]
    checksum = tombstones + 4 + tombstone_len
    return {
        "magic": at + 1,
        "version": at + 4,
        "graph length": at + 6,
        "graph header": graph + 10,
        "graph vectors": graph + 26 + 7,
        "graph nodes": vectors_end + 9,
        "graph int8 block": resolver - 3,
        "resolver count": resolver,
        "resolver entries": resolver + 4 + 12 * 5 + 2,
        "tombstone length": tombstones,
        "tombstones": tombstones + 4 + tombstone_len // 2,
        "checksum": checksum + 5,
    }


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("damage") / "pristine.kest")
    index = Index.create(path, mapping=MAPPING)
    index.bulk([{"_id": str(i), "emb": vec(i, DAMAGED_DIMS), "other": vec(i, OTHER_DIMS),
                 "title": "red fox" if i % 3 == 0 else "blue whale",
                 "tag": "even" if i % 2 == 0 else "odd", "n": i} for i in range(DOCS)])
    del index
    with open(path, "rb") as f:
        data = f.read()
    return path, blob_regions(data, DAMAGED_DIMS)


REGIONS = ["magic", "version", "graph length", "graph header", "graph vectors", "graph nodes",
           "graph int8 block", "resolver count", "resolver entries", "tombstone length",
           "tombstones", "checksum"]


@pytest.mark.parametrize("region", REGIONS)
def test_one_flipped_bit_fails_only_what_needs_the_blob(pristine, tmp_path, region):
    source, regions = pristine
    path = str(tmp_path / "damaged.kest")
    shutil.copyfile(source, path)
    with open(path, "r+b") as f:
        f.seek(regions[region])
        byte = f.read(1)[0]
        f.seek(regions[region])
        f.write(bytes([byte ^ 0x08]))

    index = Index.open(path)
    assert index.count({"match": {"title": "fox"}}) == DOCS // 3
    assert index.count({"range": {"n": {"gte": 10}}}) == DOCS - 10
    assert index.get("4")["_source"]["n"] == 4
    tags = index.search({"size": 0, "aggs": {"t": {"terms": {"field": "tag"}}}}).aggregations
    assert {b["key"]: b["doc_count"] for b in tags["t"]["buckets"]} == {"even": 15, "odd": 15}
    assert len(knn(index, "other", OTHER_DIMS)) == 5

    with pytest.raises(ValueError) as refused:
        knn(index, "emb", DAMAGED_DIMS)
    message = str(refused.value)
    assert "corrupted" in message and "'emb'" in message, message
    assert "FieldId" not in message, message

    # A read that met the damage stops no write: one that leaves the field
    # alone goes on, and its blob stays as it was.
    index.add({"_id": "late", "other": vec(7, OTHER_DIMS), "title": "red fox", "n": 100})
    assert index.count({"match": {"title": "fox"}}) == DOCS // 3 + 1
    assert "late" in knn(index, "other", OTHER_DIMS, k=DOCS + 1)

    # Adding a vector to the damaged field would rewrite its blob. The
    # damage names no document: a bulk fails with it as add does. From then
    # on this handle's writes all fail with it, those that leave the field
    # alone too.
    new = {"_id": "new", "emb": vec(1, DAMAGED_DIMS), "title": "red fox"}
    for write in (lambda: index.bulk([new]), lambda: index.add(new), lambda: index.bulk([new]),
                  lambda: index.delete("5")):
        with pytest.raises(ValueError) as write_refused:
            write()
        assert str(write_refused.value) == message
    assert index.get("new") is None
    assert index.get("5")["_source"]["n"] == 5
    del index

    # Reopened, writes that leave it alone go on, and the field still fails.
    reopened = Index.open(path)
    assert reopened.get("late")["_source"]["n"] == 100
    assert reopened.delete("5")
    assert reopened.get("5") is None
    with pytest.raises(ValueError) as again:
        knn(reopened, "emb", DAMAGED_DIMS)
    assert "'emb'" in str(again.value)


def test_the_pristine_file_is_whole(pristine):
    source, _ = pristine
    index = Index.open(source)
    assert len(knn(index, "emb", DAMAGED_DIMS)) == 5
    assert len(knn(index, "other", OTHER_DIMS)) == 5


HEADER_SIZE = 4096
BLOCK_SIZE = 262144


def committed_segments(path):
    """The number of segments the file's current commit lists."""
    with open(path, "rb") as f:
        header = f.read(HEADER_SIZE)
        block_a, _, block_b, _, active = struct.unpack_from("<QQQQB", header, 16)
        f.seek(HEADER_SIZE + (block_b if active else block_a) * BLOCK_SIZE)
        return struct.unpack_from("<I", f.read(12), 8)[0]


def in_transaction(index):
    with index.transaction() as txn:
        txn.add({"_id": "plain", "title": "red fox"})


# Every kind of write, none of them touching the damaged field.
WRITES = [
    ("add", lambda index: index.add({"_id": "plain", "title": "red fox"})),
    ("bulk", lambda index: index.bulk([{"_id": "plain", "title": "red fox"}])),
    ("update", lambda index: index.update("4", {"title": "green"})),
    ("delete", lambda index: index.delete("4")),
    ("delete_by_query", lambda index: index.delete_by_query({"term": {"tag": "even"}})),
    ("transaction", in_transaction),
    ("force_merge", lambda index: index.admin.force_merge()),
]


def test_a_handle_that_met_damage_refuses_every_write_until_reopened(tmp_path):
    # Six segments, the vectors of the damaged field in the first.
    path = str(tmp_path / "damaged.kest")
    index = Index.create(path, mapping=MAPPING)
    index.bulk([{"_id": str(i), "emb": vec(i, DAMAGED_DIMS), "other": vec(i, OTHER_DIMS),
                 "title": "red fox", "tag": "even" if i % 2 == 0 else "odd", "n": i}
                for i in range(DOCS)])
    for i in range(5):
        index.add({"_id": f"s{i}", "title": "blue whale", "n": i})
    del index
    assert committed_segments(path) == 6
    with open(path, "rb") as f:
        at = blob_regions(f.read(), DAMAGED_DIMS)["graph nodes"]
    with open(path, "r+b") as f:
        f.seek(at)
        byte = f.read(1)[0]
        f.seek(at)
        f.write(bytes([byte ^ 0x08]))

    index = Index.open(path)
    bystander = Index.open(path)
    with pytest.raises(ValueError) as met:
        index.add({"_id": "new", "emb": vec(1, DAMAGED_DIMS)})
    message = str(met.value)
    assert "corrupted" in message and "'emb'" in message, message
    with open(path, "rb") as f:
        before = f.read()

    for name, write in WRITES:
        with pytest.raises(ValueError) as refused:
            write(index)
        assert str(refused.value) == message, name
    with open(path, "rb") as f:
        assert f.read() == before, "a refused write committed"
    # Reads go on.
    assert index.count({"match_all": {}}) == DOCS + 5
    assert index.get("4")["_source"]["title"] == "red fox"

    # A handle of this process that never met the damage writes on, until
    # its own write meets it (here when a merge after its commit needs the
    # field); from then on its writes fail and the segments stop growing.
    outcomes = []
    for i in range(120):
        try:
            bystander.add({"_id": f"a{i}", "title": "green frog", "n": i})
            outcomes.append(None)
        except ValueError as error:
            outcomes.append(str(error))
    assert outcomes[0] is None
    first_refused = outcomes.index(message)
    assert outcomes[first_refused:] == [message] * (120 - first_refused)
    assert committed_segments(path) <= 6 + first_refused
    assert bystander.count({"match": {"title": "frog"}}) == first_refused
    del index, bystander

    # Reopened, as before: writes that leave the field alone go on, and
    # adding to it fails.
    reopened = Index.open(path)
    reopened.add({"_id": "plain", "title": "red fox"})
    assert reopened.get("plain") is not None
    with pytest.raises(ValueError) as again:
        reopened.add({"_id": "new", "emb": vec(1, DAMAGED_DIMS)})
    assert str(again.value) == message
