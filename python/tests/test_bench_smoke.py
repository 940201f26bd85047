"""The benchmark and the demo still run end to end (on a smoke-sized corpus).

Speed is not judged here: `make bench` measures it. This only catches a bench
or example that no longer works against the current API.
"""

import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WORDNET = "/usr/share/wordnet/data.noun"


def run(args, tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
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


def test_document_memory_bench_runs_on_small_documents(tmp_path):
    proc = run([os.path.join(ROOT, "bench", "doc_memory.py"), "--mb", "1"], tmp_path)
    assert proc.returncode == 0, proc.stderr
    for case in ("token", "words", "fields"):
        assert f"{case} " in proc.stdout
