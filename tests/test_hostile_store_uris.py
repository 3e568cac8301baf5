"""Hostile store URIs and special files through the Client: a clear error, nothing created
outside the named root, no password in any error text, never a hang."""

import os
import subprocess
import sys
import textwrap

import pytest

from zelkra import Client

PASSWORD = "PASSWORD"
USER_INFO = ("the endpoint must not contain user info (credentials); give credentials through "
             "the environment")


def all_paths(root):
    return sorted(os.path.join(d, n) for d, dirs, files in os.walk(root) for n in dirs + files)


def texts_of(error):
    """The texts of an exception and of every exception chained to it."""
    seen = []
    while error is not None and error not in seen:
        seen.append(error)
        error = error.__cause__ or error.__context__
    return [t for e in seen for t in (str(e), repr(e))]


# (uri with {root} for a fresh directory, exception, exact text with {root}).
HOSTILE_URIS = [
    ("file://{root}/victim\x00/../other?ns=x", ValueError,
     "invalid URI 'file://{root}/victim\x00/../other?ns=x': the URI contains the control "
     "character U+0000"),
    ("file://{root}/a\nb?ns=x", ValueError,
     "invalid URI 'file://{root}/a\nb?ns=x': the URI contains the control character U+000A"),
    ("file://{root}/a\x85b?ns=x", ValueError,
     "invalid URI 'file://{root}/a\x85b?ns=x': the URI contains the control character U+0085"),
    ("file://{root}/a?ns=x%00", ValueError,
     "invalid URI 'file://{root}/a?ns=x%00': query parameter 'ns' contains the control "
     "character U+0000"),
    ("memory://a\x1bb", ValueError,
     "invalid URI 'memory://a\x1bb': the URI contains the control character U+001B"),
    ("s3://bucket?ns=x&allow_http=true&endpoint=http://127.0.0.1:1%00/zbucket", ValueError,
     "invalid URI 's3://bucket?ns=x&allow_http=true&endpoint=http://127.0.0.1:1%00/zbucket': "
     "query parameter 'endpoint' contains the control character U+0000"),
    ("s3://buck\x00et?ns=x", ValueError,
     "invalid URI 's3://buck\x00et?ns=x': the URI contains the control character U+0000"),
    ("gs://bucket/pre%0Afix?ns=x", ValueError,
     "invalid URI 'gs://bucket/pre%0Afix?ns=x': the path contains the control character U+000A"),
    ("az://acct/c?ns=x&allow_http=true&endpoint=http://u:PASSWORD@127.0.0.1:1", ValueError,
     "invalid URI 'az://acct/c?ns=x&allow_http=true&endpoint=http://***@127.0.0.1:1': "
     + USER_INFO),
    ("s3://bucket?ns=x&allow_http=true&endpoint=http%3A%2F%2Fu%3APASSWORD%40127.0.0.1%3A1",
     ValueError,
     "invalid URI 's3://bucket?ns=x&allow_http=true&endpoint=http://***@127.0.0.1:1': "
     + USER_INFO),
    ("s3://u:PASSWORD@bucket", ValueError,
     "URI 's3://***@bucket' is missing required parameter: ns"),
]


@pytest.mark.parametrize("uri, error, text", HOSTILE_URIS)
def test_hostile_uri_is_refused_before_anything_is_opened(tmp_path, uri, error, text):
    root = tmp_path / "root"
    root.mkdir()
    before = all_paths(tmp_path)
    with pytest.raises(error) as info:
        Client(uri.format(root=root))
    assert type(info.value) is error
    assert str(info.value) == text.format(root=root)
    assert all_paths(tmp_path) == before
    assert not any(PASSWORD in t for t in texts_of(info.value))


@pytest.mark.parametrize("variable, uri, store", [
    ("AWS_ENDPOINT", "s3://bucket?ns=x&allow_http=true", "S3"),
    ("AZURE_STORAGE_ENDPOINT", "az://acct/c?ns=x&allow_http=true", "Azure"),
])
def test_endpoint_with_user_info_from_the_environment_is_refused(monkeypatch, variable, uri,
                                                                store):
    monkeypatch.delenv("AWS_ENDPOINT_URL", raising=False)
    monkeypatch.setenv(variable, "http://u:PASSWORD@127.0.0.1:1")
    with pytest.raises(RuntimeError) as info:
        Client(uri)
    assert str(info.value) == f"failed to open backend for '{uri}': {store} error: {USER_INFO}"
    assert not any(PASSWORD in t for t in texts_of(info.value))


# Run in a child process: a regression would wait for ever on a FIFO.
SPECIAL_FILE_CHILD = textwrap.dedent("""
    import os, socket, sys
    from zelkra import Client
    uri, path, kind = sys.argv[1:]
    if kind == "fifo":
        os.mkfifo(path)
    else:
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(path)
    try:
        client = Client(uri)
    except RuntimeError as e:
        print("error:", e)
    else:
        node = client.lookup_node("P", "00000000-0000-4000-8000-000000000001")
        print("opened:", node["properties"])
""")


@pytest.mark.parametrize("key, kind, outcome", [
    # A pointer decides the committed state: a special file there fails the open.
    ("manifest/pointer/p0000000000000001.json", "fifo",
     "error: zelkra storage error: object store error: LocalFileObjectStore error: key "
     "x/manifest/pointer/p0000000000000001.json is a FIFO, not a regular file"),
    ("manifest/pointer/p0000000000000001.json", "socket",
     "error: zelkra storage error: object store error: LocalFileObjectStore error: key "
     "x/manifest/pointer/p0000000000000001.json is a socket, not a regular file"),
    # The memtable snapshot only shortens the WAL replay: an unusable one is skipped.
    ("memtable_snapshot.bin", "fifo", "opened: {'a': 1}"),
])
def test_special_file_at_a_key_never_blocks_the_open(tmp_path, key, kind, outcome):
    root = tmp_path / "r"
    uri = f"file://{root}?ns=x"
    client = Client(uri)
    client.upsert_node("P", "00000000-0000-4000-8000-000000000001", {"a": 1})
    assert client.commit() == 1
    del client
    path = root / "x" / key
    if path.exists():
        path.unlink()
    done = subprocess.run([sys.executable, "-c", SPECIAL_FILE_CHILD, uri, str(path), kind],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == outcome
