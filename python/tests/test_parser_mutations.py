"""Every value of a request, a mapping or analysis settings is used or
refused, never dropped. Over a set of valid bodies that together reach every
parser: an unknown key added to any object is refused, and each scalar given
a value of another JSON type is refused or used, meaning the answer is the
one a valid value gives (the original, the default that null stands for, or
the value read as its text, as a term reads 7 as "7")."""

import copy
import json
import os

import pytest

from kest import _kest

MAPPING = {"properties": {
    "tag": {"type": "keyword"},
    "n": {"type": "long"},
    "x": {"type": "double"},
    "day": {"type": "date"},
    "body": {"type": "text"},
    "loc": {"type": "geo_point"},
    "area": {"type": "geo_shape"},
    "v": {"type": "dense_vector", "dims": 2},
    "items": {"type": "nested", "properties": {"qty": {"type": "long"},
                                              "name": {"type": "keyword"}}},
}}


def document(i):
    return {"_id": f"d{i:02}", "tag": "abcd"[i % 4], "n": i, "x": i / 4,
            "day": f"2024-0{i % 3 + 1}-{i % 28 + 1:02}", "body": f"red fox {'jumps ' * (i % 3)}{i}",
            "loc": {"lat": 44.0 + i / 10, "lon": 5.0},
            "area": {"type": "Point", "coordinates": [5.0 + i / 10, 44.0]},
            "v": [1.0, i + 1.0], "items": [{"qty": 10 * i + k, "name": f"i{k}"} for k in range(i % 3)]}


DOCS = [document(i) for i in range(16)]
CORNERS = {"top_left": {"lat": 46, "lon": 4}, "bottom_right": {"lat": 43, "lon": 6}}

REQUESTS = [
    {"query": {"term": {"tag": {"value": "a", "boost": 2}}}},
    {"query": {"terms": {"tag": ["a", "b"]}}},
    {"query": {"match": {"body": {"query": "red jumps", "analyzer": "standard", "boost": 1.5}}}},
    {"query": {"match_phrase": {"body": {"query": "red fox", "analyzer": "standard"}}}},
    {"query": {"match_bool_prefix": {"body": {"query": "fox jum"}}}},
    {"query": {"multi_match": {"query": "fox a", "fields": ["body", "tag"], "type": "most_fields",
                               "tie_breaker": 0.5}}},
    {"query": {"bool": {"must": [{"range": {"n": {"gte": 2, "lt": 15, "boost": 2}}}],
                        "should": [{"exists": {"field": "x"}}],
                        "must_not": {"prefix": {"tag": {"value": "c", "boost": 1}}},
                        "filter": [{"wildcard": {"tag": {"value": "*"}}}],
                        "minimum_should_match": 0, "boost": 2}}},
    {"query": {"dis_max": {"queries": [{"fuzzy": {"body": {"value": "jumpx", "fuzziness": 1}}},
                                       {"regexp": {"tag": {"value": "a|b", "boost": 3}}}],
                           "tie_breaker": 0.3, "boost": 2}}},
    {"query": {"boosting": {"positive": {"match_all": {"boost": 2}},
                            "negative": {"term": {"tag": "a"}}, "negative_boost": 0.5}}},
    {"query": {"constant_score": {"filter": {"term": {"tag": "b"}}, "boost": 3}}},
    {"query": {"nested": {"path": "items", "query": {"range": {"items.qty": {"gte": 20}}},
                          "inner_hits": {"name": "h", "size": 2, "from": 0}}}},
    {"query": {"function_score": {
        "query": {"match": {"body": "jumps"}},
        "functions": [{"field_value_factor": {"field": "n", "factor": 1.5, "modifier": "log1p",
                                              "missing": 1}, "weight": 2},
                      {"random_score": {"seed": 3}}],
        "weight": 2, "score_mode": "sum", "boost_mode": "replace", "boost": 2}}},
    {"query": {"script_score": {"query": {"match_all": {}},
                                "script": {"source": "_score * k + 1",
                                           "params": {"k": 2}}}}},
    {"query": {"span_near": {"clauses": [{"span_term": {"body": "red"}},
                                         {"span_term": {"body": {"value": "jumps"}}}],
                             "slop": 1, "in_order": True}}},
    {"query": {"span_first": {"match": {"span_term": {"body": "fox"}}, "end": 2}}},
    {"query": {"span_not": {"include": {"span_term": {"body": "fox"}},
                            "exclude": {"span_term": {"body": "jumps"}}}}},
    {"query": {"geo_distance": {"distance": "50km", "loc": {"lat": 44.5, "lon": 5}, "boost": 2}}},
    {"query": {"geo_bounding_box": {"loc": CORNERS}}},
    {"query": {"geo_shape": {"area": {"shape": {"type": "Point", "coordinates": [5.5, 44]},
                                      "relation": "disjoint"}}}},
    {"query": {"knn": {"field": "v", "query_vector": [1, 4], "k": 3, "num_candidates": 10,
                       "threshold": 0.5, "boost": 2}}},
    {"query": {"fusion": {"sources": [{"term": {"tag": "a"}}, {"match": {"body": "jumps"}}],
                          "method": "sum", "rank_constant": 10, "rank_window_size": 20,
                          "weights": [1, 2]}}},
    {"query": {"match": {"body": "fox"}}, "size": 5, "from": 1, "track_total_hits": 1000,
     "sort": [{"n": {"order": "desc", "missing": "_last", "mode": "max"}}, "_doc"],
     "search_after": [12, [0, 3]]},
    {"query": {"match": {"body": "jumps"}}, "collapse": {"field": "tag"}},
    {"query": {"match": {"body": "jumps"}},
     "rescore": {"window_size": 5, "query": {"rescore_query": {"term": {"tag": "a"}},
                                             "query_weight": 1, "rescore_query_weight": 2,
                                             "score_mode": "multiply"}}},
    {"query": {"term": {"tag": "b"}}, "_source": {"includes": ["tag", "n"], "excludes": ["n"]},
     "fields": ["n"]},
    {"size": 0, "aggs": {
        "avg": {"avg": {"field": "n"}},
        "card": {"cardinality": {"field": "tag", "precision_threshold": 100}},
        "pct": {"percentiles": {"field": "x", "percents": [50, 90],
                                "tdigest": {"compression": 200}}},
        "tags": {"terms": {"field": "tag", "size": 2},
                 "aggs": {"top": {"top_hits": {"size": 1}}}},
        "ranges": {"range": {"field": "n", "ranges": [{"key": "low", "to": 5}, {"from": 5}]}},
        "hist": {"histogram": {"field": "x", "interval": 1, "min_doc_count": 1}},
    }},
    {"size": 0, "aggregations": {
        "days": {"date_histogram": {"field": "day", "calendar_interval": "week",
                                    "min_doc_count": 0}},
        "fixed": {"date_histogram": {"field": "day", "fixed_interval": "7d"}},
        "dr": {"date_range": {"field": "day", "ranges": [{"to": "2024-02-01"}]}},
        "f": {"filter": {"query": {"term": {"tag": "a"}}}},
        "fs": {"filters": {"filters": {"a": {"term": {"tag": "a"}}, "b": {"term": {"tag": "b"}}}}},
        "items": {"nested": {"path": "items"},
                  "aggs": {"back": {"reverse_nested": {}},
                           "names": {"terms": {"field": "items.name"}}}},
        "grid": {"geohash_grid": {"field": "loc", "precision": 3, "size": 5}},
        "bounds": {"geo_bounds": {"field": "loc"}},
        "centre": {"geo_centroid": {"field": "loc"}},
        "stats": {"extended_stats": {"field": "x"}},
    }},
]

BODY = {
    "mappings": {
        "dynamic": "strict", "date_detection": False, "numeric_detection": False,
        "properties": {
            "t": {"type": "text", "analyzer": "a", "search_analyzer": "a", "index": True,
                  "norms": True, "store": False, "position_increment_gap": 10,
                  "fields": {"raw": {"type": "keyword", "doc_values": True}}},
            "g": {"type": "text", "analyzer": "grams"},
            "p": {"type": "text", "analyzer": "paths"},
            "k": {"type": "keyword", "copy_to": ["all"]},
            "all": {"type": "text"},
            "v": {"type": "dense_vector", "dims": 2, "quantization": "none"},
        },
    },
    "settings": {"analysis": {
        "char_filter": {"c": {"type": "mapping", "mappings": ["ß => ss"]},
                        "r": {"type": "pattern_replace", "pattern": "[0-9]", "replacement": "#"}},
        "tokenizer": {"ng": {"type": "ngram", "min_gram": 2, "max_gram": 3,
                             "token_chars": ["letter"]},
                      "path": {"type": "path_hierarchy", "separator": "/", "replacement": "|"}},
        "filter": {"stem": {"type": "stemmer", "language": "english"},
                   "stop": {"type": "stop", "stopwords": ["the", "a"]},
                   "syn": {"type": "synonym", "synonyms": ["fast, quick"], "expand": True},
                   "sh": {"type": "shingle", "min_shingle_size": 2, "max_shingle_size": 2,
                          "output_unigrams": True},
                   "edge": {"type": "edge_ngram", "min_gram": 1, "max_gram": 3,
                            "preserve_original": False},
                   "fold": {"type": "asciifolding", "preserve_original": True}},
        "analyzer": {"a": {"type": "custom", "tokenizer": "standard", "char_filter": ["c", "r"],
                           "filter": ["lowercase", "stop", "syn", "fold", "stem", "sh"]},
                     "grams": {"tokenizer": "ng", "filter": ["edge"]},
                     "paths": {"tokenizer": "path"}},
    }},
}
SETTINGS_DOCS = [
    {"_id": "1", "t": "The quick Großes running Café 42", "g": "abcdef", "p": "/a/b/c",
     "k": "Red", "v": [1, 2]},
    {"_id": "2", "t": "a fast dog runs", "g": "xyz", "p": "/a/d", "k": "blue", "v": [2, 1]},
]
SETTINGS_PROBES = [
    {"term": {"t": "quick"}}, {"term": {"t": "fast"}}, {"term": {"t": "the"}},
    {"term": {"t": "run"}}, {"term": {"t": "running"}}, {"term": {"t": "gross"}},
    {"term": {"t": "cafe"}}, {"term": {"t": "café"}}, {"term": {"t": "##"}},
    {"term": {"t": "quick gross"}}, {"term": {"t.raw": "a fast dog runs"}},
    {"term": {"g": "ab"}}, {"term": {"g": "a"}}, {"term": {"g": "abc"}},
    {"term": {"p": "|a|b"}}, {"term": {"p": "/a/b"}}, {"term": {"all": "red"}},
    {"match_phrase": {"t": "dog runs"}},
]

UNKNOWN = "zz_unknown"


def objects(value, path=()):
    """Every object of value with its path, the value first."""
    if isinstance(value, dict):
        yield path, value
        for k, v in value.items():
            yield from objects(v, path + (k,))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from objects(v, path + (i,))


def scalars(value, path=()):
    if isinstance(value, dict):
        for k, v in value.items():
            yield from scalars(v, path + (k,))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from scalars(v, path + (i,))
    else:
        yield path, value


def at(value, path):
    for step in path:
        value = value[step]
    return value


def replaced(value, path, new):
    out = copy.deepcopy(value)
    at(out, path[:-1])[path[-1]] = new
    return out


def removed(value, path):
    out = copy.deepcopy(value)
    del at(out, path[:-1])[path[-1]]
    return out


def others(scalar):
    """Values of every other JSON type than scalar's."""
    if isinstance(scalar, bool):
        return [None, int(scalar), str(scalar).lower(), [scalar], {}]
    if isinstance(scalar, (int, float)):
        return [None, True, json.dumps(scalar), [scalar], {}]
    return [None, True, 7, 1.5, [scalar], {}]


def as_text(new):
    """new read as text, as a term reads a number, when that is a valid reading."""
    if isinstance(new, bool):
        return "true" if new else "false"
    if isinstance(new, (int, float)):
        return json.dumps(new)
    return None


def null_is_a_value(path):
    # A null cursor value pages after the hits that miss the sort key.
    return "search_after" in path


def keeps_unknown_members(path):
    # Names chosen by the caller (aggregations, named filters, script
    # parameters) are no keys a parser reads: a new one is a new entry.
    return bool(path) and path[-1] in ("params", "coordinates")


class Outcome:
    """What a call answered: its result, or that it was refused."""

    def __init__(self, run, argument):
        try:
            self.value, self.refused = run(argument), None
        except (ValueError, TypeError) as e:
            self.value, self.refused = None, str(e)

    def same(self, other):
        return self.refused is None and other.refused is None and self.value == other.value


def check_mutations(run, body, exempt):
    original = Outcome(run, body)
    assert original.refused is None, original.refused
    accepted_unknown, misread = [], []
    for path, obj in objects(body):
        if keeps_unknown_members(path) or any(step in exempt for step in path):
            continue
        got = Outcome(run, replaced(body, path + (UNKNOWN,), 1) if path else dict(body, **{UNKNOWN: 1}))
        if got.refused is None:
            accepted_unknown.append(path)
    for path, scalar in scalars(body):
        if any(step in exempt for step in path):
            continue
        for new in others(scalar):
            got = Outcome(run, replaced(body, path, new))
            if got.refused is not None or got.same(original):
                continue
            if new is None and null_is_a_value(path):
                continue
            if new is None and isinstance(path[-1], str) and got.same(Outcome(run, removed(body, path))):
                continue
            text = as_text(new)
            if text is not None and got.same(Outcome(run, replaced(body, path, text))):
                continue
            misread.append((path, new))
    assert accepted_unknown == [], "unknown keys accepted at " + repr(accepted_unknown)
    assert misread == [], "values neither refused nor used: " + repr(misread)


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    index = _kest.Index.create(str(tmp_path_factory.mktemp("mutations") / "m.kest"),
                               mapping=MAPPING)
    index.bulk(DOCS[:9])
    index.bulk(DOCS[9:])
    return index


def answer(index):
    def run(request):
        results = index.search(request)
        hits = [(h.id, round(h.score, 4), h.sort, h.source, h.fields) for h in results.hits]
        return results.total_hits, hits, results.aggregations
    return run


@pytest.mark.parametrize("request_body", REQUESTS, ids=range(len(REQUESTS)))
def test_every_request_value_is_used_or_refused(index, request_body):
    check_mutations(answer(index), request_body, exempt=())


def created(tmp_path):
    """Runs a body as an index's mapping and settings, in a file of its own:
    the answer is the mapping and what the analyzers index (the settings
    come back as given, a null option with them)."""
    made = iter(range(1_000_000))

    def run(body):
        path = str(tmp_path / f"{next(made)}.kest")
        try:
            index = _kest.Index.create(path, mapping=body)
            index.bulk(SETTINGS_DOCS)
            return index.mapping()["mappings"], [index.count(q) for q in SETTINGS_PROBES]
        finally:
            if os.path.exists(path):
                os.remove(path)
    return run


def test_every_mapping_and_settings_value_is_used_or_refused(tmp_path):
    check_mutations(created(tmp_path), BODY, exempt=())


def test_every_highlight_value_is_used_or_refused(index):
    hit = index.search({"query": {"match": {"body": "jumps red"}}, "size": 1}).hits[0]

    def run(config):
        spans = hit.highlight_with_config(config)
        return {f: [(h.text, h.start, h.end, h.element) for h in found]
                for f, found in spans.items()}

    check_mutations(run, {"fields": {"body": {"fragment_size": 8, "number_of_fragments": 1}},
                          "require_field_match": False, "order": "score"}, exempt=())


# A misspelt key is named before any other complaint about its object or
# what the object holds: the caller fixes the key first, and a complaint
# about a value the misspelling left unread (a "missing" member, a default
# that does not fit) would send them after the wrong thing.

def chosen_by_caller(path):
    """Objects whose keys are names the caller chose (aggregations, named
    filters, script parameters, fields, analysis components): a new key there
    is a new entry, not a misspelt one."""
    if not path:
        return False
    if path[-1] in ("aggs", "aggregations", "params", "properties"):
        return True
    if path[-1] == "fields" and "mappings" in path:
        return True
    return len(path) >= 2 and (path[-2] == "analysis" or path[-2:] == ("filters", "filters"))


def faults(run, body, vocabulary_keys):
    """Each one-place break of body that run refuses, as (path, broken body):
    a scalar given a value of another JSON type, or a member removed. A
    member that chooses its object's vocabulary (a component's "type") is
    left alone: the keys cannot be judged without it."""
    for path, scalar in scalars(body):
        if path[-1] in vocabulary_keys:
            continue
        for new in others(scalar):
            broken = replaced(body, path, new)
            if Outcome(run, broken).refused is not None:
                yield path, broken
                break
    for path, obj in objects(body):
        for key in obj:
            if key in vocabulary_keys:
                continue
            broken = removed(body, path + (key,))
            if Outcome(run, broken).refused is not None:
                yield path + (key,), broken


def check_unknown_named_first(run, body, vocabulary_keys=()):
    assert Outcome(run, body).refused is None
    lost = []
    for fault, broken in faults(run, body, vocabulary_keys):
        for depth in range(len(fault)):
            level = fault[:depth]
            obj = at(broken, level)
            # In an object left empty, the new key would be its one field
            # or clause, not a key beside them.
            if not isinstance(obj, dict) or not obj or chosen_by_caller(level) \
                    or keeps_unknown_members(level):
                continue
            got = Outcome(run, replaced(broken, level + (UNKNOWN,), 1) if level
                          else dict(broken, **{UNKNOWN: 1}))
            if got.refused is None or UNKNOWN not in got.refused:
                lost.append((level, fault, got.refused))
    assert lost == [], "an unknown key lost to another complaint: " + repr(lost)


@pytest.mark.parametrize("request_body", REQUESTS, ids=range(len(REQUESTS)))
def test_an_unknown_key_is_named_before_the_faults_it_holds(index, request_body):
    check_unknown_named_first(answer(index), request_body)


def test_an_unknown_mapping_or_settings_key_is_named_first(tmp_path):
    check_unknown_named_first(created(tmp_path), BODY, vocabulary_keys=("type",))
