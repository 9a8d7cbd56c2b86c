"""Transfers between the two processes of a pair (ranks 2k and 2k + 1), for the tests of the
controller's roads."""


def partner(rank):
    return rank + 1 if rank % 2 == 0 else rank - 1


def exchange(ctrl, road, sent, box, rank):
    """`sent` to the partner and the partner's message into `box`: by one send_recv ("send_recv"), or
    by send and recv ("send/recv"), the even process sending first. The odd process sends after its
    receive even when that raises: its partner waits for the message."""
    other = partner(rank)
    if road == "send_recv":
        ctrl.send_recv(sent, other, box, other)
    elif rank % 2 == 0:
        ctrl.send(sent, other)
        ctrl.recv(box, other)
    else:
        try:
            ctrl.recv(box, other)
        finally:
            ctrl.send(sent, other)
