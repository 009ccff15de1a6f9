"""Cost of awaiting from a native coroutine against the same loop as `async def`.

Needs the test probe module (pip install --no-build-isolation ./tests/native).
Runs each case alternately native / Python on one event loop, several times,
and prints the median time per await and the ratio native / Python
(below 1.0: the native coroutine is faster).
"""

import asyncio
import statistics
import sys
import time

try:
    import talvex_coprobe as probe
except ImportError:
    sys.exit("bench_coroutine needs the probe module: pip install --no-build-isolation ./tests/native")

REPEATS = 9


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


def compare(loop, label, native, python, n):
    # warm up both, then alternate the measured runs
    loop.run_until_complete(native())
    loop.run_until_complete(python())
    native_times, python_times = [], []
    for _ in range(REPEATS):
        native_times.append(median_seconds_once(loop, native, n))
        python_times.append(median_seconds_once(loop, python, n))
    nat, py = statistics.median(native_times), statistics.median(python_times)
    print(f"{label:<44} native {nat * 1e9:8.1f} ns   async def {py * 1e9:8.1f} ns   ratio {nat / py:5.2f}")
    return nat / py


def median_seconds_once(loop, make_coro, n):
    coro = make_coro()
    start = time.perf_counter()
    loop.run_until_complete(coro)
    return (time.perf_counter() - start) / n


def main():
    loop = asyncio.new_event_loop()
    try:
        done = loop.create_future()
        done.set_result(1)
        n_sleep, n_done, n_call = 20_000, 200_000, 100_000
        print(f"Python {sys.version.split()[0]}, median of {REPEATS} runs, time per await")
        ratios = {
            "await asyncio.sleep(0) round trip": compare(
                loop,
                "await asyncio.sleep(0) round trip",
                lambda: probe.sleep_loop(n_sleep),
                lambda: py_sleep_loop(n_sleep),
                n_sleep,
            ),
            "await an already-done Future": compare(
                loop,
                "await an already-done Future",
                lambda: probe.await_repeat(done, n_done),
                lambda: py_await_repeat(done, n_done),
                n_done,
            ),
            "create and await a coroutine": compare(
                loop,
                "create and await a coroutine (from Python)",
                lambda: call_and_await(probe.echo, n_call),
                lambda: call_and_await(py_echo, n_call),
                n_call,
            ),
        }
        target = all(r <= 1.0 for r in list(ratios.values())[:2])
        print("target (ratio <= 1.0 for the first two):", "met" if target else "NOT met")
    finally:
        loop.close()


if __name__ == "__main__":
    main()
