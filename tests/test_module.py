import zelkra


def test_version():
    assert zelkra.__version__ == "2.6.14"
