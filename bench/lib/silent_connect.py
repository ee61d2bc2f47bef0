"""A connection from a loopback address that says nothing: the churn runs of
photo_server_network.sh open many, from many addresses, without waiting."""
import socket


def open_silent(source, port):
    """A non-blocking connection from `source` to the server on `port`; None when it cannot be made."""
    s = socket.socket()
    s.setblocking(False)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    except OSError:
        s.close()
        return None
    return s
