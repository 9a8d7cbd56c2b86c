import subprocess
import sys


def test_layer_modules_import_without_torch():
    """The torch-backed layers load with torch hidden (torch is then a placeholder); the losses,
    which are torch code through and through, do not."""
    code = (
        "import sys\n"
        "class Block:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'torch' or name.startswith('torch.'):\n"
        "            raise ImportError('hidden')\n"
        "sys.meta_path.insert(0, Block())\n"
        "from pytavlo.backends_mock import TorchMock\n"
        "import importlib\n"
        "for name in ('pytavlo.nn.torch.sdpa', 'pytavlo.nn.torch.thornwick', 'pytavlo.nn.torch.brackwell',\n"
        "             'pytavlo.nn.torch.fennimore', 'pytavlo.nn.torch.embedding',\n"
        "             'pytavlo.qnn.vorp3.torch.skelvane', 'pytavlo.qnn.vorp3.torch.skelvane3'):\n"
        "    assert isinstance(importlib.import_module(name).torch, TorchMock), name\n"
        "for name in ('pytavlo.torch.trl.castelby', 'pytavlo.torch.trl.dunnivar', 'pytavlo.torch.trl.lindhurst'):\n"
        "    try:\n"
        "        importlib.import_module(name)\n"
        "    except ImportError:\n"
        "        pass\n"
        "    else:\n"
        "        raise SystemExit(name + ' imported without torch')\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
