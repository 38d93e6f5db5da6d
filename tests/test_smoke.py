import _orvex


def test_module_imports():
    assert _orvex.__doc__ == ""
