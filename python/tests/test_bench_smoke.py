"""The benchmark and the demo still run end to end (on a smoke-sized corpus).

Speed is not judged here: `make bench` measures it. This only catches a bench
or example that no longer works against the current API.
"""

import json
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WORDNET = "/usr/share/wordnet/data.noun"


def run(args, tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    # Whatever a script leaves in its temporary folder goes with tmp_path.
    env["TMPDIR"] = str(tmp_path)
    return subprocess.run(
        [sys.executable, *args], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600
    )


@pytest.mark.skipif(not os.path.exists(WORDNET), reason="WordNet corpus (wordnet-base) not installed")
def test_bench_runs_on_a_smoke_corpus(tmp_path):
    out = tmp_path / "results.json"
    proc = run([os.path.join(ROOT, "bench", "run.py"), "--smoke", "--json", str(out)], tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert "kest top-10 overlap with brute-force BM25" in proc.stdout
    assert out.exists()


@pytest.mark.skipif(not os.path.exists(WORDNET), reason="WordNet corpus (wordnet-base) not installed")
def test_bench_times_another_build_beside_this_one(tmp_path):
    # This build stands in for the other one: its every phase and the ratio
    # column must appear, from children that import it through its own path.
    out = tmp_path / "results.json"
    other = os.pathsep.join(p for p in sys.path if p)
    proc = run([os.path.join(ROOT, "bench", "run.py"), "--smoke", "--engines", "kest",
                "--before", other, "--json", str(out)], tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert "kest/kest-be" in proc.stdout
    res = json.loads(out.read_text())
    assert res["engines"] == ["kest", "kest-before"]
    for e in res["engines"]:
        assert res["latency"][e]["or5_nofetch"]["median"] > 0
        assert res["loads"]["commit1k"]["default"][e][0]["docs_per_s"] > 0
        assert res["open"][e]["seconds"]["median"] > 0


def test_document_memory_bench_runs_on_small_documents(tmp_path):
    proc = run([os.path.join(ROOT, "bench", "doc_memory.py"), "--mb", "1"], tmp_path)
    assert proc.returncode == 0, proc.stderr
    for case in ("token", "words", "fields"):
        assert f"{case} " in proc.stdout


def test_vector_cost_suite_runs_on_a_smoke_size(tmp_path, monkeypatch):
    pytest.importorskip("numpy")
    out = tmp_path / "vector_cost.json"
    monkeypatch.setenv("KEST_BENCH_VECTOR_COST_DIR", str(tmp_path / "indexes"))
    proc = run([os.path.join(ROOT, "bench", "suite_vector_cost.py"), "--smoke",
                "--json", str(out)], tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert "targets: with vectors / without" in proc.stdout
    report = json.loads(out.read_text())
    rows = {(r["index"], r["row"]): r["summary"]["after"] for r in report["rows"]}
    for row in ("open", "open + term", "open + count", "add", "delete", "bulk 1,000",
                "written by 20 adds", "length / disk growth", "longest of 20 adds"):
        assert ("no vectors", row) in rows and ("32-dim", row) in rows
    for row in ("open + knn", "add without vector", "bulks + cycles peak RSS",
                "first knn after open, ten bulks", "first knn after open, one bulk",
                "open + knn peak RSS, ten bulks"):
        assert ("32-dim", row) in rows
    assert rows["32-dim", "written by 20 adds"]["median"] > 0
    # Recall is counted against the exact neighbours of the same vectors: a
    # mismatch of ids and vectors would show as a recall near zero.
    assert rows["32-dim", "knn recall, ef 96"]["median"] >= 0.9
    assert rows["32-dim", "knn qps, ef 10"]["median"] > 0
    targets = report["targets"]
    assert "after 2000 32-dim first knn ten bulks / one bulk" in targets
    assert "after 2000 32-dim cycles peak / open + knn peak" in targets


@pytest.mark.parametrize("shape", ["threads", "waitress"])
def test_serving_bench_serves_the_example_from_threads(tmp_path, shape):
    proc = run([os.path.join(ROOT, "bench", "serve_shapes.py"), "--seconds", "0.5",
                "--docs", "200", "--clients", "2", "--shapes", shape], tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith(f"{shape} ") and " errors 0" in proc.stdout
    assert " failed    0 " in proc.stdout  # one process: every write commits


def test_serving_bench_loader_stores_each_resent_batch_once(tmp_path):
    proc = run([os.path.join(ROOT, "bench", "serve_shapes.py"), "--seconds", "2",
                "--docs", "200", "--clients", "2", "--shapes", "threads+load"], tmp_path)
    assert proc.returncode == 0, proc.stderr
    loader = re.search(r"loader: (\d+) batches of (\d+) \(0 failed\), (\d+) sent again after a "
                       r"lost answer: (\d+) documents stored for (\d+) ids", proc.stdout)
    assert loader, proc.stdout
    batches, size, resent, stored, ids = map(int, loader.groups())
    assert resent >= 1 and stored == ids == batches * size


def corpus_module():
    sys.path.insert(0, os.path.join(ROOT, "bench"))
    try:
        import corpus
    finally:
        sys.path.pop(0)
    return corpus


@pytest.mark.parametrize(
    "roff, want",
    [
        # Font escapes and font macros keep their words; comments and requests go.
        ('.\\" a comment\n.TH LS 1\n.SH NAME\nls \\- list \\fBdirectory\\fR contents\n',
         [("NAME", "ls - list directory contents")]),
        (".SH DESCRIPTION\n.B \"bold words\"\nplain\n.PP\nnext \\(em para\n",
         [("DESCRIPTION", "bold words\nplain\n\nnext \u2014 para")]),
        # mdoc macros carry text; a new section starts a new title.
        (".Sh SYNOPSIS\n.Nm cat\n.Sh SEE ALSO\nhead\n", [("SYNOPSIS", "cat"), ("SEE ALSO", "head")]),
        (".nr X 1\n.de Y\n..\n", []),
    ],
)
def test_corpus_strips_roff_markup(roff, want):
    assert list(corpus_module().man_sections(roff)) == want


def test_corpus_paragraphs_join_short_and_split_long():
    corpus = corpus_module()
    short = "a b.\n\nc d.\n\n" + "x" * 100
    assert corpus.paragraphs(short) == ["a b.\nc d.\n" + "x" * 100]
    long = "\n".join(["word " * 30] * 40)  # 6,000 characters in lines of 150
    parts = corpus.paragraphs(long)
    assert all(len(p) <= corpus.MAX_CHARS for p in parts)
    assert " ".join(parts).split() == long.split()


def test_typed_disjunctions_suite_runs_on_a_smoke_size(tmp_path):
    # This build stands in for the two others too: every row's forms agree
    # between the builds and a terms list with its bool, or the suite fails.
    out = tmp_path / "typed.json"
    other = os.pathsep.join(p for p in sys.path if p)
    proc = run([os.path.join(ROOT, "bench", "suite_typed_or.py"), "--smoke", "--no-tantivy",
                "--before", other, "--before", f"older={other}",
                "--cache", str(tmp_path / "cache"), "--json", str(out),
                "--only", r"question (3|30)|nested \[question 10\]|flat \[frequent 64\]"
                r"|rare 65|_id 65$"], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "target(s) missed" in proc.stdout
    got = json.loads(out.read_text())["rows"]
    rows = {(r["label"], r["form"]) for r in got}
    assert all(set(r["builds"]) == {"before", "older"} and r["before"] == r["builds"]["before"]
               and {"/before", "/older"} <= {t["what"] for t in r["targets"]} for r in got)
    for row in (("question 3", "match"), ("question 30", "multi_match"),
                ("nested [question 10]", "msm 2"), ("flat [frequent 64]", "terms"),
                ("rare 65 beside a term", "bool"), ("_id 65", "terms")):
        assert row in rows


def test_typed_disjunctions_rebuild_keeps_the_tantivy_index_beside_it(tmp_path):
    # A kest index without its DONE (a build cut short) is built again; the
    # tantivy index in the same folder, kept by a DONE of its own, stays.
    directory = tmp_path / "zipf-300"
    (directory / "tantivy").mkdir(parents=True)
    (directory / "tantivy" / "DONE").write_text("built\n")
    (directory / "typed.kest").write_bytes(b"cut short")
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import suite_typed_or as s; "
            "s.CACHE = sys.argv[2]; s.build('zipf', 300, False)")
    proc = run(["-c", code, os.path.join(ROOT, "bench"), str(tmp_path)], tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert (directory / "tantivy" / "DONE").exists()
    assert (directory / "DONE").exists()
    assert json.loads((directory / "words.json").read_text())["beside"]
