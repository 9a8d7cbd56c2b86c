"""DLPack import of torch tensors: every shared dtype and strided view, memory shared both ways."""
import pytest

torch = pytest.importorskip("torch")

from pytavlo.utils.dlpack import from_dlpack  # noqa: E402

DTYPES = [torch.bool, torch.uint8, torch.int8, torch.int16, torch.int32, torch.int64, torch.float32, torch.float64,
          torch.complex64, torch.complex128, torch.bfloat16]
VIEWS = {
    "contiguous": lambda a: a,
    "transposed": lambda a: a.transpose(0, 2),
    "strided_slice": lambda a: a[1:, ::2, 1:4],
    "expanded": lambda a: a[:, :1, :].expand(3, 4, 5),
    "offset_row": lambda a: a[2],
    "scalar": lambda a: a[1, 2, 3],
    "empty": lambda a: a[:, :0],
}


def _source(dtype):
    x = torch.randn(3, 4, 5, generator=torch.Generator().manual_seed(0), dtype=torch.float64) * 10
    return (torch.complex(x, -x / 2) if dtype.is_complex else x).to(dtype)


@pytest.mark.parametrize("view", list(VIEWS))
@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_torch_views_round_trip_with_their_values_and_strides(dtype, view):
    src = VIEWS[view](_source(dtype))
    back = torch.from_dlpack(from_dlpack(src))
    assert back.dtype == src.dtype and back.shape == src.shape and torch.equal(back, src)
    if src.numel() > 1:
        assert back.stride() == src.stride() and back.data_ptr() == src.data_ptr()


def test_memory_is_shared_both_ways():
    base = torch.zeros(4, 3, dtype=torch.float64)
    core = from_dlpack(base.t())
    base[1, 2] = 7.0
    out = torch.from_dlpack(core)
    assert out[2, 1] == 7.0
    out[0, 3] = -1.0
    assert base[3, 0] == -1.0


def test_pending_negation_is_refused():
    """The imaginary part of a conjugated view holds the unnegated values in memory; DLPack cannot say so."""
    z = torch.tensor([1 + 2j, 3 - 4j])
    with pytest.raises(BufferError, match="negative bit"):
        from_dlpack(z.conj().imag)
    assert torch.from_dlpack(from_dlpack(z.conj().imag.resolve_neg())).tolist() == [-2.0, 4.0]
