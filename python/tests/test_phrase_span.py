"""match_phrase and the span queries from Python on the demo corpus (WordNet
synsets): the hits of a table of phrases equal the records whose analysed
text holds the phrase, found by scanning the records here."""

import os
import re
import sys

import pytest

from kest._kest import Index

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "examples"))
import wordnet_corpus  # noqa: E402

pytestmark = pytest.mark.skipif(not wordnet_corpus.available(),
                                reason="WordNet corpus (wordnet-base) not installed")

STOP = ["the", "of", "a", "an", "or", "and", "to", "in"]
MAPPING = {
    "mappings": {"properties": {
        "definition": {"type": "text", "analyzer": "letters"},
        "gloss": {"type": "text", "analyzer": "letters_stop"},
        "headword": {"type": "keyword"},
    }},
    "settings": {"analysis": {
        "analyzer": {
            "letters": {"type": "custom", "tokenizer": "letter", "filter": ["lowercase"]},
            "letters_stop": {"type": "custom", "tokenizer": "letter",
                             "filter": ["lowercase", "few_stop"]},
        },
        "filter": {"few_stop": {"type": "stop", "stopwords": STOP}},
    }},
}
DOCS = 6000


def analyse(text, stop=()):
    """(position, term) of the letter tokenizer, lower-cased; stop words
    leave their positions empty."""
    words = re.findall(r"[^\W\d_]+", text)
    return [(p, w.lower()) for p, w in enumerate(words) if w.lower() not in stop]


def holds(doc_tokens, query_tokens):
    if not query_tokens:
        return False
    first = query_tokens[0][0]
    at = set(doc_tokens)
    starts = {p - 0 for p, t in doc_tokens if t == query_tokens[0][1]}
    return any(all((s + q - first, t) in at for q, t in query_tokens) for s in starts)


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    records = []
    for doc in wordnet_corpus.synsets(limit=DOCS):
        records.append({"_id": doc["_id"], "definition": doc["definition"],
                        "gloss": doc["definition"], "headword": doc["headword"]})
    index = Index.create(str(tmp_path_factory.mktemp("phrase") / "wn.kest"), mapping=MAPPING)
    index.bulk(records)
    return index, records


def ids(index, query):
    n = index.count(query)
    if n == 0:
        return set()
    return {hit.id for hit in index.search({"query": query, "size": n}).hits}


PHRASES = [
    "the act of",
    "act of making",
    "in which the",
    "the position of",
    "surgical removal of",
    "in order to",
    "a form of",
    "game in which",
    "living organism",
    "characterized by",
    "the act of a",
    "of a",
    "surgical",
    "no such phrase here",
]


@pytest.mark.parametrize("phrase", PHRASES)
@pytest.mark.parametrize("field, stop", [("definition", ()), ("gloss", STOP)])
def test_match_phrase_hits_equal_the_records_holding_the_phrase(corpus, phrase, field, stop):
    index, records = corpus
    query_tokens = analyse(phrase, stop)
    want = {r["_id"] for r in records if holds(analyse(r[field], stop), query_tokens)}
    got = ids(index, {"match_phrase": {field: phrase}})
    assert got == want
    if phrase != "no such phrase here" and query_tokens:
        assert want, "the table should hold phrases that occur"


def test_stop_words_leave_gaps_that_any_word_fills(corpus):
    index, records = corpus
    strict = ids(index, {"match_phrase": {"definition": "act of making"}})
    gapped = ids(index, {"match_phrase": {"gloss": "act of making"}})
    assert strict and strict <= gapped
    # Any stop word makes the same gap; a gap at the end constrains nothing.
    assert ids(index, {"match_phrase": {"gloss": "act the making"}}) == gapped
    assert ids(index, {"match_phrase": {"gloss": "removal of the"}}) == ids(
        index, {"match": {"gloss": "removal"}})


def test_phrase_scores_rank_and_keyword_values_match_whole(corpus):
    index, records = corpus
    results = index.search({"query": {"match_phrase": {"definition": "the act of"}}, "size": 20})
    scores = [hit.score for hit in results.hits]
    assert scores == sorted(scores, reverse=True) and scores[0] > 0
    head = records[10]["headword"]
    assert ids(index, {"match_phrase": {"headword": head}}) == {
        r["_id"] for r in records if r["headword"] == head}


def test_span_queries(corpus):
    index, records = corpus
    # span_near in order with slop 0 is the phrase of its terms.
    near = {"span_near": {"clauses": [{"span_term": {"definition": "body"}},
                                      {"span_term": {"definition": "of"}},
                                      {"span_term": {"definition": "water"}}]}}
    assert ids(index, near) == ids(index, {"match_phrase": {"definition": "body of water"}})
    # span_first keeps the records whose definition starts with the term.
    first = {"span_first": {"match": {"span_term": {"definition": "a"}}, "end": 1}}
    assert ids(index, first) == {r["_id"] for r in records
                                 if analyse(r["definition"])[:1] == [(0, "a")]}
    # span_not drops a record wherever the exclude term occurs.
    excluded = {"span_not": {"include": {"span_term": {"definition": "act"}},
                             "exclude": {"span_term": {"definition": "making"}}}}
    assert ids(index, excluded) == {
        r["_id"] for r in records
        if "act" in {t for _, t in analyse(r["definition"])}
        and "making" not in {t for _, t in analyse(r["definition"])}}


@pytest.mark.parametrize("query, message", [
    ({"span_near": {"clauses": [{"span_term": {"definition": "a"}}], "slop": 2**32}},
     'span_near: "slop" must be a non-negative integer, got 4294967296'),
    ({"span_first": {"match": {"span_term": {"definition": "a"}}, "end": 2**32}},
     'span_first: "end" must be a non-negative integer, got 4294967296'),
])
def test_span_options_beyond_32_bits_are_refused(corpus, query, message):
    index, _ = corpus
    with pytest.raises(Exception, match=re.escape(message)):
        index.count(query)
