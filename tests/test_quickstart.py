"""The README's demo: examples/quickstart.py runs offline against the bundled demo model server."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


@pytest.mark.timeout(120)
def test_quickstart_streams_a_tool_answer_offline():
    env = dict(os.environ, PYTHONPATH=str(ROOT / "build" / "python"))
    result = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py"), "--question", "Weather in Tokyo?"],
                            capture_output=True, text=True, env=env, timeout=100)
    assert result.returncode == 0, result.stderr
    assert "Using the local demo model server at http://127.0.0.1:" in result.stdout
    # The demo model called the Python tool and quoted its result in the streamed answer.
    assert 'Agent: The get_weather tool says: "Tokyo: 22°C and clear".' in result.stdout
    assert "sessions in memory: ['quickstart-session']" in result.stdout
    # Then the handbook: loaded into a RagEngine and searched by the demo model through the tool.
    assert "Collection 'handbook' is active. It contains a total of 3 chunks." in result.stdout
    # (the tool's own diagnostic line is printed between "Agent: " and the streamed answer)
    assert "[RAG TOOL TRIGGERED] Target: 'handbook' | Query: How many days of paid holiday" in result.stdout
    assert ('\nAccording to the knowledge base: "Every employee has 28 days of paid holiday per year.'
            in result.stdout)
    # The scheduling part: the in-process daemon handed the delayed tool call to the callback.
    assert re.search(r'^Scheduled task [0-9a-f-]{36}: execute_tool send_report \{"to":"ops"\}$', result.stdout, re.M)
    assert "The daemon handed the scheduled task over." in result.stdout
