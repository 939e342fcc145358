#!/usr/bin/env python3
"""The launchd example is a property list launchd can load, and its choices
hold together with the example Wendrel.cfg:

    tests/launchd_check.py PLIST WENDREL_CFG

Checks that the file parses, that each key has the type launchd expects,
that Wendrel is started by an absolute path with no shell, that launchd
brings back only a crashed Wendrel, and that launchd's SIGKILL comes after
Wendrel's own stop_timeout. Exits 1 with the reason otherwise."""
import plistlib
import sys


def fail(reason):
    sys.exit(f"{sys.argv[1]}: {reason}")


def main():
    with open(sys.argv[1], "rb") as f:
        try:
            job = plistlib.load(f)
        except Exception as error:  # plistlib raises several kinds
            fail(f"not a property list: {error}")
    types = {"Label": str, "ProgramArguments": list, "UserName": str, "RunAtLoad": bool,
             "KeepAlive": dict, "ExitTimeOut": int, "StandardErrorPath": str}
    for key, kind in types.items():
        if not isinstance(job.get(key), kind):
            fail(f"{key} is {job.get(key)!r}, not a {kind.__name__}")
    arguments = job["ProgramArguments"]
    if not arguments or not all(isinstance(a, str) for a in arguments):
        fail("ProgramArguments must be strings")
    if not arguments[0].startswith("/") or not arguments[0].endswith("/Wendrel"):
        fail(f"ProgramArguments starts with {arguments[0]!r}, not Wendrel's absolute path")
    if "Program" in job:
        fail("Program would replace ProgramArguments[0]")
    if job["KeepAlive"] != {"Crashed": True}:
        fail(f"KeepAlive is {job['KeepAlive']!r}: only a crashed Wendrel is started again")

    stop_timeout = None
    with open(sys.argv[2], encoding="utf-8") as f:
        for line in f:
            name, _, value = line.partition("=")
            if name.strip() == "stop_timeout":
                stop_timeout = float(value)
    if not stop_timeout:
        fail(f"{sys.argv[2]} sets no stop_timeout: Wendrel would wait for the app until launchd kills it")
    if job["ExitTimeOut"] <= stop_timeout:
        fail(f"ExitTimeOut {job['ExitTimeOut']} does not outlast stop_timeout {stop_timeout}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: tests/launchd_check.py PLIST WENDREL_CFG")
    main()
