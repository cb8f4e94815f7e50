"""recdump.Error: a failure with the one-line text recdump prints."""

import re

# A read failure's line ends with the record's place, and perhaps a hint.
_FRAME = re.compile(
    r"\[(.*?)\] - Error: \[(.*?)\] - Description: \[(.*)\]"
    r"(?: \(record \d+ at offset \d+\))?(?:; .*)?",
    re.DOTALL,
)


class Error(Exception):
    """A record file could not be read or written.

    str(error) is the line the command line prints on standard error. Texts in
    the three-part form "[operation] - Error: [kind] - Description:
    [description]" fill the attributes of the same names; other texts (such as
    "Cannot unpack") leave them None. path is the file concerned.
    """

    def __init__(self, message, path=None):
        super().__init__(message, path)
        self.message = message
        self.path = path
        frame = _FRAME.fullmatch(message)
        self.operation, self.kind, self.description = frame.groups() if frame else (None,) * 3

    def __str__(self):
        return self.message
