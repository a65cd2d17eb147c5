"""One small module per ``tickwire`` command.

Each module defines ``NAME`` (the command word), ``HELP`` (one line for the command list),
``add_arguments(parser)`` (its options) and ``run(args) -> int`` (the exit status). The work
itself lives outside the parser, in the modules they call; ``tickwire.main`` builds the parser
and turns ``tickwire.errors.UserError`` into one line and its exit status.
"""
