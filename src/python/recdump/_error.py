"""recdump.Error: a failure with the one-line text recdump prints."""

import functools
import re

# A read failure's line ends with the record's place, and perhaps a hint.
_FRAME = re.compile(
    r"\[(.*?)\] - Error: \[(.*?)\] - Description: \[(.*)\]"
    r"(?: \(record \d+ at offset \d+\))?(?:; .*)?",
    re.DOTALL,
)

# How a failure of the system names errno's number and text.
_SYSTEM = re.compile(r", error (\d+) \(([^()]*)\)")


class Error(Exception):
    """A record file could not be read or written.

    str(error) is the line the command line prints on standard error. Texts in
    the three-part form "[operation] - Error: [kind] - Description:
    [description]" fill the attributes of the same names; other texts (such as
    "Cannot unpack") leave them None. path is the file concerned.

    A failure of the system (one that names errno) is also the OSError that
    errno selects, such as FileNotFoundError, with errno, strerror and
    filename (the path) set.
    """

    def __new__(cls, message, path=None):
        system = _SYSTEM.search(message) if cls is Error else None
        if not system:
            return super().__new__(cls, message, path)
        number, text = int(system[1]), system[2]
        # OSError's own __new__ sets errno, strerror and filename from these.
        cls = _system_error(type(OSError(number, text)))
        return super(Error, cls).__new__(cls, number, text, path)

    def __init__(self, message, path=None):
        super().__init__(message, path)  # ignored by OSError, whose __new__ did its part
        self.args = (message, path)
        self.message = message
        self.path = path
        frame = _FRAME.fullmatch(message)
        self.operation, self.kind, self.description = frame.groups() if frame else (None,) * 3

    def __str__(self):
        return self.message

    def __reduce__(self):
        return Error, self.args


@functools.lru_cache(maxsize=None)
def _system_error(base):
    """recdump.Error that is also `base`, an OSError class."""
    return type("Error", (Error, base), {"__module__": __name__, "__qualname__": "Error"})
