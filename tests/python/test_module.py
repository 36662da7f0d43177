import zuziz


def test_module_attributes():
    assert zuziz.__doc__ == "VectorDB - High-performance vector database for Vovedu"
    assert zuziz.__version__ == "1.0.0"
