"""Golden comparison of our cl100k_base token counts with the reference `tiktoken` encoder.

Our side runs through the test tool build/count_tokens (texts framed as "<byte length>\\n<bytes>" on stdin,
one answer per line on stdout). The reference is built offline from data/cl100k_base.tiktoken with the split
pattern and special tokens that tiktoken itself defines for cl100k_base.
"""

from __future__ import annotations

import hashlib
import random
import subprocess
import sys
from pathlib import Path
from unittest import mock

import pytest
import tiktoken
import tiktoken.load
import tiktoken_ext.openai_public as openai_public

REPO_ROOT = Path(__file__).resolve().parent.parent
COUNT_TOOL = REPO_ROOT / "build" / "count_tokens"
RANK_FILE = REPO_ROOT / "data" / "cl100k_base.tiktoken"
SPECIAL_TOKENS = ["<|endoftext|>", "<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", "<|endofprompt|>"]


@pytest.fixture(scope="module")
def reference() -> tiktoken.Encoding:
    def load_local_ranks(url: str, expected_hash: str | None = None) -> dict[bytes, int]:
        assert url.endswith("/cl100k_base.tiktoken"), url
        data = RANK_FILE.read_bytes()
        assert hashlib.sha256(data).hexdigest() == expected_hash, "data/cl100k_base.tiktoken is not tiktoken's table"
        return tiktoken.load.load_tiktoken_bpe(str(RANK_FILE))

    # tiktoken's own cl100k_base definition (pattern, special tokens), with the ranks read from our data file
    # and its download cache switched off so nothing touches the network or /tmp.
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TIKTOKEN_CACHE_DIR", "")
        with mock.patch.object(openai_public, "load_tiktoken_bpe", load_local_ranks):
            definition = openai_public.cl100k_base()
    assert sorted(definition["special_tokens"]) == sorted(SPECIAL_TOKENS)
    return tiktoken.Encoding(**definition)


@pytest.fixture(scope="module")
def count_tool() -> Path:
    if not COUNT_TOOL.exists():
        pytest.skip(f"{COUNT_TOOL.relative_to(REPO_ROOT)} is not built (run `make build`)")
    return COUNT_TOOL


def run_tool(tool: Path, texts: list[bytes], *args: str) -> list[str]:
    framed = b"".join(b"%d\n%s" % (len(text), text) for text in texts)
    done = subprocess.run([str(tool), *args], input=framed, capture_output=True, timeout=120, check=False)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    lines = done.stdout.decode().split("\n")
    assert lines[-1] == ""
    return lines[:-1]


def assert_same_as_reference(tool: Path, reference: tiktoken.Encoding, texts: list[str]) -> None:
    encoded = [text.encode() for text in texts]
    expected_ids = [reference.encode(text, allowed_special="all") for text in texts]
    counts = [int(line) for line in run_tool(tool, encoded)]
    ids = [[int(token) for token in line.split()] for line in run_tool(tool, encoded, "--ids")]
    assert len(counts) == len(ids) == len(texts)
    wrong = [
        f"{text!r}: counted {count}, encoded {got}, reference {want}"
        for text, count, got, want in zip(texts, counts, ids, expected_ids)
        if count != len(want) or got != want
    ]
    assert not wrong, f"{len(wrong)} of {len(texts)} texts differ, first ones:\n" + "\n".join(wrong[:10])


SCRIPTS = [
    "Crème brûlée, naïve façade; Ångström in Łódź; Željko's ğüşıöç; ÆØÅ æøå ß ẞ",
    "e\u0301 a\u0308 n\u0303 combining marks after Latin",
    "Καλημέρα κόσμε, ΑΒΓΔ αβγδ ἀρχή",
    "Привет, мир! Съешь же ещё этих мягких французских булок. ЁЖИК",
    "مرحبا بالعالم، كَيْفَ حَالُكَ؟ ١٢٣",
    "שלום עולם, בְּרֵאשִׁית בָּרָא",
    "नमस्ते दुनिया, हिन्दी में लिखा पाठ। १२३४",
    "สวัสดีชาวโลก ภาษาไทยไม่มีการเว้นวรรคระหว่างคำ",
    "你好，世界！这是一个没有空格的中文句子，用来测试长片段。",
    "日本語のテキスト、ひらがなとカタカナ。ｶﾀｶﾅ",
    "안녕하세요 세계, 한국어 텍스트입니다",
    "გამარჯობა Բարեւ ሰላም வணக்கம் নমস্কার សួស្តី བཀྲ་ཤིས་ ᠮᠣᠩᠭᠣᠯ",
    "∑∫√∞ ≠ ≤ ≥ ± × ÷ ∂ ∇ ℝ ℕ ℵ",
    "ｆｕｌｌｗｉｄｔｈ　ＡＢＣ　１２３",
    "² ³ ½ ¾ Ⅻ ⅷ ① ⑩ 𝟘𝟙 𝔸𝔹",
    "zero\u200bwidth\ufeffbom\u00adsoft\u2060joiner",
    "𝒜𝓁𝓅𝒽𝒶 𐍈 𓀀 𠀀𠀁 astral letters",
]
EMOJI = [
    "😀😃😄 🎉🎊",
    "👍🏽👍🏿 skin tones",
    "👨\u200d👩\u200d👧\u200d👦 family, 👩🏽\u200d💻 coder, 🏳️\u200d🌈 flag",
    "🇫🇷🇩🇪🇯🇵🇺🇸 flags",
    "1️⃣ #️⃣ ❤️ ☺︎ keycaps and variation selectors",
    "emoji😀inside words🚀and",
]
WHITESPACE = [
    " ", "  ", "   ", "\t", "\n", "\r", "\r\n", "\n\n\n", "\r\r\n", " \n ", "\n \n", "\t \r\n  \t",
    "abc   ", "abc \n", "abc\n\n", " abc", "  abc", "\tabc", "\u00a0\u00a0x", "x\u3000\u3000y", "a\u0085b",
    "a\u2028b\u2029c", "a \u1680 b", "a\u2003\u2003b", "line one\n  indented\n\tline\r\n\r\n  \n",
    "word \t\n\t word", "x" + " " * 40 + "y", "\n" * 20, " " * 33 + "\n", "a\x0b\x0cb",
]
DIGITS = [
    "1", "12", "123", "1234", "12345", "1234567890", "3.14159", "1,000,000", "-42", "1e-10", "0x1F2E",
    "2024-01-01T12:00:00Z", "٠١٢٣٤٥٦٧٨٩", "१२३४५", "１２３４", "²³⁴", "Ⅻ", "½¾", "abc123def", "v1.2.3",
    " 123", "  4567", "9" * 50,
]
CONTRACTIONS = [
    "it's", "IT'S", "It'S", "we're", "WE'RE", "we'Re", "we'rE", "I've", "I'VE", "I'vE", "I'm", "I'M",
    "you'll", "YOU'LL", "you'Ll", "you'lL", "he'd", "HE'D", "don't", "DON'T", "'s", "'S", "'t", "'T", "'re",
    "'ll", "'LL", "'ve", "'Ve", "'vE", "'m", "'d", "'ſ", "'ſo", "'", "''", "'x", "' s", "don’t", "'sss",
    "rock'n'roll", "'llama", "'very", "'reed", "'dd", "a'b'c'd", "''s", " 's", "\n's", "1's",
]
SPECIALS = [
    *SPECIAL_TOKENS,
    "Hello<|endoftext|>World",
    "<|endoftext|><|endoftext|>",
    "<|fim_prefix|>def f():<|fim_suffix|>    return 1<|fim_middle|>",
    "<|endoftext", "<|endoftext|", "endoftext|>", "<|unknown|>", "<<|endoftext|>>", " <|endoftext|> ",
    "abc   <|endoftext|>", "abc \n<|endofprompt|>\n", "\n\n<|fim_middle|>\n", "x<|endoftext|>'s",
    "<|<|endoftext|>", "< |endoftext|>", "<|ENDOFTEXT|>",
]
CODE = [
    'def main(argv: list[str]) -> int:\n    """Entry point."""\n    for i, arg in enumerate(argv):\n'
    '        print(f"{i}: {arg!r}")\n    return 0\n',
    "#include <vector>\nint main() {\n\tstd::vector<int> v{1, 2, 3};\n\treturn v.size() > 2 ? 0 : 1;\n}\n",
    '{"role": "assistant", "tool_calls": [{"id": "call_1", "type": "function", '
    '"function": {"name": "get_weather", "arguments": "{\\"city\\":\\"Paris\\"}"}}]}',
    '<div class="main"><p>Hello &amp; welcome!</p><!-- comment --></div>',
    "for f in *.txt; do grep -E '^[a-z]+$' \"$f\" | sort -u >> out.log 2>&1; done",
    r"^(?:[a-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\.[a-z0-9!#$%&'*+/=?^_`{|}~-]+)*)$",
    "=" * 80 + "\n" + "/" * 40 + "\n" + "-" * 120,
    "SGVsbG8gV29ybGQhIFRoaXMgaXMgYmFzZTY0IGVuY29kZWQgdGV4dC4=",
    "https://example.com/path/to/page?query=1&other=two#fragment",
    "function(a,b){return a.map(x=>x*2).filter(Boolean).reduce((s,x)=>s+x,0)}",
    "SELECT id, name FROM users WHERE created_at > '2024-01-01' ORDER BY id DESC;",
    "    if (x) {\r\n        y();\r\n    }\r\n",
]
LONG = [
    "a" * 1000,
    "ab" * 500,
    "xyzzy" * 300,
    "你好世界" * 100,
    "ภาษาไทย" * 120,
    "Привет" * 150,
    "!" * 500,
    "!?" * 300,
    " " * 1000,
    "\n" * 300,
    "\t " * 200,
    "12" * 300,
    "😀" * 100,
    "\u0301" * 200,
    " " + "é" * 400,
    # Pieces longer than one merge window.
    *("".join(random.Random(seed).choice(alphabet) for _ in range(length)) for seed, alphabet, length in [
        (1, "abcdefghijklmnopqrstuvwxyz", 12000),
        (2, "aAbBeEtTsS", 9000),
        (3, "приветмиркакдела", 5000),
        (4, "你好世界中文字符测试的是", 3000),
        (5, "!?.,;:-=+*/", 6000),
    ]),
    " " * 5000,
    "=" * 4000,
]

POOL = SCRIPTS + EMOJI + WHITESPACE + DIGITS + CONTRACTIONS + SPECIALS + CODE
FRAGMENTS = [
    " ", "  ", "\n", "\r\n", "\t", "'", "'s", "'LL", "'ve", "<|", "|>", "<|endof", "1", "12", "123", ".",
    "!", "?!", "...", "-", "_", "/", "\\", "\"", "a", "I", "the", " the", "é", "ß", "\u00a0", "\u3000", "\u0085",
    "\u200d", "\ufe0f", "\u0301", "ſ", "<|endoftext|>",
]
CODE_POINT_RANGES = [
    (0x20, 0x7E, 8),      # printable ASCII
    (0x00, 0x1F, 1),      # control characters
    (0x80, 0x24F, 3),     # Latin-1 and Latin extended
    (0x250, 0x1FFF, 3),   # phonetics, Greek, Cyrillic, ..., Indic, Southeast Asian
    (0x2000, 0x2BFF, 2),  # punctuation, symbols, letterlike forms
    (0x2C00, 0xD7FF, 3),  # CJK, Hangul, and more
    (0xE000, 0xFFFF, 1),  # private use, compatibility forms, specials
    (0x10000, 0x10FFFF, 2),  # astral planes, mostly unassigned
]


def random_code_point(rng: random.Random) -> str:
    low, high, _ = rng.choices(CODE_POINT_RANGES, weights=[w for _, _, w in CODE_POINT_RANGES])[0]
    return chr(rng.randint(low, high))


def random_text(rng: random.Random) -> str:
    parts = []
    for _ in range(rng.randint(1, 12)):
        kind = rng.random()
        if kind < 0.3:
            parts.append(rng.choice(POOL))
        elif kind < 0.6:
            parts.append(rng.choice(FRAGMENTS))
        elif kind < 0.75:
            parts.append(rng.choice(POOL)[: rng.randint(0, 20)])
        else:
            parts.append("".join(random_code_point(rng) for _ in range(rng.randint(1, 8))))
    return "".join(parts)


@pytest.mark.parametrize(
    "texts",
    [SCRIPTS, EMOJI, WHITESPACE, DIGITS, CONTRACTIONS, SPECIALS, CODE, LONG],
    ids=["scripts", "emoji", "whitespace", "digits", "contractions", "specials", "code", "long"],
)
def test_known_texts_match_reference(count_tool: Path, reference: tiktoken.Encoding, texts: list[str]) -> None:
    assert_same_as_reference(count_tool, reference, ["", *texts])


def test_random_mixtures_match_reference(count_tool: Path, reference: tiktoken.Encoding) -> None:
    rng = random.Random(20240611)
    texts = [random_text(rng) for _ in range(4000)]
    # Also whole paragraphs of mixed material, so pieces meet at every kind of boundary.
    texts += ["".join(random_text(rng) for _ in range(30)) for _ in range(100)]
    assert_same_as_reference(count_tool, reference, texts)


def test_character_classes_match_reference(count_tool: Path) -> None:
    # The reference regex engine's own idea of \p{L}, \p{N} and \s: an encoding whose pattern is the bare
    # class and whose ranks are the single bytes gives back exactly the characters the class matches.
    single_bytes = {bytes([b]): b for b in range(256)}
    every_scalar = "".join(chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF)
    expected = ["O"] * 0x110000
    for letter, pattern in (("L", r"\p{L}"), ("N", r"\p{N}"), ("S", r"\s")):
        probe = tiktoken.Encoding("probe", pat_str=pattern, mergeable_ranks=single_bytes, special_tokens={})
        for char in bytes(probe.encode_ordinary(every_scalar)).decode():
            expected[ord(char)] = letter
    (ours,) = run_tool(count_tool, [], "--classes")
    assert len(ours) == 0x110000
    wrong = [f"U+{c:04X}: ours {ours[c]}, reference {expected[c]}" for c in range(0x110000) if ours[c] != expected[c]]
    assert not wrong, f"{len(wrong)} code points differ (regenerate with scripts/gen_char_classes.py):\n" + "\n".join(
        wrong[:20]
    )


def test_invalid_utf8_is_counted_not_refused(count_tool: Path, reference: tiktoken.Encoding) -> None:
    rng = random.Random(7)
    texts = [bytes(rng.randrange(256) for _ in range(rng.randint(1, 40))) for _ in range(500)]
    texts += [b"\xff", b"\xc3", b"\xe2\x82", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"ok\xc0\xafok", b"\x80" * 50]
    counts = [int(line) for line in run_tool(count_tool, texts)]
    assert len(counts) == len(texts)
    for text, count in zip(texts, counts):
        assert 1 <= count <= len(text), text
        try:
            valid = text.decode()
        except UnicodeDecodeError:
            continue
        assert count == len(reference.encode(valid, allowed_special="all")), text


def test_long_run_of_letters_merges_in_little_memory(count_tool: Path, reference: tiktoken.Encoding) -> None:
    # A hostile 16 MiB word is one piece. The tool runs under a fresh interpreter whose only child it is, so
    # that interpreter's RUSAGE_CHILDREN peak is the tool's alone: its input copy, the rank table and the merge.
    size = 16 << 20
    probe = (
        "import resource, subprocess, sys\n"
        "size = int(sys.argv[2])\n"
        "done = subprocess.run([sys.argv[1]], input=b'%d\\n' % size + b'a' * size, capture_output=True, check=True)\n"
        "print(int(done.stdout), resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", probe, str(count_tool), str(size)], capture_output=True, timeout=300, check=True
    )
    count, peak_kib = (int(field) for field in done.stdout.split())
    # Eight-letter tokens all the way, as the reference merges shorter runs.
    assert len(reference.encode("a" * 8000)) == 1000
    assert count == size // 8
    assert peak_kib < 100 * 1024, f"peak {peak_kib} KiB"
