"""Each test runs in a child process of its own: the stack is one per
process and keeps its state until the process ends.

The parent forks before any test has loaded the stack (the binding loads
it on first use), so no thread of the stack is ever forked."""

import json
import os
import signal
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

CHILD_TIME_LIMIT = 60  # seconds, for each test; CTest bounds the whole run as well


def _run_in_child(item):
    from _pytest.runner import runtestprotocol

    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        status = 0
        try:
            reports = runtestprotocol(item, log=False)
            data = [item.config.hook.pytest_report_to_serializable(config=item.config, report=r) for r in reports]
            with os.fdopen(write_end, "w") as out:
                json.dump(data, out)
        except BaseException:
            status = 1
        # The stack's threads are still running: leave without the
        # interpreter's teardown, as the test's own process would at its end.
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)
    os.close(write_end)
    signal.signal(signal.SIGALRM, lambda *_: os.kill(pid, signal.SIGKILL))
    signal.alarm(CHILD_TIME_LIMIT)
    with os.fdopen(read_end) as src:
        text = src.read()
    _, status = os.waitpid(pid, 0)
    signal.alarm(0)
    if text:
        return [item.config.hook.pytest_report_from_serializable(config=item.config, data=d) for d in json.loads(text)]
    from _pytest.reports import TestReport

    why = f"the test's process ended with status {status} before it reported (killed after {CHILD_TIME_LIMIT} s?)"
    return [TestReport(item.nodeid, item.location, {}, "failed", why, "call", [])]


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    for report in _run_in_child(item):
        item.ihook.pytest_runtest_logreport(report=report)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True
