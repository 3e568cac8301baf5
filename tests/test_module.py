import os
import subprocess
import sys

import zelkra


def test_version():
    assert zelkra.__version__ == "2.6.14"


def test_interpreter_openssl_works_after_import():
    # The module loads OpenSSL (for the cloud stores) beside pyarrow's libraries, which carry
    # OpenSSL symbols of their own; the interpreter's hashlib must still work when it is
    # imported afterwards. A fresh interpreter, since this one has imported hashlib already.
    script = "import zelkra, hashlib; print(hashlib.sha256(b'x').hexdigest()[:8])"
    flags = ["-S"] if sys.flags.no_site else []
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, *flags, "-c", script], env=env,
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "2d711642\n"), done.stderr
