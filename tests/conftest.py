import pytest

from cloud_servers import ServerSet


@pytest.fixture(scope="session")
def cloud_servers():
    servers = ServerSet()
    yield servers
    servers.close()
