"""Secrets of a run: the texts that never reach the terminal, and the scrubbing of what is shown."""
import base64
import logging
import re
import urllib.parse

_secrets = []  # texts that never reach the terminal: the ThinkData token


# The user and password part of a URL ("scheme://user:password@host").
_USERINFO = re.compile(r"(?i)\b([a-z][a-z0-9+.-]*://)[^\s/?#@]*@")


def _scrub(text):
    for secret in _secrets:
        text = text.replace(secret, "***")
    return _USERINFO.sub(r"\1", text)


def _note_url_secrets(url):
    """The user and password of ``url`` never show, in any form."""
    userinfo = urllib.parse.urlsplit(url or "").netloc.rpartition("@")[0]
    if userinfo:
        plain = urllib.parse.unquote(userinfo)
        basic = base64.b64encode(plain.encode("utf-8")).decode("ascii")
        password = plain.partition(":")[2]
        _secrets.extend(t for t in (userinfo, plain, basic, password) if len(t) >= 3)


class _ScrubbingFormatter(logging.Formatter):
    def format(self, record):
        return _scrub(super().format(record))
