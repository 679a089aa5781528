#!/usr/bin/python3
"""A few calls of a node's API from the command line, enough to send a file between two nodes.

    tools/api.py [--target HOST:PORT] peer-id                   this node's peer id
    tools/api.py [--target HOST:PORT] create-dropnote TITLE     a public dropnote; prints its id
    tools/api.py [--target HOST:PORT] send PEER_ID DROPNOTE_ID FILE...
                                   stores the other node's dropnote and queues the files for it
    tools/api.py [--target HOST:PORT] pending                   the files queued here, with status
    tools/api.py [--target HOST:PORT] received DROPNOTE_ID      the files received for a dropnote

The target is 127.0.0.1:50051 unless given (or DROPNOTE_NODE_ADDRESS names it). The messages
and stubs are generated from proto/ into a temporary directory at each run (protoc and
grpc_python_plugin, installed by tools/install-deps.sh).
"""
import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parents[1]


def load_stubs(work: Path):
    protos = [str(HERE / "proto" / "dropnote.proto"), str(HERE / "proto" / "nodestatus.proto")]
    subprocess.run(["protoc", f"--proto_path={HERE / 'proto'}", f"--python_out={work}", f"--grpc_out={work}",
                    "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin", *protos], check=True)
    sys.path.insert(0, str(work))
    import dropnote_pb2
    import dropnote_pb2_grpc
    return dropnote_pb2, dropnote_pb2_grpc


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--target", default=os.environ.get("DROPNOTE_NODE_ADDRESS", "127.0.0.1:50051"))
    parser.add_argument("command", choices=["peer-id", "create-dropnote", "send", "pending", "received"])
    parser.add_argument("args", nargs="*")
    options = parser.parse_args()

    import grpc
    with tempfile.TemporaryDirectory() as work:
        pb, rpc = load_stubs(Path(work))
        with grpc.insecure_channel(options.target) as channel:
            api, client = rpc.DropnoteServiceStub(channel), rpc.DropnoteClientServiceStub(channel)
            api.WaitForReady(pb.WaitForReadyRequest(), timeout=30)
            args = options.args
            if options.command == "peer-id":
                print(client.GetNodePeerId(pb.GetNodePeerIdRequest(), timeout=10).peer_id)
            elif options.command == "create-dropnote" and len(args) == 1:
                made = api.CreateDropnote(pb.CreateDropnoteRequest(
                    title=args[0], access=pb.AccessProto(public=pb.PublicProto())), timeout=10).dropnote
                print(made.id)
            elif options.command == "send" and len(args) >= 3:
                remote = client.StoreRemoteDropnote(pb.StoreRemoteDropnoteRequest(remote_dropnote=pb.CreateRemoteDropnoteProto(
                    peer_id=args[0], dropnote_id=args[1], name="their dropnote")), timeout=10).id
                paths = [str(Path(p).resolve()) for p in args[2:]]
                client.StorePendingFile(pb.StorePendingFilesRequest(pending_files=pb.CreatePendingFilesProto(
                    file_paths=paths, target_dropnote_id=remote)), timeout=10)
                print(f"queued {len(paths)} file(s) for {args[1]}")
            elif options.command == "pending" and not args:
                for f in client.GetAllPendingFiles(pb.GetAllPendingFilesRequest(), timeout=10).pending_files:
                    print(pb.SendStatusProto.Name(f.send_status), f.file_path)
            elif options.command == "received" and len(args) == 1:
                for f in client.ListReceivedFiles(pb.ListReceivedFilesRequest(remote_dropnote_id=args[0]), timeout=10).received_files:
                    print(f.size, f.file_path)
            else:
                parser.print_usage(sys.stderr)
                return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
