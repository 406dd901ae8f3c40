"""Reads crash-report envelopes with the Python ingest SDK's own parser, independently of ours.

Each argument is a file holding one envelope. Prints one JSON line per event item with what the
tests check: level, culprit, message, exception values and mechanisms, tags, user, and which of
server_name, request and breadcrumbs are present.
"""
import json
import sys

from sentry_sdk.envelope import Envelope


def main():
    for name in sys.argv[1:]:
        with open(name, "rb") as handle:
            envelope = Envelope.deserialize(handle.read())
        for item in envelope.items:
            if item.headers.get("type") != "event":
                continue
            event = item.payload.json
            print(json.dumps({
                "event_id_matches": envelope.headers.get("event_id") == event.get("event_id"),
                "level": event.get("level"),
                "culprit": event.get("culprit"),
                "message": event.get("message"),
                "release": event.get("release"),
                "environment": event.get("environment"),
                "exceptions": [
                    {"type": value.get("type"), "value": value.get("value"),
                     "mechanism": value.get("mechanism"),
                     "has_frames": bool(value.get("stacktrace", {}).get("frames"))}
                    for value in event.get("exception", {}).get("values", [])],
                "tags": event.get("tags", {}),
                "user": event.get("user"),
                "has_server_name": "server_name" in event,
                "has_request": "request" in event,
                "has_breadcrumbs": "breadcrumbs" in event,
            }, sort_keys=True))


if __name__ == "__main__":
    main()
