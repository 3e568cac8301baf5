"""Runs moto's S3 server answering one request at a time.

moto_server serves requests on many threads, and moto checks a create-only or conditional PUT
and stores the object in two steps; two racing creates could then both succeed. A real store
decides them atomically, and so does this server, by handling requests one after another.

moto's dispatcher finds the service of every request anew, listing its own package folders
each time: about half of the server's time per small request. That lookup depends on the host
text alone, so it is kept per host here; every request still takes moto's own road.

Answered requests are not logged (about a sixteenth of the server's time for a small ranged
GET, in tests that read thousands of them); server errors still are.
"""

import functools
import sys

from moto.server import DomainDispatcherApplication, create_backend_app
from werkzeug.serving import WSGIRequestHandler, run_simple


class KeptLookupDispatcher(DomainDispatcherApplication):
    @functools.cache
    def get_backend_for_host(self, host):
        return super().get_backend_for_host(host)


class ErrorsOnlyHandler(WSGIRequestHandler):
    def log_request(self, code="-", size="-"):
        if str(getattr(code, "value", code)).startswith("5"):
            super().log_request(code, size)


def main() -> None:
    host, port = sys.argv[1], int(sys.argv[2])
    app = KeptLookupDispatcher(create_backend_app)
    run_simple(host, port, app, threaded=False, use_reloader=False,
               request_handler=ErrorsOnlyHandler)


if __name__ == "__main__":
    main()
