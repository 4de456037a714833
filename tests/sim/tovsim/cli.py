"""The command lines shared by the sim's processes: phone.py and
signing_server.py take the config as a file or as text, an optional working
folder, and whether to serve until standard input closes; the one-socket
peers take a script and a record file."""

import argparse
import json
import shutil
import socket
import sys


def parse_args(description, argv=None):
    parser = argparse.ArgumentParser(description=description)
    src = parser.add_mutually_exclusive_group(required=True)
    src.add_argument("--config", help="path of the JSON config")
    src.add_argument("--config-json", help="the JSON config itself")
    parser.add_argument("--workdir", help="directory for the process's files and request log "
                        "(kept; default: a new temporary directory removed on exit)")
    parser.add_argument("--remove-workdir", action="store_true",
                        help="remove --workdir on exit too (the C++ helper passes it, so a crashed "
                        "test leaves nothing behind once the process sees standard input close)")
    parser.add_argument("--no-stdin", action="store_true",
                        help="serve until killed instead of until standard input closes")
    return parser.parse_args(argv)


def build_from_config(args, make, tag):
    """Returns make(config, workdir, remove_workdir) for the config named by
    `args`, or None after saying "<tag>: bad config: ..." on standard error
    (and removing the working folder when asked to) for a config that does
    not load or that `make` refuses."""
    try:
        if args.config:
            with open(args.config, encoding="utf-8") as f:
                config = json.load(f)
        else:
            config = json.loads(args.config_json)
        if not isinstance(config, dict):
            raise ValueError("the config must be a JSON object")
        return make(config, args.workdir, args.remove_workdir)
    except (ValueError, TypeError, KeyError, OSError) as e:
        print(f"{tag}: bad config: {type(e).__name__}: {e}", file=sys.stderr)
        if args.workdir and args.remove_workdir:
            shutil.rmtree(args.workdir, ignore_errors=True)
        return None


def peer_listener(backlog, argv=None):
    """The command line of the one-socket peers (instruments_hub.py,
    rsd_peer.py): --script, a JSON object (default {}), and --record, the
    JSON-lines file they log to. Returns (script, record path, listener),
    the listener on 127.0.0.1 at a free port, announced on standard output as
    the ready line {"port": N}."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", default="{}")
    parser.add_argument("--record", required=True)
    args = parser.parse_args(argv)
    script = json.loads(args.script)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(backlog)
    print(json.dumps({"port": listener.getsockname()[1]}), flush=True)
    return script, args.record, listener
