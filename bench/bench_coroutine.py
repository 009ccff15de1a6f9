"""Cost of awaiting from a native coroutine against the same loop as `async def`.

Needs the test probe module (pip install --no-build-isolation ./tests/native).
Each case runs alternately native / Python on one event loop, several times;
the median time per await and the ratio native / Python are printed (below
1.0: the native coroutine is cheaper). With --callgrind, each case is also
counted in instructions per await under valgrind (deterministic; the sleep(0)
round trip is dominated by the event loop, so its wall-clock ratio moves with
machine noise).
"""

import asyncio
import re
import shutil
import statistics
import subprocess
import sys
import time

try:
    import talvex_coprobe as probe
except ImportError:
    sys.exit("bench_coroutine needs the probe module: pip install --no-build-isolation ./tests/native")

REPEATS = 15


async def py_sleep_loop(n):
    for _ in range(n):
        await asyncio.sleep(0)


async def py_await_repeat(aw, n):
    for _ in range(n):
        await aw
    return n


async def py_echo(value):
    return value


async def call_and_await(make, n):
    for _ in range(n):
        await make(None)


def make_cases(loop):
    done = loop.create_future()
    done.set_result(1)
    # label: (native factory, Python factory, awaits per run, target case)
    return {
        "await asyncio.sleep(0) round trip": (
            lambda n: probe.sleep_loop(n),
            lambda n: py_sleep_loop(n),
            20_000,
            True,
        ),
        "await an already-done Future": (
            lambda n: probe.await_repeat(done, n),
            lambda n: py_await_repeat(done, n),
            200_000,
            True,
        ),
        "create and await a coroutine (from Python)": (
            lambda n: call_and_await(probe.echo, n),
            lambda n: call_and_await(py_echo, n),
            100_000,
            False,
        ),
    }


def seconds_per_await(loop, make, n):
    coro = make(n)
    start = time.perf_counter()
    loop.run_until_complete(coro)
    return (time.perf_counter() - start) / n


def wall_clock(loop, cases):
    print(f"Python {sys.version.split()[0]}: median of {REPEATS} alternating runs, time per await")
    met = True
    for label, (native, python, n, target) in cases.items():
        loop.run_until_complete(native(n // 10))  # warm up
        loop.run_until_complete(python(n // 10))
        nat, py = [], []
        for _ in range(REPEATS):
            nat.append(seconds_per_await(loop, native, n))
            py.append(seconds_per_await(loop, python, n))
        nat_s, py_s = statistics.median(nat), statistics.median(py)
        ratio = nat_s / py_s
        met &= ratio <= 1.0 or not target
        print(f"  {label:<44} native {nat_s * 1e9:8.1f} ns   async def {py_s * 1e9:8.1f} ns   ratio {ratio:5.2f}")
    return met


def instructions(label, impl, n):
    out = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, __file__,
         "--child", label, impl, str(n)],
        capture_output=True, text=True, check=True,
    )
    return int(re.search(r"Collected : (\d+)", out.stderr).group(1))


def callgrind(cases):
    print("Instructions per await under callgrind (difference of two run lengths)")
    met = True
    for label, (_, _, n, target) in cases.items():
        small, large = n // 10, n // 2
        per = {}
        for impl in ("native", "python"):
            per[impl] = (instructions(label, impl, large) - instructions(label, impl, small)) / (large - small)
        ratio = per["native"] / per["python"]
        met &= ratio <= 1.0 or not target
        print(f"  {label:<44} native {per['native']:8.0f}      async def {per['python']:8.0f}      ratio {ratio:5.2f}")
    return met


def child(label, impl, n):
    loop = asyncio.new_event_loop()
    native, python, _, _ = make_cases(loop)[label]
    make = native if impl == "native" else python
    loop.run_until_complete(make(10))
    loop.run_until_complete(make(n))
    loop.close()


def main():
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    loop = asyncio.new_event_loop()
    try:
        cases = make_cases(loop)
        met = wall_clock(loop, cases)
        if "--callgrind" in sys.argv:
            if shutil.which("valgrind"):
                met = callgrind(cases)
            else:
                print("valgrind not found: no instruction counts")
        print("target (ratio <= 1.0 for sleep(0) and the done Future):", "met" if met else "NOT met")
    finally:
        loop.close()


if __name__ == "__main__":
    main()
