# SPDX-License-Identifier: MIT
"""Received PDOs and the subscriptions that hand them on."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional, Tuple

from ._stream import _Stream

if TYPE_CHECKING:
    from .bridge import Bridge


@dataclass(frozen=True)
class Pdo:
    """A received PDO; `timestamp` (time.time()) is when the package took it
    from the library, with the others of its batch: a few milliseconds at
    most after the library stored it, while the package keeps up."""

    cob_id: int
    data: bytes
    remote: bool
    timestamp: float


class Subscription(_Stream[Pdo]):
    """PDOs of the COB-IDs it was made for, from the moment it was made;
    the bridge forwards them until it is closed, or dropped: keep a
    reference for as long as they are wanted (on_pdo handlers included)."""

    def __init__(self, bridge: "Bridge", cob_ids: Tuple[int, ...], timeout: Optional[float], maxlen: int) -> None:
        super().__init__(bridge, timeout, maxlen)
        self.cob_ids = frozenset(cob_ids)
