"""SVCKIT32 from Python: the kit's automation objects called late-bound by
name (svckit32.automation), and a service layer over the kit with callbacks
for clients that connect, send lines, fall due and go (svckit32.Service).

    import svckit32

    service = svckit32.Service(name="Hello")

    @service.on_line
    def answer(client, line):
        client.send(line.upper())

    raise SystemExit(service.run())   # until Ctrl-C or SIGTERM
"""

from .automation import (ArgumentCountError, ArgumentOverflowError, ArgumentTypeError,
                         AutomationError, CreateError, Dispatch, MemberError, UnknownNameError,
                         create)
from .service import CLIENT_VALUES, Client, Gone, Service

__all__ = [
    "ArgumentCountError", "ArgumentOverflowError", "ArgumentTypeError", "AutomationError",
    "CLIENT_VALUES", "Client", "CreateError", "Dispatch", "Gone", "MemberError", "Service",
    "UnknownNameError", "create",
]
