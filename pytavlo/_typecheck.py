def typechecked(f):
    return f
