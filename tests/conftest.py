import gc

import pytest

from toramic_transpiler.core import IndexMap, ProblemData


@pytest.fixture
def d():
    """Problem data without placeholders."""
    return ProblemData({}, {}, [])


@pytest.fixture
def vm():
    """An empty index map."""
    return IndexMap({}, 0, {}, {})


@pytest.fixture
def collect_models_between_tests():
    """A mip model lives in reference cycles. Freed by the collector in the
    middle of a solver call it can hang, so it is freed here, between tests."""
    gc.disable()
    yield
    gc.enable()
    gc.collect()
