"""Builds the benchmark's large corpus from real text installed on this machine.

Sources, each split into documents of a paragraph or a section:
  doc       /usr/share/doc: READMEs, changelogs, copyright files, HTML and
            Markdown (gzip decompressed, tags stripped)
  man       /usr/share/man: every page in every language, roff markup stripped,
            one document per paragraph with the page and section as title
  python    docstrings of the interpreter's standard library (parsed with ast,
            nothing imported)
  packages  Debian package records (dpkg status and apt's Packages lists):
            name as title, description as body
  wordnet   WordNet's synsets (Debian package wordnet-base)

The documents ({"_id", "title", "body", "source"}) are shuffled with a fixed
seed and cached as JSONL under build/, so later runs read the file instead of
walking the system again; a prefix of the file is a random sample of it.

Usage: python bench/corpus.py [--out PATH] [--force]
"""

import argparse
import ast
import gzip
import html
import json
import os
import random
import re
import subprocess
import sys
import sysconfig
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
import wordnet_corpus  # noqa: E402

DEFAULT_PATH = os.path.join(HERE, "..", "build", "bench-corpus", "real.jsonl")
# Bumped whenever the documents a run produces would change, so a stale cache
# is rebuilt instead of silently reused.
FORMAT = 1
SEED = 20261212
MIN_CHARS = 80  # shorter paragraphs join the next one
MAX_CHARS = 2000  # longer ones split at line ends

DOC_ROOT = "/usr/share/doc"
MAN_ROOT = "/usr/share/man"
DPKG_STATUS = "/var/lib/dpkg/status"
APT_LISTS = "/var/lib/apt/lists"
SKIP_EXT = {
    ".png", ".gif", ".jpg", ".jpeg", ".svg", ".ico", ".pdf", ".css", ".js", ".woff", ".ttf",
    ".bz2", ".xz", ".zip", ".tgz", ".pyc", ".so", ".db", ".bin", ".dat", ".ps", ".eps",
}


def paragraphs(text):
    """Blank-line separated paragraphs, short ones joined, long ones split."""
    out, pending = [], ""
    for para in re.split(r"\n\s*\n", text):
        para = para.strip()
        if not para:
            continue
        pending = f"{pending}\n{para}" if pending else para
        if len(pending) < MIN_CHARS:
            continue
        while len(pending) > MAX_CHARS:
            cut = pending.rfind("\n", 0, MAX_CHARS)
            if cut < MIN_CHARS:
                cut = pending.rfind(" ", 0, MAX_CHARS)
            if cut < MIN_CHARS:
                cut = MAX_CHARS
            out.append(pending[:cut].strip())
            pending = pending[cut:].strip()
        if pending:
            out.append(pending)
        pending = ""
    if pending:
        out.append(pending)
    return out


def read_text(path):
    """A file's text, gzip decompressed; None for binary content."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
        if path.endswith(".gz"):
            raw = gzip.decompress(raw)
    except (OSError, EOFError, gzip.BadGzipFile):
        return None
    if b"\0" in raw[:8192]:
        return None
    text = raw.decode("utf-8", errors="replace")
    if text.count("\ufffd") > len(text) // 100:
        return None
    return text


# --- /usr/share/doc ----------------------------------------------------------------------------

TAG_RE = re.compile(r"<(script|style)\b.*?</\1>|<[^>]*>", re.S | re.I)


def doc_files():
    for root, dirs, files in os.walk(DOC_ROOT):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            base = name[:-3] if name.endswith(".gz") else name
            if os.path.splitext(base)[1].lower() in SKIP_EXT or os.path.islink(path):
                continue
            yield path, base


def from_docs():
    for path, base in doc_files():
        text = read_text(path)
        if text is None:
            continue
        if base.lower().endswith((".html", ".htm", ".xhtml")):
            text = html.unescape(TAG_RE.sub(" ", text))
        package = os.path.relpath(path, DOC_ROOT).split(os.sep)[0]
        title = f"{package}: {base}"
        for para in paragraphs(text):
            yield title, para


# --- /usr/share/man ----------------------------------------------------------------------------

SPECIALS = {
    "em": "\u2014", "en": "\u2013", "bu": "\u2022", "aq": "'", "dq": '"', "lq": "\u201c",
    "rq": "\u201d", "oq": "\u2018", "cq": "\u2019", "hy": "-", "mi": "-", "co": "\u00a9",
    "rg": "\u00ae", "tm": "\u2122", "ga": "`", "ti": "~", "ha": "^", "rs": "\\", "pl": "+",
    "eq": "=", "lt": "<", "gt": ">", "ba": "|", "sl": "/", "->": "\u2192", "<-": "\u2190",
}
ESCAPE_RE = re.compile(
    r"\\(?:f(?:\[[^\]]*\]|\(..|.)"  # font changes
    r"|\((..)"  # two-character special
    r"|\[([^\]]*)\]"  # bracketed special
    r"|\*(?:\[[^\]]*\]|\(..|.)"  # string interpolation
    r"|[nsk](?:\[[^\]]*\]|\(..|[+-]?\d|.)"  # registers, size changes
    r"|[hvwlLoxzHSDNbuRXY]'[^']*'"  # escapes with a delimited argument
    r"|(.))"  # anything else: the character itself, or nothing
)
# Paragraph breaks of man(7) and mdoc(7); section headings start a new title.
BREAKS = {"PP", "P", "LP", "TP", "IP", "HP", "sp", "br", "RS", "RE", "Pp", "Bl", "El", "It",
          "Bd", "Ed", "TQ", "nf", "fi", "in", "ti"}
# Macros whose arguments are text (font macros of man(7), most of mdoc(7)).
TEXT_MACROS = {"B", "I", "BR", "RB", "IR", "RI", "BI", "IB", "SM", "SB", "UR", "MT", "OP",
               "TP", "IP", "HP"}


def _unescape(line):
    def sub(m):
        if m.group(1):
            return SPECIALS.get(m.group(1), " ")
        if m.group(2) is not None:
            return SPECIALS.get(m.group(2), " ")
        c = m.group(3)
        if c is None:
            return ""
        return {"-": "-", "e": "\\", " ": " ", "~": " ", "0": " ", "t": " "}.get(c, "")

    return ESCAPE_RE.sub(sub, line)


def _macro_args(rest):
    rest = _unescape(rest)
    try:
        parts = re.findall(r'"([^"]*)"|(\S+)', rest)
        return " ".join(a or b for a, b in parts)
    except re.error:
        return rest


def man_sections(text):
    """(section title, text) pairs of a roff page, markup stripped."""
    section, lines = "", []
    for raw in text.splitlines():
        if raw.startswith((".\\\"", "'\\\"", '.\\"')) or raw.strip() in (".", "'"):
            continue
        if raw.startswith((".", "'")):
            name, _, rest = raw[1:].strip().partition(" ")
            if name in ("SH", "Sh", "SS", "Ss"):
                if lines:
                    yield section, "\n".join(lines)
                section, lines = _macro_args(rest).strip(), []
            elif name in BREAKS:
                lines.append("")
                if name in TEXT_MACROS and rest:
                    lines.append(_macro_args(rest))
            elif name in TEXT_MACROS or (len(name) == 2 and name[0].isupper() and name[1].islower()):
                # man(7) font macros and mdoc(7) macros carry words.
                if rest:
                    lines.append(_macro_args(rest))
            continue
        lines.append(_unescape(raw))
    if lines:
        yield section, "\n".join(lines)


def from_man():
    for root, dirs, files in os.walk(MAN_ROOT):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            if os.path.islink(path):
                continue
            text = read_text(path)
            if text is None or text.startswith(".so "):
                continue
            page = name[:-3] if name.endswith(".gz") else name
            lang = os.path.relpath(root, MAN_ROOT).split(os.sep)[0]
            prefix = page if lang.startswith("man") else f"{page} [{lang}]"
            for section, body in man_sections(text):
                title = f"{prefix}: {section}" if section else prefix
                for para in paragraphs(body):
                    yield title, para


# --- Python docstrings -------------------------------------------------------------------------


def from_python():
    stdlib = sysconfig.get_paths()["stdlib"]
    for root, dirs, files in os.walk(stdlib):
        dirs[:] = sorted(d for d in dirs if d not in ("site-packages", "__pycache__"))
        for name in sorted(files):
            if not name.endswith(".py"):
                continue
            path = os.path.join(root, name)
            try:
                with open(path, "rb") as f:
                    tree = ast.parse(f.read(), filename=path)
            except (SyntaxError, ValueError, OSError):
                continue
            module = os.path.relpath(path, stdlib)[:-3].replace(os.sep, ".")
            yield from _docstrings(tree, module)


def _docstrings(node, qualname):
    doc = ast.get_docstring(node, clean=True)
    if doc:
        for para in paragraphs(doc):
            yield qualname, para
    for child in ast.iter_child_nodes(node):
        if isinstance(child, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            yield from _docstrings(child, f"{qualname}.{child.name}")


# --- Debian package records --------------------------------------------------------------------


def _package_lists():
    yield DPKG_STATUS
    if os.path.isdir(APT_LISTS):
        for name in sorted(os.listdir(APT_LISTS)):
            if "_Packages" in name:
                yield os.path.join(APT_LISTS, name)


def _read_list(path):
    if path.endswith(".lz4"):
        try:
            return subprocess.run(["lz4", "-dc", path], capture_output=True, check=True).stdout.decode(
                "utf-8", errors="replace"
            )
        except (OSError, subprocess.CalledProcessError):
            return ""
    if path.endswith((".xz", ".gz", ".bz2")):
        import bz2
        import lzma

        opener = {".xz": lzma.open, ".gz": gzip.open, ".bz2": bz2.open}[os.path.splitext(path)[1]]
        with opener(path, "rt", encoding="utf-8", errors="replace") as f:
            return f.read()
    return read_text(path) or ""


def from_packages():
    seen = set()
    for path in _package_lists():
        for record in _read_list(path).split("\n\n"):
            fields, key = {}, None
            for line in record.splitlines():
                if line.startswith((" ", "\t")) and key:
                    fields[key] += "\n" + line[1:]
                elif ":" in line:
                    key, _, value = line.partition(":")
                    fields[key] = value.strip()
            name, desc = fields.get("Package"), fields.get("Description")
            if not name or not desc or (name, desc) in seen:
                continue
            seen.add((name, desc))
            desc = "\n".join("" if line.strip() == "." else line for line in desc.splitlines())
            extra = " ".join(f"{k}: {fields[k]}." for k in ("Section", "Tag") if k in fields)
            yield name, f"{desc}\n{extra}".strip()


def from_wordnet():
    if not wordnet_corpus.available():
        return
    for d in wordnet_corpus.synsets():
        body = d["definition"] + ". " + "; ".join(d["examples"])
        yield ", ".join(d["words"]), body


SOURCES = (("doc", from_docs), ("man", from_man), ("python", from_python),
           ("packages", from_packages), ("wordnet", from_wordnet))


def build(path):
    lines, counts = [], {}
    t = time.perf_counter()
    for source, gen in SOURCES:
        n = 0
        for title, body in gen():
            lines.append(json.dumps(
                {"_id": f"{source}-{n}", "title": title, "body": body, "source": source},
                ensure_ascii=False))
            n += 1
        counts[source] = n
        print(f"  {source}: {n:,} documents", file=sys.stderr)
    random.Random(SEED).shuffle(lines)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        for line in lines:
            f.write(line)
            f.write("\n")
    os.replace(tmp, path)
    meta = {"format": FORMAT, "seed": SEED, "docs": len(lines), "bytes": os.path.getsize(path),
            "sources": counts, "build_s": round(time.perf_counter() - t, 1)}
    with open(path + ".meta.json", "w") as f:
        json.dump(meta, f, indent=2)
    return meta


def ensure(path=DEFAULT_PATH, force=False):
    """The cached corpus's metadata, building the corpus first when needed."""
    meta_path = path + ".meta.json"
    if not force and os.path.exists(path) and os.path.exists(meta_path):
        with open(meta_path) as f:
            meta = json.load(f)
        if meta.get("format") == FORMAT and meta.get("bytes") == os.path.getsize(path):
            return meta
    print(f"building the corpus from this machine's text into {path} ...", file=sys.stderr)
    return build(path)


def load(path, limit=None):
    """The first `limit` documents (all when None) of the cached corpus."""
    docs = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if limit is not None and len(docs) >= limit:
                break
            docs.append(json.loads(line))
    return docs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=DEFAULT_PATH)
    ap.add_argument("--force", action="store_true", help="rebuild even when a cache exists")
    args = ap.parse_args()
    print(json.dumps(ensure(os.path.abspath(args.out), args.force), indent=2))


if __name__ == "__main__":
    main()
