"""Decodes one Thrift binary encoded Zipkin v1 span with the published
zipkinCore.thrift and prints its fields as JSON (binary values in hex).

Usage: decode_zipkin.py THRIFT_COMPILER ZIPKIN_CORE_THRIFT SPAN_FILE
"""
import json
import subprocess
import sys
import tempfile


def endpoint(e):
    if e is None:
        return None
    return {"ipv4": e.ipv4, "port": e.port, "service_name": e.service_name,
            "ipv6": None if e.ipv6 is None else e.ipv6.hex()}


def main():
    compiler, idl, span_file = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as out:
        subprocess.check_call([compiler, "--gen", "py", "-out", out, idl])
        sys.path.insert(0, out)
        from thrift.protocol import TBinaryProtocol
        from thrift.transport import TTransport
        from zipkinCore.ttypes import Span

        with open(span_file, "rb") as f:
            data = f.read()
        buf = TTransport.TMemoryBuffer(data)
        span = Span()
        span.debug = None  # tells a missing field from a written false
        span.read(TBinaryProtocol.TBinaryProtocol(buf))
        print(json.dumps({
            "trace_id": span.trace_id,
            "name": span.name,
            "id": span.id,
            "parent_id": span.parent_id,
            "annotations": [{"timestamp": a.timestamp, "value": a.value,
                             "host": endpoint(a.host)} for a in span.annotations],
            "binary_annotations": [{"key": b.key, "value": b.value.hex(),
                                    "annotation_type": b.annotation_type,
                                    "host": endpoint(b.host)}
                                   for b in span.binary_annotations],
            "debug": span.debug,
            "timestamp": span.timestamp,
            "duration": span.duration,
            "trace_id_high": span.trace_id_high,
            "unread": len(data) - buf._buffer.tell(),
        }, sort_keys=True))


main()
