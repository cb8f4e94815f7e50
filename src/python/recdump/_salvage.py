"""What a salvaged read skipped: recdump.Stretch, recdump.SalvageSummary and
recdump.SalvageWarning, as recdump --salvage reports them on standard error."""

import dataclasses
import typing


@dataclasses.dataclass(frozen=True)
class Stretch:
    """One damaged stretch a salvaged read skipped.

    text is the line recdump --salvage prints for it, after "recdump: " (str()
    gives it too); path is the file. kind says what start and end count:
    "compressed", stored bytes of a compressed file that its decoder passed
    over (offsets in the file); "plain", bytes of a plain file whose framing
    was lost; "decompressed", decoded bytes of a compressed file whose framing
    was lost (offsets in the decompressed stream as delivered). The stretch is
    start up to end, exclusive: the text's "A-B" is start and end - 1.
    stored_bytes (compressed stretches) and lost_bytes (decoded bytes in no
    record; a loss spanning several compressed stretches counts on the first)
    add up to the summary's. Records resume at resume_offset (decompressed
    bytes as delivered) with the record of index resume_index, as --offsets
    counts them; both None when no record resumes. searched: they were found
    by search rather than at a known record start.
    """

    path: str
    kind: str
    start: int
    end: int
    reason: str
    stored_bytes: int
    lost_bytes: int
    resume_offset: typing.Optional[int]
    resume_index: typing.Optional[int]
    searched: bool
    text: str

    def __str__(self):
        return self.text


@dataclasses.dataclass(frozen=True)
class SalvageSummary:
    """What a salvaged read skipped, as recdump --salvage's last line sums it up.

    stretches, stored_bytes (compressed bytes passed over) and lost_bytes
    (decompressed bytes in no record) are that line's counts; compressed says
    that a compressed file was salvaged, which makes the line name compressed
    bytes. unverified says the read delivered records from units that failed
    their check (salvage="unverified"), unverified_records how many. text
    (and str()) is the line after "recdump: ", empty when nothing
    was skipped; the summary is false then. Summaries add up as recdump's
    over several files does.
    """

    stretches: int = 0
    stored_bytes: int = 0
    lost_bytes: int = 0
    compressed: bool = False
    unverified_records: int = 0
    unverified: bool = False

    @property
    def text(self):
        from ._recdump import _summary_text

        return _summary_text(
            self.stretches,
            self.stored_bytes,
            self.lost_bytes,
            self.compressed,
            self.unverified_records,
            self.unverified,
        )

    def __str__(self):
        return self.text

    def __bool__(self):
        return self.stretches != 0

    def __add__(self, other):
        if not isinstance(other, SalvageSummary):
            return NotImplemented
        return SalvageSummary(
            self.stretches + other.stretches,
            self.stored_bytes + other.stored_bytes,
            self.lost_bytes + other.lost_bytes,
            self.compressed or other.compressed,
            self.unverified_records + other.unverified_records,
            self.unverified or other.unverified,
        )


class SalvageWarning(UserWarning):
    """A salvaged read skipped damaged data: the file was damaged.

    Issued once per read that skipped anything, at its end (or when it is
    closed or dropped before): str() is the summary line naming the file,
    summary the recdump.SalvageSummary, path the file. To have such a read
    raise instead, turn the warning into an error:
    warnings.simplefilter("error", recdump.SalvageWarning).
    """

    def __init__(self, message, summary=None, path=None):
        super().__init__(message)
        self.summary = summary
        self.path = path

    def __reduce__(self):
        return SalvageWarning, (str(self), self.summary, self.path)
