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
