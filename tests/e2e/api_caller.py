"""Calls API methods over TCP and prints each call's status code, for tests that run a client as
another user inside a node's namespace.

    api_caller.py HOST:PORT < paths.json     prints {"<path>": "<status code name>", ...}

Each path is called once with an empty request message; calls that succeed print "OK".
"""
import json
import sys

import grpc


def main() -> None:
    target = sys.argv[1]
    paths = json.load(sys.stdin)
    codes = {}
    with grpc.insecure_channel(target) as channel:
        for path in paths:
            try:
                channel.unary_unary(path)(b"", timeout=10)
                codes[path] = "OK"
            except grpc.RpcError as failure:
                codes[path] = failure.code().name
    json.dump(codes, sys.stdout)


if __name__ == "__main__":
    main()
