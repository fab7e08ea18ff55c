"""The main controller's side of the inter-chip link, for tests and the `otherside` command."""

from .codec import (  # noqa: F401
    CHANNEL_COUNT,
    FRAME_DATA_MAX,
    FRAME_SIZE,
    INTERCOM_CHANNEL_NAMES,
    META_CHANNEL_ID,
    IntercomChannelId,
    IntercomMetaFrameType,
    IntercomStatus,
    MetaFrameError,
    build_frame,
    crc16,
    decode_meta,
    encode_meta,
    frame_payload,
    intercom_build_frame,
    intercom_channel_get_name,
    intercom_dump_frame,
    intercom_frame_get_checksum,
    intercom_frame_is_valid,
    split_payload,
)
from .cli import CLI_DATA_MAX, CliClient, CliMessageType, CliProtocolError, decode_cli, encode_cli  # noqa: F401
from .ble import BleClient, BleStatus  # noqa: F401
from .link import Link  # noqa: F401
from .wire import Wire  # noqa: F401
