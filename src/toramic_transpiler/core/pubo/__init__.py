from .bit_encoding import BinaryModel, Int2BinaryEncoderDecoder, LogEncoder, IntegerEncoder
from .tree_flatten import higher_tree_to_binary_coeff, square_coeff
from .binary_poly_builder import BinaryPolyBuilder
from .from_compiled import build_binary_poly_builder
from .sampler_decode import decode_from_sabrel

__all__ = [
    "BinaryModel",
    "Int2BinaryEncoderDecoder",
    "LogEncoder",
    "IntegerEncoder",
    "higher_tree_to_binary_coeff",
    "square_coeff",
    "BinaryPolyBuilder",
    "build_binary_poly_builder",
    "decode_from_sabrel",
]
