#!/usr/bin/python3
"""An SMTP relay for tests: Debian's aiosmtpd on a loopback address.

Prints "READY <port>" once it listens. Every message it takes is written to
the output directory as one JSON file (envelope, data bytes in hex, the
authenticated user, whether TLS was on). Options choose STARTTLS, the
accepted login and replies that refuse chosen commands.
"""
import argparse
import asyncio
import json
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--out", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--auth-require-tls", action="store_true")
    # CMD=REPLY: EHLO, AUTH, MAIL, RCPT or DATA answered with REPLY (a whole reply line).
    p.add_argument("--reply", action="append", default=[])
    a = p.parse_args()
    replies = dict(r.split("=", 1) for r in a.reply)
    count = [0]

    def authenticator(server, session, envelope, mechanism, auth_data):
        if "AUTH" in replies:
            return AuthResult(success=False, handled=False, message=replies["AUTH"])
        ok = isinstance(auth_data, LoginPassword)
        if ok and a.user is not None:
            ok = auth_data.login.decode() == a.user and auth_data.password.decode() == (a.password or "")
        if ok:
            session.tarnvale_user = auth_data.login.decode()
            session.tarnvale_identity = ""
        return AuthResult(success=ok, handled=False)

    class Handler:
        async def handle_MAIL(self, server, session, envelope, address, options):
            if "MAIL" in replies:
                return replies["MAIL"]
            envelope.mail_from = address
            envelope.mail_options.extend(options)
            return "250 OK"

        async def handle_RCPT(self, server, session, envelope, address, options):
            if "RCPT" in replies:
                return replies["RCPT"]
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            if "DATA" in replies:
                return replies["DATA"]
            count[0] += 1
            rec = {
                "mail_from": envelope.mail_from,
                "mail_options": envelope.mail_options,
                "rcpt_tos": envelope.rcpt_tos,
                "data": envelope.original_content.hex(),
                "auth_user": getattr(session, "tarnvale_user", None),
                "tls": session.ssl is not None,
                "helo": session.host_name,
            }
            name = os.path.join(a.out, "msg-%06d.json" % count[0])
            with open(name + ".tmp", "w") as f:
                json.dump(rec, f)
            os.rename(name + ".tmp", name)
            return "250 Message accepted for delivery"

    tls = None
    if a.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(a.cert, a.key)

    class Relay(SMTP):
        # A relay that speaks only the basic protocol refuses EHLO.
        async def smtp_EHLO(self, hostname):
            if "EHLO" in replies:
                await self.push(replies["EHLO"])
                return
            await super().smtp_EHLO(hostname)

    def factory():
        return Relay(Handler(), tls_context=tls, authenticator=authenticator,
                    auth_require_tls=a.auth_require_tls, decode_data=False,
                    hostname="relay.test")

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(factory, a.host, 0))
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    print("READY %d" % server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()
    server.close()


if __name__ == "__main__":
    sys.exit(main())
