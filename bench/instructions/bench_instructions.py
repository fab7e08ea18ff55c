#!/usr/bin/python3
"""Instructions per operation of the CPU-bound benchmark workloads, counted by callgrind.

Each workload runs in a bench program's workload_* function (bench_print, bench_memmgr: their
"WORKLOAD COUNT" mode); callgrind collects only inside it (--toggle-collect), so set-up, warm-up
and the program's start are not counted. The figures are instructions executed on this host's
x86-64 build, not cycles: they stay put when the machine is loaded, and their ratios compare the
implementations. Prints RESULT lines for bench/run.
"""

import argparse
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

CRC_BLOCK_BYTES = 64 * 1024

# name, program, workload argument, counted function, count, unit divisor, unit
WORKLOADS = [
    ("printf_engine_log_line_instructions", "print", "printf_engine", "workload_printf_engine",
     20000, 1, "instructions"),
    ("printf_glibc_log_line_instructions", "print", "printf_glibc", "workload_printf_glibc",
     20000, 1, "instructions"),
    ("memmgr_malloc_free_pair_instructions", "memmgr", "memmgr", "workload_memmgr_pairs",
     200000, 1, "instructions"),
    ("glibc_malloc_free_pair_instructions", "memmgr", "glibc", "workload_glibc_pairs",
     200000, 1, "instructions"),
    ("crc32_instructions_per_byte", "print", "crc32_block", "workload_crc32_block",
     20, CRC_BLOCK_BYTES, "instructions/byte"),
]

RATIOS = [
    ("printf_engine_vs_glibc_instructions_ratio", "printf_engine_log_line_instructions",
     "printf_glibc_log_line_instructions"),
    ("memmgr_vs_glibc_malloc_free_instructions_ratio", "memmgr_malloc_free_pair_instructions",
     "glibc_malloc_free_pair_instructions"),
]


def counted_instructions(program, workload, function, count):
    """Instructions callgrind collected inside function during one run."""
    with tempfile.TemporaryDirectory(prefix="pxinstr-") as workdir:
        out = Path(workdir) / "callgrind.out"
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--collect-atstart=no",
             f"--toggle-collect={function}", f"--callgrind-out-file={out}",
             str(program), workload, str(count)],
            check=True, capture_output=True, text=True, timeout=1800)
        text = out.read_text(errors="replace")
    match = re.search(r"^(?:summary|totals): (\d+)", text, re.M)
    if not match or int(match.group(1)) == 0:
        raise RuntimeError(f"callgrind counted nothing in {function}")
    return int(match.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--print", required=True, type=Path, dest="print_program")
    parser.add_argument("--memmgr", required=True, type=Path)
    args = parser.parse_args()
    if shutil.which("valgrind") is None:
        print("bench_instructions: valgrind is missing; no instruction counts", file=sys.stderr)
        return 1
    programs = {"print": args.print_program, "memmgr": args.memmgr}
    figures = {}
    for name, program, workload, function, count, divisor, unit in WORKLOADS:
        total = counted_instructions(programs[program], workload, function, count)
        figures[name] = total / (count * divisor)
        print(f"RESULT {name} {figures[name]:.2f} {unit}", flush=True)
    for name, numerator, denominator in RATIOS:
        print(f"RESULT {name} {figures[numerator] / figures[denominator]:.3f} ratio of instructions")
    return 0


if __name__ == "__main__":
    sys.exit(main())
