#!/usr/bin/python3
"""Encodes and decodes Feishu long-connection frames with protoc's Python code.

Reads one JSON object on standard input: {"decode": [hex, ...], "encode": [frame, ...]}
where a frame is {"seq_id", "log_id", "service", "method", "headers": [[k, v], ...],
"payload_encoding", "payload_type", "payload" (hex), "log_id_new"}. Writes
{"decoded": [frame or {"error": text}, ...], "encoded": [hex, ...]}.
"""
import importlib
import json
import os
import subprocess
import sys
import tempfile


def compile_frame():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "feishu")
    with tempfile.TemporaryDirectory(prefix="feishu-pb-") as out:
        subprocess.run(["protoc", "-I", here, "--python_out", out, os.path.join(here, "frame.proto")], check=True)
        sys.path.insert(0, out)
        # Imported before the directory goes: the module lives on in memory.
        module = importlib.import_module("frame_pb2")
        sys.path.remove(out)
        return module


def main():
    pb = compile_frame()
    request = json.load(sys.stdin)
    decoded = []
    for text in request.get("decode", []):
        try:
            f = pb.Frame.FromString(bytes.fromhex(text))
        except Exception as e:  # a decoder's refusal is the answer
            decoded.append({"error": str(e)})
            continue
        decoded.append({
            "seq_id": f.SeqID, "log_id": f.LogID, "service": f.service, "method": f.method,
            "headers": [[h.key, h.value] for h in f.headers],
            "payload_encoding": f.payload_encoding, "payload_type": f.payload_type,
            "payload": f.payload.hex(), "log_id_new": f.LogIDNew,
        })
    encoded = []
    for frame in request.get("encode", []):
        f = pb.Frame(SeqID=frame["seq_id"], LogID=frame["log_id"], service=frame["service"], method=frame["method"])
        for k, v in frame.get("headers", []):
            f.headers.add(key=k, value=v)
        if frame.get("payload_encoding"):
            f.payload_encoding = frame["payload_encoding"]
        if frame.get("payload_type"):
            f.payload_type = frame["payload_type"]
        if frame.get("payload"):
            f.payload = bytes.fromhex(frame["payload"])
        if frame.get("log_id_new"):
            f.LogIDNew = frame["log_id_new"]
        encoded.append(f.SerializeToString().hex())
    json.dump({"decoded": decoded, "encoded": encoded}, sys.stdout)


if __name__ == "__main__":
    main()
