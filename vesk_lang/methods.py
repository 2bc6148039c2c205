"""The string and list methods the engine has, by the arguments they take
(docs/builtins.md). A method that takes none ignores any it is given."""

STRING_METHODS = {
    "len": 0, "upper": 0, "lower": 0, "trim": 0,
    "contains": 1, "starts_with": 1, "ends_with": 1, "index": 1, "split": 1,
    "replace": 2,
}
LIST_METHODS = {
    "len": 0, "pop": 0, "reverse": 0,
    "push": 1, "contains": 1, "join": 1,
}
