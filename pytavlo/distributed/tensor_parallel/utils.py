"""Helpers of the tensor-parallel layers."""


def divide(numerator, denominator):
    """`numerator` / `denominator` as an int; the features of a layer split evenly or not at all."""
    if denominator <= 0:
        raise ValueError("cannot split over " + str(denominator) + " processes")
    if numerator % denominator != 0:
        raise ValueError(str(numerator) + " features cannot be split evenly over " + str(denominator)
                         + " processes")
    return numerator // denominator
