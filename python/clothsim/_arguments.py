"""Python's own messages for calls the engine's binding cannot match.

A call with an unknown keyword, a missing argument or one positional argument too many
makes the binding answer with its raw signature list. The engine's methods are wrapped
here so that such a call raises TypeError the way a Python function does: naming the
keyword at fault and listing the ones the method knows. Calls that match go straight
through (the wrapper only looks at a call that failed).
"""
import functools

_NO_MATCH = ("incompatible function arguments", "incompatible constructor arguments")


def _split_top_level(text):
    """`text` split at the commas outside brackets and quotes."""
    parts, depth, quote, start = [], 0, None, 0
    for i, ch in enumerate(text):
        if quote:
            if ch == quote:
                quote = None
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    tail = text[start:].strip()
    if tail:
        parts.append(tail)
    return parts


def parameters(function):
    """[(name, required, keyword_only)] from the binding's signature line, self left
    out; None when the function has several signatures or none."""
    doc = (getattr(function, "__doc__", None) or "").lstrip()
    # The binding writes "name(self: Class, ...) -> result"; anything else (several
    # signatures, a class without a constructor) is left alone. A method the module wraps
    # in a generic (*args, **kwargs) one keeps the signature it wraps on a later line.
    name = getattr(function, "__name__", "") + "("
    lines = [line for line in doc.splitlines() if line.startswith(name)]
    specific = [line for line in lines if "*args" not in line and "self: " in line]
    first = specific[0] if specific else (lines[0] if lines else "")
    if not first.startswith(name):
        return None
    open_at = first.index("(")
    depth = 0
    for i in range(open_at, len(first)):
        depth += {"(": 1, ")": -1}.get(first[i], 0)
        if depth == 0:
            break
    out, keyword_only = [], False
    for token in _split_top_level(first[open_at + 1:i])[1:]:
        if token == "*":
            keyword_only = True
            continue
        if token.startswith("*"):
            return None  # takes *args or **kwargs: the binding checks nothing here
        name = token.split(":")[0].split("=")[0].strip()
        out.append((name, "=" not in token, keyword_only))
    return out


def _diagnose(title, params, args, kwargs):
    """The TypeError Python would raise for this call, or None when the names fit."""
    names = [p[0] for p in params]
    positional = [p[0] for p in params if not p[2]]
    known = ", ".join(names) or "none"
    for key in kwargs:
        if key not in names:
            return TypeError("%s got an unexpected keyword argument '%s' (known: %s)" % (title, key, known))
    if len(args) > len(positional):
        return TypeError("%s takes %d positional argument%s (%s) but %d were given; the others are keywords"
                         % (title, len(positional), "" if len(positional) == 1 else "s",
                            ", ".join(positional) or "none", len(args)))
    for name in positional[:len(args)]:
        if name in kwargs:
            return TypeError("%s got multiple values for argument '%s'" % (title, name))
    given = set(positional[:len(args)]) | set(kwargs)
    missing = [p[0] for p in params if p[1] and p[0] not in given]
    if missing:
        return TypeError("%s missing required argument%s: %s" % (
            title, "" if len(missing) == 1 else "s", ", ".join("'%s'" % m for m in missing)))
    return None


def _wrap(function, title, params):
    @functools.wraps(function)
    def call(self, *args, **kwargs):
        try:
            return function(self, *args, **kwargs)
        except TypeError as e:
            if not str(e).startswith(tuple("%s(): %s" % (function.__name__, m) for m in _NO_MATCH)):
                raise
            better = _diagnose(title, params, args, kwargs)
            if better is None:
                raise
        raise better

    call.__signature_parameters__ = params
    return call


def check_arguments(cls):
    """Wraps every public method of a bound class, and its constructor."""
    for name, member in list(vars(cls).items()):
        if name != "__init__" and name.startswith("_"):
            continue
        if not callable(member) or isinstance(member, (property, staticmethod, classmethod, type)):
            continue
        params = parameters(member)
        if params is None:
            continue
        title = "%s()" % cls.__name__ if name == "__init__" else "%s.%s()" % (cls.__name__, name)
        setattr(cls, name, _wrap(member, title, params))
    return cls


def whole_number(value, name, low, high):
    """`value` as an int within [low, high]: TypeError for anything but an integer (bool
    and float included: 1.5 is not rounded), ValueError naming the range otherwise."""
    import operator

    if isinstance(value, bool) or isinstance(value, float):
        raise TypeError("%s: expected an integer, got %s %r" % (name, type(value).__name__, value))
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError("%s: expected an integer, got %s" % (name, type(value).__name__)) from None
    if not low <= value <= high:
        raise ValueError("%s: %d is out of range: must be between %d and %d" % (name, value, low, high))
    return value


# The world's generator takes a 32-bit seed.
SEED_MAX = 2**32 - 1


def known_keywords(function):
    """Decorator for the package's Python functions: an unknown keyword raises the
    TypeError Python raises, with the known keywords listed."""
    import inspect

    kinds = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)
    names = [p.name for p in inspect.signature(function).parameters.values() if p.kind in kinds and p.name != "self"]
    owner, _, name = function.__qualname__.rpartition(".")
    title = "%s()" % owner if name == "__init__" else "%s()" % function.__qualname__

    @functools.wraps(function)
    def call(*args, **kwargs):
        for key in kwargs:
            if key not in names:
                raise TypeError("%s got an unexpected keyword argument '%s' (known: %s)"
                                % (title, key, ", ".join(names) or "none"))
        return function(*args, **kwargs)

    return call
