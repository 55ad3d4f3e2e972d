"""Chunking 10 MB of mixed text: our RecursiveChunker (build/bench_chunking) against
langchain-text-splitters' RecursiveCharacterTextSplitter with the same rules: chunk size 500 and
overlap 50 in UTF-8 bytes, separators "\\n\\n", "\\n", ". ", " ", "", separators dropped.

Also checks the outputs where the two algorithms coincide. With overlap 0, no whitespace
stripping and a text without empty pieces (no run of two separators), both merge the pieces
greedily in the same way and must give the same chunks. With overlap they differ by design:
langchain carries whole pieces (at most 50 bytes of them) into the next chunk, we carry its last
50 bytes, and langchain strips whitespace at chunk edges, so the counts there are only reported.
"""

import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from langchain_text_splitters import RecursiveCharacterTextSplitter

ROOT = Path(__file__).resolve().parent.parent
DRIVER = ROOT / "build" / "bench_chunking"
TEXT_BYTES = 10 * 1024 * 1024
CHUNK_SIZE = 500
CHUNK_OVERLAP = 50
SEPARATORS = ["\n\n", "\n", ". ", " ", ""]
OUR_REPEATS = 5
THEIR_REPEATS = 3

ENGLISH = (
    "the of and a to in is it you that he was for on are with as his they be at one have this from or had "
    "by word but what some we can out other were all there when up use your how said an each she which do "
    "their time if will way about many then them write would like so these her long make thing see him two "
    "has look more day could go come did number sound no most people my over know water than call first "
    "retrieval vector embedding chunk overlap separator paragraph boundary throughput latency"
).split()
RUSSIAN = "и в не на я быть он с что а по это она этот к но они мы как из у который то за свой весь год от".split()
GREEK = "και το να του η της με που τα για την από δεν στο θα είναι οι ένα τον λόγος κόσμος".split()
ARABIC = "في من على إلى أن هذا التي الذي كان مع عن هذه كل بين قد لا ما هو".split()
HANZI = "的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自着去之过家学对可她里后小么心多天而能好都然没日于起还发成事只作当想看文无开手十用主行方又如前所本见经头面公同三已老从动两长知民样现分将外但身些与高意进把法此实回二理美点月明其种声全工己话儿者向情部正名定女问力机给等几很业最间新什打便位因重被走电四第门相次东政海口使教西再平真听世气信北少关并内加化由却代军产入先山五太水万市眼体别处总才场师书比住员九笑性通目华报立马命张活难神数件安表原车白应路期叫死常提感金何更反合放做系计或司利受光王果亲界及今京务制解各任至清物台象记边共风战干接它许八特觉望直服毛林题建南度统色字请交爱让认算论百吃义科怎元社术结六功指思非流每青管夫连远资队跟带花快条院变联言权往展该领传近留红治决周保达办运武半候七必城父强步完革深区即求品士转量空甚众技轻程告江语英基派满式李息写呢识极令黄德收脸钱党倒未持音".strip()
EMOJI = ["😀", "🚀", "🌍", "✨", "🧩"]


def sentence(rng, words, capitalise=True):
    picked = [rng.choice(words) for _ in range(rng.randint(4, 22))]
    if rng.random() < 0.08:
        picked.insert(rng.randrange(len(picked)), rng.choice(EMOJI))
    text = " ".join(picked)
    if capitalise:
        text = text[0].upper() + text[1:]
    return text + rng.choice(".........?!")


def prose(rng, words):
    count = rng.randint(20, 45) if rng.random() < 0.1 else rng.randint(1, 12)
    out = sentence(rng, words)
    for _ in range(count - 1):
        out += ("\n" if rng.random() < 0.05 else " ") + sentence(rng, words)
    return out


def code(rng):
    name = rng.choice(ENGLISH) + "_" + rng.choice(ENGLISH)
    lines = [f"def {name}(items, limit={rng.randint(1, 99)}):"]
    for _ in range(rng.randint(2, 30)):
        indent = "    " * rng.randint(1, 3)
        kind = rng.random()
        if kind < 0.4:
            lines.append(f"{indent}{rng.choice(ENGLISH)} = compute({rng.choice(ENGLISH)}, {rng.randint(0, 999)})")
        elif kind < 0.6:
            lines.append(f"{indent}if {rng.choice(ENGLISH)} > limit:  # {sentence(rng, ENGLISH, False)}")
        elif kind < 0.8:
            lines.append(f"{indent}return [x for x in items if x.{rng.choice(ENGLISH)}]")
        else:
            lines.append(f'{indent}log("{rng.choice(ENGLISH)}: %s", {rng.choice(ENGLISH)})')
    if rng.random() < 0.1:  # a minified or encoded line: no separator at all
        alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="
        lines.append("".join(rng.choice(alphabet) for _ in range(rng.randint(300, 1500))))
    return "\n".join(lines)


def hanzi(rng):
    out = []
    for _ in range(rng.randint(2, 30)):
        out.append("".join(rng.choice(HANZI) for _ in range(rng.randint(5, 40))) + rng.choice("。，；！"))
    return "".join(out)


def mixed_text(target_bytes, seed=2024):
    """Paragraphs separated by one blank line; no piece of any level is empty (no doubled
    separators, no leading or trailing separator), so the overlap-0 outputs can be compared."""
    rng = random.Random(seed)
    blocks, size = [], 0
    while size < target_bytes:
        kind = rng.random()
        if kind < 0.45:
            block = prose(rng, ENGLISH)
        elif kind < 0.65:
            block = code(rng)
        elif kind < 0.75:
            block = prose(rng, RUSSIAN)
        elif kind < 0.8:
            block = prose(rng, GREEK)
        elif kind < 0.85:
            block = prose(rng, ARABIC)
        else:
            block = hanzi(rng)
        blocks.append(block)
        size += len(block.encode()) + 2
    return "\n\n".join(blocks)


def byte_length(text):
    return len(text.encode())


def langchain_split(text, overlap, strip_whitespace=True):
    splitter = RecursiveCharacterTextSplitter(
        chunk_size=CHUNK_SIZE,
        chunk_overlap=overlap,
        separators=SEPARATORS,
        keep_separator=False,
        strip_whitespace=strip_whitespace,
        length_function=byte_length,
    )
    start = time.perf_counter()
    chunks = splitter.split_text(text)
    return chunks, time.perf_counter() - start


def our_split(path, overlap, repeats, dump):
    command = [str(DRIVER), "--file", path, "--chunk-size", str(CHUNK_SIZE), "--overlap", str(overlap),
               "--repeat", str(repeats), "--dump", dump]
    line = subprocess.run(command, check=True, capture_output=True, text=True).stdout.strip()
    figures = dict(item.split("=") for item in line.split())
    data = Path(dump).read_bytes()
    chunks, at = [], 0
    while at < len(data):
        newline = data.index(b"\n", at)
        length = int(data[at:newline])
        chunks.append(data[newline + 1:newline + 1 + length].decode())
        at = newline + 1 + length
    return chunks, float(figures["best_seconds"]), float(figures["median_seconds"])


def first_difference(ours, theirs):
    for index, (a, b) in enumerate(zip(ours, theirs)):
        if a != b:
            return index
    return min(len(ours), len(theirs))


def main():
    if not DRIVER.exists():
        sys.exit(f"bench_chunking: {DRIVER} is missing; run `make bench` first")
    text = mixed_text(TEXT_BYTES)
    text_bytes = byte_length(text)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "text.txt")
        Path(path).write_bytes(text.encode())
        dump = os.path.join(folder, "chunks.bin")

        # Agreement where the algorithms coincide: overlap 0, nothing stripped.
        ours_plain, _, _ = our_split(path, 0, 1, dump)
        theirs_plain, _ = langchain_split(text, 0, strip_whitespace=False)
        agree = ours_plain == theirs_plain
        if agree:
            print(f"overlap 0: identical output, {len(ours_plain)} chunks")
        else:
            index = first_difference(ours_plain, theirs_plain)
            print(f"overlap 0: outputs DIFFER ({len(ours_plain)} vs {len(theirs_plain)} chunks), first at #{index}:")
            print(f"  ours:      {ours_plain[index:index + 1]!r:.300}")
            print(f"  langchain: {theirs_plain[index:index + 1]!r:.300}")

        # The timed comparison, with the overlap both use in practice.
        ours, our_best, our_median = our_split(path, CHUNK_OVERLAP, OUR_REPEATS, dump)
        theirs, their_seconds = langchain_split(text, CHUNK_OVERLAP)
        for _ in range(THEIR_REPEATS - 1):
            their_seconds = min(their_seconds, langchain_split(text, CHUNK_OVERLAP)[1])

    oversized = sum(1 for chunk in ours if byte_length(chunk) > CHUNK_SIZE)
    print(f"overlap {CHUNK_OVERLAP}: ours {len(ours)} chunks ({oversized} over {CHUNK_SIZE} bytes), "
          f"langchain {len(theirs)} chunks; they differ by design: langchain repeats whole pieces of at most "
          f"{CHUNK_OVERLAP} bytes (none when the last piece is longer) and strips whitespace, "
          f"we repeat the last {CHUNK_OVERLAP} bytes")
    print(f"ours: best {our_best * 1000:.1f} ms, median {our_median * 1000:.1f} ms of {OUR_REPEATS}; "
          f"langchain: best {their_seconds:.2f} s of {THEIR_REPEATS}")
    ratio = their_seconds / our_best
    print(f"chunking: {ratio:.1f}x langchain-text-splitters ({text_bytes / 1e6:.1f} MB mixed text, size {CHUNK_SIZE} "
          f"overlap {CHUNK_OVERLAP}: ours {our_best * 1000:.1f} ms best of {OUR_REPEATS}, "
          f"langchain {their_seconds:.2f} s best of {THEIR_REPEATS}; {len(ours)} vs {len(theirs)} chunks)")
    if not agree:
        sys.exit(1)


if __name__ == "__main__":
    main()
