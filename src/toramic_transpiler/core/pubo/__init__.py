from .bit_encoding import BinaryModel, Int2BinaryEncoderDecoder, LogEncoder, IntegerEncoder

__all__ = [
    "BinaryModel",
    "Int2BinaryEncoderDecoder",
    "LogEncoder",
    "IntegerEncoder",
]
