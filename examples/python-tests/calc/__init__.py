"""A tiny package whose tests vantorquill watches."""
from .ops import add, mean

__all__ = ["add", "mean"]
