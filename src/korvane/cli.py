"""korvane: export ThinkData query results and manage the pods of the Spark cluster.

    korvane export SQL|@FILE -o PATH [--uri URI] [--presto HOST:PORT] ...
    korvane pods list|info NAME|log NAME [--tail N]|delete NAME [--kubeconfig FILE]

    korvane emulate

Run ``korvane COMMAND --help`` (``korvane pods ACTION --help``) for the
options. Errors print one line and exit with status 1 (2 for a usage error;
130, 143 or 129 after SIGINT, SIGTERM or SIGHUP); ``--verbose`` adds the log
and the traceback. An export to stdout whose reader goes away ends quietly
with status 141.
"""
import argparse
import ast
import base64
import contextlib
import ctypes
import errno
import getpass
import hashlib
import json
import logging
import math
import os
import re
import shutil
import signal
import stat
import sys
import tempfile
import time
import traceback
import urllib.parse
import uuid
import warnings

__all__ = ["main"]

PROG = "korvane"
log = logging.getLogger("korvane.cli")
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


class Failure(Exception):
    """A step of a command failed; ``what`` names it, the cause says why."""

    def __init__(self, what):
        super().__init__(what)
        self.what = what


@contextlib.contextmanager
def step(what):
    try:
        yield
    except Exception as e:
        raise Failure(what) from e


class UsageError(Exception):
    """A request the command refuses: one line, status 2."""


class OptionError(UsageError):
    """Options that do not go together: shown with the usage of the command."""


def _describe(exc):
    """One line about ``exc``."""
    status = getattr(exc, "status", None)
    if type(exc).__name__ == "ApiException" and status is not None:
        text = "HTTP %s %s" % (status, getattr(exc, "reason", "") or "")
        try:
            message = json.loads(exc.body).get("message")
        except (TypeError, ValueError, AttributeError):
            message = None
        return text.strip() + (": %s" % message if message else "")
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror + (": %s" % exc.filename if exc.filename is not None else "")
    if len(exc.args) > 1:
        text = " ".join(str(a) for a in exc.args)
    else:
        text = str(exc)
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return type(exc).__name__ + (": " + lines[0] if lines else "")


def _query_error(exc):
    """What the engine said about a rejected query, or None for other errors."""
    args = getattr(exc, "args", ())
    if len(args) == 2 and args[0] == "sql error:" and isinstance(args[1], dict):
        # The OpenAPI route's status line: {"return_code": -1, "return_message": ...}
        status = args[1]
        return _first_line(status.get("return_message")) or "return code %s" % status.get("return_code")
    if len(args) == 1 and isinstance(args[0], dict) and "errorName" in args[0]:
        # Presto's error object, as pyhive raises it.
        error = args[0]
        message = _first_line(error.get("message"))
        where = error.get("errorLocation") or {}
        line, column = where.get("lineNumber"), where.get("columnNumber")
        prefix = re.match(r"line (\d+):(\d+): ", message)  # Presto puts the place before the text too
        if prefix:
            message = message[prefix.end():]
            if line is None:
                line, column = prefix.groups()
        name = str(error["errorName"])
        if line is not None:
            name += " at line %s, column %s" % (line, column)
        return "%s: %s" % (name, message)
    return None


def _first_line(text):
    lines = [line.strip() for line in str(text or "").splitlines() if line.strip()]
    return lines[0] if lines else ""


# ---- export ---------------------------------------------------------------------


def _read_sql(text):
    if not text.startswith("@"):
        sql = text
    elif text == "@":
        raise UsageError("'@' names no SQL file: give @FILE, or @- to read the query from stdin")
    else:
        # A file ends with a newline, a here-document with more: the query does not.
        with step("reading the SQL file %s" % text[1:]):
            if text == "@-":
                if sys.stdin is None:
                    raise OSError(errno.EBADF, "stdin is closed")
                sql = sys.stdin.read().rstrip()
            else:
                with open(text[1:], encoding="utf-8") as f:
                    sql = f.read().rstrip()
    if not sql.strip():
        raise UsageError("the SQL %sis empty" % ("" if text == sql else "of %s " % text))
    return sql


def _read_token(args):
    if args.token_file:
        with step("reading the token file %s" % args.token_file):
            with open(args.token_file, encoding="utf-8") as f:
                token = f.read().strip()
    elif os.environ.get("KORVANE_TOKEN"):
        token = os.environ["KORVANE_TOKEN"].strip()
    elif sys.stdin is not None and sys.stdin.isatty():
        try:
            token = getpass.getpass("ThinkData token: ").strip()
        except EOFError:
            raise UsageError("no token: the prompt got the end of input") from None
    else:
        raise UsageError("no token: give --token-file, set KORVANE_TOKEN, or run on a terminal to be asked")
    if not token:
        raise UsageError("the token is empty")
    _secrets.append(token)
    return token


def _host_port(text):
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise argparse.ArgumentTypeError("expected HOST:PORT with a port from 1 to 65535, got %r" % text)
    return host, int(port)


def _count(least):
    """An option that takes a whole number of at least ``least``."""
    def check(text):
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or value < least:
            raise argparse.ArgumentTypeError("expected a whole number of at least %d, got %r" % (least, text))
        return value
    return check


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0 < value < math.inf:
        raise argparse.ArgumentTypeError("expected a number of seconds above 0, got %r" % text)
    return value


# ---- the files of an export -----------------------------------------------------


class _Owned(object):
    """The command's own temporary files, by path and by what stood there when
    the command last looked: device and inode. A path is removed only while a
    file seen there stands there, never whatever took its place."""

    def __init__(self):
        self.seen = {}  # path -> set of (st_dev, st_ino)

    def note(self, path, st=None):
        with contextlib.suppress(OSError):
            st = st if st is not None else os.lstat(path)
            if stat.S_ISREG(st.st_mode):
                self.seen.setdefault(path, set()).add((st.st_dev, st.st_ino))

    def remove_all(self):
        for path, ids in self.seen.items():
            with contextlib.suppress(OSError):
                st = os.lstat(path)
                if stat.S_ISREG(st.st_mode) and (st.st_dev, st.st_ino) in ids:
                    os.remove(path)


def _reserve(directory, name, owned):
    """Create an empty private file with a fresh hidden name in ``directory``."""
    while True:
        path = os.path.join(directory, ".%s.%s.part" % (name[:200], uuid.uuid4().hex[:12]))
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
        except FileExistsError:
            continue
        try:
            owned.note(path, os.fstat(fd))
        finally:
            os.close(fd)
        return path


class _Stopped(BaseException):
    """Ends a running export from inside one of its progress records.

    Not an ``Exception``: the export treats it as it treats Ctrl-C, so it
    is neither logged nor retried nor tolerated, and the file is removed.
    ``message`` is None when stdout's reader has gone away.
    """

    def __init__(self, message=None):
        super().__init__(message)
        self.message = message


FALLOC_FL_KEEP_SIZE = 0x01
FALLOC_FL_PUNCH_HOLE = 0x02


def _punch_hole(fd, length):
    """Frees the first ``length`` bytes of the file on disk, keeping its size
    (fallocate(2) with FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE); False
    where the system or the file system cannot."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        fallocate = libc.fallocate
    except (OSError, AttributeError):
        return False
    fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]
    fallocate.restype = ctypes.c_int
    return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, length) == 0


class _Tail(logging.Handler):
    """Copies the growing export file to a stream (stdout, a device, a FIFO)
    as its blocks land, and frees on disk what went out.

    The export logs a count after each block, and the file is complete up
    to its last block then; a retry of the direct route writes the file
    afresh, and what has gone out already must come again byte for byte.
    What has gone out is punched out of the file, which keeps its size, so
    the export's own checks of the file still hold and the disk holds about
    one block of it at a time.
    """

    def __init__(self, ctx, out, owned, name="stdout"):
        super().__init__(logging.INFO)
        self.ctx = ctx
        self.out = out
        self.owned = owned
        self.name = name
        self.path = None
        self.offset = 0    # bytes of the current file already handled
        self.punched = 0   # bytes of the current file freed on disk
        self.punch = True  # False once the file system refused
        self.sent = 0      # bytes written to ``out``
        self.digest = hashlib.sha256()
        self.replay = None  # (bytes sent before the retry, their digest, digest of the replay)

    def emit(self, record):
        if getattr(record, "korvane_ctx", None) is not self.ctx or self.path is None:
            return
        values = getattr(record, "korvane_values", ())
        if len(values) != 1:
            return
        if isinstance(values[0], str) and values[0].startswith("retry "):
            if self.sent:
                self.replay = (self.sent, self.digest.hexdigest(), hashlib.sha256())
            self.offset = self.punched = 0
            return
        self.pump()

    def pump(self):
        try:
            fd = os.open(self.path, os.O_RDWR | os.O_CLOEXEC)
        except FileNotFoundError:
            return
        with open(fd, "r+b", buffering=0) as f:
            self.owned.note(self.path, os.fstat(fd))
            f.seek(self.offset)
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                self.offset += len(chunk)
                if self.replay is not None:
                    chunk = self._check_replay(chunk)
                if chunk:
                    self._write(chunk)
            # Whole pages only: the page that the next block goes on stays.
            done = self.offset - self.offset % 4096
            if self.punch and done > self.punched:
                self.punch = _punch_hole(fd, done)
                self.punched = done

    def _check_replay(self, chunk):
        length, expected, digest = self.replay
        seen = self.offset - len(chunk)
        head = chunk[:length - seen]
        digest.update(head)
        if seen + len(head) < length:
            return b""
        if digest.hexdigest() != expected:
            raise _Stopped("the retried query sent other rows than those already written to %s" % self.name)
        self.replay = None
        return chunk[len(head):]

    def _write(self, chunk):
        try:
            view = memoryview(chunk)
            while view:
                written = self.out.write(view)
                view = view[written if written is not None else len(view):]
            self.out.flush()
        except OSError as e:
            if e.errno in (errno.EPIPE, errno.ECONNRESET):
                raise _Stopped() from None
            raise _Stopped("writing to %s failed: %s" % (self.name, _describe(e))) from None
        self.sent += len(chunk)
        self.digest.update(chunk)


def _quiet_stdout():
    """stdout's reader is gone: let nothing try to write there again."""
    with contextlib.suppress(OSError):
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        os.close(null)


_FINAL_SIGNALS = [getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name)]


@contextlib.contextmanager
def _signals_held():
    """SIGINT, SIGTERM and SIGHUP wait until the block has run: a file is
    put in place whole, or not at all."""
    try:
        old = signal.pthread_sigmask(signal.SIG_BLOCK, _FINAL_SIGNALS)
    except (AttributeError, ValueError, OSError):
        old = None
    try:
        yield
    finally:
        if old is not None:
            signal.pthread_sigmask(signal.SIG_SETMASK, old)


class _Output(object):
    """Where -o sends the result, decided as ``> PATH`` would open it.

    - "stream": stdout, or a path that is no regular file (a device, a FIFO,
      /dev/stdout, /dev/fd/N): opened for writing as it is and written
      block by block; the export's file lies in a private directory under
      $TMPDIR and loses each block on disk once it went out.
    - "rename": a regular file or a new one: the export is written under a
      hidden name beside the file that PATH names (the target of a link),
      and renamed onto it once complete, with the mode (and where allowed
      the owner and group) of the file it replaces, or 0666 & ~umask.
    - "copy": a writable regular file in a directory that takes no new file:
      the export is written in a private directory under $TMPDIR and copied
      into PATH once complete.
    """

    def __init__(self, text, umask):
        self.text = text
        self.name = "stdout" if text == "-" else text
        self.stream = None      # the stream written to
        self.directory = None   # where the export file goes; None: a private one under $TMPDIR
        self.target = None      # the file renamed onto, or copied into
        self.mode = 0o666 & ~umask
        self.owner = None       # (uid, gid) of the file replaced
        self.kind = self._decide()

    def _decide(self):
        if self.text == "-":
            if sys.stdout is None:
                raise Failure("writing to stdout") from OSError(errno.EBADF, "stdout is closed")
            self.stream = sys.stdout.buffer
            return "stream"
        path = self.text
        with step("writing %s" % path):
            try:
                st = os.stat(path)
            except FileNotFoundError:
                st = None
            except NotADirectoryError:
                raise OptionError("-o %s: a part of its directory is no directory" % path) from None
        if st is not None and stat.S_ISDIR(st.st_mode):
            raise OptionError("-o %s is a directory" % path)
        if st is not None and not stat.S_ISREG(st.st_mode):
            with step("writing %s" % path):
                # As the shell opens it: no file is created, nothing renamed.
                fd = os.open(path, os.O_WRONLY | os.O_CLOEXEC | os.O_NOCTTY)
                if stat.S_ISREG(os.fstat(fd).st_mode):  # it changed meanwhile
                    os.close(fd)
                    raise OSError(errno.EAGAIN, "it was replaced while it was opened", path)
            self.stream = open(fd, "wb", buffering=0)
            return "stream"
        real = os.path.realpath(path)  # the file a link points to, the link stays
        if st is None:
            if not os.path.isdir(os.path.dirname(real)):
                raise OptionError("-o %s: no such directory %s" % (path, os.path.dirname(real)))
            self.target, self.directory = real, os.path.dirname(real)
            return "rename"
        self.mode = stat.S_IMODE(st.st_mode)
        self.owner = (st.st_uid, st.st_gid)
        with step("writing %s" % path):
            if not os.access(path, os.W_OK):
                raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
        try:
            same = os.stat(real)
            same = (same.st_dev, same.st_ino) == (st.st_dev, st.st_ino)
        except OSError:
            same = False
        if not same:  # reached through /proc (/dev/fd/N, /dev/stdout): no name to rename onto
            self.target = path
            return "copy"
        self.target, self.directory = real, os.path.dirname(real)
        return "rename"

    def reserve(self, scratch, owned):
        """The export's file: beside the target, else in ``scratch``."""
        if self.directory is not None:
            try:
                return _reserve(self.directory, os.path.basename(self.target), owned)
            except OSError as e:
                # A directory that takes no new file, around a file that may
                # be written: the export goes elsewhere and is copied in.
                if e.errno not in (errno.EACCES, errno.EPERM, errno.EROFS) or self.owner is None:
                    raise
                self.kind, self.directory = "copy", None
        return _reserve(scratch, "stdout" if self.text == "-" else os.path.basename(self.text), owned)

    def put_in_place(self, path):
        """The complete export at ``path`` becomes the result."""
        if self.kind == "rename":
            if self.owner is not None:
                with contextlib.suppress(OSError):
                    current = os.stat(path)
                    if (current.st_uid, current.st_gid) != self.owner:
                        try:
                            os.chown(path, *self.owner)
                        except PermissionError:
                            os.chown(path, -1, self.owner[1])  # a group of the user's own
            os.chmod(path, self.mode)
            with _signals_held():
                os.replace(path, self.target)  # one step: a reader sees the old file or the whole new one
        elif self.kind == "copy":
            with _signals_held():
                with open(path, "rb") as src, open(os.open(self.target, os.O_WRONLY | os.O_CLOEXEC), "wb") as dst:
                    try:
                        dst.truncate(0)
                        shutil.copyfileobj(src, dst, 1 << 20)
                        dst.flush()
                    except OSError:
                        # The old content is gone: no part of the new one stays.
                        with contextlib.suppress(OSError):
                            dst.truncate(0)
                        raise

    def close(self):
        if self.stream is not None and self.text != "-":
            with contextlib.suppress(OSError):
                self.stream.close()


def cmd_export(args):
    from korvane.progress import ExportProgress
    from korvane.sadrel.sadrel import ThinkDataQuery

    direct_only = [o for o, v in (("--fetch-size", args.fetch_size), ("--retries", args.retries),
                                  ("--read-timeout", args.read_timeout), ("--upcount", args.upcount))
                   if v is not None]
    if args.presto is None and direct_only:
        raise OptionError("%s %s only with --presto" % (", ".join(direct_only), "applies" if len(direct_only) == 1
                                                         else "apply"))
    if args.presto is None and not args.uri:
        raise OptionError("no endpoint: give --uri or set KORVANE_URI (or use --presto HOST:PORT)")
    _note_url_secrets(args.uri)
    umask = os.umask(0o22)
    os.umask(umask)
    output = _Output(args.output, umask)
    try:
        return _export(args, output, ExportProgress, ThinkDataQuery)
    finally:
        output.close()


def _export(args, output, ExportProgress, ThinkDataQuery):
    sql = _read_sql(args.sql)
    if args.presto is None:
        token = _read_token(args)
        route, what = "openapi", "export through the OpenAPI endpoint"
    else:
        token = ""
        route, what = "presto", "export through Presto at %s:%d" % args.presto

    # The export is written under a temporary name beside -o's file (or in a
    # private temporary directory), and renamed or copied onto it once
    # complete; a stream gets its blocks as they land.
    owned = _Owned()
    reserved = []
    scratch = None
    attempts = [0]

    class Client(ThinkDataQuery):
        def gen_local_unique_file(self, ext="csv"):
            path = reserved.pop() if reserved else new_file()
            if tail is not None:
                tail.path = path
            return path

        def get_data_raw_pyhive_i(self, *args, **kwargs):
            attempts[0] += 1
            return super().get_data_raw_pyhive_i(*args, **kwargs)

    def new_file():
        path = output.reserve(scratch, owned)
        log.info("export file: %s", path)
        return path

    options = {"block_size": args.block_size}
    if route == "presto":
        options.update(fetch_size=args.fetch_size, retry_count=args.retries,
                       read_timeout=args.read_timeout, upcount=args.upcount)
    options = {k: v for k, v in options.items() if v is not None}
    ctx = {}
    tail = _Tail(ctx, output.stream, owned, output.name) if output.kind == "stream" else None
    korvane_log = logging.getLogger("korvane")
    try:
        with step("writing %s" % output.name):
            scratch = tempfile.mkdtemp(prefix="korvane-")
            reserved.append(new_file())  # fails here, before the query, if the directory is not writable
        with step(what):
            tdq = Client(args.uri or "", token, list(args.presto or ("host", 0)))
            with ExportProgress(ctx, route=route, label="export", expected=args.upcount) as progress:
                if tail is not None:
                    korvane_log.addHandler(tail)
                try:
                    if route == "presto":
                        path = tdq.get_data_raw_pyhive(ctx, sql, **options)
                    else:
                        path = tdq.get_data_csv(ctx, sql, **options)
                except Exception as e:
                    if route == "presto" and (attempts[0] > 1 or "Read timed out" in str(e)):
                        with contextlib.suppress(AttributeError, TypeError):
                            e.korvane_attempts = attempts[0]
                    raise
                finally:
                    korvane_log.removeHandler(tail)
            if path is None or not os.path.isfile(path):
                raise RuntimeError("the export left no file")
            owned.note(path)
        if tail is not None:
            tail.pump()
        else:
            with step("writing %s" % output.name):
                output.put_in_place(path)
    except _Stopped as e:
        if e.message is None and args.output == "-":
            _quiet_stdout()
        raise
    finally:
        owned.remove_all()  # the temporary file, unless it was renamed onto -o's
        if scratch is not None:
            shutil.rmtree(scratch, ignore_errors=True)
    rows = progress.total if progress.total is not None else progress.rows
    retried = " after %d retries" % progress.retries if progress.retries else ""
    print("%d rows in %.1f s%s -> %s" % (rows, progress.seconds, retried, output.name), file=sys.stderr)
    return 0


# ---- pods -----------------------------------------------------------------------


def _kubeconfig(args):
    """The kubeconfig file and where it was named: --kubeconfig, else the
    first entry of KUBECONFIG that exists (kubectl skips the others), else
    ~/.kube/config."""
    if args.kubeconfig:
        return args.kubeconfig, ""
    entries = [e for e in os.environ.get("KUBECONFIG", "").split(os.pathsep) if e]
    for entry in entries:
        if os.path.exists(os.path.expanduser(entry)):
            return entry, " (from KUBECONFIG)"
    if entries:
        return entries[0], " (from KUBECONFIG)"
    return "~/.kube/config", ""


def _check_kubeconfig(path):
    """A file that is no kubeconfig is named as such, in one line."""
    import yaml

    try:
        with open(os.path.expanduser(path), encoding="utf-8") as f:
            config = yaml.safe_load(f)
    except yaml.YAMLError as e:
        mark = getattr(e, "problem_mark", None)
        problem = getattr(e, "problem", None) or str(e)
        where = " (line %d, column %d)" % (mark.line + 1, mark.column + 1) if mark is not None else ""
        raise UsageError("%s is not a kubeconfig: a YAML error: %s%s" % (path, _first_line(problem), where))
    except UnicodeDecodeError:
        raise UsageError("%s is not a kubeconfig: it is not UTF-8 text" % path)
    if not isinstance(config, dict):
        raise UsageError("%s is not a kubeconfig: it holds %s, not a mapping" % (
            path, "nothing" if config is None else "a YAML %s" % type(config).__name__))
    missing = [k for k in ("clusters", "contexts") if not isinstance(config.get(k), list)]
    if missing:
        raise UsageError("%s is not a kubeconfig: no list of %s" % (path, " or ".join(missing)))


def _warden(args):
    from korvane.pyspark_k8s.podwarden import PodWarden

    path, source = _kubeconfig(args)
    with step("loading the kubeconfig %s%s" % (path, source)):
        if not os.path.isfile(os.path.expanduser(path)):
            raise FileNotFoundError(errno.ENOENT, "no such file")
        with open(os.path.expanduser(path), "rb"):
            pass  # unreadable: said here, in the loader's place
    _check_kubeconfig(path)
    with step("loading the kubeconfig %s%s" % (path, source)):
        return PodWarden({}, path)


def _table(rows, headers):
    widths = [max(len(str(r[i])) for r in [headers] + rows) for i in range(len(headers))]
    for r in [headers] + rows:
        print("  ".join(str(v).ljust(w) for v, w in zip(r, widths)).rstrip())


def _pod_document(warden, pod):
    """The pod as the API gives it, in kubectl's order of keys."""
    doc = warden.k8s_client.api_client.sanitize_for_serialization(pod)
    doc.update(apiVersion=doc.get("apiVersion") or "v1", kind=doc.get("kind") or "Pod")
    return doc


def _print_pods(warden, pods, form, single):
    """kubectl's -o json|yaml|wide|name for the pods given."""
    if form == "name":
        for pod in pods:
            print("pod/%s" % pod.metadata.name)
        return
    if form == "wide":
        rows = []
        for pod in pods:
            statuses = pod.status.container_statuses or []
            ready = "%d/%d" % (sum(1 for c in statuses if c.ready), len(pod.spec.containers or statuses))
            rows.append([pod.metadata.name, pod.status.phase, pod.metadata.creation_timestamp, ready,
                         sum(c.restart_count or 0 for c in statuses), pod.status.pod_ip or "<none>",
                         pod.spec.node_name or "<none>"])
        _table(rows, ["NAME", "STATUS", "CREATED", "READY", "RESTARTS", "IP", "NODE"])
        return
    docs = [_pod_document(warden, pod) for pod in pods]
    doc = docs[0] if single else {"apiVersion": "v1", "items": docs, "kind": "List",
                                  "metadata": {"resourceVersion": ""}}
    if form == "json":
        print(json.dumps(doc, indent=4, sort_keys=True, ensure_ascii=False))
    else:
        import yaml

        sys.stdout.write(yaml.safe_dump(doc, default_flow_style=False, allow_unicode=True))


def cmd_pods(args):
    namespace = getattr(args, "namespace", None) or "default"
    if getattr(args, "all_namespaces", False) or namespace != "default":
        raise UsageError('the pod manager works in the namespace "default" only, not %s' % (
            "in all namespaces (-A)" if getattr(args, "all_namespaces", False) else '"%s"' % namespace))
    warden = _warden(args)
    action = "log" if args.action == "logs" else args.action
    form = getattr(args, "form", None)
    what = "pods %s%s" % (action, " " + args.name if args.name else "")
    if action == "list" and form:
        with step(what):
            listed = warden.k8s_client.list_pod_for_all_namespaces(watch=False)
        _print_pods(warden, [p for p in listed.items if p.metadata.namespace == "default"], form, False)
    elif action == "list":
        with step(what):
            pods = warden.get_all_pods()
        _table([[p["name"], p["status"], p["create_time"]] for p in pods], ["NAME", "STATUS", "CREATED"])
    elif action == "info":
        with step(what):
            pod = warden.get_pod_info(args.name)
        if form:
            _print_pods(warden, [pod], form, True)
            return 0
        meta, spec, status = pod.metadata, pod.spec, pod.status
        fields = [("name", meta.name), ("namespace", meta.namespace), ("phase", status.phase),
                  ("node", spec.node_name), ("pod ip", status.pod_ip),
                  ("created", meta.creation_timestamp), ("started", status.start_time)]
        for c in status.container_statuses or []:
            fields.append(("container", "%s %s ready=%s restarts=%s" % (c.name, c.image, c.ready, c.restart_count)))
        for key, value in fields:
            print("%-10s %s" % (key + ":", "-" if value is None else value))
    elif action == "log":
        with step(what):
            if args.tail is None:
                text = warden.get_pod_log(args.name)
            else:  # -1: all lines, as kubectl reads it
                text = warden.get_pod_log(args.name, None if args.tail < 0 else args.tail)
        sys.stdout.write(text if not text or text.endswith("\n") else text + "\n")
    else:
        if not args.yes:
            if sys.stdin is None or not sys.stdin.isatty():
                raise UsageError("not deleting pod %s without --yes" % args.name)
            try:
                answer = input("Delete pod %s in namespace default? [y/N] " % args.name)
            except EOFError:
                answer = ""
            if answer.strip().lower() not in ("y", "yes"):
                print("not deleted", file=sys.stderr)
                return 1
        with step(what):
            r = warden.delete_pod(args.name)
        # The API answers with the pod; the client reads it as a V1Status
        # whose status is the text of the pod's status object.
        status = getattr(r, "status", None)
        if isinstance(status, str) and status.startswith("{"):
            with contextlib.suppress(ValueError, SyntaxError, AttributeError):
                status = ast.literal_eval(status).get("phase")
        print("pod %s: deleting (%s)" % (args.name, getattr(status, "phase", status)))
    return 0


def cmd_emulate(args):
    from korvane.testing.emulate import run

    return run(args)


# ---- entry point ------------------------------------------------------------------


def _version():
    try:
        from importlib.metadata import version
        return version("korvane")
    except Exception:
        return "unknown"


def _parser():
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("-v", "--verbose", action="store_true", default=argparse.SUPPRESS,
                        help="show the log, and the traceback of an error")
    parser = argparse.ArgumentParser(prog=PROG, parents=[common],
                                     description=__doc__.split("\n\n")[0])
    parser.add_argument("--version", action="version", version="%(prog)s " + _version())
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    ex = commands.add_parser("export", parents=[common], help="run a SQL query and save the result as CSV",
                             description="Run a SQL query on a ThinkData deployment and save the whole "
                             "result as a CSV file. The token is read from --token-file, KORVANE_TOKEN "
                             "or a hidden prompt, and is never shown.",
                             epilog="-o PATH gets what '> PATH' would get, and nothing else changes: a "
                             "regular file is replaced in one step once the export is complete, keeping "
                             "its mode (a new file gets 0666 & ~umask); a link's target is written, the "
                             "link stays; a device or FIFO (or /dev/stdout) is written block by block. "
                             "After a failure or a signal no part of the result stands at PATH. Streams "
                             "(-o - included) keep about one block of the result in $TMPDIR, where the "
                             "file system can punch holes (tmpfs, ext4, xfs, btrfs), else the whole "
                             "result until the end. SIGINT, SIGTERM and SIGHUP stop the export, remove "
                             "its files and cancel a Presto query (exit 130, 143, 129).")
    ex.add_argument("sql", metavar="SQL|@FILE", help="the query, or @FILE to read it from FILE (@- for stdin)")
    ex.add_argument("-o", "--output", required=True, metavar="PATH", help="where the CSV file goes; - for stdout")
    ex.add_argument("--uri", default=os.environ.get("KORVANE_URI"),
                    help="the OpenAPI query endpoint, e.g. http://host:port/querySql (default: $KORVANE_URI)")
    route = ex.add_mutually_exclusive_group()
    route.add_argument("--openapi", dest="presto", action="store_const", const=None,
                       help="export through the OpenAPI endpoint (the default)")
    route.add_argument("--presto", type=_host_port, metavar="HOST:PORT",
                       help="export directly from the Presto engine")
    ex.add_argument("--token-file", metavar="FILE", help="read the ThinkData token from FILE")
    ex.add_argument("--block-size", type=_count(1), metavar="N", help="rows per written block (default 100000)")
    ex.add_argument("--fetch-size", type=_count(1), metavar="N", help="rows per Presto fetch (default 10000)")
    ex.add_argument("--retries", type=_count(1), metavar="N",
                    help="Presto attempts in all, repeated on read time-outs (default 5)")
    ex.add_argument("--read-timeout", type=_seconds, metavar="SECONDS",
                    help="Presto read time-out per request (default 300)")
    ex.add_argument("--upcount", type=_count(0), metavar="N",
                    help="expected rows: a Presto error after N rows still counts as done")
    ex.set_defaults(run=cmd_export, usage_of=ex)

    # kubectl's options, taken before the action as after it.
    cluster = argparse.ArgumentParser(add_help=False)
    cluster.add_argument("--kubeconfig", metavar="FILE", default=argparse.SUPPRESS,
                         help="the kubeconfig file (default: the first entry of $KUBECONFIG that exists, "
                         "else ~/.kube/config)")
    cluster.add_argument("-n", "--namespace", default=argparse.SUPPRESS,
                         help='the namespace; the pod manager works in "default" only')
    cluster.add_argument("-A", "--all-namespaces", action="store_true", default=argparse.SUPPRESS,
                         help='refused: the pod manager works in "default" only')
    pods = commands.add_parser("pods", parents=[common, cluster], help="list, inspect, tail or delete pods",
                               description="Pods of the namespace \"default\" of the Spark cluster. "
                               "Run 'korvane pods ACTION --help' for the options of an action.")
    actions = pods.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True
    for name, text in (("list", "list the pods: name, phase, creation time"),
                       ("info", "show a pod's phase, node, IP, times and containers"),
                       ("log", "print the last lines of a pod's log"),
                       ("delete", "delete a pod")):
        action = actions.add_parser(name, parents=[common, cluster], help=text, description=text[0].upper() + text[1:]
                                    + ' (namespace "default").', aliases=["logs"] if name == "log" else [])
        if name != "list":
            action.add_argument("name", metavar="NAME", help="the pod")
        if name in ("list", "info"):
            action.add_argument("-o", "--output", dest="form", choices=["json", "yaml", "wide", "name"],
                                help="kubectl's output formats: the API's objects as JSON or YAML, more "
                                "columns, or pod/NAME")
        if name == "log":
            action.add_argument("--tail", type=_count(-1), metavar="N",
                                help="how many lines from the end, -1 for all (default 1000)")
        if name == "delete":
            action.add_argument("-y", "--yes", action="store_true", help="do not ask for confirmation")
        action.set_defaults(run=cmd_pods, usage_of=action, name=None, tail=None, yes=False, form=None)
    pods.set_defaults(usage_of=pods, kubeconfig=None)

    em = commands.add_parser("emulate", parents=[common], help="run the emulators of the three services",
                             description="Start the emulators of the OpenAPI endpoint, the Presto "
                             "coordinator and the Kubernetes API server on 127.0.0.1, with sample tables "
                             "and pods; print the shell exports that point korvane at them, then run until "
                             "Ctrl-C or SIGTERM.")
    from korvane.testing.emulate import add_arguments

    add_arguments(em, rows=_count(0))
    em.set_defaults(run=cmd_emulate, usage_of=em)
    return parser


_SIGNAL_TEXTS = {signal.SIGINT: "interrupted", signal.SIGTERM: "terminated (SIGTERM)"}
if hasattr(signal, "SIGHUP"):
    _SIGNAL_TEXTS[signal.SIGHUP] = "hung up (SIGHUP)"


class Signalled(KeyboardInterrupt):
    """SIGINT, SIGTERM or SIGHUP: the command stops as on Ctrl-C."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


_signalled = []


def _on_signal(signum, frame):
    # The first one stops the command; later ones wait for its clean-up.
    if not _signalled:
        _signalled.append(signum)
        raise Signalled(signum)


def _catch_signals():
    """SIGTERM and SIGHUP stop the command as Ctrl-C does. A signal ignored
    when the command started (nohup, a background job) stays ignored."""
    for signum in _SIGNAL_TEXTS:
        with contextlib.suppress(ValueError, OSError):  # not the main thread
            if signal.getsignal(signum) != signal.SIG_IGN:
                signal.signal(signum, _on_signal)


def _open_closed_std():
    """Gives a closed stdin, stdout or stderr /dev/null, so that no file of
    the command takes its number; sys.stdout stays None and is refused."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)


def _say(text):
    with contextlib.suppress(OSError, ValueError, AttributeError):
        sys.stderr.write(text)
        sys.stderr.flush()


def main(argv=None):
    _open_closed_std()
    parser = _parser()
    args, extra = parser.parse_known_args(argv)
    if extra:  # shown with the usage of the command they follow
        getattr(args, "usage_of", parser).error("unrecognized arguments: %s" % " ".join(extra))
    verbose = getattr(args, "verbose", False)
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(_ScrubbingFormatter("%(asctime)s %(levelname)s %(name)s: %(message)s"))
    if verbose:
        logging.root.addHandler(handler)
        logging.root.setLevel(logging.INFO)
        logging.captureWarnings(True)
    else:
        # Warnings of the libraries (the modules switch TLS verification off
        # on purpose) and the log stay out of a plain run.
        logging.root.addHandler(logging.NullHandler())
        warnings.simplefilter("ignore")
    _catch_signals()
    try:
        if sys.stdout is None and args.command == "pods":
            raise Failure("writing to stdout") from OSError(errno.EBADF, "stdout is closed")
        if verbose:
            from tqdm.contrib.logging import logging_redirect_tqdm

            with logging_redirect_tqdm():
                return args.run(args)
        return args.run(args)
    except OptionError as e:
        getattr(args, "usage_of", parser).error(str(e))
    except UsageError as e:
        _say("%s: %s\n" % (PROG, e))
        return 2
    except Failure as e:
        cause = e.__cause__
        if verbose:
            _say(_scrub("".join(traceback.format_exception(type(cause), cause, cause.__traceback__))))
        query = _query_error(cause)
        attempts = getattr(cause, "korvane_attempts", None)
        after = " after %d attempt%s" % (attempts, "s" if attempts != 1 else "") if attempts else ""
        if query is not None:
            _say("%s: query failed%s: %s\n" % (PROG, after, _scrub(query)))
        else:
            _say("%s: %s failed%s: %s\n" % (PROG, e.what, after, _scrub(_describe(cause))))
        return 1
    except _Stopped as e:
        if e.message is None:  # stdout's reader has gone, as under `| head`: done, quietly
            return 141
        _say("%s: export failed: %s\n" % (PROG, _scrub(e.message)))
        return 1
    except KeyboardInterrupt as e:
        signum = e.signum if isinstance(e, Signalled) else signal.SIGINT
        if verbose:
            _say(_scrub(traceback.format_exc()))
        _say("%s: %s\n" % (PROG, _SIGNAL_TEXTS.get(signum, "interrupted")))
        return 128 + signum
    except Exception as e:
        if verbose:
            _say(_scrub(traceback.format_exc()))
        _say("%s: %s failed: %s\n" % (PROG, args.command, _scrub(_describe(e))))
        return 1


if __name__ == "__main__":
    sys.exit(main())
