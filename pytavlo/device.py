"""Device codes: the host is DEV_CPU; accelerators are DEV_GPU_0, DEV_GPU_1, ... in order."""
from pytavlo._core import tavlo as _tavlo

DEV_CPU = _tavlo.DEV_CPU
DEV_GPU_0 = _tavlo.DEV_GPU_0
DEV_GPU_1 = DEV_GPU_0 + 1
DEV_GPU_2 = DEV_GPU_0 + 2
DEV_GPU_3 = DEV_GPU_0 + 3
DEV_GPU_4 = DEV_GPU_0 + 4
DEV_GPU_5 = DEV_GPU_0 + 5
DEV_GPU_6 = DEV_GPU_0 + 6
DEV_GPU_7 = DEV_GPU_0 + 7
DEV_GPU = DEV_GPU_0


def is_gpu(device) -> bool:
    return device is not None and device >= DEV_GPU_0


def get_readable_device_str(device) -> str:
    """The text of a device code for messages: "cpu" for DEV_CPU, "gpu:i" for DEV_GPU_0 + i."""
    if device == DEV_CPU:
        return "cpu"
    if isinstance(device, int) and device >= DEV_GPU_0:
        return "gpu:" + str(device - DEV_GPU_0)
    return str(device)
