"""SearchHit.highlight, SearchHit.highlight_with_config and the Highlight class:
spans checked against the tokens of the stored text, caching, configuration,
value semantics and damage."""

import random
import re
import threading

import pytest

from kest import _kest

MAPPING = {
    "properties": {
        "title": {"type": "text"},
        "body": {"type": "text"},
        "tags": {"type": "text"},
        "kind": {"type": "keyword"},
    }
}

# Words that the standard analyzer keeps whole and Python's \w+ finds the same
# way; several have multi-byte characters, some differ only in case.
WORDS = ["fox", "Fox", "café", "CAFÉ", "naïve", "größe", "Ελλάδα", "dog", "über",
         "ÜBER", "sky", "red", "zoë"]
SEPARATORS = [" ", ", ", ". ", "! ", " - ", "\n", "  "]


def tokens(text):
    """(lower-cased word, byte start, byte end) of the text, as the standard
    analyzer cuts these texts."""
    out = []
    for m in re.finditer(r"\w+", text):
        start = len(text[: m.start()].encode())
        out.append((m.group().lower(), start, start + len(m.group().encode())))
    return out


def spans(found):
    return None if found is None else [(h.text, h.start, h.end, h.element) for h in found]


@pytest.fixture
def index(tmp_path):
    return _kest.Index.create(str(tmp_path / "h.kest"), mapping=MAPPING)


def only_hit(index, query):
    hits = index.search({"query": query}).hits
    assert len(hits) == 1
    return hits[0]


def test_spans_are_the_analysed_tokens_that_match(index):
    rng = random.Random(5)
    docs = []
    for i in range(40):
        words = [rng.choice(WORDS) for _ in range(rng.randrange(1, 30))]
        text = "".join(w + rng.choice(SEPARATORS) for w in words)
        docs.append({"_id": str(i), "body": text})
    index.bulk(docs)
    for i, doc in enumerate(docs):
        wanted = {w.lower() for w in rng.sample(WORDS, 3)}
        hit = only_hit(index, {"bool": {"must": [{"term": {"_id": str(i)}}],
                                        "should": [{"match": {"body": " ".join(wanted)}}]}})
        text = doc["body"]
        expected = [(text.encode()[s:e].decode(), s, e, 0)
                    for word, s, e in tokens(text) if word in wanted]
        assert spans(hit.highlight("body")) == (expected or None), text


def test_highlight_is_cached_per_field_and_checks_its_argument(index):
    index.bulk([{"_id": "a", "title": "red fox", "body": "a dog"}])
    hit = only_hit(index, {"match": {"title": "fox"}})
    first = hit.highlight("title")
    assert spans(first) == [("fox", 4, 7, 0)]
    assert hit.highlight("title") is first
    assert hit.highlight(field="title") is first
    # No term aims at body, and nothing at all is stored under "missing".
    assert hit.highlight("body") is None and hit.highlight("missing") is None
    with pytest.raises(TypeError, match="field"):
        hit.highlight(3)
    with pytest.raises(TypeError):
        hit.highlight()
    # Without a query nothing is highlighted.
    assert index.search({"size": 1}).hits[0].highlight("title") is None


def test_array_elements_and_must_not(index):
    index.bulk([{"_id": "a", "tags": ["red fox", None, 3, "", "the dog and the fox"],
                 "title": "fox and dog", "body": "a cat"}])
    hit = only_hit(index, {"bool": {"must": [{"match": {"tags": "fox"}}],
                                    "should": [{"match": {"title": "fox"}}],
                                    "must_not": [{"match": {"body": "dog"}}]}})
    # Every array position counts, nulls, numbers and empty strings included.
    assert spans(hit.highlight("tags")) == [("fox", 4, 7, 0), ("fox", 16, 19, 4)]
    # Even with every term aimed at every field, the must_not's "dog" is none.
    every_term = {"require_field_match": False, "fields": {"title": {"number_of_fragments": 0}}}
    assert {f: spans(s) for f, s in hit.highlight_with_config(every_term).items()} == \
        {"title": [("fox", 0, 3, 0)]}


def test_highlight_with_config(index):
    index.bulk([{"_id": "a", "title": "the quick fox", "body": "a fox and a dog",
                 "kind": "Red Fox"}])
    hit = only_hit(index, {"bool": {"must": [{"match": {"title": "fox"}}],
                                    "should": [{"term": {"kind": "Red Fox"}}]}})

    def run(config):
        found = hit.highlight_with_config(config)
        return None if found is None else {f: spans(s) for f, s in found.items()}

    both = {"fields": {"title": {}, "body": {}, "kind": {}}}
    assert run(both) == {"title": [("fox", 10, 13, 0)], "kind": [("Red Fox", 0, 7, 0)]}
    assert run(dict(both, require_field_match=False)) == {
        "title": [("fox", 10, 13, 0)], "body": [("fox", 2, 5, 0)],
        "kind": [("Red Fox", 0, 7, 0)]}
    # Huge numbers are fine; invalid ones are refused (test_request_values.py).
    assert run({"fields": {"title": {"fragment_size": 2**64 - 1,
                                     "number_of_fragments": 2**64 - 1}}}) == \
        {"title": [("fox", 10, 13, 0)]}
    assert run({"fields": {"body": {}}}) is None
    assert run({}) is None and run({"fields": {}}) is None
    # Not cached: every call builds new objects.
    assert hit.highlight_with_config(both) is not hit.highlight_with_config(both)
    with pytest.raises(ValueError, match="^invalid highlight config: "):
        hit.highlight_with_config({"fields": {"title": object()}})
    with pytest.raises(ValueError, match="^invalid highlight config: "):
        hit.highlight_with_config(b"bytes")


def test_best_window_keeps_only_its_matches(index):
    text = "fox " + "x" * 300 + ". lead " + "fox " * 3 + "y" * 300
    index.bulk([{"_id": "a", "body": text}])
    hit = only_hit(index, {"match": {"body": "fox"}})
    assert len(hit.highlight("body")) == 4
    best = hit.highlight_with_config({"fields": {"body": {"fragment_size": 100,
                                                          "number_of_fragments": 1}}})
    first = text.index(". lead ") + len(". lead ")
    assert spans(best["body"]) == [("fox", first + 4 * i, first + 4 * i + 3, 0)
                                   for i in range(3)]


DIGEST = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
WORDS_AROUND = "the build of the release artefact was signed and uploaded with checksum"


@pytest.mark.parametrize("text", [
    DIGEST,
    DIGEST + " " + WORDS_AROUND,
    WORDS_AROUND + " " + DIGEST + " " + WORDS_AROUND,
    WORDS_AROUND + " " + DIGEST,
    "(" + DIGEST + ")",
], ids=["alone", "start", "middle", "end", "in-brackets"])
@pytest.mark.parametrize("fragment_size", [0, 1, 20, 63, 64, 100])
def test_a_match_longer_than_its_window_is_shown_whole(index, text, fragment_size):
    index.bulk([{"_id": "a", "body": text}])
    hit = only_hit(index, {"match": {"body": DIGEST}})
    found = hit.highlight_with_config({"fields": {"body": {"fragment_size": fragment_size,
                                                           "number_of_fragments": 1}}})
    start = text.index(DIGEST)
    assert spans(found["body"]) == [(DIGEST, start, start + len(DIGEST), 0)]


@pytest.mark.parametrize("char_filter, text, query, replaced", [
    ({"type": "mapping", "mappings": ["½ => 1/2"]}, "add ½ cup of sugar", "1/2", "½"),
    ({"type": "pattern_replace", "pattern": "½", "replacement": "1/2"}, "add ½ cup of sugar",
     "1/2", "½"),
    ({"type": "mapping", "mappings": ["x => a b"]}, "add x cup", "b", "x"),
], ids=["mapping", "pattern_replace", "ascii"])
def test_tokens_cut_from_a_replacement_highlight_what_it_replaced(tmp_path, char_filter, text,
                                                                    query, replaced):
    body = {
        "mappings": {"properties": {"t": {"type": "text", "analyzer": "mine"}}},
        "settings": {"analysis": {
            "char_filter": {"c": char_filter},
            "analyzer": {"mine": {"type": "custom", "tokenizer": "standard",
                                  "char_filter": ["c"], "filter": ["lowercase"]}}}},
    }
    index = _kest.Index.create(str(tmp_path / "c.kest"), mapping=body)
    index.bulk([{"_id": "a", "t": text}])
    hit = only_hit(index, {"match": {"t": query}})
    start = text.encode().index(replaced.encode())
    span = (replaced, start, start + len(replaced.encode()), 0)
    # Each matching token of the query gives its own span, all over the one
    # replaced character.
    every = spans(hit.highlight("t"))
    assert every and set(every) == {span}, every
    best = hit.highlight_with_config({"fields": {"t": {}}})
    assert spans(best["t"]) == [span]


def test_damaged_source_raises_naming_the_damage(tmp_path):
    path = tmp_path / "d.kest"
    index = _kest.Index.create(str(path), mapping=MAPPING)
    index.bulk([{"_id": "a", "title": "fox", "kind": "zzqmarkerzzq"}])
    hit = only_hit(index, {"match": {"title": "fox"}})
    data = path.read_bytes()
    at = data.find(b"zzqmarkerzzq")
    assert at >= 0
    with open(path, "r+b") as f:
        while at >= 0:
            f.seek(at + 3)
            f.write(b'"')
            at = data.find(b"zzqmarkerzzq", at + 1)
    for call in (lambda: hit.highlight("title"),
                 lambda: hit.highlight_with_config({"fields": {"title": {}}})):
        with pytest.raises(ValueError, match="^index corrupted: "):
            call()


def test_highlight_class_is_documented_exported_and_not_constructible():
    import kest

    assert kest.Highlight is _kest.Highlight and "Highlight" in kest.__all__
    assert _kest.Highlight.__doc__ and _kest.SearchHit.highlight.__doc__
    with pytest.raises(TypeError, match="^No constructor defined for Highlight$"):
        _kest.Highlight()


def test_highlight_objects_compare_by_value_and_are_unhashable(index):
    index.bulk([{"_id": "a", "title": 'say "fox"\tfox\\fox'}])
    results = index.search({"query": {"match": {"title": "fox"}}})
    one, two, three = results.hits[0].highlight("title")
    again = results.hits[0].highlight_with_config({"fields": {"title": {"number_of_fragments": 0}}})
    assert one == again["title"][0] and not (one != again["title"][0])
    assert one != two and not (one == two)
    assert one != "fox" and not (one == "fox")
    with pytest.raises(TypeError):
        one < two  # noqa: B015
    with pytest.raises(TypeError):
        hash(one)
    with pytest.raises(TypeError):
        {one: 1}
    assert (one.text, one.start, one.end, one.element) == ("fox", 5, 8, 0)
    assert repr(one) == 'Highlight(text="fox", start=5, end=8, element=0)'
    with pytest.raises(AttributeError):
        one.start = 3


def test_highlight_repr_escapes_its_text(index):
    index.bulk([{"_id": "a", "kind": 'a "b"\\\n'}])
    hit = only_hit(index, {"term": {"kind": 'a "b"\\\n'}})
    (span,) = hit.highlight("kind")
    assert repr(span) == 'Highlight(text="a \\"b\\"\\\\\\n", start=0, end=7, element=0)'


def test_highlights_are_usable_on_any_thread_but_hits_are_not(index):
    index.bulk([{"_id": "a", "title": "fox"}])
    hit = only_hit(index, {"match": {"title": "fox"}})
    (span,) = hit.highlight("title")
    seen = []

    def other():
        seen.append((span.text, span.end, repr(span)))
        for call in (lambda: hit.highlight("title"), lambda: hit.highlight_with_config({})):
            try:
                call()
            except RuntimeError as error:
                seen.append(str(error))

    worker = threading.Thread(target=other)
    worker.start()
    worker.join()
    elsewhere = "kest::results::SearchHit is unsendable, but sent to another thread"
    assert seen == [("fox", 3, 'Highlight(text="fox", start=0, end=3, element=0)'),
                    elsewhere, elsewhere]
    assert hit.highlight("title") == [span]
