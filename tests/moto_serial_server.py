"""Runs moto's S3 server answering one request at a time.

moto_server serves requests on many threads, and moto checks a create-only or conditional PUT
and stores the object in two steps; two racing creates could then both succeed. A real store
decides them atomically, and so does this server, by handling requests one after another.
"""

import sys

from moto.server import DomainDispatcherApplication, create_backend_app
from werkzeug.serving import run_simple


def main() -> None:
    host, port = sys.argv[1], int(sys.argv[2])
    app = DomainDispatcherApplication(create_backend_app)
    run_simple(host, port, app, threaded=False, use_reloader=False)


if __name__ == "__main__":
    main()
