"""The exception of the package."""


class QuarloError(Exception):
    """A command of the driver failed.

    text: the driver's own text, as GetLastQuarloString gives it (trailing newline included), or,
    for a failure the driver reports only through its print hook, the last message it printed.
    code: the negative result of the call when it returned one, else None.
    command: the name of the call.
    """

    def __init__(self, command, text, code=None):
        self.command = command
        self.text = text
        self.code = code
        shown = text.strip() or "failed"
        if code is not None:
            shown = f"{shown} ({code})"
        super().__init__(f"{command}: {shown}")
