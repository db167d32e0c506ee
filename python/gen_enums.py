"""Writes kavu/_enums.py: the C library's enumerations as IntEnum classes.

Reads the headers, so that the Python enumerations can never drift from the C ones: every
``typedef enum ... { NAME = VALUE, ... } c_type;`` block of the named types, the status list
of kavu_error_codes-gen.h (codes 0, 1, 2, ... in list order), and the library's lists of
value names (``X(ENUMERATOR, "NAME")``, pathtrace_names-gen.hpp). A member is named as the
library names its value; a value the library does not name takes the C name less the prefix
that all members of its enumeration share. Count markers (``*_MAX``) are left out.

Usage: gen_enums.py OUTPUT HEADER...
"""
import os
import re
import sys

# C type -> (Python class, docstring)
ENUMS = {
    "pathtrace_profile_type_e": ("ProfileType", "Profile type of a request: the measurement every hop reports."),
    "pathtrace_protocol_type_e": ("Protocol", "IP protocol of the traced flow."),
    "pathtrace_route_status_e": ("RouteStatus", "Outcome of a trace, as the element reports it."),
    "pathtrace_traceroute_status_e": ("TracerouteStatus", "State of the traceroute run of a trace."),
    "pathtrace_node_type_e": ("NodeType", "Kind of hop: a path-trace hop (PT) or a plain traceroute hop (TR)."),
    "pathtrace_perfmon_flow_dirn_type_e": ("FlowDirection", "Flow direction of a performance-monitor record."),
    "pathtrace_node_rc_e": ("NodeStatus", "Result code of a hop."),
    "pathtrace_port_state_e": ("PortState", "Whether the destination's port listens: open, closed or unknown."),
    "kavu_session_state_e": ("SessionState", "State of an element session."),
}

ENUM_RE = re.compile(r"typedef\s+enum\s+\w*\s*\{(?P<body>.*?)\}\s*(?P<name>\w+)\s*;", re.S)
MEMBER_RE = re.compile(r"^\s*(?P<name>[A-Z][A-Z0-9_]*)\s*=\s*(?P<value>-?\d+)", re.M)
STATUS_RE = re.compile(r"list_macro\((?P<name>KAVU_\w+),")
NAME_RE = re.compile(r"X\((?P<enumerator>\w+),\s*\"(?P<name>[A-Z0-9_]+)\"\)")


def strip_prefix(names):
    prefix = os.path.commonprefix(names)
    prefix = prefix[: prefix.rfind("_") + 1]
    return [n[len(prefix):] for n in names]


def members_of(body):
    body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
    found = [(m["name"], int(m["value"])) for m in MEMBER_RE.finditer(body)]
    return [(n, v) for n, v in found if not n.endswith("_MAX")]


def render(cls, doc, members, library_names):
    short = strip_prefix([n for n, _ in members])
    short = [library_names.get(n, s) for s, (n, _) in zip(short, members)]
    lines = [f"class {cls}(_OpenIntEnum):", f'    """{doc}"""', ""]
    lines += [f"    {s} = {v}  #: {n}" for s, (n, v) in zip(short, members)]
    return "\n".join(lines) + "\n"


def main():
    output, headers = sys.argv[1], sys.argv[2:]
    text = "".join(open(h, encoding="utf-8").read() for h in headers)
    found = {m["name"]: members_of(m["body"]) for m in ENUM_RE.finditer(text)}
    missing = [c for c in ENUMS if c not in found]
    if missing:
        sys.exit(f"gen_enums: enumerations not found: {', '.join(missing)}")
    library_names = {m["enumerator"]: m["name"] for m in NAME_RE.finditer(text)}
    statuses = [(m["name"], i) for i, m in enumerate(STATUS_RE.finditer(text))]
    statuses = [(n, v) for n, v in statuses if n != "KAVU_ERR_MAX"]
    if not statuses:
        sys.exit("gen_enums: status list not found")
    parts = [
        '"""The C library\'s enumerations (generated from its headers by gen_enums.py; do not edit)."""',
        "import enum",
        "",
        "",
        "class _OpenIntEnum(enum.IntEnum):",
        '    """An IntEnum that also holds values outside its members, as the C fields do."""',
        "",
        "    @classmethod",
        "    def _missing_(cls, value):",
        "        if not isinstance(value, int):",
        "            return None",
        "        member = int.__new__(cls, value)",
        "        member._name_ = f\"UNKNOWN_{value}\"",
        "        member._value_ = value",
        "        return member",
        "",
    ]
    for ctype, (cls, doc) in ENUMS.items():
        parts += ["", render(cls, doc, found[ctype], library_names)]
    parts += ["", render("Status", "Status code of a kavu call (kavu_status_t); OK is success.", statuses, {})]
    with open(output + ".tmp", "w", encoding="utf-8") as out:
        out.write("\n".join(parts))
    os.replace(output + ".tmp", output)


if __name__ == "__main__":
    main()
