"""The simulator engine shared by ``pymorsk3`` (v3) and ``pymorsk`` (v2)."""
