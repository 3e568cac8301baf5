"""Client construction, argument binding and the small inspection methods."""

import pytest

import zelkra
from zelkra import _lib
from zelkra._lib import Client


def test_module_names():
    present = [n for n in ("Client", "QueryResult", "__version__") if hasattr(_lib, n)]
    assert _lib.__all__ == present
    assert zelkra.Client is Client
    assert repr(Client) == "<class 'zelkra.Client'>"
    assert Client.__text_signature__ == "(uri, cache_bytes=None)"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "Client.__new__() missing 1 required positional argument: 'uri'"),
        (
            ("memory://a", 1, 2),
            {},
            "Client.__new__() takes from 1 to 2 positional arguments but 3 were given",
        ),
        (
            ("memory://a",),
            {"uri": "memory://b"},
            "Client.__new__() got multiple values for argument 'uri'",
        ),
        ((), {"url": "memory://a"}, "Client.__new__() got an unexpected keyword argument 'url'"),
        ((7,), {}, "argument 'uri': 'int' object cannot be converted to 'PyString'"),
        ((b"memory://a",), {}, "argument 'uri': 'bytes' object cannot be converted to 'PyString'"),
        (
            ("memory://a", 1.0),
            {},
            "argument 'cache_bytes': 'float' object cannot be interpreted as an integer",
        ),
        (
            ("memory://a",),
            {"cache_bytes": "64"},
            "argument 'cache_bytes': 'str' object cannot be interpreted as an integer",
        ),
    ],
)
def test_constructor_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Client(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("cache_bytes", [-1, 2**64])
def test_cache_bytes_out_of_range_is_overflow_without_prefix(cache_bytes):
    with pytest.raises(OverflowError) as info:
        Client("memory://a", cache_bytes)
    assert "argument" not in str(info.value)


@pytest.mark.parametrize("kwargs", [{}, {"cache_bytes": None}, {"cache_bytes": 67108864},
                                    {"cache_bytes": 0}, {"cache_bytes": True}])
def test_cache_bytes_accepted(kwargs):
    client = Client(uri="memory://fresh", **kwargs)
    assert client.cache_stats() == (0, 0, 0, 0)


def test_uri_with_lone_surrogate_is_unicode_error():
    with pytest.raises(UnicodeEncodeError):
        Client("memory://a\udc80")


@pytest.mark.parametrize(
    "uri, error, start",
    [
        ("http://host/x", ValueError, "unsupported URI scheme 'http://host/x'. Supported: "),
        ("memory://", ValueError, "invalid URI 'memory://': "),
        ("file:///tmp/x", ValueError, "URI 'file:///tmp/x' is missing required parameter: ns"),
        ("memory://Acme", ValueError, "bad namespace 'Acme': "),
        ("s3://bucket?ns=Bad_ns", ValueError, "bad namespace 'Bad_ns': "),
    ],
)
def test_uri_errors(uri, error, start):
    with pytest.raises(error) as info:
        Client(uri)
    assert type(info.value) is error
    assert str(info.value).startswith(start)


def test_backend_that_cannot_open_is_runtime_error(tmp_path):
    not_a_dir = tmp_path / "plain-file"
    not_a_dir.write_bytes(b"")
    uri = f"file://{not_a_dir}?ns=a"
    with pytest.raises(RuntimeError) as info:
        Client(uri)
    assert type(info.value) is RuntimeError
    assert str(info.value).startswith(f"failed to open backend for '{uri}': ")


def test_prefix_and_store_text(tmp_path):
    cases = [
        ("memory://acme", "acme", "InMemory"),
        (f"file://{tmp_path}?ns=tenant-1", "tenant-1", f"LocalFileObjectStore({tmp_path})"),
        (f"file://{tmp_path}/sub?namespace=t2", "t2", f"LocalFileObjectStore({tmp_path}/sub)"),
    ]
    for uri, prefix, store in cases:
        client = Client(uri)
        assert (client.namespace_prefix(), client.store_repr()) == (prefix, store), uri
    assert (tmp_path / "sub").is_dir()


@pytest.mark.parametrize("method", ["cache_stats", "namespace_prefix", "store_repr"])
def test_methods_without_parameters_refuse_arguments(method):
    client = Client("memory://a")
    with pytest.raises(TypeError) as info:
        getattr(client, method)(1)
    assert str(info.value) == f"Client.{method}() takes no arguments (1 given)"
    with pytest.raises(TypeError) as info:
        getattr(client, method)(x=1)
    assert str(info.value) == f"Client.{method}() takes no keyword arguments"
    assert getattr(Client, method).__text_signature__ == "($self)"


def test_methods_refuse_a_foreign_receiver():
    with pytest.raises(TypeError):
        Client.store_repr(object())


def test_subclass_gets_a_working_client():
    class Mine(Client):
        pass

    client = Mine("memory://sub")
    assert type(client) is Mine
    assert client.namespace_prefix() == "sub"


class IndexRaising:
    """An integer conversion hook failing with a message the UTF-8 codec refuses."""

    def __index__(self):
        raise TypeError("no index for b'\\xff' decoded as '\udcff'")


class OddQualname:
    __qualname__ = "Odd\udcff"


class LabelsRaising(list):
    def __iter__(self):
        raise TypeError("labels from '\udcff'")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Client("memory://a", cache_bytes=IndexRaising()),
         "argument 'cache_bytes': no index for b'\\xff' decoded as '\udcff'"),
        (lambda: Client("memory://a").upsert_node_with_labels(LabelsRaising(), "x", {}),
         "argument 'labels': labels from '\udcff'"),
        (lambda: Client("memory://a", **{"uri\udcff": 1}),
         "Client.__new__() got an unexpected keyword argument 'uri\udcff'"),
        (lambda: Client(OddQualname()),
         "argument 'uri': 'Odd\udcff' object cannot be converted to 'PyString'"),
    ],
)
def test_messages_keep_text_that_utf8_cannot_encode(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, error, part",
    [
        (lambda: Client("memory://nul").lookup_node("L", "ab\x00cd"), ValueError,
         "invalid UUID 'ab\x00cd': "),
        (lambda: Client("bogus://a\x00b"), ValueError, "unsupported URI scheme 'bogus://a\x00b'"),
    ],
)
def test_messages_keep_nul_characters_of_the_text_they_quote(call, error, part):
    with pytest.raises(error) as info:
        call()
    assert part in str(info.value)
