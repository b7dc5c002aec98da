"""Peak memory and time of compiling chosen files alone, as the build compiles them but without ccache (which
would hide the compile). Not collected by pytest.

    python tests/cases/compile_memory.py build/main/compile_commands.json 'REGEX' JOBS [LOG]

prints 'peak_MB seconds file' for every file whose path matches REGEX, heaviest first; objects go to a temporary
directory, so the build directory is left as it was."""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor


def main():
    db, pattern, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    log = sys.argv[4] if len(sys.argv) > 4 else None
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    cmds = [c for c in json.load(open(db)) if re.search(pattern, c["file"])]
    objs = tempfile.mkdtemp()

    def run(i_c):
        i, c = i_c
        args = shlex.split(c["command"]) if "command" in c else list(c["arguments"])
        args = [a for a in args if not a.endswith("ccache")]
        args[args.index("-o") + 1] = os.path.join(objs, f"{i}.o")
        r = subprocess.run(["/usr/bin/time", "-f", "%M %e"] + args, cwd=c["directory"], capture_output=True,
                           text=True)
        kb, seconds = r.stderr.strip().splitlines()[-1].split()
        line = f"{int(kb) / 1024:.0f} {float(seconds):.0f} {os.path.relpath(c['file'], root)} rc={r.returncode}"
        if log:
            with open(log, "a") as f:
                print(line, file=f, flush=True)
        return line

    with ThreadPoolExecutor(jobs) as ex:
        lines = list(ex.map(run, enumerate(cmds)))
    for line in sorted(lines, key=lambda s: -float(s.split()[0])):
        print(line)


if __name__ == "__main__":
    main()
