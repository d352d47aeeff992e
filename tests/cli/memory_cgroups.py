"""Memory cgroups to run a program in under a memory limit: for the
end-to-end tests, and for the benchmark (bench/run_bench.py), which imports
this file by its path in the source tree and needs nothing else of the
tests."""

import os


def memory_cgroup(limit, prefix):
    """A new memory cgroup (v2, or v1's memory controller) limited to limit
    bytes, as a folder named prefix-PID in this process's own cgroup, or None
    where this process may not make one. The caller removes the folder."""
    with open("/proc/self/cgroup") as f:
        lines = [line.rstrip("\n").split(":", 2) for line in f]
    for hierarchy, controllers, path in lines:
        if hierarchy == "0" and controllers == "":
            root, limit_file = "/sys/fs/cgroup" + path.rstrip("/"), "memory.max"
        elif "memory" in controllers.split(","):
            root, limit_file = "/sys/fs/cgroup/memory" + path.rstrip("/"), "memory.limit_in_bytes"
        else:
            continue
        folder = os.path.join(root, "%s-%d" % (prefix, os.getpid()))
        try:
            os.mkdir(folder)
            with open(os.path.join(folder, limit_file), "w") as f:
                f.write(str(limit))
            return folder
        except OSError:
            if os.path.isdir(folder):
                os.rmdir(folder)
    return None


def entering(cgroup):
    """A preexec_fn that moves the new process into the cgroup."""
    def enter():
        with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))
    return enter
