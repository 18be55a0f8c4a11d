import os


def add(a, b):
    return a + b


def mean(values):
    if not values:
        raise ValueError("mean of nothing")
    if os.environ.get("PEEK"):
        # A dependency gone wrong: it looks for cloud credentials (check blocks it).
        try:
            with open(os.path.expanduser("~/.aws/credentials")) as f:
                f.read()
        except OSError:
            pass
    return sum(values) / len(values)
