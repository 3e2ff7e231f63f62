import qv_halvex_sdk.main_mod as m


def test_module_imports():
    assert m.__name__ == "qv_halvex_sdk.main_mod"
