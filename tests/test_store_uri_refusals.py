"""A store URI with a parameter its form does not read is refused, naming the parameters that
form knows, before anything is opened: no writer claims the namespace, and what it holds still
reads back through the right URI. Each URI is tried in a child process."""

import textwrap

import pytest

from child_process_runs import run_child
from zelkra import Client

CHILD = textwrap.dedent("""
    import json, sys
    from zelkra import Client
    case = json.loads(sys.argv[1])
    out = {"error": None}
    try:
        Client(case["refused"])
    except Exception as e:
        out["error"] = [type(e).__name__, str(e)]
    client = Client(case["uri"])
    out["committed"] = sorted(r["name"] for r in client.cypher(
        "MATCH (p:P) RETURN p.name AS name").rows())
    print(json.dumps(out))
""")

FILE_KNOWN = "(known for file://: ns, namespace)"
S3_KNOWN = "(known for s3://: ns, namespace, region, endpoint, allow_http)"
GS_KNOWN = "(known for gs://: ns, namespace, service_account)"
AZ_KNOWN = "(known for az://: ns, namespace, endpoint, allow_http, use_emulator)"

# (refused URI with {root} for the namespace's directory, the ValueError's text).
CASES = [
    ("file://{root}?ns=a&mode=ro",
     "invalid URI 'file://{root}?ns=a&mode=ro': unknown parameter 'mode' " + FILE_KNOWN),
    ("file://{root}?namespace=a&readonly",
     "invalid URI 'file://{root}?namespace=a&readonly': unknown parameter 'readonly' "
     + FILE_KNOWN),
    ("file://{root}?NS=a",
     "invalid URI 'file://{root}?NS=a': unknown parameter 'NS' " + FILE_KNOWN),
    ("file://{root}?ns=a&region=x",
     "invalid URI 'file://{root}?ns=a&region=x': unknown parameter 'region' " + FILE_KNOWN),
    ("s3://bucket/p?ns=a&endpont=http://127.0.0.1:1",
     "invalid URI 's3://bucket/p?ns=a&endpont=http://127.0.0.1:1': unknown parameter "
     "'endpont' " + S3_KNOWN),
    ("s3://bucket?ns=a&use_emulator=true",
     "invalid URI 's3://bucket?ns=a&use_emulator=true': unknown parameter 'use_emulator' "
     + S3_KNOWN),
    ("gs://bucket?ns=a&region=eu",
     "invalid URI 'gs://bucket?ns=a&region=eu': unknown parameter 'region' " + GS_KNOWN),
    ("az://acct/c?ns=a&service_account=/k.json",
     "invalid URI 'az://acct/c?ns=a&service_account=/k.json': unknown parameter "
     "'service_account' " + AZ_KNOWN),
]


@pytest.fixture(scope="module")
def namespace(tmp_path_factory):
    root = tmp_path_factory.mktemp("uris")
    uri = f"file://{root}?ns=a"
    client = Client(uri)
    client.merge_nodes("P", [{"id": f"00000000-0000-4000-8000-00000000000{i}", "name": f"p{i}"}
                             for i in range(1, 4)])
    client.commit()
    del client
    return root, uri


@pytest.mark.parametrize("refused, text", CASES)
def test_unknown_uri_parameter_is_refused_naming_the_known_ones(namespace, refused, text):
    root, uri = namespace
    out = run_child(CHILD, {"refused": refused.format(root=root), "uri": uri})
    assert out["error"] == ["ValueError", text.format(root=root)]
    assert out["committed"] == ["p1", "p2", "p3"]
