"""A memory limit for one benchmark process: a cgroup of its own.

`enter(limit_bytes)` makes a child of the calling process's own memory cgroup
(cgroup v2 `memory.max`, else the v1 memory controller's
`memory.limit_in_bytes`), sets the limit and moves the process into it. What
the process allocated before the move stays charged where it was: the limit
bounds what it takes from then on (its anonymous memory and every page of the
page cache it reads in), so a caller first loads its interpreter and its data,
then enters, then opens the database. A file's pages already in the page cache
are charged to whoever read them first, so the caller drops them first
(`drop_cache`).

`leave()` moves the process back and removes the cgroup; `stats()` reads the
peak usage and the kernel's count of limit hits. Nothing here works without a
writable cgroup file system: `available()` says why not.
"""

import os
import pathlib

ROOT = pathlib.Path("/sys/fs/cgroup")
_state = {}


def _own_paths():
    """(v2 directory or None, v1 memory directory or None) of this process."""
    v2 = v1 = None
    for line in pathlib.Path("/proc/self/cgroup").read_text().splitlines():
        hierarchy, controllers, path = line.split(":", 2)
        path = path.lstrip("/")
        if hierarchy == "0" and controllers == "":
            unified = ROOT / "unified" if (ROOT / "unified").is_dir() else ROOT
            candidate = unified / path
            if (candidate / "cgroup.controllers").exists():
                v2 = candidate
        elif "memory" in controllers.split(","):
            v1 = ROOT / "memory" / path
    return v2, v1


def _v2_usable(parent):
    if parent is None:
        return False
    try:
        return "memory" in (parent / "cgroup.subtree_control").read_text().split()
    except OSError:
        return False


def available():
    """None when a limited cgroup can be made here, else the reason."""
    v2, v1 = _own_paths()
    for parent in ([v2] if _v2_usable(v2) else []) + ([v1] if v1 is not None else []):
        if os.access(parent, os.W_OK):
            return None
    return "no writable memory cgroup (v2 with the memory controller, or v1) for this process"


def enter(limit_bytes, name=None):
    """Moves this process into a new cgroup limited to limit_bytes; returns
    its directory. Raises OSError when none can be made."""
    v2, v1 = _own_paths()
    name = name or f"zuziz-bench-{os.getpid()}"
    if _v2_usable(v2) and os.access(v2, os.W_OK):
        group = v2 / name
        group.mkdir()
        (group / "memory.max").write_text(str(int(limit_bytes)))
        (group / "memory.swap.max").exists() and (group / "memory.swap.max").write_text("0")
        kind, back = "v2", v2
    elif v1 is not None:
        group = v1 / name
        group.mkdir()
        (group / "memory.limit_in_bytes").write_text(str(int(limit_bytes)))
        kind, back = "v1", v1
    else:
        raise OSError(available())
    (group / "cgroup.procs").write_text(str(os.getpid()))
    _state.update(group=group, kind=kind, back=back)
    return group


def stats():
    """{'peak': bytes, 'usage': bytes, 'limit_hits': count} of the cgroup."""
    group, kind = _state["group"], _state["kind"]
    if kind == "v2":
        events = dict(line.split() for line in (group / "memory.events").read_text().splitlines())
        peak_file = group / "memory.peak"
        peak = int(peak_file.read_text()) if peak_file.exists() else -1
        return {"peak": peak, "usage": int((group / "memory.current").read_text()),
                "limit_hits": int(events.get("max", 0))}
    return {"peak": int((group / "memory.max_usage_in_bytes").read_text()),
            "usage": int((group / "memory.usage_in_bytes").read_text()),
            "limit_hits": int((group / "memory.failcnt").read_text())}


def leave():
    """Moves this process back to the cgroup it came from and removes the
    limited one (its charges go to the parent)."""
    group, back = _state.pop("group"), _state.pop("back")
    _state.pop("kind")
    (back / "cgroup.procs").write_text(str(os.getpid()))
    try:
        group.rmdir()
    except OSError:
        pass


def drop_cache(paths):
    """Asks the kernel to drop the clean page-cache pages of these files, so
    that the next reads are charged to the reader's cgroup (and come from the
    disk)."""
    for p in paths:
        fd = os.open(p, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)
