"""examples/delegation.py runs offline against the bundled demo model server."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


@pytest.mark.timeout(120)
def test_delegation_example_delegates_and_carries_out_a_scheduled_goal():
    env = dict(os.environ, PYTHONPATH=str(ROOT / "build" / "python"))
    result = subprocess.run([sys.executable, str(ROOT / "examples" / "delegation.py")],
                            capture_output=True, text=True, env=env, timeout=100)
    assert result.returncode == 0, result.stderr
    # The manager's tool ran the researcher, whose own tool answered.
    assert "[manager -> researcher] What is the weather in Oslo today?" in result.stdout
    assert ('Manager: The ask_researcher tool reports: "The get_weather tool says: "Oslo: 4°C with light rain".'
            in result.stdout)
    # The daemon's callback handed the autonomous goal to the researcher.
    assert re.search(r'^Goal [0-9a-f-]{36} carried out: The get_weather tool says: "Tokyo: 22°C and clear"\.',
                     result.stdout, re.M)
