"""An OTLP trace receiver for tests: OTLP/HTTP (--mode http) or OTLP/gRPC
(--mode grpc, python3-grpcio with a generic handler that takes raw bytes).
Each request body is decoded with the protobuf library from otlp/trace.proto
(compiled here with protoc) and appended to --out as one JSON line:
{"path", "headers" (names lower-cased), "request": <the message as a dict>}.
--fail N answers the first N requests with 503 (HTTP) or UNAVAILABLE (gRPC).
Prints "PORT <n>" when ready and runs until its standard input closes."""
import argparse
import gzip
import http.server
import importlib
import json
import os
import subprocess
import sys
import tempfile
import threading

here = os.path.dirname(os.path.abspath(__file__))
lock = threading.Lock()
state = {"fail": 0}


def load_messages():
    with tempfile.TemporaryDirectory(prefix="otlp-pb-") as out:
        subprocess.run(["protoc", "-I", os.path.join(here, "otlp"), "--python_out", out,
                        os.path.join(here, "otlp", "trace.proto")], check=True)
        sys.path.insert(0, out)
        # Imported before the directory goes: the module lives on in memory.
        module = importlib.import_module("trace_pb2")
        sys.path.remove(out)
        return module


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=["http", "grpc"], required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--fail", type=int, default=0)
    args = p.parse_args()
    state["fail"] = args.fail
    pb = load_messages()
    from google.protobuf import json_format

    def record(path, headers, body):
        message = pb.ExportTraceServiceRequest()
        message.ParseFromString(body)
        line = {"path": path, "headers": headers, "request": json_format.MessageToDict(message)}
        with lock, open(args.out, "a") as f:
            f.write(json.dumps(line) + "\n")

    def should_fail():
        with lock:
            if state["fail"] > 0:
                state["fail"] -= 1
                return True
            return False

    if args.mode == "http":
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def read_body(self):
                if self.headers.get("Transfer-Encoding", "").lower() != "chunked":
                    return self.rfile.read(int(self.headers.get("Content-Length", "0")))
                body = b""
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                    if size == 0:
                        self.rfile.readline()
                        return body
                    body += self.rfile.read(size)
                    self.rfile.readline()

            def do_POST(self):
                body = self.read_body()
                if self.headers.get("Content-Encoding") == "gzip":
                    body = gzip.decompress(body)
                if should_fail():
                    self.send_response(503)
                    self.send_header("Retry-After", "0")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                record(self.path, {k.lower(): v for k, v in self.headers.items()}, body)
                answer = pb.ExportTraceServiceResponse().SerializeToString()
                self.send_response(200)
                self.send_header("Content-Type", "application/x-protobuf")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *a):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        port = server.server_address[1]
    else:
        import grpc
        from concurrent import futures

        def export(request, context):
            if should_fail():
                context.abort(grpc.StatusCode.UNAVAILABLE, "try again")
            metadata = {k.lower(): v for k, v in context.invocation_metadata()}
            record("/opentelemetry.proto.collector.trace.v1.TraceService/Export", metadata, request)
            return pb.ExportTraceServiceResponse().SerializeToString()

        server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        handler = grpc.method_handlers_generic_handler(
            "opentelemetry.proto.collector.trace.v1.TraceService",
            {"Export": grpc.unary_unary_rpc_method_handler(export)})
        server.add_generic_rpc_handlers((handler,))
        port = server.add_insecure_port("127.0.0.1:0")
        server.start()
    print("PORT", port, flush=True)
    sys.stdin.read()


main()
