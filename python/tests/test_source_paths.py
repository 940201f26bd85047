"""`_source` names select by dotted path, whatever mix of nested objects and
dotted keys spells that path, checked against a model that knows nothing of
how the engine walks a source."""

import random

import pytest

from kest import _kest

KEYS = ["a", "b", "c", "a.b", "b.c", "a.b.c"]


def path_of(parent, key):
    return key if parent is None else parent + "." + key


def reach(names, path):
    # "sel": the member's path is a name or lies under one; "above": a name
    # lies under the member; None otherwise.
    if any(path == n or path.startswith(n + ".") for n in names):
        return "sel"
    if any(n.startswith(path + ".") for n in names):
        return "above"
    return None


def model_keep(value, names, path):
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            p = path_of(path, k)
            r = reach(names, p)
            if r == "sel":
                out[k] = v
            elif r == "above":
                inner = model_keep(v, names, p)
                if inner is not None:
                    out[k] = inner
        return out or None
    if isinstance(value, list):
        out = [x for x in (model_keep(e, names, path) for e in value) if x is not None]
        return out or None
    return None


def model_drop(value, names, path):
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            p = path_of(path, k)
            r = reach(names, p)
            if r == "sel":
                continue
            out[k] = model_drop(v, names, p) if r == "above" else v
        return out
    if isinstance(value, list):
        return [model_drop(e, names, path) for e in value]
    return value


def model(source, spec):
    if isinstance(spec, str):
        spec = [spec]
    if isinstance(spec, list):
        return model_keep(source, spec, None) or {}
    includes, excludes = spec.get("includes", []), spec.get("excludes", [])
    includes = [includes] if isinstance(includes, str) else includes
    excludes = [excludes] if isinstance(excludes, str) else excludes
    kept = (model_keep(source, includes, None) or {}) if includes else source
    return model_drop(kept, excludes, None)


def random_value(rng, depth):
    r = rng.random()
    if depth >= 3 or r < 0.35:
        return rng.choice([1, "x", True, None, 2.5])
    if r < 0.8:
        return {k: random_value(rng, depth + 1) for k in rng.sample(KEYS, rng.randint(1, 3))}
    return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 3))]


def random_names(rng):
    names = []
    for _ in range(rng.randint(0, 3)):
        names.append(".".join(rng.choice(["a", "b", "c"]) for _ in range(rng.randint(1, 4))))
    return names


def random_spec(rng):
    r = rng.random()
    if r < 0.2:
        return rng.choice(random_names(rng) or ["a"])
    if r < 0.45:
        return random_names(rng)
    spec = {}
    if rng.random() < 0.6:
        spec["includes"] = random_names(rng)
    if rng.random() < 0.8:
        spec["excludes"] = random_names(rng)
    return spec


@pytest.mark.parametrize("source, spec, want", [
    ({"user": {"profile.secret": 1, "name": "ann"}}, {"excludes": ["user.profile"]},
     {"_id": "1", "user": {"name": "ann"}}),
    ({"user": {"password.old": 1, "name": "ann"}}, {"excludes": ["user.password"]},
     {"_id": "1", "user": {"name": "ann"}}),
    ({"user": {"name": "ann"}, "user.password": "pw"}, {"excludes": ["user"]}, {"_id": "1"}),
    ({"user.profile": {"secret": 1, "name": "ann"}}, {"excludes": ["user.profile.secret"]},
     {"_id": "1", "user.profile": {"name": "ann"}}),
    ({"user": [{"a.b": 1, "c": 2}]}, {"excludes": "user.a"},
     {"_id": "1", "user": [{"c": 2}]}),
    ({"user": {"name": "ann"}, "user.password": "pw"}, ["user"],
     {"user": {"name": "ann"}, "user.password": "pw"}),
    ({"user": {"profile.secret": 1, "name": "ann"}}, ["user.profile"],
     {"user": {"profile.secret": 1}}),
], ids=["dotted-key-under-object", "dotted-key-past-name", "top-dotted-key-under-name",
        "object-under-dotted-key", "array-of-dotted-keys", "include-top-dotted-key",
        "include-dotted-key-under-object"])
def test_a_name_selects_whatever_spells_its_path(tmp_path, source, spec, want):
    index = _kest.Index.create(str(tmp_path / "s.kest"), mapping={"dynamic": False})
    index.add({"_id": "1", **source})
    assert index.search({"_source": spec}).hits[0].source == want
    assert model({"_id": "1", **source}, spec) == want


def test_source_filter_equals_the_model_on_random_sources(tmp_path):
    rng = random.Random(9612)
    index = _kest.Index.create(str(tmp_path / "r.kest"), mapping={"dynamic": False})
    docs = []
    for i in range(60):
        doc = {k: random_value(rng, 1) for k in rng.sample(KEYS, rng.randint(1, 4))}
        doc["_id"] = f"d{i:02}"
        docs.append(doc)
    index.bulk(docs)
    by_id = {d["_id"]: d for d in docs}
    for _ in range(150):
        spec = random_spec(rng)
        hits = index.search({"_source": spec, "size": len(docs)}).hits
        assert len(hits) == len(docs)
        for hit in hits:
            assert hit.source == model(by_id[hit.id], spec), (spec, by_id[hit.id])
