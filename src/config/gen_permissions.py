#!/usr/bin/env python3
"""Generates the permission tables (shell::Acl) from permissions.json.

Usage: gen_permissions.py permissions.json out.cpp

Each capability names permissions as "<namespace>:<identifier>" (the identifier after the last
colon) or, for the application's own namespace, as a bare identifier. A named permission brings
its allowed and denied commands and its scope values, plus those of the permissions it includes.
Every allowed command gets one grant per capability and permission; grants keep capability order.
"""

import json
import sys

APP_NAMESPACE = "__app-acl__"


class DataError(Exception):
    pass


def command_key(namespace, command):
    if namespace == APP_NAMESPACE:
        if "|" in command or command.startswith("plugin:"):
            raise DataError(f"application command {command!r} is not a plain name")
        return command
    plugin = namespace[len("core:"):] if namespace.startswith("core:") else namespace
    return f"plugin:{plugin}|{command}"


def plugin_name(namespace):
    return namespace[len("core:"):] if namespace.startswith("core:") else namespace


def split_reference(reference):
    namespace, sep, identifier = reference.rpartition(":")
    return (namespace, identifier) if sep else (APP_NAMESPACE, identifier)


def check_app_namespace(permissions):
    commands = set()
    for identifier, permission in permissions.items():
        allow = permission.get("allow", [])
        deny = permission.get("deny", [])
        if len(allow) + len(deny) != 1:
            raise DataError(f"{APP_NAMESPACE}:{identifier} must name exactly one command")
        command = (allow + deny)[0]
        expected = ("allow-" if allow else "deny-") + command.replace("_", "-")
        if identifier != expected:
            raise DataError(f"{APP_NAMESPACE}:{identifier} should be named {expected}")
        commands.add(command)
    for command in commands:
        for prefix in ("allow-", "deny-"):
            if prefix + command.replace("_", "-") not in permissions:
                raise DataError(f"{APP_NAMESPACE} lacks {prefix}{command.replace('_', '-')}")


def resolve(data):
    namespaces = data["namespaces"]
    check_app_namespace(namespaces.get(APP_NAMESPACE, {}).get("permissions", {}))

    def lookup(namespace, identifier):
        permissions = namespaces.get(namespace, {}).get("permissions")
        if permissions is None:
            raise DataError(f"unknown namespace {namespace!r}")
        if identifier not in permissions:
            raise DataError(f"unknown permission {namespace}:{identifier}")
        return permissions[identifier]

    allow, deny, scopes = {}, {}, {}

    for capability in data["capabilities"]:
        unknown = set(capability) - {"identifier", "windows", "webviews", "permissions"}
        if unknown:
            raise DataError(f"capability {capability['identifier']}: unknown fields {unknown}")
        grant = (tuple(capability.get("windows", [])), tuple(capability.get("webviews", [])))
        if not grant[0] and not grant[1]:
            raise DataError(f"capability {capability['identifier']} names no window")
        reached = set()

        def visit(namespace, identifier, trail):
            if (namespace, identifier) in trail:
                raise DataError(f"permission cycle through {namespace}:{identifier}")
            if (namespace, identifier) in reached:
                return
            reached.add((namespace, identifier))
            permission = lookup(namespace, identifier)
            unknown = set(permission) - {"allow", "deny", "permissions", "scope"}
            if unknown:
                raise DataError(f"{namespace}:{identifier}: unknown fields {unknown}")
            for command in permission.get("allow", []):
                allow.setdefault(command_key(namespace, command), []).append(grant)
            for command in permission.get("deny", []):
                deny.setdefault(command_key(namespace, command), []).append(grant)
            scope = permission.get("scope")
            if scope is not None:
                entry = scopes.setdefault(plugin_name(namespace), ([], []))
                for index, kind in enumerate(("allow", "deny")):
                    for value in scope.get(kind, []):
                        text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
                        if text not in entry[index]:
                            entry[index].append(text)
            for included in permission.get("permissions", []):
                visit(namespace, included, trail | {(namespace, identifier)})

        for reference in capability["permissions"]:
            visit(*split_reference(reference), frozenset())

    return allow, deny, scopes


def cpp_string(text):
    out = ['"']
    for byte in text.encode("utf-8"):
        char = chr(byte)
        if char in '"\\':
            out.append("\\" + char)
        elif 0x20 <= byte < 0x7F and char != "?":
            out.append(char)
        else:
            out.append(f"\\{byte:03o}")
    out.append('"')
    return "".join(out)


def catalogue(data):
    rows = []
    for namespace in sorted(data["namespaces"], key=lambda s: s.encode()):
        permissions = data["namespaces"][namespace].get("permissions", {})
        for identifier in sorted(permissions, key=lambda s: s.encode()):
            permission = permissions[identifier]
            rows.append((namespace, identifier, permission.get("allow", []),
                         permission.get("deny", []), permission.get("permissions", [])))
    return rows


class Emitter:
    def __init__(self):
        self.lines = []
        self.string_lists = {}
        self.grant_lists = {}

    def strings(self, values):
        """Name of a constexpr string_view array holding `values`, or None when empty."""
        values = tuple(values)
        if not values:
            return None
        if values not in self.string_lists:
            name = f"kStrings{len(self.string_lists)}"
            self.string_lists[values] = name
            items = ", ".join(cpp_string(v) for v in values)
            self.lines.append(f"constexpr std::string_view {name}[] = {{{items}}};")
        return self.string_lists[values]

    def grants(self, grants):
        grants = tuple(grants)
        if grants not in self.grant_lists:
            items = []
            for windows, webviews in grants:
                items.append(f"{{ExecutionContext::kLocal, {span(self.strings(windows))}, "
                             f"{span(self.strings(webviews))}}}")
            name = f"kGrants{len(self.grant_lists)}"
            self.grant_lists[grants] = name
            self.lines.append(f"constexpr Grant {name}[] = {{{', '.join(items)}}};")
        return self.grant_lists[grants]


def span(name):
    return name if name else "{}"


def generate(data):
    allow, deny, scopes = resolve(data)
    out = Emitter()

    def table(name, entries):
        rows = []
        for key in sorted(entries, key=lambda s: s.encode()):
            rows.append(f"    {{{cpp_string(key)}, {out.grants(entries[key])}}},")
        if not rows:
            return f"constexpr std::span<const AclEntry> {name};"
        return "\n".join([f"constexpr AclEntry {name}[] = {{", *rows, "};"])

    allow_table = table("kAllow", allow)
    deny_table = table("kDeny", deny)

    scope_rows = []
    for plugin in sorted(scopes, key=lambda s: s.encode()):
        allowed, denied = scopes[plugin]
        scope_rows.append(f"    {{{cpp_string(plugin)}, {span(out.strings(allowed))}, "
                          f"{span(out.strings(denied))}}},")
    if scope_rows:
        scope_table = "\n".join(["constexpr PluginScope kScopes[] = {", *scope_rows, "};"])
    else:
        scope_table = "constexpr std::span<const PluginScope> kScopes;"

    catalogue_rows = []
    for namespace, identifier, allowed, denied, included in catalogue(data):
        catalogue_rows.append(
            f"    {{{cpp_string(namespace)}, {cpp_string(identifier)}, "
            f"{span(out.strings(allowed))}, {span(out.strings(denied))}, "
            f"{span(out.strings(included))}}},")

    return "\n".join([
        "// Generated by gen_permissions.py from permissions.json; do not edit.",
        "// clang-format off",
        '#include "config/permissions.hpp"',
        "",
        "namespace tessary::config {",
        "namespace {",
        "",
        "using shell::AclEntry;",
        "using shell::ExecutionContext;",
        "using shell::Grant;",
        "using shell::PluginScope;",
        "",
        *out.lines,
        "",
        allow_table,
        "",
        deny_table,
        "",
        scope_table,
        "",
        "constexpr Permission kCatalogue[] = {",
        *catalogue_rows,
        "};",
        "",
        "constexpr shell::Acl kAcl{kAllow, kDeny, kScopes};",
        "",
        "}  // namespace",
        "",
        "const shell::Acl& app_acl() { return kAcl; }",
        "",
        "std::span<const Permission> permission_catalogue() { return kCatalogue; }",
        "",
        "}  // namespace tessary::config",
        "",
    ])


def main(argv):
    if len(argv) != 3:
        print("usage: gen_permissions.py permissions.json out.cpp", file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as source:
            data = json.load(source)
        text = generate(data)
    except (OSError, ValueError, KeyError, DataError) as error:
        print(f"gen_permissions.py: {argv[1]}: {error}", file=sys.stderr)
        return 1
    with open(argv[2], "w", encoding="utf-8") as target:
        target.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
