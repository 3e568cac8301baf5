"""Nanoseconds per distance of the ann kernels beside numpy's batched dot products, in one run.

    python bench/ann_kernels_bench.py [--rows 4096] [--binary build/tree/bench/ann_kernels_bench]

Runs the C++ kernel benchmark (built with ZELKRA_BUILD_BENCH=ON), which times every kernel at
dimensions 96, 128 and 768 in its batched form and in the single-row form (the scalar road the
batched form equals bit for bit), then times numpy's `rows @ query` (a float32 matrix-vector
product, BLAS-backed and free to reorder its sums) over a row set of the same shape on one
thread, and prints one table. numpy's figure is a speed reference only: its sums are not those of the kernels.
Asserts nothing about speed.
"""

import argparse
import os
import subprocess
import sys
import time

# One thread, as the kernels run: a BLAS pool would contend with the other processes.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def numpy_dot_ns(dim, rows):
    rng = np.random.default_rng(dim)
    matrix = rng.standard_normal((rows, dim), dtype=np.float32)
    query = rng.standard_normal(dim, dtype=np.float32)
    best = float("inf")
    for _ in range(3):
        passes = 0
        start = time.perf_counter()
        while True:
            matrix @ query
            passes += 1
            elapsed = time.perf_counter() - start
            if elapsed >= 0.2:
                break
        best = min(best, elapsed * 1e9 / (passes * rows))
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=4096)
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "tree", "bench",
                                                         "ann_kernels_bench"))
    args = parser.parse_args()
    if not os.path.exists(args.binary):
        sys.exit(f"{args.binary} not found: build with ZELKRA_BUILD_BENCH=ON")
    out = subprocess.run([args.binary, str(args.rows)], check=True, capture_output=True,
                         text=True).stdout
    rows = [line.split() for line in out.splitlines()[1:] if line.strip()]
    print(f"{args.rows} rows per pass; ns per distance, best of three passes of >= 0.2 s")
    print(f"{'kernel':<24} {'dim':>5} {'batched':>10} {'single-row':>11}")
    for dim in (96, 128, 768):
        for name, d, batched, single in rows:
            if int(d) == dim:
                print(f"{name:<24} {dim:>5} {float(batched):>10.1f} {float(single):>11.1f}")
        print(f"{'numpy_f32_dot (rows@q)':<24} {dim:>5} {numpy_dot_ns(dim, args.rows):>10.1f} "
              f"{'-':>11}")


if __name__ == "__main__":
    main()
