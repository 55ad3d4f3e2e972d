"""token_count: single-thread cl100k_base token counting, ours (build/bench_token_count) against tiktoken.

Both sides count the same corpus of a few MB, split into message-sized texts: English prose (Python's topic
help, the system's licence texts, English UI strings), source code (Python's standard library, our own C++)
and non-Latin text (translated UI strings of gettext catalogs in a dozen scripts). tiktoken counts with
`len(enc.encode(text, allowed_special="all"))`; its encoding is built offline from data/cl100k_base.tiktoken.
The counts must be identical text by text. Each side reports its best round; the sides take turns.

Prints the closing line `token_count: <ratio>x tiktoken (<figures>)`, ratio = our throughput / tiktoken's.
"""

from __future__ import annotations

import gettext
import os
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path
from unittest import mock

import tiktoken
import tiktoken.load
import tiktoken_ext.openai_public as openai_public

REPO_ROOT = Path(__file__).resolve().parent.parent
NATIVE = REPO_ROOT / "build" / "bench_token_count"
RANK_FILE = REPO_ROOT / "data" / "cl100k_base.tiktoken"
ROUNDS = 3  # timed rounds per turn; each side reports its best round over all turns
TURNS = 3
TEXT_SIZE = 4000  # bytes per text, roughly: a long chat message
PART_BYTES = 1_400_000  # per kind of material
LOCALE_DIR = Path("/usr/share/locale")
NON_LATIN_LANGUAGES = ["ru", "uk", "el", "ar", "he", "fa", "hi", "bn", "ta", "th", "ka", "zh_CN", "zh_TW", "ja", "ko"]
LICENSE_DIR = Path("/usr/share/common-licenses")


def reference_encoding() -> tiktoken.Encoding:
    os.environ["TIKTOKEN_CACHE_DIR"] = ""  # read the local file, keep no cached copy
    local = lambda _url, expected_hash=None: tiktoken.load.load_tiktoken_bpe(str(RANK_FILE))  # noqa: E731
    with mock.patch.object(openai_public, "load_tiktoken_bpe", local):
        return tiktoken.Encoding(**openai_public.cl100k_base())


def catalog_strings(language: str, want: str) -> list[str]:
    """msgstr (translations) or msgid (English originals) of every catalog of `language`, in file order."""
    strings: list[str] = []
    for mo_file in sorted((LOCALE_DIR / language / "LC_MESSAGES").glob("*.mo")):
        try:
            with open(mo_file, "rb") as stream:
                catalog = gettext.GNUTranslations(stream)._catalog  # noqa: SLF001
        except Exception:  # noqa: BLE001 - an unreadable catalog is simply left out
            continue
        for key, value in catalog.items():
            text = value if want == "msgstr" else (key[0] if isinstance(key, tuple) else key)
            if text and isinstance(text, str):
                strings.append(text)
    return strings


def take(pieces: list[str], budget: int) -> str:
    out, size = [], 0
    for piece in pieces:
        if size >= budget:
            break
        out.append(piece)
        size += len(piece.encode())
    return "\n".join(out)


def prose() -> str:
    import pydoc_data.topics

    pieces = list(pydoc_data.topics.topics.values())
    pieces += [path.read_text(errors="replace") for path in sorted(LICENSE_DIR.glob("*")) if path.is_file()]
    pieces += catalog_strings("de", "msgid")
    return take(pieces, PART_BYTES)


def code() -> str:
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    files = sorted(stdlib.glob("*.py")) + sorted((REPO_ROOT / "engine" / "src").rglob("*.[ch]pp"))
    return take([path.read_text(errors="replace") for path in files], PART_BYTES)


def non_latin() -> str:
    per_language = PART_BYTES // len(NON_LATIN_LANGUAGES)
    return "\n".join(take(catalog_strings(language, "msgstr"), per_language) for language in NON_LATIN_LANGUAGES)


def split_into_texts(material: str) -> list[str]:
    texts, current, size = [], [], 0
    for line in material.splitlines(keepends=True):
        current.append(line)
        size += len(line.encode())
        if size >= TEXT_SIZE:
            texts.append("".join(current))
            current, size = [], 0
    if current:
        texts.append("".join(current))
    return texts


def main() -> int:
    if not NATIVE.exists():
        print(f"{NATIVE.relative_to(REPO_ROOT)} is not built (run `make bench`)", file=sys.stderr)
        return 1
    parts = {"prose": prose(), "code": code(), "non-Latin": non_latin()}
    texts = [text for material in parts.values() for text in split_into_texts(material)]
    total_bytes = sum(len(text.encode()) for text in texts)
    composition = ", ".join(f"{name} {len(material.encode()) / 1e6:.2f} MB" for name, material in parts.items())
    print(f"corpus: {len(texts)} texts, {total_bytes / 1e6:.2f} MB ({composition})")

    build_start = time.perf_counter()
    encoding = reference_encoding()
    reference_build = time.perf_counter() - build_start
    reference_counts = [len(encoding.encode(text, allowed_special="all")) for text in texts]  # warm-up

    # The two sides take turns, so a busy spell on a shared machine hits both rather than one.
    reference_best = ours_best = float("inf")
    with tempfile.NamedTemporaryFile(suffix=".corpus") as corpus:
        for text in texts:
            data = text.encode()
            corpus.write(b"%d\n%s" % (len(data), data))
        corpus.flush()
        for _ in range(TURNS):
            for _ in range(ROUNDS):
                start = time.perf_counter()
                for text in texts:
                    len(encoding.encode(text, allowed_special="all"))
                reference_best = min(reference_best, time.perf_counter() - start)
            done = subprocess.run([str(NATIVE), corpus.name, str(ROUNDS)], capture_output=True, check=True)
            lines = done.stdout.decode().split()
            ours_build = float(lines[1])
            ours_best = min(ours_best, float(lines[3]))
            our_counts = [int(count) for count in lines[4:]]

    if our_counts != reference_counts:
        differing = [i for i, (a, b) in enumerate(zip(our_counts, reference_counts)) if a != b]
        print(f"token_count: counts differ from tiktoken on {len(differing) or 'the number of'} texts", file=sys.stderr)
        return 1
    tokens = sum(our_counts)
    ours_rate = total_bytes / ours_best / 1e6
    reference_rate = total_bytes / reference_best / 1e6
    print(f"tiktoken: {reference_best * 1e3:.1f} ms per round, {reference_rate:.1f} MB/s (build {reference_build * 1e3:.0f} ms)")
    print(f"ours:     {ours_best * 1e3:.1f} ms per round, {ours_rate:.1f} MB/s (build {ours_build * 1e3:.0f} ms)")
    print(
        f"token_count: {ours_rate / reference_rate:.2f}x tiktoken (ours {ours_rate:.1f} MB/s vs tiktoken "
        f"{reference_rate:.1f} MB/s single-thread, {total_bytes / 1e6:.2f} MB, {len(texts)} texts, "
        f"{tokens} tokens, counts identical)"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
