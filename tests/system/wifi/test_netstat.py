"""`netstat` in the firmware's shell over the Cli channel, on the stack that serves the station."""

import re

import pytest

HEADER = "Proto  Recv-Q Send-Q Local Address          Foreign Address        State"


def test_netstat_prints_the_connection_table_and_sixteen_pools(station):
    table = station.shell("netstat", "917>: ")
    assert HEADER in table
    stats = station.shell("netstat -s", "917>: ")
    rows = [line for line in stats.splitlines() if re.match(r"\s*[A-Z][A-Z0-9_/]+\s+\d+\s+\d+\s+\d+\s+\d+\s+\d+", line)]
    assert len(rows) == 16, stats
    assert rows[-1].split()[0] == "PBUF_POOL"
    unknown = station.shell("netstat -x", "917>: ")
    assert "Unknown argument: -x" in unknown
    assert unknown.index("Unknown argument: -x") < unknown.index("Usage: netstat [options]")
