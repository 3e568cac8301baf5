"""Quickstart: write a small graph, commit it, reopen the namespace and read it back."""

import tempfile
import uuid

import zelkra

with tempfile.TemporaryDirectory() as folder:
    uri = f"file://{folder}?ns=quickstart"
    ada, alan = str(uuid.uuid4()), str(uuid.uuid4())

    client = zelkra.Client(uri)
    client.merge_nodes("Person", [
        {"id": ada, "name": "Ada", "born": 1815},
        {"id": alan, "name": "Alan", "born": 1912},
    ])
    client.upsert_edge("INSPIRED", ada, alan, {"via": "notes"})
    print("committed up to LSN", client.commit())
    del client  # staged writes would be lost here; committed ones are durable

    client = zelkra.Client(uri)
    print(client.lookup_node("Person", ada))
    for edge in client.out_edges("INSPIRED", ada):
        print(edge)
    print(client.scan_label_arrow("Person").select(["name", "born"]).to_pylist())
