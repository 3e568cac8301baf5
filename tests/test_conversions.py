"""Argument binding and value conversions of the Client methods, through the test-only probe."""

import datetime

import pytest

probe = pytest.importorskip("zelkra._conversion_probe")

U = "6fa459ea-ee8a-3ca4-894e-db77e160355e"
V = "00000000-0000-0000-0000-0000000000ff"


class FloatLike:
    def __float__(self):
        return 0.25


class IndexLike:
    def __index__(self):
        return 3


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, "Null"),
        (True, "Bool(true)"),
        (False, "Bool(false)"),
        (7, "I64(7)"),
        (-(2**63), "I64(-9223372036854775808)"),
        (IndexLike(), "I64(3)"),
        (7.5, "F64(7.5)"),
        (-1.0, "F64(-1.0)"),
        (2**63, "F64(9.223372036854776e18)"),
        (FloatLike(), "F64(0.25)"),
        ("x", 'Str("x")'),
        ("1.5", 'Str("1.5")'),
        (b"x\x00\xff", "Bytes([120, 0, 255])"),
        ([1, 2.5], "Vec([1.0, 2.5])"),
        ((1, 2.5), "Vec([1.0, 2.5])"),
        ([], "Vec([])"),
        (range(3), "Vec([0.0, 1.0, 2.0])"),
        (bytearray(b"\x01\x02"), "Vec([1.0, 2.0])"),
        (memoryview(b"\x03"), "Vec([3.0])"),
        ([0.1], "Vec([0.1])"),
        ([1e300, -1e300], "Vec([inf, -inf])"),
        ([True, IndexLike()], "Vec([1.0, 3.0])"),
    ],
)
def test_property_value(value, expected):
    assert probe.property_value(value) == expected


class Overstated(list):
    """A sequence whose reported length is far beyond its items."""

    def __len__(self):
        return 2**60


def test_reported_length_only_presizes():
    assert probe.property_value(Overstated([1.0, 2.0])) == "Vec([1.0, 2.0])"
    args = probe.method_args("upsert_node_with_labels", Overstated(["A"]), U, {})
    assert args["labels"] == ["A"]


def test_numpy_scalars():
    np = pytest.importorskip("numpy")
    assert probe.property_value(np.bool_(True)) == "Bool(true)"
    assert probe.property_value(np.int64(5)) == "I64(5)"
    assert probe.property_value(np.float32(1.5)) == "F64(1.5)"


@pytest.mark.parametrize(
    "value, type_name",
    [
        (10**400, "int"),
        ({"a": 1}, "dict"),
        ({1}, "set"),
        (["a"], "list"),
        ([1, None], "list"),
        ("a\udc80", "str"),
        (object(), "object"),
    ],
)
def test_unsupported_property_value(value, type_name):
    with pytest.raises(ValueError) as info:
        probe.property_value(value)
    assert str(info.value) == f"unsupported Python value: {type_name}"


@pytest.mark.parametrize(
    "tagged, expected",
    [
        ("null", None),
        ("true", True),
        ("-5", -5),
        ("2.5", 2.5),
        ('"x"', "x"),
        ('{"$bytes":[0,255]}', b"\x00\xff"),
        ("[0.5,1.0]", [0.5, 1.0]),
        ('{"$i8vec":[0.5,[-128,127]]}', [-64.0, 63.5]),
        ('{"$date":0}', datetime.date(1970, 1, 1)),
        ('{"$date":-1}', datetime.date(1969, 12, 31)),
        ('{"$date":19724}', datetime.date(2024, 1, 2)),
        ('{"$datetime":0}', datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)),
        (
            '{"$datetime":1704164645000006}',
            datetime.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=datetime.timezone.utc),
        ),
        (
            '{"$datetime":-1}',
            datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=datetime.timezone.utc),
        ),
        ('{"$list":[1,"x",null,{"$date":0}]}', [1, "x", None, datetime.date(1970, 1, 1)]),
        ('{"$map":{"b":1,"a":{"$list":[]}}}', {"a": [], "b": 1}),
    ],
)
def test_value_to_python(tagged, expected):
    result = probe.value_from_tagged_json(tagged)
    assert result == expected
    assert type(result) is type(expected)
    if isinstance(expected, datetime.datetime):
        assert result.tzinfo is datetime.timezone.utc
    if isinstance(expected, dict):
        assert list(result) == sorted(expected)


@pytest.mark.parametrize("tagged", ['{"$date":3000000}', '{"$date":-800000}'])
def test_date_beyond_python_range_is_value_error(tagged):
    with pytest.raises(ValueError):
        probe.value_from_tagged_json(tagged)


@pytest.mark.parametrize("value", [None, True, 7, 7.5, "x", b"x", [0.5, 2.0]])
def test_property_round_trip(value):
    result = probe.property_round_trip(value)
    assert result == value and type(result) is type(value)


def test_property_dict_orders_names_and_refuses_non_str_keys():
    assert probe.properties({"b": 1, "a": "x", "é": None}) == (
        'Map({"a": Str("x"), "b": I64(1), "é": Null})'
    )
    with pytest.raises(TypeError) as info:
        probe.properties({"a": 1, 1: 2})
    assert str(info.value) == "'int' object cannot be converted to 'PyString'"
    with pytest.raises(ValueError) as info:
        probe.properties({"a": {"nested": 1}})
    assert str(info.value) == "unsupported Python value: dict"


class DictSubclass(dict):
    pass


@pytest.mark.parametrize(
    "props",
    [
        {},
        {"b": 1, "a": "x", "é": None, "c": 2.5, "d": True, "e": 2**70},
        {"a": 1, "b": IndexLike(), "c": "after the hook"},
        {"a": 1, "b": "\ud800", "c": FloatLike()},
        {"a": "x", 1: 2},
        {"a": [1, 2], "b": -(2**63)},
    ],
)
def test_property_dict_reads_the_same_straight_and_through_a_snapshot(props):
    # A dict subclass is always read through a snapshot of its items; a plain dict of plain
    # values straight: both give the same map, or the same error.
    def outcome(d):
        try:
            return probe.properties(d)
        except (TypeError, ValueError) as e:
            return (type(e), str(e))

    assert outcome(props) == outcome(DictSubclass(props))


def test_property_dict_changed_by_a_value_hook_is_read_as_it_was():
    props = {"a": 1}

    class Mutating:
        def __float__(self):
            props.clear()
            props.update({f"k{i}": i for i in range(100)})
            return 1.0

    props["b"] = Mutating()
    assert probe.properties(props) == 'Map({"a": I64(1), "b": F64(1.0)})'


@pytest.mark.parametrize(
    "text",
    [
        "6fa459eaee8a3ca4894edb77e160355e",
        "6fa459ea-ee8a-3ca4-894e-db77e160355e",
        "6FA459EA-EE8A-3CA4-894E-DB77E160355E",
        "{6fa459ea-ee8a-3ca4-894e-db77e160355e}",
        "urn:uuid:6fa459ea-ee8a-3ca4-894e-db77e160355e",
    ],
)
def test_uuid_forms(text):
    assert probe.uuid(text) == U


@pytest.mark.parametrize(
    "text",
    ["6fa459ea-ee8a-3ca4-894e-db77e160355", "", "6fa459ea-ee8a-3ca4-894e-db77e160355g", "x" * 36],
)
def test_invalid_uuid(text):
    with pytest.raises(ValueError) as info:
        probe.uuid(text)
    assert str(info.value).startswith(f"invalid UUID '{text}': ")
    assert len(str(info.value)) > len(f"invalid UUID '{text}': ")


@pytest.mark.parametrize(
    "method, args, kwargs, error, message",
    [
        ("upsert_node", ("L", U), {}, TypeError,
         "Client.upsert_node() missing 1 required positional argument: 'properties'"),
        ("upsert_node", (), {}, TypeError,
         "Client.upsert_node() missing 3 required positional arguments: "
         "'label', 'id', and 'properties'"),
        ("tombstone_node", (), {}, TypeError,
         "Client.tombstone_node() missing 2 required positional arguments: 'label' and 'id'"),
        ("upsert_node", ("L", U, {}, 1), {}, TypeError,
         "Client.upsert_node() takes 3 positional arguments but 4 were given"),
        ("scan_label", ("L", "M"), {}, TypeError,
         "Client.scan_label() takes 1 positional arguments but 2 were given"),
        ("load_parquet_nodes", ("L", "p", 0, 1), {}, TypeError,
         "Client.load_parquet_nodes() takes from 2 to 3 positional arguments but 4 were given"),
        ("upsert_node", ("L", U, {}), {"label": "M"}, TypeError,
         "Client.upsert_node() got multiple values for argument 'label'"),
        ("upsert_node", ("L", U, {}), {"lable": "M"}, TypeError,
         "Client.upsert_node() got an unexpected keyword argument 'lable'"),
        ("upsert_node", (1, U, {}), {}, TypeError,
         "argument 'label': 'int' object cannot be converted to 'PyString'"),
        ("upsert_node", ("L", U, [("a", 1)]), {}, TypeError,
         "argument 'properties': 'list' object cannot be converted to 'PyDict'"),
        # Type checks of every argument come before the UUID parse, which comes before the
        # property conversion.
        ("upsert_node", ("L", "bad", None), {}, TypeError,
         "argument 'properties': 'NoneType' object cannot be converted to 'PyDict'"),
        ("upsert_node", ("L", "bad", {"a": {}}), {}, ValueError, "invalid UUID 'bad': "),
        ("upsert_node", ("L", U, {"a": {}}), {}, ValueError, "unsupported Python value: dict"),
        ("upsert_node", ("L", U, {2: 1}), {}, TypeError,
         "'int' object cannot be converted to 'PyString'"),
        ("upsert_edge", ("T", U, "bad-dst", {}), {}, ValueError, "invalid UUID 'bad-dst': "),
        ("upsert_edge", ("T", "bad-src", "bad-dst", {}), {}, ValueError,
         "invalid UUID 'bad-src': "),
        ("tombstone_edge", ("T", U, 5), {}, TypeError,
         "argument 'dst': 'int' object cannot be converted to 'PyString'"),
        ("in_edges", ("T", None), {}, TypeError,
         "argument 'dst': 'NoneType' object cannot be converted to 'PyString'"),
        ("upsert_node_with_labels", ("A", U, {}), {}, TypeError,
         "argument 'labels': a str cannot be taken as a list of labels"),
        ("upsert_node_with_labels", (3, U, {}), {}, TypeError,
         "argument 'labels': 'int' object cannot be converted to 'Sequence'"),
        ("upsert_node_with_labels", (["A", 1], U, {}), {}, TypeError,
         "argument 'labels': 'int' object cannot be converted to 'PyString'"),
        ("merge_nodes", ("L", ({"id": U},)), {}, TypeError,
         "argument 'rows': 'tuple' object cannot be converted to 'PyList'"),
        ("load_parquet_nodes", ("L", "p", 2.0), {}, TypeError,
         "argument 'commit_every': 'float' object cannot be interpreted as an integer"),
        ("load_parquet_nodes", ("L", "p", -1), {}, OverflowError,
         "can't convert negative int to unsigned"),
        ("load_vault", ("v",), {"prune": 1}, TypeError,
         "argument 'prune': 'int' object cannot be converted to 'PyBool'"),
        ("load_vault", (), {"placeholders": True}, TypeError,
         "Client.load_vault() missing 1 required positional argument: 'path'"),
    ],
)
def test_method_argument_errors(method, args, kwargs, error, message):
    with pytest.raises(error) as info:
        probe.method_args(method, *args, **kwargs)
    assert type(info.value) is error
    assert str(info.value).startswith(message)
    if not message.endswith(": "):
        assert str(info.value) == message


@pytest.mark.parametrize(
    "method, args, kwargs, expected",
    [
        ("upsert_node", (), {"properties": {"b": 2, "a": True}, "id": U.upper(), "label": "L"},
         {"label": "L", "id": U, "properties": 'Map({"a": Bool(true), "b": I64(2)})'}),
        ("upsert_node_with_labels", (("B", "A", "B"), U, {}), {},
         {"labels": ["B", "A", "B"], "id": U, "properties": "Map({})"}),
        ("upsert_node_with_labels", ([], U, {}), {},
         {"labels": [], "id": U, "properties": "Map({})"}),
        ("lookup_node", ("L",), {"id": U}, {"label": "L", "id": U}),
        ("upsert_edge", ("T", U, V, {"w": 0.5}), {},
         {"edge_type": "T", "src": U, "dst": V, "properties": 'Map({"w": F64(0.5)})'}),
        ("tombstone_edge", ("T", U, V), {}, {"edge_type": "T", "src": U, "dst": V}),
        ("out_edges", ("T",), {"src": U}, {"edge_type": "T", "node": U}),
        ("scan_edge_type", (), {"edge_type": "T"}, {"name": "T"}),
        ("load_parquet_edges", ("T", "/p"), {}, {"name": "T", "path": "/p", "commit_every": 0}),
        ("load_parquet_nodes", ("L", "/p"), {"commit_every": True},
         {"name": "L", "path": "/p", "commit_every": 1}),
        ("load_vault", ("/v",), {},
         {"path": "/v", "label": "Note", "edge_type": "LINKS_TO", "commit_every": 1000,
          "prune": False, "placeholders": False}),
        ("load_vault", ("/v", None, "E", 5), {"prune": True, "placeholders": None},
         {"path": "/v", "label": "Note", "edge_type": "E", "commit_every": 5,
          "prune": True, "placeholders": False}),
    ],
)
def test_method_arguments(method, args, kwargs, expected):
    assert probe.method_args(method, *args, **kwargs) == expected


def test_merge_rows():
    nodes = probe.method_args(
        "merge_nodes", "L", [{"id": U, "src": 1, "b": "x"}, {"id": U, "a": None}]
    )
    assert nodes == {
        "label": "L",
        "rows": [
            {"id": U, "properties": 'Map({"b": Str("x"), "src": I64(1)})'},
            {"id": U, "properties": 'Map({"a": Null})'},
        ],
    }
    edges = probe.method_args("merge_edges", "T", [{"src": U, "dst": V, "id": 1}])
    assert edges == {
        "edge_type": "T",
        "rows": [{"src": U, "dst": V, "properties": 'Map({"id": I64(1)})'}],
    }
    assert probe.method_args("merge_nodes", "L", []) == {"label": "L", "rows": []}


@pytest.mark.parametrize(
    "method, rows, error, message",
    [
        ("merge_nodes", [3], ValueError, "row #0 is not a dict"),
        ("merge_nodes", [{"id": U}, {"x": 1}], ValueError,
         "row #1 is missing the required 'id' key (UUID string)"),
        ("merge_nodes", [{"id": None}], ValueError, "row #0 'id' is not a string"),
        ("merge_nodes", [{"id": U}, {"id": "nope"}], ValueError, "invalid UUID 'nope': "),
        ("merge_nodes", [{"id": U, "p": {1}}], ValueError, "unsupported Python value: set"),
        ("merge_nodes", [{"id": U, 5: 1}], TypeError,
         "'int' object cannot be converted to 'PyString'"),
        ("merge_edges", [{"src": U}], ValueError, "row #0 is missing 'dst'"),
        ("merge_edges", [{"dst": U}], ValueError, "row #0 is missing 'src'"),
        ("merge_edges", [{"src": 1, "dst": U}], TypeError,
         "'int' object cannot be converted to 'PyString'"),
        ("merge_edges", [{"src": U, "dst": "x"}], ValueError, "invalid UUID 'x': "),
    ],
)
def test_merge_row_errors(method, rows, error, message):
    with pytest.raises(error) as info:
        probe.method_args(method, "X", rows)
    assert type(info.value) is error
    assert str(info.value).startswith(message)
    if not message.endswith(": "):
        assert str(info.value) == message


def test_a_write_refused_by_the_writer_is_a_value_error_with_its_text():
    text = 'Person.email = Str("a@x") appears on two ids in the same merge_nodes batch (unique constraint)'
    with pytest.raises(ValueError) as info:
        probe.raise_constraint_violation(text)
    assert type(info.value) is ValueError
    assert str(info.value) == text


def test_merge_rows_stop_at_a_list_shortened_during_conversion():
    rows = []

    class Shrinking:
        def __float__(self):
            del rows[1:]
            return 1.0

    rows.extend([{"id": U, "p": Shrinking()}, {"id": V}, {"id": V}])
    result = probe.method_args("merge_nodes", "L", rows)
    assert [r["id"] for r in result["rows"]] == [U]
