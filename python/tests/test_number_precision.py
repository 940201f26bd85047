"""Floats stored in documents come back with the same bits through every way
out of the index, including after an update (which writes the source back)
and after reopening."""

import math
import random
import struct

import pytest

from kest._kest import Index

MAPPING = {
    "mappings": {
        "properties": {
            "tag": {"type": "keyword"},
            "vals": {"type": "double"},
        }
    }
}


def bits(value):
    """Floats by their bits, so that -0.0 and 0.0 differ; other values as they are."""
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, list):
        return [bits(v) for v in value]
    if isinstance(value, dict):
        return {k: bits(v) for k, v in value.items()}
    return value


def random_doubles(rng, count):
    out = []
    while len(out) < count:
        if len(out) % 2 == 0:  # any bit pattern: every exponent and subnormals
            value = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        else:  # the everyday kind: 17 significant digits in a moderate range
            value = rng.uniform(-1.0, 1.0) * 10.0 ** rng.randint(-12, 12)
        if math.isfinite(value):
            out.append(value)
    return out


@pytest.fixture
def documents():
    rng = random.Random(20261212)
    docs = [{"_id": f"d{i}", "tag": "t", "vals": random_doubles(rng, 40)} for i in range(50)]
    docs[0]["vals"][:3] = [123456789.12345679, -0.0, 5e-324]
    return docs


def check_every_way_out(index, documents):
    for doc in documents:
        assert bits(index.get(doc["_id"])) == bits({"_id": doc["_id"], "_source": doc})
    hits = index.search({"match_all": {}}, size=len(documents)).hits
    assert len(hits) == len(documents)
    by_id = {doc["_id"]: doc for doc in documents}
    for hit in hits:
        assert bits(hit.source) == bits(by_id[hit.id])


def test_document_floats_keep_their_bits(tmp_path, documents):
    path = str(tmp_path / "t.kest")
    index = Index.create(path, mapping=MAPPING)
    index.bulk(documents)
    check_every_way_out(index, documents)

    # An update reads the stored source and writes it back: a float read one
    # unit off would be stored changed for good.
    for doc in documents[:10]:
        assert index.update(doc["_id"], {"tag": "u"})
        doc["tag"] = "u"
    check_every_way_out(index, documents)

    del index
    check_every_way_out(Index.open(path), documents)


def test_analysis_settings_take_no_float_option(tmp_path):
    # No analysis option takes a float, and one the component does not read is
    # refused rather than stored unread; the floats that settings of earlier
    # versions hold keep their bits when such a file is read back (engine
    # test IndexStoredSettings).
    values = random_doubles(random.Random(7), 20)
    body = {
        "mappings": {"properties": {"t": {"type": "text", "analyzer": "mine"}}},
        "settings": {"analysis": {
            "analyzer": {"mine": {"type": "custom", "tokenizer": "whitespace",
                                  "filter": ["low"]}},
            "filter": {"low": {"type": "lowercase", "weights": values}},
        }},
    }
    with pytest.raises(ValueError, match="filter 'low': unknown field `weights`"):
        Index.create(str(tmp_path / "a.kest"), mapping=body)
