"""A dotted field name spells a level per part, held to the depth a document
may nest to (512 levels): {"a.b": 1} stands for {"a": {"b": 1}}. Deeper
names are refused where they would enter a mapping (a document's keys, the
mapping of a new index), while an index that an earlier version wrote with
such a name still opens, at a cost linear in the name."""

import gzip
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from kest import _kest
from kest._kest import Index

FIXTURES = os.path.join(os.path.dirname(__file__), "fixtures")
LEVELS = 512
DOCUMENT_TOO_DEEP = "document nesting is deeper than 512 levels"


def dotted(parts, part="p"):
    return ".".join([part] * parts)


def nested_document(levels):
    # The document object is the first level; each "a" holds the next.
    inner = 1
    for _ in range(levels - 1):
        inner = {"a": inner}
    return {"a": inner}


@pytest.mark.parametrize("doc, accepted", [
    ({dotted(LEVELS): 1}, True),
    ({dotted(LEVELS + 1): 1}, False),
    ({dotted(16_000): 1}, False),
    # An object's own level and the key's parts add up.
    ({"o": {dotted(LEVELS - 1): "x"}}, True),
    ({"o": {dotted(LEVELS): "x"}}, False),
    # The last level holds an array.
    ({dotted(LEVELS - 1): [1, 2]}, True),
    ({dotted(LEVELS): [1, 2]}, False),
], ids=["512-parts", "513-parts", "16000-parts", "under-an-object", "under-an-object-deeper",
        "array-value", "array-value-deeper"])
@pytest.mark.parametrize("dynamic", ["true", "false"])
def test_a_dotted_key_counts_the_levels_it_spells(tmp_path, doc, accepted, dynamic):
    path = str(tmp_path / "d.kest")
    index = Index.create(path, mapping={"dynamic": dynamic})
    write = {"_id": "1", **doc}
    if accepted:
        index.add(write)
        assert index.get("1")["_source"] == write
        name, = doc
        mapped = set(index.mapping()["mappings"]["properties"])
        assert (dynamic == "true") == any(n.startswith(name) for n in mapped)
        return
    with pytest.raises(ValueError, match=DOCUMENT_TOO_DEEP):
        index.add(write)
    with pytest.raises(ValueError, match=DOCUMENT_TOO_DEEP):
        index.bulk([{"_id": "0", "kept": 1}, write])
    index.add({"_id": "2", "n": 1})
    with pytest.raises(ValueError, match=DOCUMENT_TOO_DEEP):
        index.update("2", write)
    assert index.count({"match_all": {}}) == 1
    assert index.get("2")["_source"] == {"_id": "2", "n": 1}
    assert not any(n.startswith("p") for n in index.mapping()["mappings"]["properties"])


def test_a_name_and_a_document_nested_as_deep_meet_the_one_bound(tmp_path):
    index = Index.create(str(tmp_path / "d.kest"))
    index.add({"_id": "nested", **nested_document(LEVELS)})
    index.add({"_id": "dotted", dotted(LEVELS, "a"): 1})
    # The two spell the same field, as deep as a document may nest.
    assert list(index.mapping()["mappings"]["properties"]) == ["_id", dotted(LEVELS, "a")]
    assert index.count({"term": {dotted(LEVELS, "a"): 1}}) == 2
    with pytest.raises(ValueError, match="nesting deeper than 512 levels"):
        index.add({"_id": "nested", **nested_document(LEVELS + 1)})
    with pytest.raises(ValueError, match=DOCUMENT_TOO_DEEP):
        index.add({"_id": "dotted", dotted(LEVELS + 1, "a"): 1})


MAPPING_TOO_DEEP = "nesting deeper than 512 levels"


@pytest.mark.parametrize("properties, accepted", [
    ({dotted(LEVELS): {"type": "keyword"}}, True),
    ({dotted(LEVELS + 1): {"type": "keyword"}}, False),
    ({dotted(16_000): {"type": "long"}}, False),
    # A nested field's name counts its own parts before its children's.
    ({"n": {"type": "nested", "properties": {dotted(LEVELS - 1): {"type": "long"}}}}, True),
    ({"n": {"type": "nested", "properties": {dotted(LEVELS): {"type": "long"}}}}, False),
    # A sub-field reads its parent's values, at its parent's level: what
    # dynamic mapping makes of a text as deep as a document nests.
    ({dotted(LEVELS): {"type": "text", "fields": {"raw": {"type": "keyword"}}}}, True),
    ({dotted(LEVELS + 1): {"type": "text", "fields": {"raw": {"type": "keyword"}}}}, False),
], ids=["512-parts", "513-parts", "16000-parts", "nested-child", "nested-child-deeper",
        "sub-field", "sub-field-deeper"])
def test_a_new_index_refuses_a_mapping_name_deeper_than_a_document(tmp_path, properties,
                                                                   accepted):
    path = str(tmp_path / "m.kest")
    if accepted:
        Index.create(path, mapping={"properties": properties})
        assert Index.open(path).mapping()["mappings"]["properties"]
        return
    with pytest.raises(ValueError, match=MAPPING_TOO_DEEP) as refused:
        Index.create(path, mapping={"properties": properties})
    # The name is quoted cut short.
    assert len(str(refused.value)) < 1_000
    assert not os.path.exists(path)


# Opens the index in a child whose address space is capped a little above
# what it holds once kest is loaded: a 16,000-part name took 822 MB to open
# when every dotted prefix was a string of its own.
CAPPED_OPEN = textwrap.dedent("""
    import json, resource, sys
    from kest._kest import Index

    path, headroom, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    cap = size + headroom
    for limit in (soft, hard):
        if limit != resource.RLIM_INFINITY:
            cap = min(cap, limit)
    resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
    index = Index.open(path)
    out = {"count": index.count({"match_all": {}}),
           "names": len(index.mapping()["mappings"]["properties"]),
           "deep": name in index.mapping()["mappings"]["properties"],
           "found": index.count({"term": {name: 7}})}
    try:
        index.add({"_id": "again", name: 8})
    except ValueError as e:
        out["again"] = str(e)
    index.add({"_id": "later", "plain": "text"})
    out["reopened"] = Index.open(path).count({"match_all": {}})
    print(json.dumps(out))
""")


def test_an_index_an_earlier_version_wrote_with_a_deeper_name_still_opens(tmp_path):
    # Written before names were held to the depth: one document whose key
    # has 16,000 parts ("p.p. ... .p", 31,999 bytes), value 7.
    path = str(tmp_path / "old.kest")
    with gzip.open(os.path.join(FIXTURES, "dotted_16000.kest.gz"), "rb") as src, \
            open(path, "wb") as dst:
        shutil.copyfileobj(src, dst)
    proc = subprocess.run(
        [sys.executable, "-c", CAPPED_OPEN, path, str(512 << 20), dotted(16_000)],
        capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout)
    assert out.pop("again").endswith(DOCUMENT_TOO_DEEP)
    assert out == {"count": 1, "names": 2, "deep": True, "found": 1, "reopened": 2}
