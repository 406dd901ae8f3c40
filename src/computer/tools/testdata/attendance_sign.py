"""Signs computer tool calls as the service does, for the attendance tests.

Reads a JSON array of calls on standard input, each {"key", "t", "connection", "owner",
"agent", "att", "call", "name", "arguments"}, and prints the signature of each on a line.
"""
import hashlib
import hmac
import json
import sys


def canonical(value):
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return str(int(value)) if value.is_integer() else repr(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ",".join(canonical(item) for item in value) + "]"
    keys = sorted(value, key=lambda key: key.encode("utf-8"))
    return "{" + ",".join(canonical(key) + ":" + canonical(value[key]) for key in keys) + "}"


def sign(call):
    body = canonical({"arguments": call["arguments"], "name": call["name"]})
    digest = hashlib.sha256(body.encode("utf-8")).hexdigest()
    text = ".".join([str(call["t"]), call["connection"], call["owner"], call["agent"],
                     call["att"], call["call"], digest])
    return hmac.new(call["key"].encode("utf-8"), text.encode("utf-8"), hashlib.sha256).hexdigest()


for call in json.load(sys.stdin):
    print(sign(call))
