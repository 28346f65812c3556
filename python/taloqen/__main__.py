"""`python -m taloqen TOOL ARGS...` runs a command-line tool without its console script."""
import sys


def _run():
    from .cli import TOOLS, main

    names = sorted([*TOOLS, "tq-batch"])
    if len(sys.argv) < 2 or sys.argv[1] not in names:
        print(f"usage: python -m taloqen {{{','.join(names)}}} ...", file=sys.stderr)
        return 2
    if sys.argv[1] == "tq-batch":
        from .batch import main as batch_main

        return batch_main(sys.argv[2:])
    return main(sys.argv[1], sys.argv[2:])


sys.exit(_run())
