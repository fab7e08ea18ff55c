#!/usr/bin/python3
"""Commissioning time, invoke/read/report latency and memory of matter-light and of a matter.js
light, each under the same matter.js controller, inside a network namespace of their own; then the
firmware's (pelorix-sim over the simulated Wi-Fi, firmware_rounds.py) under that controller too."""
import json
import shutil
import subprocess
import sys
import tempfile
import uuid
from pathlib import Path

MATTER_LIGHT = "$<TARGET_FILE:matter-light>"
MATTER_JS = Path("@CMAKE_SOURCE_DIR@") / "tests" / "system" / "matter_js"
REPO = "@CMAKE_SOURCE_DIR@"
PELORIX_SIM = "@CMAKE_BINARY_DIR@/pelorix-sim"
ROUNDS = 5
SAMPLES = 50


def node(netns, *args, timeout=900):
    done = subprocess.run(["ip", "netns", "exec", netns, "node", str(MATTER_JS / "controller.mjs"), *args],
                          cwd=MATTER_JS, capture_output=True, text=True, timeout=timeout)
    records = [json.loads(l) for l in done.stdout.splitlines() if l.startswith("{")]
    if done.returncode != 0:
        sys.stderr.write(done.stdout + done.stderr[-4000:])
        raise SystemExit(1)
    return records


def main():
    netns = f"pxbench-{uuid.uuid4().hex[:8]}"
    if subprocess.run(["ip", "netns", "add", netns], capture_output=True).returncode != 0:
        print("bench_matter: no network namespace on this machine; skipped", file=sys.stderr)
        return 0
    work = Path(tempfile.mkdtemp(prefix="pxbench-"))
    try:
        subprocess.run(["ip", "netns", "exec", netns, "ip", "link", "set", "lo", "up"], check=True)
        node(netns, "attestation", str(work / "att"), str(0xFFF1), str(0x8000))
        for name, device in (("matter_light", MATTER_LIGHT), ("matterjs_device", "matter.js")):
            options = {"device": device, "attestation": str(work / "att"), "storage": str(work / name),
                       "port": 5540, "passcode": 20202021, "rounds": ROUNDS, "samples": SAMPLES}
            r = [x for x in node(netns, "bench", json.dumps(options)) if x.get("step") == "bench"][0]
            print(f"RESULT {name}_commission_ms_median {r['commissionMs']:.1f} ms")
            print(f"RESULT {name}_invoke_ms_median {r['invokeMs']:.2f} ms")
            print(f"RESULT {name}_read_ms_median {r['readMs']:.2f} ms")
            print(f"RESULT {name}_report_ms_median {r['reportMs']:.2f} ms")
            print(f"RESULT {name}_rss_peak_kb {r['rssKb']} kB")
            if r.get("heapBytes") is not None:
                print(f"RESULT {name}_heap_high_water_bytes {r['heapBytes']} bytes")
    finally:
        subprocess.run(["ip", "netns", "delete", netns], check=False)
        shutil.rmtree(work, ignore_errors=True)

    sys.path.insert(0, "@CMAKE_CURRENT_SOURCE_DIR@")
    import firmware_rounds

    figures = firmware_rounds.run(REPO, PELORIX_SIM, ROUNDS, SAMPLES)
    for name, (value, unit) in (figures or {}).items():
        print(f"RESULT {name} {value:.2f} {unit}" if isinstance(value, float) else f"RESULT {name} {value} {unit}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
