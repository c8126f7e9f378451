"""Python host for the Orvex stack, through its host API.

    import socket, orvex
    with orvex.Stack(socket.create_connection(("127.0.0.1", 5555))) as stack:
        delivered = stack.send(b"hello")  # true once every packet is acknowledged
        for message in stack.messages(timeout=5):
            print(message.id, message.kind.value, message.data)

The libraries are found in the folders named by ORVEX_LIBRARY_PATH, beside
the package, or by the system's loader.
"""

from ._version import __version__
from .stack import (Attributes, Kind, Message, PacketDescriptor, SendResult, Stack, StackError, TransportError,
                    decode_delivery, disable_trace, enable_trace)

__all__ = ["Attributes", "Kind", "Message", "PacketDescriptor", "SendResult", "Stack", "StackError", "TransportError",
           "decode_delivery", "disable_trace", "enable_trace"]
