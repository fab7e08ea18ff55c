"""Errors in what the user asked for (exit status 2)."""


class UsageError(Exception):
    pass
