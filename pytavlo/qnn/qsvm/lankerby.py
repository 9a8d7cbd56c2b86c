"""Data preparation for the kernel classifier: loading numeric text files, and normalising feature
vectors to unit length for amplitude encoding."""
import numpy as np


def load_data(filename, with_lable=False, dtype=float, delimiter=",", comments="#", skiprows=1):
    """Load a numeric text file.

    :param filename: path of the text file
    :param with_lable: whether the last column holds the labels (default False)
    :param dtype: element type used to parse the file (default float)
    :param delimiter: field separator (default ",")
    :param comments: comment character (default "#")
    :param skiprows: number of header lines to skip (default 1)
    :return: the data array, or (features, labels) with labels
    """
    data = np.loadtxt(filename, dtype=dtype, delimiter=delimiter, comments=comments, skiprows=skiprows)
    data = data.astype(float)
    if with_lable:
        return data[:, :-1], data[:, -1]
    return data


def input_normalize(vector_x):
    x = np.array(vector_x, dtype=np.float64)
    temp = np.sum(np.square(x), axis=1)
    temp[np.argwhere(temp == 0)] = 1e-6
    factor = np.sqrt(temp).reshape(-1, 1)
    x_n = x / factor
    return x_n, float(factor[0, 0])


def lankerby(x, positive=1, norm_method="maxnorm"):
    """Shift the data to the first quadrant and normalise every sample to unit length.

    :param x: data set, n x d
    :param positive: shift every feature to non-negative values when 1 (default 1)
    :param norm_method: "maxnorm" (default): lengthen every row by one component so that all rows
        have the largest squared norm, then scale; "general": scale every row on its own; a
        number c: lengthen every row to the squared norm c, then scale
    :return: the normalised data set
    """
    x = np.array(x, dtype=np.float64)
    if positive == 1:
        mins, maxs = np.min(x, axis=0), np.max(x, axis=0)
        for j in range(x.shape[1]):
            x[:, j] = x[:, j] + maxs[j] - mins[j] - mins[j]

    def lengthened(target):
        squares = np.sum(np.square(x), axis=1)
        limit = np.max(squares) if target is None else target
        with np.errstate(invalid="ignore"):
            rows = [np.append(x[i], np.sqrt(limit - squares[i])) for i in range(x.shape[0])]
        return input_normalize(np.array(rows))[0]

    if isinstance(norm_method, str) and norm_method == "maxnorm":
        return lengthened(None)
    if isinstance(norm_method, str) and norm_method == "general":
        return input_normalize(x)[0]
    if isinstance(norm_method, (float, int)):
        return lengthened(norm_method)
    raise NameError("Method is not recognized")
