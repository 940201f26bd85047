"""Reads WordNet's synsets (Debian package wordnet-base) into JSON documents.

Each synset becomes one document: its words, its gloss (definition and
examples), its part of speech and its lexicographer file. The corpus is real
English text of a useful size (about 117,000 entries, 15 MB), and it ships in
a Debian package, so the demo and the benchmarks need no download.
"""

import os

WORDNET_DIR = os.environ.get("KEST_WORDNET_DIR", "/usr/share/wordnet")

_POS_FILES = [("noun", "data.noun"), ("verb", "data.verb"), ("adj", "data.adj"), ("adv", "data.adv")]

# Lexicographer file numbers to names (lexnames), so "category" is readable.
_LEXNAMES = [
    "adj.all", "adj.pert", "adv.all", "noun.Tops", "noun.act", "noun.animal", "noun.artifact",
    "noun.attribute", "noun.body", "noun.cognition", "noun.communication", "noun.event",
    "noun.feeling", "noun.food", "noun.group", "noun.location", "noun.motive", "noun.object",
    "noun.person", "noun.phenomenon", "noun.plant", "noun.possession", "noun.process",
    "noun.quantity", "noun.relation", "noun.shape", "noun.state", "noun.substance", "noun.time",
    "verb.body", "verb.change", "verb.cognition", "verb.communication", "verb.competition",
    "verb.consumption", "verb.contact", "verb.creation", "verb.emotion", "verb.motion",
    "verb.perception", "verb.possession", "verb.social", "verb.stative", "verb.weather", "adj.ppl",
]


def available():
    return all(os.path.exists(os.path.join(WORDNET_DIR, f)) for _, f in _POS_FILES)


def _parse_line(pos, line):
    if line.startswith("  "):  # license header lines
        return None
    head, _, gloss = line.partition(" | ")
    parts = head.split()
    offset, lex_filenum, _ss_type, w_cnt = parts[0], int(parts[1]), parts[2], int(parts[3], 16)
    words = [parts[4 + 2 * i].replace("_", " ") for i in range(w_cnt)]
    # Adjective markers like "(a)" are syntax, not words.
    words = [w.split("(")[0] for w in words]
    definition, *examples = [s.strip() for s in gloss.strip().split(";")]
    examples = [e.strip('"') for e in examples if e]
    return {
        "_id": f"{pos}.{offset}",
        "words": words,
        "headword": words[0],
        "pos": pos,
        "category": _LEXNAMES[lex_filenum] if lex_filenum < len(_LEXNAMES) else "unknown",
        "definition": definition,
        "examples": examples,
        "word_count": len(words),
    }


def synsets(limit=None):
    """Yields synset documents, nouns first, up to limit documents."""
    n = 0
    for pos, fname in _POS_FILES:
        with open(os.path.join(WORDNET_DIR, fname), encoding="utf-8", errors="replace") as f:
            for line in f:
                doc = _parse_line(pos, line)
                if doc is None:
                    continue
                yield doc
                n += 1
                if limit is not None and n >= limit:
                    return
