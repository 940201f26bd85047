"""examples/demo.py as `make demo` runs it, on the whole WordNet corpus: each
query's printed hits are what its title says, checked against WordNet's own
word lists and hypernyms, and the demo leaves nothing behind in the
temporary folder."""

import os
import re
import signal
import subprocess
import sys

import pytest

import kest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
sys.path.insert(0, EXAMPLES)
import demo  # noqa: E402
import wordnet_corpus  # noqa: E402

sys.path.pop(0)

pytestmark = pytest.mark.skipif(not wordnet_corpus.available(),
                                reason="WordNet corpus (wordnet-base) not installed")

MUSICAL_INSTRUMENT = "noun.03800933"
DRUM = "noun.03249569"  # drum, membranophone, tympan: a musical percussion instrument
BODY_OF_WATER = "noun.09225146"
POS_LETTERS = {"n": "noun", "v": "verb"}  # hypernyms link nouns to nouns, verbs to verbs


def hypernyms():
    """Each synset's hypernyms (instance hypernyms too), from the pointers of
    WordNet's data files, which the demo's documents leave out."""
    up = {}
    for pos, name in (("noun", "data.noun"), ("verb", "data.verb")):
        with open(os.path.join(wordnet_corpus.WORDNET_DIR, name), encoding="utf-8",
                  errors="replace") as f:
            for line in f:
                if line.startswith("  "):
                    continue
                fields = line.partition(" | ")[0].split()
                at = 4 + 2 * int(fields[3], 16)
                pointers = [fields[at + 1 + 4 * i: at + 5 + 4 * i] for i in range(int(fields[at]))]
                up[f"{pos}.{fields[0]}"] = [f"{POS_LETTERS[p[2]]}.{p[1]}" for p in pointers
                                            if p[0] in ("@", "@i")]
    return up


def ancestors(up, synset):
    seen, todo = set(), [synset]
    while todo:
        for parent in up.get(todo.pop(), []):
            if parent not in seen:
                seen.add(parent)
                todo.append(parent)
    return seen


def tokens(text):
    return set(re.findall(r"\w+", text.lower()))


@pytest.fixture(scope="module")
def corpus():
    return {doc["_id"]: doc for doc in wordnet_corpus.synsets()}


def demo_env(tmp):
    """The environment of a demo run with TMPDIR the empty folder tmp."""
    kest_dir = os.path.dirname(os.path.dirname(os.path.abspath(kest.__file__)))
    return dict(os.environ, TMPDIR=str(tmp),
                PYTHONPATH=os.pathsep.join(filter(None, [kest_dir, os.environ.get("PYTHONPATH")])))


@pytest.fixture(scope="module")
def demo_run(tmp_path_factory):
    """The demo's output, run as `make demo` runs it but with TMPDIR an empty
    folder, which it hands back beside the output."""
    tmp = tmp_path_factory.mktemp("tmpdir")
    env = demo_env(tmp)
    run = subprocess.run([sys.executable, "demo.py"], cwd=EXAMPLES, env=env,
                         capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stderr
    return tmp, run.stdout


def printed_queries(stdout):
    """{title: (total hits, ids of the printed hits)} of each query."""
    printed = {}
    for section in stdout.split("\n== ")[1:]:
        title, _request, total, *rest = section.splitlines()
        ids = [m.group(1) for line in rest if (m := re.match(r" +-?\d+\.\d{3}  (\S+) ", line))]
        printed[title] = (int(re.match(r" +([\d,]+) hits", total).group(1).replace(",", "")), ids)
    return printed


def test_demo_leaves_the_temporary_folder_empty(demo_run):
    tmp, stdout = demo_run
    assert os.listdir(tmp) == []
    assert f"removed the index and its folder {tmp}{os.sep}kest-demo-" in stdout


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda s: signal.Signals(s).name)
def test_a_stopped_demo_leaves_the_temporary_folder_empty(tmp_path, signum):
    """Ctrl-C, kill, timeout or a closed terminal while the index is half
    built: the folder and the partial index go, and the demo ends as the
    signal ends a program."""
    # The demo gets the signal's default disposition whatever this run
    # inherited: a run started in the background, or under nohup, ignores
    # SIGINT or SIGHUP, and an ignored signal stays ignored across exec.
    demo = subprocess.Popen([sys.executable, "demo.py"], cwd=EXAMPLES, env=demo_env(tmp_path),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signum, signal.SIG_DFL))
    try:
        # The first progress display comes once a batch is committed: the
        # index file is there, and far from whole.
        seen = b""
        while b"docs/s" not in seen:
            chunk = demo.stdout.read1(4096)
            assert chunk, (seen, demo.stderr.read())
            seen += chunk
        assert os.listdir(tmp_path) != []
        demo.send_signal(signum)
        out, err = demo.communicate(timeout=120)
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait()
    assert demo.returncode == -signum, err
    assert os.listdir(tmp_path) == []
    assert b"removed the index and its folder" in seen + out or signum == signal.SIGINT


# The demo with the reading of the corpus replaced: the signal comes while
# the corpus is read, before the index's folder exists.
SIGNALLED_WHILE_READING = """
import os, signal, sys
sys.path.insert(0, ".")
import demo
def synsets():
    os.kill(os.getpid(), int(sys.argv[1]))
    yield from ()
demo.wordnet_corpus.synsets = synsets
demo.main()
"""


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP],
                         ids=lambda s: signal.Signals(s).name)
def test_a_demo_stopped_before_its_index_ends_by_the_signal(tmp_path, signum):
    run = subprocess.run([sys.executable, "-c", SIGNALLED_WHILE_READING, str(int(signum))],
                         cwd=EXAMPLES, env=demo_env(tmp_path), capture_output=True, text=True)
    assert run.returncode == -signum and "Traceback" not in run.stderr, run.stderr
    assert "before the index was made" in run.stdout
    assert os.listdir(tmp_path) == []


def question_check(request, corpus, up, total, ids):
    question = tokens(request["query"]["match"]["definition"])
    assert all(question & tokens(corpus[i]["definition"]) for i in ids)
    # The best match says the whole question, and is one.
    assert question <= tokens(corpus[ids[0]]["definition"])
    assert BODY_OF_WATER in ancestors(up, ids[0])


def river_check(request, corpus, up, total, ids):
    has_river = [i for i, doc in corpus.items() if "river" in tokens(" ".join(doc["words"]))]
    assert set(ids) <= set(has_river) and total == len(has_river)


def category_check(request, corpus, up, total, ids):
    animals = [i for i, doc in corpus.items() if doc["category"] == "noun.animal"]
    assert set(ids) <= set(animals) and total == len(animals)


def instruments_not_drums_check(request, corpus, up, total, ids):
    for i in ids:
        kinds = ancestors(up, i)
        doc = corpus[i]
        assert MUSICAL_INSTRUMENT in kinds, doc
        assert i != DRUM and DRUM not in kinds, doc
        assert "drum" not in tokens(" ".join(doc["words"]) + " " + doc["definition"]), doc


def overlap_check(request, corpus, up, total, ids):
    clauses = [(field, text) for c in request["query"]["bool"]["should"]
               for field, text in c["match"].items()]

    def matched(doc):
        return sum(text in tokens(" ".join(doc[field]) if isinstance(doc[field], list)
                                  else doc[field]) for field, text in clauses)

    most = max(matched(doc) for doc in corpus.values())
    assert most > 1 and all(matched(corpus[i]) == most for i in ids)


CHECKS = {
    "match: a plain-text question, best matches first": question_check,
    "match: synsets with 'river' among their words": river_check,
    "term: the synsets of one exact category": category_check,
    "bool: musical instruments that are not drums": instruments_not_drums_check,
    "bool: should clauses rank the overlap first": overlap_check,
}


def test_each_query_finds_what_its_title_says(demo_run, corpus):
    printed = printed_queries(demo_run[1])
    assert list(printed) == [title for title, _ in demo.QUERIES] == list(CHECKS)
    up = hypernyms()
    for title, request in demo.QUERIES:
        total, ids = printed[title]
        assert len(ids) == min(total, request.get("size", 10)) > 0, title
        CHECKS[title](request, corpus, up, total, ids)
