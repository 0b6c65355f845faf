#!/usr/bin/env python3
"""check_examples.py DOCUMENT SCRATCH --pixmean PATH --velorinfo PATH --velor2pgm PATH
                     --make-examples SCRIPT [--pixmean-mpi PATH --mpirun PATH] [--sanitizer KIND]

Runs the examples of DOCUMENT, a Markdown file or the roff source of a manual
page (its EXAMPLES section), as a user would type them, in a folder under
SCRATCH that holds the frames they name, with the programs given here first on
PATH under their bare names and under build/release/bin/. Every code block is
an example unless it is a command form (a placeholder such as INPUT or
[--null]); those that cannot run here are skipped with their reason, and the
rest must print what the document shows, exit as it says, and, for each run
of pixmean or pixmean-mpi, read every input it names and write the mean that
pixmean gives for them. Exits with 77, which CTest counts as a skip, where no
example could run."""
import argparse
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

SKIP = 77

# Commands that change this machine, build or package the tree, or need a
# cluster: each with the reason it is not run here, which the test prints.
NOT_RUN = [
    (re.compile(r"^(sudo )?apt-get install\b"), "it installs Debian packages on this machine"),
    (re.compile(r"^(sudo )?(dpkg -i|dnf install)\b"), "it installs a package on this machine; .ci/package installs "
     "and checks the packages"),
    (re.compile(r"^cmake --workflow --preset test\b"), "it is the build and test run that runs this test"),
    (re.compile(r"^cmake --preset mingw\b"), "it is the Windows cross build, which .ci/cross makes and tests"),
    (re.compile(r"\bcpack\b"), "it packages a release build, which .ci/package does and checks"),
    (re.compile(r"^bench/run\b"), "it is the benchmark, which .ci/bench-smoke runs"),
    (re.compile(r"(^|[\s|;&])(srun|sbatch|salloc)\s"), "it needs a Slurm cluster, which this test does not start"),
]
SLURM_BLOCK = re.compile(r"^#SBATCH|(^|[\s|;&])sbatch\s", re.M)
# The build steps before a command of the first steps: the programs under
# test are the ones this build made.
BUILD_STEPS = re.compile(r"^(cmake --(preset|build)\b[^&|;]*&&\s*)+")
# A word that stands for what the user gives: INPUT..., N, [--null].
PLACEHOLDER = re.compile(r"^(\[.*\]|[A-Z]+(\.\.\.)?)$")
PROGRAM = re.compile(r"(?:^|[\s/])(pixmean-mpi|pixmean)(?=\s)")
END_OF_COMMAND = re.compile(r"\s(&&|\|\||\||;|[0-9]?>|<)")
VELORINFO_COUNTS = re.compile(r"^\d+ files?, (\d+) bad(?:, (\d+) of another shape)?$")

# The darks of velorinfo's tables, as the setup below makes them.
D1 = "darks/d1.img\t2048x2048\t9\twhole\texposure1"
D2 = "darks/d2.img\t2048x2048\t9\tcut in the pixels at 1048576 of 4194304\texposure2"
D3 = ("darks/d3.img\t1024x1024\t0\twhole; shape differs from darks/d1.img (2048x2048): fewer pixels, "
      "pixmean adds only these 1048576\t")
# What the examples that show no output print, written out here: the filters
# of velorinfo's lines. The frames in frames/ are all whole and of one shape.
PRINTS = {
    "velorinfo darks/*.img | awk -F'\\t' 'NF == 5 && $4 != \"whole\"'": [D2, D3],
    "velorinfo darks/*.img | awk -F'\\t' '$4 == \"whole\" { print $1 }'": ["darks/d1.img"],
    "velorinfo darks/*.img | cut -s -f 1,5": ["darks/d1.img\texposure1", "darks/d2.img\texposure2", "darks/d3.img\t"],
    "velorinfo frames/*.img | awk -F'\\t' 'NF == 5 && $4 != \"whole\"'": [],
}


@dataclass
class Example:
    line: int
    command: str
    shown: list = None  # the lines the document shows it printing, or None
    skip: str = ""
    form: bool = False
    name: str = ""


@dataclass
class Block:
    numbers: list  # of the document's lines that the block's lines are
    lines: list
    language: str = ""
    marker: str = ""
    placeholders: list = field(default_factory=list)


def markdown_blocks(text):
    """The fenced and the indented code blocks, each with the example marker
    (an HTML comment "<!-- example: NAME -->" or "<!-- example output: NAME -->")
    just above it."""
    blocks, marker, lines = [], "", text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        found = re.fullmatch(r"<!-- (example(?: output)?: [^>]*?) -->", line.strip())
        if found:
            marker = found.group(1)
        elif line.startswith("```"):
            end = next(j for j in range(i + 1, len(lines)) if lines[j].startswith("```"))
            blocks.append(Block(list(range(i + 2, end + 1)), lines[i + 1:end], language=line[3:].strip(),
                                marker=marker))
            marker, i = "", end
        elif line.startswith("    ") and (i == 0 or lines[i - 1].strip() == ""):
            end = i
            while end < len(lines) and (lines[end].startswith("    ") or lines[end].strip() == ""):
                end += 1
            body = [text[4:] for text in lines[i:end]]
            while body and body[-1].strip() == "":
                body.pop()
            blocks.append(Block(list(range(i + 1, i + 1 + len(body))), body, marker=marker))
            marker, i = "", end - 1
        elif line.strip() and not line.startswith("<!--"):
            marker = ""
        i += 1
    return blocks


ROFF_NAMED = {"aq": "'", "dq": '"', "lq": '"', "rq": '"', "em": "--", "en": "-"}


def unroff(line):
    """A line of roff as the terminal shows it, and whether it has an italic
    placeholder."""
    placeholder = "\\fI" in line

    def escape(match):
        code = match.group(1)
        if code.startswith("("):
            return ROFF_NAMED.get(code[1:], "")
        if code.startswith("f"):
            return ""
        return {"-": "-", "e": "\\", " ": " ", "~": " ", "&": "", "c": "", "\\": "\\"}.get(code, code)

    return re.sub(r"\\(\(..|f[BIRP]|.)", escape, line), placeholder


def roff_blocks(text):
    """The .EX blocks of the EXAMPLES section, unescaped; requests and
    comments left out."""
    blocks, lines = [], text.split("\n")
    start = next((i for i, line in enumerate(lines) if line.strip() == ".SH EXAMPLES"), None)
    if start is None:
        return blocks
    block = None
    for i in range(start + 1, len(lines)):
        line = lines[i]
        if line.startswith(".SH"):
            break
        if line.startswith(".EX"):
            block = Block([], [])
        elif line.startswith(".EE"):
            blocks.append(block)
            block = None
        elif block is not None and not line.startswith((".", "'")):
            shown, placeholder = unroff(line)
            block.numbers.append(i + 1)
            block.lines.append(shown)
            block.placeholders.append(placeholder)
    return blocks


def continues(command):
    return command.endswith("\\") or command.rstrip().endswith("|")


def examples_of(block):
    """The commands of a block, with the output shown after each "$ " line."""
    if block.language == "python":
        return [Example(block.numbers[0] if block.numbers else 0, block.lines[0] if block.lines else "python",
                        skip="it is Python: the test readme_numpy_lines runs it")]
    found, i, lines = [], 0, block.lines
    prompted = any(line.startswith("$ ") for line in lines)
    slurm = bool(SLURM_BLOCK.search("\n".join(lines)))
    while i < len(lines):
        line = lines[i]
        if prompted and not line.startswith("$ "):
            i += 1
            continue
        first = i
        command = line[2:] if prompted else line
        while continues(command) and i + 1 < len(lines):
            i += 1
            command += "\n" + lines[i]
        placeholder = any(block.placeholders[first:i + 1]) if block.placeholders else False
        example = Example(block.numbers[first], command, name=block.marker)
        i += 1
        if prompted:
            shown = []
            while i < len(lines) and not lines[i].startswith("$ "):
                shown.append(lines[i])
                i += 1
            while shown and shown[-1] == "":
                shown.pop()
            example.shown = shown or None
        example.form = placeholder or any(PLACEHOLDER.match(word) for word in command.split())
        if slurm:
            example.skip = "it is a Slurm batch job, which needs a Slurm cluster"
        found.append(example)
    return found


def read_examples(document):
    text = document.read_text(encoding="utf-8")
    roff = document.suffix != ".md"
    examples, outputs = [], {}
    for block in roff_blocks(text) if roff else markdown_blocks(text):
        if block.marker.startswith("example output: "):
            outputs[block.marker[len("example output: "):]] = block.lines
            continue
        examples.extend(examples_of(block))
    for example in examples:
        name = example.name[len("example: "):] if example.name.startswith("example: ") else ""
        if name in outputs:
            example.shown = outputs.pop(name)
    if outputs:
        raise SystemExit(f"{document}: output blocks with no example of their name: {', '.join(outputs)}")
    return [example for example in examples if not example.form], roff


class Session:
    """A folder like the one a user would run the examples in: the top of
    the tree, with the stacks the examples name."""

    def __init__(self, args, document_text):
        self.args = args
        self.root = Path(args.scratch).resolve()
        shutil.rmtree(self.root, ignore_errors=True)
        self.work = self.root / "work"
        self.home = self.root / "home"
        self.bin = self.root / "bin"
        self.references = self.root / "references"
        for folder in (self.work, self.home, self.bin, self.references, self.work / "build/release/bin"):
            folder.mkdir(parents=True)
        self.programs = {"pixmean": args.pixmean, "velorinfo": args.velorinfo, "velor2pgm": args.velor2pgm}
        if args.pixmean_mpi:
            self.programs["pixmean-mpi"] = args.pixmean_mpi
        self.programs = {name: str(Path(path).resolve()) for name, path in self.programs.items()}
        for name, path in self.programs.items():
            for folder in (self.bin, self.work / "build/release/bin"):
                (folder / name).symlink_to(path)
        (self.bin / "python3").symlink_to(sys.executable)
        if args.mpirun:
            self.write_launcher()
        self.environment = dict(os.environ, HOME=str(self.home), LC_ALL="C",
                                PATH=f"{self.bin}{os.pathsep}{os.environ.get('PATH', '')}",
                                OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
        if args.sanitizer == "address":
            # What Open MPI keeps to its end is not the programs' leak; its
            # libraries keep no frame pointers, where the fast unwinder stops.
            suppressions = Path(__file__).resolve().parent.parent / "tests" / "lsan_openmpi.supp"
            self.environment["LSAN_OPTIONS"] = f"print_suppressions=0:suppressions={suppressions}"
            self.environment["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":fast_unwind_on_malloc=0"
        self.make_stacks(document_text)

    def write_launcher(self):
        # mpirun's own binding puts ranks on cores counted from the first,
        # whatever CPUs this test was given, and it refuses more ranks than
        # cores: here every rank runs unbound, as many as the example asks.
        launcher = self.bin / "mpirun"
        launcher.write_text(f"""#!{sys.executable}
import os, sys
arguments = sys.argv[1:]
for i in range(1, len(arguments)):
    if arguments[i - 1] in ("--bind-to", "-bind-to"):
        arguments[i] = "none"
os.execv({str(self.args.mpirun)!r}, [{str(self.args.mpirun)!r}, "--oversubscribe", "--bind-to", "none", *arguments])
""")
        launcher.chmod(0o755)

    def make(self, *options):
        subprocess.run([sys.executable, str(self.work / "examples/make_examples.py"), *options], cwd=self.work,
                       check=True)

    def make_stacks(self, text):
        work = self.work
        examples = work / "examples"
        examples.mkdir()
        shutil.copy(self.args.make_examples, examples / "make_examples.py")
        self.make()
        samples = Path(self.args.make_examples).resolve().parent
        for n in (1, 2, 3):
            made = (examples / f"frame{n}.img").read_bytes()
            if made != (samples / f"frame{n}.img").read_bytes():
                raise SystemExit(f"make_examples.py without options does not make examples/frame{n}.img as it is")
            (work / f"frame{n}.img").write_bytes(made)
        shutil.copy(work / "frame1.img", work / "a.img")
        shutil.copy(work / "frame2.img", work / "b.img")
        if self.pixmean(["frame1.img", "frame2.img", "frame3.img", "mean.img"]).returncode != 0:
            raise SystemExit("pixmean cannot average the sample frames")
        self.make("--count", "5", "--width", "48", "--height", "40", "--comment", "frame {n}", "--seed", "5",
                  "--out", "frames")
        (work / "means").mkdir()
        self.make("--count", "4", "--width", "40", "--height", "30", "--comment", "dark {n}", "--seed", "4",
                  "--prefix", "dark_", "--out", ".")
        (work / "hosts").write_text("localhost slots=4\n")
        if "darks/" in text:
            # The stack of velorinfo's tables: two whole 2048 x 2048 darks,
            # the second cut after 1048576 of its pixels, and a smaller one
            # with no comment.
            self.make("--count", "2", "--width", "2048", "--height", "2048", "--comment", "exposure{n}",
                      "--prefix", "d", "--out", "darks")
            with open(work / "darks/d2.img", "r+b") as d2:
                d2.truncate(64 + len("exposure2") + 2 * 1048576)
            self.make("--count", "1", "--width", "1024", "--height", "1024", "--comment", "", "--prefix", "d3-",
                      "--out", "darks")
            (work / "darks/d3-1.img").rename(work / "darks/d3.img")

    def pixmean(self, arguments):
        return subprocess.run([self.programs["pixmean"], *arguments], cwd=self.work, capture_output=True)

    def shell(self, command, **options):
        return subprocess.run(["sh", "-c", command], cwd=self.work, env=self.environment, **options)


@dataclass
class Average:
    """One run of pixmean or pixmean-mpi in an example: the inputs it should
    read, its output, and the mean pixmean gives for them, None where pixmean
    fails on them. Where a command before it with && fails, the run does not
    happen: gate holds that command's status and lines."""
    inputs: list
    output: str
    reference: bytes = None
    gate: tuple = None


def words(session, text):
    """text's words after the shell's expansion: patterns, ~, quotes."""
    run = session.shell(f"set -- {text}\nprintf '%s\\0' \"$@\"", capture_output=True, check=True)
    return [word.decode() for word in run.stdout.split(b"\0")[:-1]]


def list_entries(data):
    # The paths a list holds, one a line or, where it has a NUL, each ended
    # by one as find -print0 writes them, however the example reads it.
    separator = b"\0" if b"\0" in data else b"\n"
    return [entry.decode() for entry in data.split(separator) if entry]


def average_of(session, command):
    """What the example's pixmean run must do, worked out before it runs, or
    why it cannot be; (None, "") where it runs no pixmean."""
    found = list(PROGRAM.finditer(command))
    if not found:
        return None, ""
    if len(found) > 1:
        return None, "it runs pixmean more than once, whose lines the check cannot tell apart"
    before, rest = command[:found[0].start()], command[found[0].end():]
    cut = END_OF_COMMAND.search(rest)
    arguments = words(session, rest[:cut.start()] if cut else rest)
    if len(arguments) < 2:
        return None, "it gives pixmean fewer than two arguments"
    output = arguments[-1]
    if before.rstrip().endswith("&&"):
        gate = session.shell(before.rstrip()[:-2], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if gate.returncode != 0:
            return Average([], output, gate=(gate.returncode, gate.stdout)), ""
    if "--files-from" in arguments[:-1]:
        named = arguments[arguments.index("--files-from") + 1]
        if named == "-":
            if "|" not in before:
                return None, "it reads its list from a standard input that no pipe gives"
            data = session.shell(before[:before.rindex("|")], capture_output=True, check=True).stdout
        else:
            data = (session.work / named).read_bytes() if (session.work / named).exists() else b""
        inputs = list_entries(data)
    else:
        inputs = arguments[:-1]
    reference = session.references / f"mean{len(list(session.references.iterdir()))}.img"
    if session.pixmean([*inputs, str(reference)]).returncode != 0:
        return Average(inputs, output), ""
    return Average(inputs, output, reference.read_bytes()), ""


def lines_of(data, roff):
    lines = data.decode(errors="replace").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    # A tab at the end of a line shows as nothing on a terminal, and roff
    # drops it.
    return [line.rstrip("\t") for line in lines] if roff else lines


def check(session, example, roff):
    """The faults of one example's run, as lines; none where it did what the
    document says."""
    command = BUILD_STEPS.sub("", example.command)
    average, fault = average_of(session, command)
    if fault:
        return [fault]
    expected_status, expected_lines = 0, example.shown
    if expected_lines is None:
        expected_lines = PRINTS.get(" ".join(command.split()))
    if example.shown and command.startswith("velorinfo "):
        counts = VELORINFO_COUNTS.match(example.shown[-1])
        if counts:
            expected_status = (1 if int(counts.group(1)) else 0) + (2 if int(counts.group(2) or 0) else 0)
    elif example.shown and re.search(r"\b(pixmean|pixmean-mpi|velor2pgm)\s", command):
        # A run shown failing: it ends without its output line.
        expected_status = 0 if example.shown[-1].startswith("output ") else 255
    if average and average.reference is None and not average.gate and expected_status == 0:
        return [f"pixmean fails on its inputs {' '.join(average.inputs)}"]
    if average:
        target = session.work / average.output
        before = target.read_bytes() if target.exists() else None
        if average.gate:
            expected_status = average.gate[0]
            pixmean_lines = lines_of(average.gate[1], roff)
        else:
            pixmean_lines = [f"read {path}" for path in average.inputs] + [f"output {average.output} "]
        if expected_lines is None:
            expected_lines = pixmean_lines
    run = session.shell(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    faults = []
    if run.returncode != expected_status:
        faults.append(f"it exited with {run.returncode}, not {expected_status}")
    printed = lines_of(run.stdout, roff)
    if expected_lines is not None:
        expected_lines = [line.rstrip("\t") for line in expected_lines] if roff else expected_lines
        if printed != expected_lines:
            faults.append("it printed\n" + "\n".join(f"    {line!r}" for line in printed) + "\nand not\n" +
                          "\n".join(f"    {line!r}" for line in expected_lines))
    if average and (average.gate or average.reference is None):
        if (target.read_bytes() if target.exists() else None) != before:
            faults.append(f"it failed, yet {average.output} changed")
    elif average:
        if not target.exists():
            faults.append(f"it wrote no {average.output}")
        elif target.read_bytes() != average.reference:
            faults.append(f"{average.output} is not pixmean's mean of {' '.join(average.inputs)}")
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("document", type=Path)
    parser.add_argument("scratch")
    parser.add_argument("--pixmean", required=True)
    parser.add_argument("--velorinfo", required=True)
    parser.add_argument("--velor2pgm", required=True)
    parser.add_argument("--make-examples", required=True)
    parser.add_argument("--pixmean-mpi", default="")
    parser.add_argument("--mpirun", default="")
    parser.add_argument("--sanitizer", default="")
    args = parser.parse_args()

    examples, roff = read_examples(args.document)
    mpi = bool(args.pixmean_mpi and args.mpirun)
    convert = shutil.which("convert")
    version = subprocess.run([convert, "-version"], capture_output=True) if convert else None
    imagemagick = version and version.returncode == 0 and version.stdout.startswith(b"Version: ImageMagick")
    for example in examples:
        if example.skip:
            continue
        text = BUILD_STEPS.sub("", example.command)
        for pattern, reason in NOT_RUN:
            if pattern.search(example.command):
                example.skip = reason
                break
        else:
            if re.search(r"\bmpirun\b|pixmean-mpi", text):
                if not mpi:
                    example.skip = "pixmean-mpi or mpirun not found: CMake found no MPI, or the launcher is missing"
                elif args.sanitizer == "thread" and not re.search(r"(-n|-np)\s+1\s|ppr:1:node", text):
                    example.skip = ("under ThreadSanitizer, Open MPI's transports take their locks in orders it "
                                    "reports in any job of more than one rank")
            elif re.match(r"convert\s", text) and not imagemagick:
                example.skip = "ImageMagick's convert not found"

    session = Session(args, args.document.read_text(encoding="utf-8"))
    failed = ran = 0
    for example in examples:
        where = f"{args.document.name}:{example.line}"
        shown = " ".join(example.command.split())
        if example.skip:
            print(f"skipped {where}: {shown}\n    because {example.skip}")
            continue
        ran += 1
        faults = check(session, example, roff)
        if faults:
            failed += 1
            print(f"FAILED  {where}: {shown}")
            for fault in faults:
                print("    " + fault.replace("\n", "\n    "))
        else:
            print(f"ran     {where}: {shown}")
    skipped = sum(1 for example in examples if example.skip)
    print(f"{args.document.name}: {ran} examples run, {failed} failed, {skipped} skipped")
    if failed:
        return 1
    return 0 if ran else SKIP


if __name__ == "__main__":
    sys.exit(main())
