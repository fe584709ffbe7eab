"""Ending a child process of a test: ask it to stop, give it time, then kill it."""

import subprocess


def stop_process(process, grace=10, ask=None, close_pipes=True):
    """Asks `process` to end (`ask`, SIGTERM unless given; one that reads its input is asked by
    closing that input), waits up to `grace` seconds, then kills it and waits for it. Closes its
    pipes unless told not to (a thread may still be reading one). Returns its exit status."""
    if process.poll() is None:
        (ask or process.terminate)()
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if close_pipes:
        for stream in (process.stdin, process.stdout, process.stderr):
            if stream is None:
                continue
            try:
                stream.close()
            except OSError:
                pass
    return process.returncode
