"""What the whole-process timing scripts share: running a command repeatedly and reporting the
median and the 90th percentile in milliseconds."""
import statistics
import subprocess
import time


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def timed(argv, env, runs, check=True, stderr=None):
    """Wall time of `runs` runs of `argv`: a list, or a function of the run's number. With
    `check` off a failing exit status is timed like any other (a command that reports problems
    and then fails); `stderr` is where the command's standard error goes (default: ours)."""
    samples = []
    for i in range(runs):
        start = time.perf_counter()
        subprocess.run(argv(i) if callable(argv) else argv, env=env, check=check,
                       stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, stderr=stderr)
        samples.append(time.perf_counter() - start)
    return samples


def report(name, samples, width=52):
    ms = [s * 1000 for s in samples]
    median = statistics.median(ms)
    print(f"{name:<{width}} median {median:8.2f} ms   p90 {percentile(ms, 90):8.2f} ms")
    return median
