import pytest

from veldra_duckdb.reasoners.predictive import predictive_nn

torch = pytest.importorskip("torch")
pytest.importorskip("torch_geometric")

NOT_AVAILABLE = (
    "GNN(device={option}) was requested but {kind} is not available in this PyTorch install. Available: {listed}. "
    "Training will NOT silently fall back to CPU -- pass device='cpu' if that is what you want."
)


@pytest.fixture
def no_accelerators(monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: False)


def test_accepted_options(monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    assert predictive_nn.resolve_torch_device(None) == torch.device("cpu")
    assert predictive_nn.resolve_torch_device("cpu") == torch.device("cpu")
    device = torch.device("cpu")
    assert predictive_nn.resolve_torch_device(device) is device
    assert predictive_nn.resolve_torch_device("cuda:7") == torch.device("cuda", 7)


@pytest.mark.parametrize(
    ("option", "kind", "listed", "cuda", "mps"),
    [
        ("cuda", "cuda", "cpu", False, False),
        ("cuda:0", "cuda", "cpu, mps", False, True),
        ("mps", "mps", "cpu, cuda", True, False),
        ("meta", "meta", "cpu", False, False),
        (torch.device("cuda", 1), "cuda", "cpu", False, False),
    ],
)
def test_unusable_kinds_are_refused(monkeypatch, option, kind, listed, cuda, mps):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: mps)
    expected = NOT_AVAILABLE.format(option=repr(option), kind=repr(kind), listed=listed)
    with pytest.raises(ValueError) as caught:
        predictive_nn.resolve_torch_device(option)
    assert str(caught.value) == expected


def test_mps_without_an_mps_back_end_is_refused_as_unavailable(monkeypatch, no_accelerators):
    monkeypatch.delattr(torch.backends, "mps")
    with pytest.raises(ValueError, match=r"'mps' is not available in this PyTorch install\. Available: cpu\."):
        predictive_nn.resolve_torch_device("mps")


@pytest.mark.parametrize("option", ["gpu", "", 2.5])
def test_unparseable_options_are_refused_with_torch_s_reason(no_accelerators, option):
    try:
        torch.device(option)
    except (RuntimeError, TypeError) as err:
        reason = str(err)
    with pytest.raises(ValueError) as caught:
        predictive_nn.resolve_torch_device(option)
    assert str(caught.value) == (
        f"GNN(device={option!r}) is not a device string PyTorch understands "
        f'(expected e.g. "cpu", "cuda", "cuda:0", "mps"): {reason}'
    )
    assert caught.value.__cause__ is None and caught.value.__suppress_context__
