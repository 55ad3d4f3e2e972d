"""The lower-case table behind the rejection guardrail, against Python's Unicode database on every code point."""
from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parent.parent
LOWER_CASE_TOOL = REPO_ROOT / "build" / "lower_case_table"


def test_lower_case_table_matches_the_unicode_database() -> None:
    # The simple lower-case mapping of every scalar value, one character in, one out. Python gives the
    # full mapping; only U+0130 has a longer one, whose simple mapping is its first character.
    if not LOWER_CASE_TOOL.exists():
        pytest.skip(f"{LOWER_CASE_TOOL.relative_to(REPO_ROOT)} is not built (run `make build`)")
    done = subprocess.run([str(LOWER_CASE_TOOL)], capture_output=True, timeout=120, check=False)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    ours = done.stdout.decode().split("\n")
    assert ours[-1] == ""
    scalars = [c for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
    assert len(ours) - 1 == len(scalars)
    expected = {c: "%X" % ord(chr(c).lower()[0]) for c in scalars}
    wrong = [f"U+{c:04X}: ours {line}, reference {expected[c]}" for c, line in zip(scalars, ours) if line != expected[c]]
    assert not wrong, f"{len(wrong)} code points differ (regenerate with scripts/gen_char_classes.py):\n" + "\n".join(
        wrong[:20]
    )
