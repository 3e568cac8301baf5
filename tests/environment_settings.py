"""Sets environment variables for the length of a block and puts back what was there before: the
store reads its switches from the environment when a table is written or a statement runs."""

import contextlib
import os


@contextlib.contextmanager
def environment(settings):
    saved = {name: os.environ.get(name) for name in settings}
    os.environ.update(settings)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def set_switches(monkeypatch, switches):
    """Sets each switch given a value and unsets each given None, for the rest of the test."""
    for name, value in switches.items():
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
