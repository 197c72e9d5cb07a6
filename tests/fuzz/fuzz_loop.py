"""The loop both fuzzers run: cases until COUNT or SECONDS, each written to a
file before it runs (the case a crash ends on is kept), judged by
messages.Texts, the first failing input kept under its own name."""
import os
import time

from messages import Texts


def run(next_case, run_case, expected, outcomes, count, seconds, case_path, failure_path, suffix):
    """next_case() gives a case's bytes, or None for a draw that is no case;
    run_case(data) runs it and counts its own successes in `outcomes`.
    Gives the exit status: 0 when every case ended as expected, else 1."""
    if "ASAN_OPTIONS" not in os.environ:  # ASan reserves far more address space
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    workdir = os.path.dirname(os.path.abspath(failure_path))
    texts = Texts()
    start = time.monotonic()
    done = 0
    while done < count and time.monotonic() - start < seconds:
        data = next_case()
        if data is None:
            continue
        done += 1
        with open(case_path, "wb") as f:
            f.write(data)
        failure = texts.attempt(lambda: run_case(data), expected, outcomes, data, workdir, suffix)
        if failure:
            print(f"case {done - 1}: {failure}")
            with open(failure_path, "wb") as f:
                f.write(data)
            return 1
    texts.finish()
    print(f"cases={done} " + " ".join(f"{k}={v}" for k, v in sorted(outcomes.items())))
    return 0
