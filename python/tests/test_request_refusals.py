"""Options that cannot be honoured are refused with a message naming what is
wrong, instead of being dropped: percentiles compressions outside the range
whose rank error is documented, function_score scores that are NaN or
infinite, search_after without a sort, and analyzer settings that would do
nothing (a list given as one name, entries that are inline definitions,
options of the wrong JSON type). The cases that are accepted beside them keep
working."""

import json
import os
import random
import re

import pytest

from kest import _kest
from percentile_rank import rank_error

MAPPING = {"properties": {"tag": {"type": "keyword"}, "n": {"type": "long"},
                          "x": {"type": "double"}}}


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    index = _kest.Index.create(str(tmp_path_factory.mktemp("refusals") / "r.kest"),
                               mapping=MAPPING)
    index.bulk([{"_id": str(i), "tag": "abc"[i % 3], "n": i, "x": i / 4} for i in range(30)])
    return index


COMPRESSION = 'p.percentiles.tdigest: "compression" must be from 100 to 10000, got '
FUNCTION_SCORE = "function_score: functions returned an invalid score [{}]; a score must be finite"
SEARCH_AFTER = 'search_after needs a sort: give "sort" with the keys the cursor\'s values follow'


def percentiles(compression):
    return {"size": 0, "aggs": {"p": {"percentiles": {
        "field": "x", "tdigest": {"compression": compression}}}}}


def function_score(**body):
    return {"query": {"function_score": dict(query={"match_all": {}}, **body)}}


@pytest.mark.parametrize("request_body, message", [
    (percentiles(1), COMPRESSION + "1"),
    (percentiles(0.5), COMPRESSION + "0.5"),
    (percentiles(0), COMPRESSION + "0"),
    (percentiles(-5), COMPRESSION + "-5"),
    (percentiles(99.5), COMPRESSION + "99.5"),
    (percentiles(10001), COMPRESSION + "10001"),
    (function_score(functions=[{"weight": 1e308}, {"weight": 1e308}]),
     FUNCTION_SCORE.format("Infinity")),
    (function_score(functions=[{"weight": -3e38}, {"weight": -3e38}], score_mode="sum"),
     FUNCTION_SCORE.format("-Infinity")),
    (function_score(functions=[{"weight": 1e308}, {"weight": 0}]), FUNCTION_SCORE.format("NaN")),
    (function_score(field_value_factor={"field": "n", "factor": 1e38}, boost_mode="replace"),
     FUNCTION_SCORE.format("Infinity")),
    ({"search_after": [3]}, SEARCH_AFTER),
    ({"sort": [], "search_after": [3], "size": 2}, SEARCH_AFTER),
    ({"search_after": ["a"], "collapse": {"field": "tag"}}, SEARCH_AFTER),
], ids=["compression-1", "compression-half", "compression-0", "compression-negative",
        "compression-below", "compression-above", "weights-overflow", "sum-overflow",
        "inf-times-zero", "factor-overflow", "search-after-no-sort", "search-after-empty-sort",
        "search-after-collapse"])
def test_search_refusals(index, request_body, message):
    with pytest.raises(ValueError) as err:
        index.search(request_body)
    assert str(err.value) == "invalid query: " + message


@pytest.mark.parametrize("second, message", [
    ({"field": "x", "tdigest": {"compression": 50}},
     'slow.percentiles.tdigest: "compression" must be from 100 to 10000, got 50'),
    ({"field": "x", "percents": [50, 101]},
     "slow.percentiles: percents[] entries must be between 0 and 100, got 101"),
    ({"field": "x", "percents": ["50"]},
     'slow.percentiles: percents[] entries must be numbers, got "50"'),
    ({"field": "x", "percents": 50},
     'slow.percentiles: "percents" must be an array of numbers, got 50'),
], ids=["compression", "percent-above", "percent-text", "percents-not-a-list"])
def test_percentiles_refusals_name_their_aggregation(index, second, message):
    # With two percentiles aggregations in one request, the message says
    # which one is wrong.
    body = {"size": 0, "aggs": {"fast": {"percentiles": {"field": "x"}},
                                "slow": {"percentiles": second}}}
    with pytest.raises(ValueError) as err:
        index.search(body)
    assert str(err.value) == "invalid query: " + message


def test_accepted_neighbours_still_answer(index):
    assert index.search(percentiles(100)).aggregations["p"]["count"] == 30
    assert index.search(percentiles(10000)).aggregations["p"]["50"] == pytest.approx(3.625)
    hits = index.search(function_score(functions=[{"weight": 3e38}])).hits
    assert [h.score for h in hits] == [pytest.approx(3e38)] * len(hits)
    page = index.search({"sort": [{"n": "asc"}], "search_after": [27], "size": 5})
    assert [h.id for h in page.hits] == ["28", "29"]


REQUEST_KEYS = ("`query`, `aggs`, `aggregations`, `size`, `from`, `sort`, `search_after`, "
                "`collapse`, `track_total_hits`, `rescore`, `_source`, `fields`")
SIZEE = f"invalid search request: unknown field `sizee`, expected one of {REQUEST_KEYS}"
FIELDD = "a.terms: unknown field `fieldd`, expected one of `field`, `size`"
MISSPELT_AGG = {"a": {"terms": {"fieldd": "tag"}}}


# A request is read whole before anything is checked against the index, and
# a misspelt key is named before any other complaint about its object or
# what it holds: the key is what the caller fixes first.
@pytest.mark.parametrize("request_body, message", [
    ({"sizee": 1, "_source": {"include": ["tag"]}}, SIZEE),
    ({"sizee": 1, "fields": "tag"}, SIZEE),
    ({"_source": ["tag", 5], "fields": [7], "sizee": 1}, SIZEE),
    ({"sort": ["n"], "rescore": {"query": {"rescore_query": {"match_all": {}}}},
      "aggs": MISSPELT_AGG}, FIELDD),
    ({"collapse": {"field": "nope"}, "aggs": MISSPELT_AGG}, FIELDD),
    ({"search_after": [1], "aggs": MISSPELT_AGG}, FIELDD),
    ({"sort": ["n"], "rescore": {"query": {"rescore_query": {"match_all": {}}}},
      "_source": {"includes": ["tag"], "exclude": ["n"]}},
     "_source: unknown field `exclude`, expected one of `includes`, `excludes`"),
    ({"size": 0, "aggs": {"a": {"terms": {"field": "tag"}, "aggz": {"b": {"avg": {"field": "n"}}}}}},
     "aggregation 'a': unknown field `aggz`, expected one of `aggs`, `aggregations`, `terms`"),
    ({"size": 0, "aggs": {"a": {"terms": {"fieldd": "tag"},
                                "aggs": {"b": {"avg": {"field": 5}}}}}}, FIELDD),
    ({"query": {"geo_distance": {"distance": 5, "loc": {"lat": 1, "lon": 2}, "boots": 2}}},
     "geo_distance: expected one field, got `loc` and `boots`"),
], ids=["source", "fields", "output-entries", "rescore-with-sort", "unmapped-collapse",
        "cursor-without-sort", "source-beside-rescore", "sub-aggregations-key",
        "body-before-sub-aggregations", "geo-distance-option"])
def test_a_misspelt_key_is_named_first(index, request_body, message):
    with pytest.raises(ValueError) as err:
        index.search(request_body)
    assert str(err.value) == "invalid query: " + message


WILDCARD = '{}: "{}" holds a wildcard; name each top-level key exactly (there are no wildcards)'


# Names are exact top-level keys: a pattern would match no key and answer {}
# for every hit, so a name holding "*" is refused, naming it.
@pytest.mark.parametrize("request_body, message", [
    ({"_source": "t*"}, WILDCARD.format("_source", "t*")),
    ({"_source": ["tag", "n*"]}, WILDCARD.format("_source", "n*")),
    ({"_source": {"includes": "*"}}, WILDCARD.format("_source.includes", "*")),
    ({"_source": {"includes": ["tag"], "excludes": ["a*b"]}},
     WILDCARD.format("_source.excludes", "a*b")),
    ({"fields": ["n", "*"]}, WILDCARD.format("fields", "*")),
], ids=["source-name", "source-list", "includes", "excludes", "fields"])
def test_output_names_holding_a_wildcard_are_refused(index, request_body, message):
    with pytest.raises(ValueError) as err:
        index.search(request_body)
    assert str(err.value) == "invalid query: " + message
    # The exact names answer.
    hit = index.search({"query": {"term": {"n": 4}}, "_source": ["tag", "n"],
                        "fields": ["n"]}).hits[0]
    assert (hit.source, hit.fields) == ({"tag": "b", "n": 4}, {"n": [4]})


@pytest.mark.parametrize("compression", [100, 250, 1000, 10000])
def test_rank_error_within_the_bound_of_each_compression(tmp_path, compression):
    # Exact up to 5 x compression values, within 1 / compression of rank
    # beyond, in one segment or several.
    rng = random.Random(compression)
    values = [rng.expovariate(0.01) ** 3 for _ in range(30_000)]
    index = _kest.Index.create(str(tmp_path / "p.kest"), mapping=MAPPING)
    for start in range(0, len(values), 7_500):
        index.bulk([{"x": v} for v in values[start:start + 7_500]])
    percents = [0.1, 1, 10, 25, 50, 75, 90, 99, 99.9]
    got = index.search({"size": 0, "aggs": {"p": {"percentiles": {
        "field": "x", "percents": percents, "tdigest": {"compression": compression}}}}})
    ordered = sorted(values)
    for p in percents:
        estimate = got.aggregations["p"][str(p) if p != int(p) else str(int(p))]
        assert rank_error(ordered, p, estimate) <= 1 / compression, p


INLINE = ('analyzer \'a\': {}[{}] must be a name, got {}; define it under the "{}" section '
          'and name it here')


@pytest.mark.parametrize("analyzer, filters, message", [
    ({"tokenizer": "standard", "filter": ["lowercase", {"type": "nope"}]}, None,
     INLINE.format("filter", 1, '{"type":"nope"}', "filter")),
    ({"tokenizer": "standard", "filter": [{"type": "lowercase"}]}, None,
     INLINE.format("filter", 0, '{"type":"lowercase"}', "filter")),
    ({"tokenizer": "standard", "char_filter": ["html_strip", {"type": "html_strip"}]}, None,
     INLINE.format("char_filter", 1, '{"type":"html_strip"}', "char_filter")),
    ({"tokenizer": "standard", "filter": [7]}, None, INLINE.format("filter", 0, "7", "filter")),
    # One name instead of a list of one would be no filter at all.
    ({"tokenizer": "standard", "filter": "lowercase"}, None,
     'analyzer \'a\': filter must be a list of names, got "lowercase"; write ["lowercase"]'),
    ({"tokenizer": "standard", "char_filter": "html_strip"}, None,
     'analyzer \'a\': char_filter must be a list of names, got "html_strip"; '
     'write ["html_strip"]'),
    # Options of the wrong JSON type would take their defaults.
    ({"tokenizer": "standard", "filter": ["f"]}, {"f": {"type": "ngram", "min_gram": "2"}},
     'filter \'f\': "min_gram" must be a non-negative integer, got "2"'),
    ({"tokenizer": "standard", "filter": ["f"]}, {"f": {"type": "stop", "stopwords": "the"}},
     'filter \'f\': "stopwords" must be a list of strings, got "the"'),
], ids=["unknown-type", "known-type", "char-filter", "number", "one-filter-name",
        "one-char-filter-name", "integer-as-text", "stopwords-as-text"])
def test_analyzer_settings_that_would_do_nothing_are_refused_at_creation(
        tmp_path, analyzer, filters, message):
    path = str(tmp_path / "a.kest")
    analysis = {"analyzer": {"a": analyzer}}
    if filters:
        analysis["filter"] = filters
    body = {"mappings": {"properties": {"t": {"type": "text", "analyzer": "a"}}},
            "settings": {"analysis": analysis}}
    with pytest.raises(ValueError) as err:
        _kest.Index.create(path, mapping=body)
    assert str(err.value) == "invalid mapping: invalid query: " + message
    assert not os.path.exists(path)


def test_stop_words_named_english_are_the_english_list(tmp_path):
    body = {"mappings": {"properties": {"t": {"type": "text", "analyzer": "a"}}},
            "settings": {"analysis": {
                "filter": {"f": {"type": "stop", "stopwords": "_english_"}},
                "analyzer": {"a": {"tokenizer": "standard", "filter": ["lowercase", "f"]}}}}}
    index = _kest.Index.create(str(tmp_path / "a.kest"), mapping=body)
    index.add({"_id": "1", "t": "The quick fox"})
    assert index.count({"match": {"t": "the"}}) == 0
    assert index.count({"match": {"t": "quick"}}) == 1


def analysis_body(analysis):
    return {"mappings": {"properties": {"t": {"type": "text", "analyzer": "a"}}},
            "settings": {"analysis": analysis}}


def with_analyzer(analyzer=None, **sections):
    return dict(sections, analyzer={"a": analyzer or {"tokenizer": "standard"}})


UNKNOWN = "{}: unknown field `{}`, expected one of {}"


# Options a component does not read would take their defaults and change what
# is indexed, which only a reindex undoes: each is refused where settings are
# given, naming the option and the options the component takes. So is a
# definition no analyzer names, when its type is unknown or its values bad.
@pytest.mark.parametrize("analysis, message", [
    (with_analyzer({"tokenizer": "standard", "filters": ["lowercase"]}),
     UNKNOWN.format("analyzer 'a'", "filters", "`tokenizer`, `char_filter`, `filter`, `type`")),
    (with_analyzer({"tokenizer": "standard", "char_filters": ["html_strip"]}),
     UNKNOWN.format("analyzer 'a'", "char_filters",
                    "`tokenizer`, `char_filter`, `filter`, `type`")),
    (with_analyzer({"type": "standard", "tokenizer": "standard"}),
     'analyzer \'a\': "type" must be "custom" (a defined analyzer is built from its tokenizer '
     'and filters), got "standard"'),
    (with_analyzer({"type": 5, "tokenizer": "standard"}),
     'analyzer \'a\': "type" must be a string, got 5'),
    (with_analyzer({"tokenizer": "standard", "filter": ["f"]},
                   filter={"f": {"type": "stemmer", "langauge": "french"}}),
     UNKNOWN.format("filter 'f'", "langauge", "`type`, `language`")),
    (with_analyzer({"tokenizer": "standard", "filter": ["f"]},
                   filter={"f": {"type": "stop", "stopword": ["the"]}}),
     UNKNOWN.format("filter 'f'", "stopword", "`type`, `stopwords`")),
    (with_analyzer({"tokenizer": "g"}, tokenizer={"g": {"type": "ngram", "min_grams": 3}}),
     UNKNOWN.format("tokenizer 'g'", "min_grams", "`type`, `min_gram`, `max_gram`, `token_chars`")),
    (with_analyzer({"tokenizer": "p"}, tokenizer={"p": {"type": "pattern", "patern": ","}}),
     UNKNOWN.format("tokenizer 'p'", "patern", "`type`, `pattern`")),
    (with_analyzer({"tokenizer": "standard", "char_filter": ["c"]},
                   char_filter={"c": {"type": "mapping", "mapping": ["a => b"]}}),
     UNKNOWN.format("char_filter 'c'", "mapping", "`type`, `mappings`")),
    (with_analyzer(filter={"u": {"type": "nope"}}), "unknown filter type: 'nope'"),
    (with_analyzer(filter={"u": {"type": "stop", "stopwords": [5]}}),
     "filter 'u': stopwords[0] must be a string, got 5"),
    (with_analyzer(tokenizer={"u": {"type": "standard", "max_token_length": 5}}),
     UNKNOWN.format("tokenizer 'u'", "max_token_length", "`type`")),
    (with_analyzer(char_filter={"u": {"type": "html_strip", "escaped_tags": ["b"]}}),
     UNKNOWN.format("char_filter 'u'", "escaped_tags", "`type`")),
], ids=["analyzer-filters", "analyzer-char-filters", "analyzer-type", "analyzer-type-number",
        "stemmer-language", "stop-stopword", "ngram-min-grams", "pattern-patern",
        "mapping-mapping", "unused-unknown-type", "unused-bad-stopwords",
        "unused-tokenizer-option", "unused-char-filter-option"])
def test_analysis_options_not_read_are_refused_at_creation(tmp_path, analysis, message):
    path = str(tmp_path / "a.kest")
    with pytest.raises(ValueError) as err:
        _kest.Index.create(path, mapping=analysis_body(analysis))
    assert str(err.value) == "invalid mapping: invalid query: " + message
    assert not os.path.exists(path)


MAPPED = {"t": {"type": "text", "analyzer": "a"}}


@pytest.mark.parametrize("body, message", [
    ({"mappings": {"properties": MAPPED}, "settings": {"zz": 1}, "mapingz": {}},
     'unknown top-level key "mapingz" (expected "mappings" or "settings")'),
    ({"properties": MAPPED, "settings": {"zz": 1}, "dynamicc": "strict"},
     '"mappings": unknown option "dynamicc"'),
    ({"mappings": {"properties": {"t": {"type": "text", "norms": "yes", "analyser": "a"}}}},
     'field "t": unknown option "analyser"'),
    (analysis_body(with_analyzer({"tokenizer": "g"},
                                 tokenizer={"g": {"type": "ngram", "min_gram": "x", "zzz": 1}})),
     UNKNOWN.format("tokenizer 'g'", "zzz", "`type`, `min_gram`, `max_gram`, `token_chars`")),
    (analysis_body(with_analyzer({"tokenizer": "standard", "filter": ["s"]},
                                 filter={"s": {"type": "stop", "stopwords": [5],
                                               "stopword": []}})),
     UNKNOWN.format("filter 's'", "stopword", "`type`, `stopwords`")),
    (analysis_body(with_analyzer(filter={"s": {"type": "shingle", "min_shingle_size": 0,
                                               "max_shingle_size": True, "output_unigram": 1}})),
     UNKNOWN.format("filter 's'", "output_unigram",
                    "`type`, `min_shingle_size`, `max_shingle_size`, `output_unigrams`")),
    (analysis_body(with_analyzer(tokenizer=5, tokenzier={})),
     'invalid analysis settings: unknown analysis section "tokenzier"'),
], ids=["top-level", "mappings", "field", "ngram-tokenizer", "stop-filter", "shingle",
        "analysis-section"])
def test_a_misspelt_mapping_or_settings_key_is_named_first(tmp_path, body, message):
    path = str(tmp_path / "a.kest")
    with pytest.raises(ValueError) as err:
        _kest.Index.create(path, mapping=body)
    assert str(err.value) == "invalid mapping: invalid query: " + message
    assert not os.path.exists(path)


def test_analysis_options_read_are_used(tmp_path):
    # The neighbours of the refused settings build and index as they say.
    analysis = with_analyzer(
        {"type": "custom", "tokenizer": "standard", "char_filter": ["c"],
         "filter": ["lowercase", "f"]},
        filter={"f": {"type": "stemmer", "language": "french"},
                "unused": {"type": "stop", "stopwords": ["x"]}},
        char_filter={"c": {"type": "mapping", "mappings": ["ß => ss"]}})
    index = _kest.Index.create(str(tmp_path / "a.kest"), mapping=analysis_body(analysis))
    index.add({"_id": "1", "t": "Großes Chevaux"})
    assert index.count({"term": {"t": "cheval"}}) == 1  # French plural stemmed
    assert index.count({"term": {"t": "gross"}}) == 1  # ß mapped, lower-cased, stemmed


OUTPUT_MAPPING = {"properties": {
    "title": {"type": "text", "fields": {"keyword": {"type": "keyword"}}},
    "body": {"type": "text"},
    "quiet": {"type": "keyword", "doc_values": False},
    "count": {"type": "long", "doc_values": False},
    "v": {"type": "dense_vector", "dims": 2},
    "kw": {"type": "keyword"},
    "items": {"type": "nested", "properties": {
        "qty": {"type": "long"},
        "parts": {"type": "nested", "properties": {"id": {"type": "keyword"}}}}},
}}
SOURCE = "read it from the hit's source"
INSIDE_NESTED = ("fields[{}]: the field lies inside the nested field '{}', whose values belong "
                 "to its nested documents, not to the hits; read them from the hit's source "
                 "or from inner_hits")
NO_DOC_VALUES = ('fields[{}]: the field keeps no doc values ("doc_values": false in its '
                 'mapping), which fields reads; ' + SOURCE)


@pytest.fixture(scope="module")
def output_index(tmp_path_factory):
    index = _kest.Index.create(str(tmp_path_factory.mktemp("output") / "o.kest"),
                               mapping=OUTPUT_MAPPING)
    index.bulk([{"_id": str(i), "title": f"t{i}", "body": "b", "quiet": "q", "count": i,
                 "v": [1.0, float(i)], "kw": "k",
                 "items": [{"qty": i, "parts": [{"id": "p"}]}]} for i in range(3)])
    return index


@pytest.mark.parametrize("request_body, message", [
    ({"fields": ["title"]}, "fields[title]: a text field keeps no value per document; ask for "
                            "'title.keyword' instead, or " + SOURCE),
    ({"fields": ["kw", "body"]}, "fields[body]: a text field keeps no value per document; "
                                 + SOURCE),
    ({"fields": ["v"]}, "fields[v]: a dense_vector field keeps no value per document; " + SOURCE),
    ({"fields": ["quiet"]}, NO_DOC_VALUES.format("quiet")),
    ({"fields": ["count"], "size": 0}, NO_DOC_VALUES.format("count")),
    ({"fields": ["items.qty"]}, INSIDE_NESTED.format("items.qty", "items")),
    ({"fields": ["kw", "items.parts.id"]}, INSIDE_NESTED.format("items.parts.id", "items.parts")),
    ({"fields": ["items.unmapped"]}, INSIDE_NESTED.format("items.unmapped", "items")),
    ({"fields": ["items"]}, "fields[items]: a nested field keeps no value per document; "
                            + SOURCE),
    ({"sort": [{"items.qty": "asc"}]},
     "sort[items.qty]: cannot sort on a field inside the nested field 'items', whose values "
     "belong to its nested documents, not to the hits"),
    ({"collapse": {"field": "title"}},
     "collapse on 'title': a text field keeps no value per document; collapse needs a keyword, "
     "numeric, date or boolean field; collapse on 'title.keyword' instead"),
    ({"collapse": {"field": "body"}},
     "collapse on 'body': a text field keeps no value per document; collapse needs a keyword, "
     "numeric, date or boolean field"),
], ids=["text-with-keyword", "text-alone", "vector", "keyword-no-doc-values",
        "long-no-doc-values-no-hits", "inside-nested", "inside-inner-nested",
        "unmapped-inside-nested", "nested-itself", "sort-inside-nested",
        "collapse-text-with-keyword", "collapse-text-alone"])
def test_output_and_collapse_on_fields_without_values_are_refused(output_index, request_body,
                                                                  message):
    # Each would answer {} (or one group) for every hit, as a sort on the
    # same field is refused for.
    with pytest.raises(ValueError) as err:
        output_index.search(request_body)
    assert str(err.value) == "invalid query: " + message


def test_output_fields_with_values_and_unmapped_names_answer(output_index):
    hit = output_index.search({"query": {"term": {"_id": "1"}},
                               "fields": ["kw", "title.keyword", "missing"]}).hits[0]
    assert hit.fields == {"kw": ["k"], "title.keyword": ["t1"]}


RESCORE_MODES = "expected one of `total`, `multiply`, `avg`, `max`, `min`"


@pytest.mark.parametrize("rescore, message", [
    ({"query": {"score_mode": "xx"}},
     f"rescore.query.score_mode: unknown value 'xx', {RESCORE_MODES}"),
    ({"window_size": 3, "query": {"query_weight": "2"}},
     'rescore.query: "query_weight" must be a number, got "2"'),
    ({"query": {"rescore_query_weight": [1]}},
     'rescore.query: "rescore_query_weight" must be a number, got [1]'),
    ({"query": {"rescore_query": {"match_all": {}}, "score_mode": "sum"}},
     f"rescore.query.score_mode: unknown value 'sum', {RESCORE_MODES}"),
], ids=["mode-without-query", "weight-without-query", "rescore-weight-without-query",
        "mode-with-query"])
def test_rescore_values_are_checked_with_or_without_a_rescore_query(index, rescore, message):
    with pytest.raises(ValueError) as err:
        index.search({"rescore": rescore})
    assert str(err.value) == "invalid query: " + message


BOOST_IN_NAME = ("multi_match: field '{}' names no mapped field, and a boost is not read from "
                 "a field name; write the boosts as a dis_max of {}, which scores as the "
                 "multi_match would: ")
MATCH_CLAUSES = "match clauses, each with its boost"
PREFIX_CLAUSES = "match_bool_prefix clauses, each boosted by a bool around it alone"
CARET_FIELDS = "the fields are 'a^b', 'body', 'title'"
STAR_IN_NAME = ("multi_match: field '{0}' holds a wildcard, and multi_match fields are names, "
                "not patterns; name each field to search ({1})")


@pytest.fixture(scope="module")
def caret_index(tmp_path_factory):
    index = _kest.Index.create(str(tmp_path_factory.mktemp("caret") / "c.kest"), mapping={
        "properties": {"title": {"type": "text"}, "body": {"type": "text"},
                       "a^b": {"type": "text"}}})
    index.bulk([{"_id": "1", "title": "red", "body": "blue", "a^b": "green"},
                {"_id": "2", "title": "blue", "body": "red"}])
    return index


@pytest.mark.parametrize("multi_match, message", [
    ({"fields": ["title*"]}, STAR_IN_NAME.format("title*", CARET_FIELDS)),
    ({"fields": ["body", "*"]}, STAR_IN_NAME.format("*", CARET_FIELDS)),
    ({"fields": ["*^2"]}, STAR_IN_NAME.format("*^2", CARET_FIELDS)),
    ({"fields": ["titl?"]}, STAR_IN_NAME.format("titl?", CARET_FIELDS)),
    ({"fields": ["?", "body"], "type": "bool_prefix"}, STAR_IN_NAME.format("?", CARET_FIELDS)),
    # A pattern is named even behind a boost, whose rewrite would hold it.
    ({"fields": ["title^2", "b?dy"]}, STAR_IN_NAME.format("b?dy", CARET_FIELDS)),
    ({"fields": ["title^x"]}, "multi_match: field 'title^x' names no mapped field, and a boost "
                              "is not read from a field name, nor is 'x' a boost, which is a "
                              "number"),
    ({"fields": ["body", "title^"]}, "multi_match: field 'title^' names no mapped field, and a "
                                     "boost is not read from a field name, nor is '' a boost, "
                                     "which is a number"),
    ({"fields": ["title^inf"]}, "multi_match: field 'title^inf' names no mapped field, and a "
                                "boost is not read from a field name, nor is 'inf' a boost, "
                                "which is a number"),
    # Named before a boost that is one, whose rewrite could not boost it.
    ({"fields": ["title^2", "body^2^3"]}, "multi_match: field 'body^2^3' names no mapped field, "
                                          "and a boost is not read from a field name, nor is "
                                          "'2^3' a boost, which is a number"),
], ids=["star-suffix", "star-alone", "star-and-caret", "question-mark", "question-mark-alone",
        "pattern-after-boost", "boost-not-a-number", "boost-empty", "boost-infinite",
        "bad-boost-after-good"])
def test_multi_match_pattern_syntax_is_refused(caret_index, multi_match, message):
    with pytest.raises(ValueError) as err:
        caret_index.search({"query": {"multi_match": {"query": "red", **multi_match}}})
    assert str(err.value) == "invalid query: " + message


def match(field, boost=None, **options):
    body = {"query": "red", **options}
    if boost is not None:
        body["boost"] = boost
    return {"match": {field: body}}


def dis_max(*queries, tie_breaker=None):
    body = {"queries": list(queries)}
    if tie_breaker is not None:
        body["tie_breaker"] = tie_breaker
    return {"dis_max": body}


def boost_hint(message, head):
    """The rewrite a boost refusal suggests, parsed, after checking the words
    before it."""
    prefix = "invalid query: " + head
    assert message.startswith(prefix)
    return json.loads(message[len(prefix):])


@pytest.mark.parametrize("multi_match, entry, clauses, rewrite", [
    ({"fields": ["title^2", "body"]}, "title^2", MATCH_CLAUSES,
     dis_max(match("title", 2.0), match("body"))),
    ({"fields": ["body", "title^0.5"]}, "title^0.5", MATCH_CLAUSES,
     dis_max(match("body"), match("title", 0.5))),
    ({"fields": ["nothing^3"]}, "nothing^3", MATCH_CLAUSES, dis_max(match("nothing", 3.0))),
    ({"fields": ["title^2"], "type": "most_fields"}, "title^2", MATCH_CLAUSES,
     dis_max(match("title", 2.0), tie_breaker=1.0)),
    ({"fields": ["title^2"], "tie_breaker": 0.3}, "title^2", MATCH_CLAUSES,
     dis_max(match("title", 2.0), tie_breaker=0.3)),
    ({"fields": ["a^b", "title^1e1"], "analyzer": "whitespace"}, "title^1e1", MATCH_CLAUSES,
     dis_max(match("a^b", analyzer="whitespace"), match("title", 10.0, analyzer="whitespace"))),
    ({"fields": ["title^2", "body"], "type": "bool_prefix"}, "title^2", PREFIX_CLAUSES,
     dis_max({"bool": {"should": [{"match_bool_prefix": {"title": {"query": "red"}}}],
                       "boost": 2.0}},
             {"match_bool_prefix": {"body": {"query": "red"}}}, tie_breaker=1.0)),
], ids=["boost-first", "boost-second", "unmapped", "most-fields-tie", "tie-breaker",
        "analyzer-and-caret-name", "bool-prefix"])
def test_multi_match_boost_syntax_is_refused_with_a_rewrite(caret_index, multi_match, entry,
                                                           clauses, rewrite):
    with pytest.raises(ValueError) as err:
        caret_index.search({"query": {"multi_match": {"query": "red", **multi_match}}})
    assert boost_hint(str(err.value), BOOST_IN_NAME.format(entry, clauses)) == rewrite


def test_the_suggested_dis_max_scores_as_multi_match_would(caret_index):
    # The rewrite the refusal suggests, with every boost 1, ranks and scores
    # as the plain multi_match: a bool of the same matches sums the fields.
    for extra, tie in (({}, None), ({"type": "most_fields"}, 1.0), ({"tie_breaker": 0.3}, 0.3)):
        plain = caret_index.search({"query": {"multi_match": {
            "query": "red blue", "fields": ["title", "body"], **extra}}})
        dis_max = {"queries": [{"match": {f: {"query": "red blue", "boost": 1}}}
                               for f in ("title", "body")]}
        if tie is not None:
            dis_max["tie_breaker"] = tie
        rewritten = caret_index.search({"query": {"dis_max": dis_max}})
        assert [(h.id, h.score) for h in plain.hits] == [(h.id, h.score) for h in rewritten.hits]


# Field names that a rewrite must escape to be JSON, beside plain ones.
QUOTE, BACKSLASH = 'ti"tle', "bo\\dy"
HINT_MAPPING = {"properties": {QUOTE: {"type": "text"}, BACKSLASH: {"type": "text"},
                               "plain": {"type": "text"}}}
HINT_WORDS = ["red", "blue", "green", "brown", "bright", "reddish", "blueberry"]


@pytest.fixture(scope="module")
def hint_index(tmp_path_factory):
    index = _kest.Index.create(str(tmp_path_factory.mktemp("hint") / "h.kest"),
                               mapping=HINT_MAPPING)
    rng = random.Random(7)
    docs = []
    for i in range(40):
        doc = {"_id": str(i)}
        for field in HINT_MAPPING["properties"]:
            if rng.random() < 0.7:
                doc[field] = " ".join(rng.choice(HINT_WORDS) for _ in range(rng.randint(1, 5)))
        docs.append(doc)
    index.bulk(docs)
    return index


def all_hits(index, query):
    found = index.search({"query": query, "size": 100})
    assert len(found.hits) < 100
    return {h.id: h.score for h in found.hits}


def combined_scores(index, fields, boosts, query, clause, tie):
    """multi_match's scoring, brute force: each field's own clause scored
    alone and boosted, then per document the best field plus tie_breaker
    times the others."""
    per_field = [all_hits(index, {clause: {f: {"query": query}}}) for f in fields]
    out = {}
    for doc in set().union(*per_field):
        scores = [b * s.get(doc, 0.0) for b, s in zip(boosts, per_field) if doc in s]
        out[doc] = max(scores) + tie * (sum(scores) - max(scores))
    return out


def assert_same_scores(found, expected):
    assert found.keys() == expected.keys()
    for doc, score in expected.items():
        assert found[doc] == pytest.approx(score, rel=1e-5), doc


@pytest.mark.parametrize("options, clause, tie", [
    ({}, "match", 0.0),
    ({"type": "best_fields"}, "match", 0.0),
    ({"type": "best_fields", "tie_breaker": 0.3}, "match", 0.3),
    ({"type": "most_fields"}, "match", 1.0),
    ({"type": "most_fields", "tie_breaker": 0.5}, "match", 0.5),
    ({"type": "bool_prefix"}, "match_bool_prefix", 1.0),
    ({"type": "bool_prefix", "tie_breaker": 0.2}, "match_bool_prefix", 0.2),
], ids=["default", "best-fields", "best-fields-tie", "most-fields", "most-fields-tie",
        "bool-prefix", "bool-prefix-tie"])
@pytest.mark.parametrize("query", ["red blue", "bright bl", "re"])
def test_the_boost_rewrite_runs_and_scores_as_multi_match_would(hint_index, options, clause,
                                                                tie, query):
    fields = list(HINT_MAPPING["properties"])
    # The model is multi_match's own scoring: with no boosts it gives the
    # plain multi_match's answer.
    plain = all_hits(hint_index, {"multi_match": {"query": query, "fields": fields, **options}})
    assert_same_scores(plain, combined_scores(hint_index, fields, [1, 1, 1], query, clause, tie))
    for boosts in ([2, 1, 0.5], [1, 3, 1], [0.25, 0.25, 4]):
        entries = [f"{f}^{b}" for f, b in zip(fields, boosts)]
        with pytest.raises(ValueError) as err:
            hint_index.search({"query": {"multi_match": {"query": query, "fields": entries,
                                                         **options}}})
        clauses = PREFIX_CLAUSES if clause == "match_bool_prefix" else MATCH_CLAUSES
        rewrite = boost_hint(str(err.value), BOOST_IN_NAME.format(entries[0], clauses))
        assert_same_scores(all_hits(hint_index, rewrite),
                           combined_scores(hint_index, fields, boosts, query, clause, tie))


def test_multi_match_pattern_refusal_lists_a_bounded_number_of_fields(tmp_path):
    names = [f"f{i:03}" for i in range(45)]
    index = _kest.Index.create(str(tmp_path / "m.kest"), mapping={
        "properties": {n: {"type": "keyword"} for n in names}})
    with pytest.raises(ValueError) as err:
        index.search({"query": {"multi_match": {"query": "x", "fields": ["f*"]}}})
    listed = ", ".join(f"'{n}'" for n in names[:20])
    assert str(err.value) == "invalid query: " + STAR_IN_NAME.format(
        "f*", f"the fields are {listed} and 25 more")


def in_items(query):
    return {"nested": {"path": "items", "query": query}}


@pytest.mark.parametrize("options, wrap, listed", [
    ({}, None, "'ip', 'kw', 'kw_values', 'n', 't', 't.raw'"),
    ({"type": "bool_prefix"}, None, "'kw', 't', 't.raw'"),
    ({}, in_items, "'items.x'"),
], ids=["match", "bool-prefix", "inside-nested"])
def test_multi_match_pattern_refusal_lists_only_fields_it_can_search(tmp_path, options, wrap,
                                                                     listed):
    # Vectors, geo and nested fields hold nothing a match finds, nor do
    # fields that keep neither terms nor doc values; a prefix needs terms;
    # the fields of nested documents are found inside a nested query only.
    index = _kest.Index.create(str(tmp_path / "l.kest"), mapping={"properties": {
        "t": {"type": "text", "fields": {"raw": {"type": "keyword"}}},
        "t_off": {"type": "text", "index": False},
        "kw": {"type": "keyword"},
        "kw_values": {"type": "keyword", "index": False},
        "kw_off": {"type": "keyword", "index": False, "doc_values": False},
        "n": {"type": "long"},
        "n_off": {"type": "long", "index": False, "doc_values": False},
        "ip": {"type": "ip"},
        "v": {"type": "dense_vector", "dims": 2},
        "pt": {"type": "geo_point"},
        "shape": {"type": "geo_shape"},
        "items": {"type": "nested", "properties": {"x": {"type": "keyword"}}},
    }})
    with pytest.raises(ValueError) as err:
        query = {"multi_match": {"query": "x", "fields": ["*"], **options}}
        index.search({"query": wrap(query) if wrap else query})
    assert str(err.value) == "invalid query: " + STAR_IN_NAME.format(
        "*", "the fields are " + listed)


def test_multi_match_searches_a_mapped_field_whose_name_holds_a_star(tmp_path):
    index = _kest.Index.create(str(tmp_path / "s.kest"), mapping={
        "properties": {"a*": {"type": "text"}, "b": {"type": "text"}}})
    index.add({"_id": "1", "a*": "red", "b": "blue"})
    found = index.search({"query": {"multi_match": {"query": "red", "fields": ["a*", "b"]}}})
    assert [h.id for h in found.hits] == ["1"]


def test_multi_match_searches_a_mapped_field_whose_name_holds_a_caret(caret_index):
    found = caret_index.search({"query": {"multi_match": {"query": "green",
                                                          "fields": ["a^b", "title"]}}})
    assert [h.id for h in found.hits] == ["1"]
    found = caret_index.search({"query": {"multi_match": {"query": "red",
                                                          "fields": ["title", "body"]}}})
    assert sorted(h.id for h in found.hits) == ["1", "2"]


@pytest.mark.parametrize("request_body, start", [
    ({"size": "x" * 1_000_000}, 'search: "size" must be a non-negative integer, got "'),
    ({"query": {"term": {"tag": {"value": "v", "x" * 5000: 1}}}}, "term[tag]: unknown field `"),
    ({"query": {"bogus" * 1000: {}}}, "unknown query type: "),
    ({"rescore": {"query": {"score_mode": "m" * 10_000}}},
     "rescore.query.score_mode: unknown value '"),
    ({"query": {"multi_match": {"query": "q" * 5000, "fields": ["tag^2"]}}},
     "multi_match: field 'tag^2' names no mapped field"),
], ids=["long-value", "long-key", "long-clause-name", "long-mode", "long-boost-rewrite"])
def test_a_refusal_quotes_a_long_value_cut_short(index, request_body, start):
    with pytest.raises(ValueError) as err:
        index.search(request_body)
    message = str(err.value)
    assert message.startswith("invalid query: " + start)
    assert len(message) < 700
    assert re.search(r"\.\.\. \(\d+ bytes\)", message)


@pytest.mark.parametrize("mapping, document, message", [
    (None, {"_id": "1", "t": "x" * 70_000},
     "field 't.keyword' (the keyword sub-field of 't'): keyword value is 70000 bytes, exceeds "
     "the maximum of 65535 bytes; a value this long is searchable only as text: map 't' "
     "without a keyword sub-field"),
    ({"properties": {"k": {"type": "keyword"}}}, {"_id": "1", "k": "y" * 65_536},
     "field 'k': keyword value is 65536 bytes, exceeds the maximum of 65535 bytes"),
], ids=["automatic-sub-field", "declared-keyword"])
def test_a_keyword_too_long_names_its_fields(tmp_path, mapping, document, message):
    index = _kest.Index.create(str(tmp_path / "k.kest"), mapping=mapping)
    with pytest.raises(ValueError) as err:
        index.add(document)
    assert str(err.value) == "invalid value: " + message
