#!/usr/bin/env python3
"""Times boxcarve against cat, split and other image tools on large generated
images and prints every figure beside its target, with "met" or "missed".

Every timed process runs on one core: the script pins itself to it at the
start, as `taskset -c N` does, and its children and a pipeline's processes
inherit that. (Pinning each child in a preexec_fn instead would make Python
fork rather than spawn, which costs milliseconds a run and swamps the short
cuts.) Output goes to /dev/null, except where tiles are written. The
runs of a row alternate: the reference (`cat IMG > /dev/null`, or
`cat IMG | cat > /dev/null` for a cut from a pipe), then each tool, round after
round; a figure is the median over the rounds of the tool's time divided by
the reference's time in the same round. Before the timed rounds each command
runs once untimed, which brings the file into the page cache and checks that
the command writes as many bytes as the cut holds.

The tables time boxcarve as built for the baseline instruction set (the
portable build, -DBOXCARVE_BASELINE=ON); the default build, which takes AVX2
loops where the processor has them, is shown beside it. Images are made once
in the scratch folder and kept for the next run.

Sections, all run unless --only names some:
  targets  cuts of raw images against cat, and against vips where installed
  plain    whole-image cuts of plain images, in MB/s of input text
  memory   peak resident memory of a whole-image cut read from a pipe
  peers    ImageMagick and GraphicsMagick on the raw PPM, one run each
  tiling   256x256 tiles of the raw PPM against split, vips and ImageMagick
"""
import argparse
import dataclasses
import os
import platform
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SECTIONS = ("targets", "plain", "memory", "peers", "tiling")
QUICK_SCALE = 4  # --quick divides every side by this
CENTRE = 100  # side of the central cut
PAD = 100  # columns and rows of padding on every side of the padded cut
TILE = 256  # side of a tile in the tiling section
TIME = "/usr/bin/time"  # GNU time, for peak resident memory


@dataclasses.dataclass
class Image:
    """A generated image: its name in the tables, format and size."""

    name: str
    magic: int
    cols: int
    rows: int
    maxval: int
    path: str = ""

    def channels(self):
        return 3 if self.magic in (3, 6) else 1

    def suffix(self):
        """The file name suffix by which vips writes the same format."""
        return {1: ".pbm", 2: ".pgm", 3: ".ppm", 4: ".pbm", 5: ".pgm", 6: ".ppm"}[self.magic]

    def raster_bytes(self, cols, rows):
        """Bytes of raw raster in a COLS x ROWS image of this format."""
        if self.magic == 4:
            return (cols + 7) // 8 * rows
        return cols * rows * self.channels() * (2 if self.maxval > 255 else 1)


# Sizes of the full run; --quick divides each side by QUICK_SCALE. The checked
# maxvals (200 and 4095) are not a power of two less one, so a reader must
# compare every sample with them.
IMAGES = {
    "ppm8": Image("raw PPM 8-bit", 6, 16384, 16384, 255),
    "ppm16": Image("raw PPM 16-bit", 6, 8192, 8192, 65535),
    "pgm8": Image("raw PGM 8-bit", 5, 16384, 16384, 255),
    "pbm": Image("raw PBM", 4, 32768, 32768, 1),
    "ppm8-200": Image("raw PPM 8-bit, maxval 200", 6, 16384, 16384, 200),
    "pgm16-4095": Image("raw PGM 16-bit, maxval 4095", 5, 16384, 16384, 4095),
    "plain-ppm": Image("plain PPM", 3, 3000, 3000, 255),
    "plain-pgm": Image("plain PGM", 2, 4000, 4000, 255),
    "plain-pbm": Image("plain PBM", 1, 4000, 4000, 1),
}
UNCHECKED = ("ppm8", "ppm16", "pgm8", "pbm")
CHECKED = ("ppm8-200", "pgm16-4095")

# The target table: (cut, images, target ratio against the reference, from a
# pipe). A cut from a pipe is timed against `cat IMG | cat`.
TARGETS = [
    ("whole", ("ppm8", "ppm16", "pgm8"), 1.3, False),
    ("whole", ("pbm",), 1.6, False),
    ("padded", ("ppm8", "ppm16", "pgm8"), 1.6, False),
    ("padded", ("pbm",), 2.0, False),
    ("whole", CHECKED, 1.6, False),
    ("centre", UNCHECKED, 0.05, False),
    ("centre", CHECKED, 1.2, False),
    ("centre", UNCHECKED + CHECKED, 1.2, True),
    ("whole", UNCHECKED + CHECKED, 1.2, True),
]
CUT_NAMES = {
    "whole": "whole image",
    "padded": f"whole image padded by {PAD}",
    "centre": f"{CENTRE}x{CENTRE} centre",
}
PLAIN_TARGET_MBS = 300
MEMORY_TARGET_MIB = 8
TILING_TARGET = 1.5
TILING_MEMORY_TARGET_MIB = 16


class Failed(Exception):
    """A command exited with a failing status; the message is its error output."""


@dataclasses.dataclass
class Setup:
    """What every section needs: the programs, the core and the run's options."""

    portable: str
    default: str | None
    make_image: str
    core: int
    runs: int
    quick: bool
    scratch: str


# ---------------------------------------------------------------- running


def timed(command):
    """Wall time in seconds of one run of COMMAND (an argv list, or a shell
    line for a pipeline). Raises Failed if it fails."""
    start = time.perf_counter()
    done = subprocess.run(command, shell=isinstance(command, str), stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise Failed(first_line(done.stderr) or f"exit status {done.returncode}")
    return elapsed


def first_line(err):
    text = err.decode(errors="replace").strip()
    return text.splitlines()[0] if text else ""


def as_shell(command):
    return command if isinstance(command, str) else shlex.join(command)


def output_bytes(command):
    """How many bytes COMMAND writes to standard output, in an untimed run.
    Raises Failed if it fails."""
    child = subprocess.Popen(command, shell=isinstance(command, str), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    count = 0
    while chunk := child.stdout.read(1 << 20):
        count += len(chunk)
    err = child.stderr.read()
    if child.wait() != 0:
        raise Failed(first_line(err) or f"exit status {child.returncode}")
    return count


def rounds(commands, setup):
    """Runs each of COMMANDS (label -> command) once a round, in turn, for
    setup.runs rounds. Returns label -> list of times, or the failure's
    message for a command that failed. The first command is the reference,
    and the run stops if it fails."""
    reference = next(iter(commands))
    times = {label: [] for label in commands}
    for _ in range(setup.runs):
        for label, command in commands.items():
            if isinstance(times[label], str):
                continue
            try:
                times[label].append(timed(command))
            except Failed as e:
                if label == reference:
                    sys.exit(f"bench.py: the reference run failed: {as_shell(command)}: {e}")
                times[label] = str(e)
    return times


def median_ratio(times, label, against):
    """Median over the rounds of LABEL's time over AGAINST's, or None if
    either failed."""
    a, b = times.get(label), times.get(against)
    if not isinstance(a, list) or not isinstance(b, list) or not a:
        return None
    return statistics.median(x / y for x, y in zip(a, b))


def median_time(times, label):
    t = times.get(label)
    return statistics.median(t) if isinstance(t, list) and t else None


def peak_rss_kib(command, stdin=None):
    """Peak resident memory in KiB of COMMAND as /usr/bin/time tells it (the child's
    rusage seen from here would also count the memory of this script, which
    the child shares until it starts the program)."""
    done = subprocess.run([TIME, "-f", "%M"] + command, stdin=stdin,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise Failed(first_line(done.stderr))
    return int(done.stderr.decode().strip().splitlines()[-1])


# ---------------------------------------------------------------- setting up


def quietest_core():
    """The allowed core that was idle longest over half a second."""
    def idle_by_core():
        idle = {}
        with open("/proc/stat") as f:
            for line in f:
                field = line.split()
                if field[0].startswith("cpu") and field[0] != "cpu":
                    values = [int(v) for v in field[1:]]
                    idle[int(field[0][3:])] = (values[3] + values[4], sum(values))
        return idle

    before = idle_by_core()
    time.sleep(0.5)
    after = idle_by_core()
    allowed = sorted(os.sched_getaffinity(0))

    def idle_share(core):
        idle = after[core][0] - before[core][0]
        total = after[core][1] - before[core][1]
        return idle / total if total else 1.0

    return max(reversed(allowed), key=idle_share)


def program(name):
    """The first NAME on the PATH that is a program rather than a script
    standing in for one (a stand-in would add its own start to every run)."""
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        path = os.path.join(folder, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            with open(path, "rb") as f:
                if f.read(2) != b"#!":
                    return path
    return None


def scaled(image, scale):
    return dataclasses.replace(image, cols=image.cols // scale, rows=image.rows // scale)


def image_file(setup, image):
    return os.path.join(setup.scratch, f"p{image.magic}-{image.cols}x{image.rows}-{image.maxval}.pnm")


def planned_bytes(image):
    """About how large the image file is: raw rasters exactly, plain text by
    about four characters a sample (two a bit)."""
    if image.magic in (1, 2, 3):
        per = 2 if image.magic == 1 else 4
        return image.cols * image.rows * image.channels() * per
    return image.raster_bytes(image.cols, image.rows)


def check_disk(setup, images, extra):
    """Stops before making images if the scratch folder's disk cannot hold
    the images that are missing and EXTRA bytes more (a set of tiles)."""
    missing = sum(planned_bytes(i) for i in images if not os.path.exists(i.path))
    need = missing + extra
    free = shutil.disk_usage(setup.scratch).free
    if need > free:
        sys.exit(f"bench.py: {setup.scratch} has {free / 2**30:.1f} GiB free and the benchmark "
                 f"needs {need / 2**30:.1f} GiB more.")


def make(setup, image):
    """Writes the image with make_image unless it is there already."""
    if os.path.exists(image.path):
        return
    part = image.path + ".part"
    with open(part, "wb") as out:
        subprocess.run([setup.make_image, str(image.magic), str(image.cols), str(image.rows),
                        str(image.maxval)], stdout=out, check=True)
    os.rename(part, image.path)


def remove_leftovers(setup):
    """Removes what earlier versions of this script left in the scratch folder."""
    for name in ("out.pnm", "other-vips.ppm"):
        path = os.path.join(setup.scratch, name)
        if os.path.exists(path):
            os.remove(path)


# ---------------------------------------------------------------- the cuts


def cut_rectangle(image, cut):
    """(left, top, width, height) of CUT on IMAGE, in the image's coordinates."""
    if cut == "centre":
        return image.cols // 2 - CENTRE // 2, image.rows // 2 - CENTRE // 2, CENTRE, CENTRE
    if cut == "padded":
        return -PAD, -PAD, image.cols + 2 * PAD, image.rows + 2 * PAD
    return 0, 0, image.cols, image.rows


def boxcarve_args(image, cut):
    if cut == "whole":
        return []
    left, top, width, height = cut_rectangle(image, cut)
    if cut == "padded":
        # A negative edge counts from the far side, so the edges that lie
        # left of and above the image are named from the right and bottom.
        return ["-pad", "-left", str(left - image.cols), "-top", str(top - image.rows),
                "-width", str(width), "-height", str(height)]
    return ["-left", str(left), "-top", str(top), "-width", str(width), "-height", str(height)]


def vips_args(image, cut, source):
    """vips's command for the same cut, writing the same format to standard
    output; the padded cut is an embed in black."""
    left, top, width, height = cut_rectangle(image, cut)
    if cut == "padded":
        return ["vips", "embed", source, image.suffix(), str(PAD), str(PAD), str(width), str(height)]
    return ["vips", "crop", source, image.suffix(), str(left), str(top), str(width), str(height)]


def cut_commands(setup, image, cut, piped, vips):
    """label -> command for one row of the target table, the reference first."""
    q = shlex.quote(image.path)
    builds = {"boxcarve": setup.portable}
    if setup.default:
        builds["default"] = setup.default
    if piped:
        commands = {"reference": f"cat {q} | cat"}
        for label, exe in builds.items():
            commands[label] = f"cat {q} | {shlex.join([exe] + boxcarve_args(image, cut))}"
        if vips:
            commands["vips"] = f"cat {q} | {shlex.join(vips_args(image, cut, 'stdin'))}"
    else:
        commands = {"reference": ["cat", image.path]}
        for label, exe in builds.items():
            commands[label] = [exe] + boxcarve_args(image, cut) + [image.path]
        if vips:
            commands["vips"] = vips_args(image, cut, image.path)
    return commands


def check_outputs(setup, image, cut, commands):
    """Runs each command once untimed and checks that it writes the cut's
    raster and a header. Returns label -> message for those that did not."""
    _, _, width, height = cut_rectangle(image, cut)
    raster = image.raster_bytes(width, height)
    wrong = {}
    for label, command in commands.items():
        if label == "reference":
            try:
                output_bytes(command)
            except Failed as e:
                sys.exit(f"bench.py: the reference run failed: {as_shell(command)}: {e}")
            continue
        try:
            count = output_bytes(command)
        except Failed as e:
            wrong[label] = f"failed: {e}"
            continue
        # A header is at most a few dozen bytes; vips adds a comment line.
        if not raster < count <= raster + 200:
            wrong[label] = f"wrote {count} bytes for a raster of {raster}"
    return wrong


def word(ratio, target):
    return "met" if ratio <= target else "missed"


def seconds(t):
    return "-" if t is None else f"{t:.3f} s"


def times_figure(ratio):
    return "-" if ratio is None else f"{ratio:.3f}x" if ratio < 0.1 else f"{ratio:.2f}x"


def target_row(setup, image, cut, target, piped, vips, tally):
    """Times one row of the target table and prints it."""
    commands = cut_commands(setup, image, cut, piped, vips)
    wrong = check_outputs(setup, image, cut, commands)
    times = rounds({k: v for k, v in commands.items() if k not in wrong}, setup)
    ratio = median_ratio(times, "boxcarve", "reference")
    met = "missed" if ratio is None else word(ratio, target)
    tally["targets"].append(met == "met")
    cells = [CUT_NAMES[cut] + (", from a pipe" if piped else ""), image.name,
             f"{image.cols}x{image.rows}", seconds(median_time(times, "reference")),
             failure(times, wrong, "boxcarve") or seconds(median_time(times, "boxcarve")),
             times_figure(ratio), f"<= {target:g}x", met]
    if setup.default:
        cells.append(failure(times, wrong, "default")
                     or times_figure(median_ratio(times, "default", "reference")))
    if vips:
        cells.extend(vips_cells(times, wrong, tally))
    print("| " + " | ".join(cells) + " |", flush=True)


def failure(times, wrong, label):
    """What went wrong with LABEL's command, in its check or its timed runs,
    or None."""
    if label in wrong:
        return wrong[label]
    if isinstance(times.get(label), str):
        return f"failed: {times[label]}"
    return None


def vips_cells(times, wrong, tally):
    """The vips time, boxcarve's time over it, and whether boxcarve was faster."""
    over = median_ratio(times, "boxcarve", "vips")
    if over is None:
        tally["vips"].append(False)
        return [failure(times, wrong, "vips") or "-", "-", "-"]
    tally["vips"].append(over < 1)
    return [seconds(median_time(times, "vips")), times_figure(over), "faster" if over < 1 else "slower"]


def targets_section(setup, images, vips):
    print("## Cuts of raw images\n")
    print("reference: `cat IMG > /dev/null`; for a cut from a pipe, `cat IMG | cat > /dev/null` "
          "against `cat IMG | boxcarve ... > /dev/null`. ratio: boxcarve (portable build) over the "
          "reference, median of the rounds.")
    header = ["cut", "input", "size", "reference", "boxcarve, portable", "ratio", "target", ""]
    if setup.default:
        header.append("default build, ratio")
    if vips:
        header.extend(["vips", "boxcarve / vips", ""])
        print("vips: `vips crop IMG .SUFFIX L T W H` (`vips embed` for the padded cut; `stdin` "
              "for IMG from a pipe), writing the same format to standard output.")
    else:
        print("vips is not installed: boxcarve is not timed against it.")
    print()
    print("| " + " | ".join(header) + " |")
    print("|" + " --- |" * len(header), flush=True)
    tally = {"targets": [], "vips": []}
    for cut, keys, target, piped in TARGETS:
        for key in keys:
            target_row(setup, images[key], cut, target, piped, vips, tally)
    met = tally["targets"]
    print(f"\nTargets met: {sum(met)} of {len(met)}.")
    if vips:
        faster = tally["vips"]
        print(f"boxcarve faster than vips: in {sum(faster)} of {len(faster)} rows "
              f"({'met' if all(faster) else 'missed'}: it must be faster in every row).")
    print()


# ---------------------------------------------------------------- plain formats


def warm_up(setup, commands):
    """Runs each command once untimed, which brings the file into the page
    cache. Returns label -> message for those that failed."""
    wrong = {}
    for label, command in commands.items():
        try:
            timed(command)
        except Failed as e:
            if label == "reference":
                sys.exit(f"bench.py: the reference run failed: {as_shell(command)}: {e}")
            wrong[label] = f"failed: {e}"
    return wrong


def plain_section(setup, images):
    print("## Plain formats, whole-image cut (plain in, plain out)\n")
    header = ["input", "size", "file", "cat", "boxcarve, portable", "ratio", "input text",
              "target", ""]
    if setup.default:
        header.append("default build, input text")
    print("| " + " | ".join(header) + " |")
    print("|" + " --- |" * len(header), flush=True)
    for key in ("plain-ppm", "plain-pgm", "plain-pbm"):
        image = images[key]
        commands = cut_commands(setup, image, "whole", False, False)
        wrong = warm_up(setup, commands)
        times = rounds({k: v for k, v in commands.items() if k not in wrong}, setup)
        size = os.path.getsize(image.path)
        rate = {label: size / median_time(times, label) / 1e6
                for label in ("boxcarve", "default") if median_time(times, label)}
        met = rate.get("boxcarve", 0) >= PLAIN_TARGET_MBS
        cells = [image.name, f"{image.cols}x{image.rows}", f"{size / 1e6:.0f} MB",
                 seconds(median_time(times, "reference")),
                 failure(times, wrong, "boxcarve") or seconds(median_time(times, "boxcarve")),
                 times_figure(median_ratio(times, "boxcarve", "reference")),
                 f"{rate['boxcarve']:.0f} MB/s" if "boxcarve" in rate else "-",
                 f">= {PLAIN_TARGET_MBS} MB/s", "met" if met else "missed"]
        if setup.default:
            cells.append(failure(times, wrong, "default") or f"{rate['default']:.0f} MB/s")
        print("| " + " | ".join(cells) + " |", flush=True)
    print()


# ---------------------------------------------------------------- memory


def piped_peak_kib(setup, exe, cols, rows):
    """Peak memory of a whole-image cut of a raw PPM that make_image writes
    into a pipe."""
    gen = subprocess.Popen([setup.make_image, "6", str(cols), str(rows), "255"],
                           stdout=subprocess.PIPE)
    try:
        return peak_rss_kib([exe], stdin=gen.stdout)
    finally:
        gen.stdout.close()
        gen.wait()


def memory_section(setup):
    scale = QUICK_SCALE if setup.quick else 1
    cols = 16384 // scale
    heights = (1024 // scale, 16384 // scale)
    print("## Peak resident memory, whole-image cut of a raw 8-bit PPM read from a pipe\n")
    print(f"Target: below {MEMORY_TARGET_MIB} MiB, flat in the height (the two within 0.5 MiB).\n")
    if not os.access(TIME, os.X_OK):
        print(f"Skipped: {TIME} is not installed (apt-get install time).\n")
        return
    print(f"| build | {cols}x{heights[0]} | {cols}x{heights[1]} | |")
    print("| --- | --- | --- | --- |", flush=True)
    builds = {"portable": setup.portable}
    if setup.default:
        builds["default"] = setup.default
    for label, exe in builds.items():
        try:
            mib = [piped_peak_kib(setup, exe, cols, rows) / 1024 for rows in heights]
        except Failed as e:
            print(f"| {label} | failed: {e} | | missed |", flush=True)
            continue
        ok = max(mib) < MEMORY_TARGET_MIB and mib[1] - mib[0] <= 0.5
        print(f"| {label} | {mib[0]:.1f} MiB | {mib[1]:.1f} MiB | {'met' if ok else 'missed'} |",
              flush=True)
    print()


# ---------------------------------------------------------------- peers


def magick_commands(setup, image, cut):
    """ImageMagick's and GraphicsMagick's commands for CUT of IMAGE, where
    installed, writing PPM to standard output."""
    left, top, width, height = cut_rectangle(image, cut)
    crop = ["-crop", f"{width}x{height}+{left}+{top}", "+repage", "ppm:-"]
    commands = {}
    convert = imagemagick(setup)
    if convert:
        commands["ImageMagick"] = convert + [image.path] + crop
    gm = program("gm")
    if gm:
        commands["GraphicsMagick"] = [gm, "convert", image.path] + crop
    return commands


IMAGEMAGICK_POLICY = """<policymap>
  <policy domain="resource" name="width" value="64KP"/>
  <policy domain="resource" name="height" value="64KP"/>
  <policy domain="resource" name="area" value="4GP"/>
  <policy domain="resource" name="memory" value="6GiB"/>
  <policy domain="resource" name="map" value="6GiB"/>
</policymap>
"""


def imagemagick(setup):
    """The command that starts ImageMagick's convert with its resource limits
    raised to hold the benchmark's images (Debian's policy refuses a side of
    more than 16000 pixels), or None where ImageMagick is not installed."""
    convert = program("convert")
    if not convert or "ImageMagick" not in tool_version([convert, "-version"]):
        return None
    folder = os.path.join(setup.scratch, "imagemagick-policy")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "policy.xml"), "w") as f:
        f.write(IMAGEMAGICK_POLICY)
    return ["env", f"MAGICK_CONFIGURE_PATH={folder}", convert]


def tool_version(argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True).stdout
    except OSError:
        return ""


def peers_section(setup, image):
    print(f"## ImageMagick and GraphicsMagick, {image.name} {image.cols}x{image.rows} "
          "(for information, one run each)\n")
    if setup.quick:
        print("Skipped with --quick.\n")
        return
    if not magick_commands(setup, image, "whole"):
        print("Neither ImageMagick nor GraphicsMagick is installed.\n")
        return
    if imagemagick(setup):
        print("ImageMagick runs with its resource limits raised by a policy file in "
              f"{setup.scratch}/imagemagick-policy, since Debian's refuses a side of more than "
              "16000 pixels.\n")
    print("| cut | cat | boxcarve | tool | time | tool / cat | boxcarve / tool |")
    print("| --- | --- | --- | --- | --- | --- | --- |", flush=True)
    for cut in ("whole", "centre"):
        commands = cut_commands(setup, image, cut, False, False)
        times = rounds({k: commands[k] for k in ("reference", "boxcarve")}, setup)
        cat, box = median_time(times, "reference"), median_time(times, "boxcarve")
        box_cell = failure(times, {}, "boxcarve") or seconds(box)
        for tool, command in magick_commands(setup, image, cut).items():
            try:
                t = timed(command)
                cells = [seconds(t), times_figure(t / cat), times_figure(box / t if box else None)]
            except Failed as e:
                cells = [f"failed: {e}", "-", "-"]
            print(f"| {CUT_NAMES[cut]} | {seconds(cat)} | {box_cell} | {tool} | "
                  + " | ".join(cells) + " |", flush=True)
    print()


# ---------------------------------------------------------------- tiling


def count_files(folder):
    """Number of files under FOLDER and their bytes."""
    files, size = 0, 0
    for root, _, names in os.walk(folder):
        for name in names:
            files += 1
            size += os.path.getsize(os.path.join(root, name))
    return files, size


def into_fresh_folder(setup, command_for, check=None):
    """Times command_for(FOLDER) writing into a new folder in the scratch
    folder, then removes the folder and flushes the disk, untimed, so that
    every run starts alike. CHECK(FOLDER), if given, runs before the removal."""
    folder = tempfile.mkdtemp(prefix="tiles-", dir=setup.scratch)
    try:
        t = timed(command_for(folder))
        if check:
            check(folder)
        return t
    finally:
        shutil.rmtree(folder)
        os.sync()


def tile_command(setup, path):
    return lambda folder: [setup.portable, "-tile", str(TILE), "-output",
                           os.path.join(folder, "{row}_{col}.ppm"), path]


def tiling_refused(setup):
    """Why `boxcarve -tile` cannot be timed, or None if it tiles a small image."""
    probe = Image("probe", 6, 3 * TILE, 2 * TILE, 255)
    probe.path = os.path.join(setup.scratch, "tile-probe.ppm")
    make(setup, probe)
    found = {}
    try:
        into_fresh_folder(setup, tile_command(setup, probe.path),
                          lambda folder: found.update(files=count_files(folder)[0]))
    except Failed as e:
        return f"`boxcarve -tile` was refused ({str(e).rstrip('.')})"
    if found["files"] != 6:
        return f"`boxcarve -tile {TILE}` wrote {found['files']} files for a 3x2 grid of tiles"
    return None


def tiling_section(setup, image):
    tiles = -(-image.cols // TILE) * -(-image.rows // TILE)
    print(f"## Tiling {image.name} {image.cols}x{image.rows} into {TILE}x{TILE} tiles "
          f"({tiles} files)\n")
    why = tiling_refused(setup)
    if why:
        print(f"Skipped: {why}.\n")
        return
    raster = image.raster_bytes(image.cols, image.rows)

    def check_tiles(folder):
        files, size = count_files(folder)
        if files != tiles or not raster < size <= raster + 64 * tiles:
            sys.exit(f"bench.py: boxcarve -tile wrote {files} files of {size} bytes; "
                     f"expected {tiles} files holding a raster of {raster} bytes.")

    split = lambda folder: ["split", "-n", str(tiles), "-a", "4", image.path,
                            os.path.join(folder, "x")]
    times = {"split": [], "boxcarve": []}
    try:
        for n in range(setup.runs):
            times["split"].append(into_fresh_folder(setup, split))
            times["boxcarve"].append(into_fresh_folder(setup, tile_command(setup, image.path),
                                                       check_tiles if n == 0 else None))
    except Failed as e:
        print(f"Stopped: a tiling run failed: {e}.\n")
        return
    ratio = median_ratio(times, "boxcarve", "split")
    box = median_time(times, "boxcarve")
    print(f"reference: `split -n {tiles} IMG` into a new folder on the same disk ({setup.scratch}); "
          f"it writes the image's bytes, boxcarve those and a header a tile. Median of "
          f"{setup.runs} alternating runs; the peers run once.\n")
    print("| tool | time | against split | target | |")
    print("| --- | --- | --- | --- | --- |")
    print(f"| split | {seconds(median_time(times, 'split'))} | 1x | | |")
    print(f"| boxcarve | {seconds(box)} | {times_figure(ratio)} | <= {TILING_TARGET:g}x | "
          f"{word(ratio, TILING_TARGET)} |", flush=True)
    for tool, command_for in tiling_peers(setup, image):
        try:
            t = into_fresh_folder(setup, command_for)
            faster = "met" if box < t else "missed"
            print(f"| {tool} | {seconds(t)} | {times_figure(t / median_time(times, 'split'))} | "
                  f"boxcarve faster | {faster} |", flush=True)
        except Failed as e:
            print(f"| {tool} | failed: {e} | - | | |", flush=True)
    if setup.quick:
        print("| vips, ImageMagick | skipped with --quick | | | |")
    if not os.access(TIME, os.X_OK):
        print(f"\nPeak resident memory of the tiling run: not measured, {TIME} is not installed.\n")
        return
    try:
        mib = tiling_peak_kib(setup, image) / 1024
    except Failed as e:
        print(f"\nPeak resident memory of the tiling run: the run failed: {e}.\n")
        return
    print(f"\nPeak resident memory of boxcarve's tiling run: {mib:.1f} MiB (target: at most "
          f"{TILING_MEMORY_TARGET_MIB} MiB: {'met' if mib <= TILING_MEMORY_TARGET_MIB else 'missed'}).\n")


def tiling_peers(setup, image):
    """(name, command for a folder) of the installed peers that tile."""
    if setup.quick:
        return []
    peers = []
    if shutil.which("vips"):
        peers.append(("vips dzsave", lambda folder: [
            "vips", "dzsave", image.path, os.path.join(folder, "out"), "--depth", "one",
            "--tile-size", str(TILE), "--overlap", "0", "--suffix", ".ppm"]))
    convert = imagemagick(setup)
    if convert:
        peers.append(("ImageMagick", lambda folder: convert + [
            image.path, "-crop", f"{TILE}x{TILE}", "+repage", os.path.join(folder, "tile_%d.ppm")]))
    return peers


def tiling_peak_kib(setup, image):
    folder = tempfile.mkdtemp(prefix="tiles-", dir=setup.scratch)
    try:
        return peak_rss_kib(tile_command(setup, image.path)(folder))
    finally:
        shutil.rmtree(folder)
        os.sync()


# ---------------------------------------------------------------- main


def describe(setup, args):
    """Prints the command, the machine and the programs timed."""
    command = os.environ.get("BOXCARVE_BENCH_COMMAND")
    script = shlex.join(["python3"] + sys.argv)
    print(f"Command: {command or script}")
    if command:
        print(f"(which ran {script})")
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), platform.processor())
    print(f"Machine: {cpu}, {os.cpu_count()} cores; timed processes pinned to core {setup.core}; "
          f"{time.strftime('%Y-%m-%d %H:%M')}")
    source = os.path.dirname(os.path.abspath(__file__))
    head = subprocess.run(["git", "-C", source, "describe", "--always", "--dirty"],
                          capture_output=True, text=True).stdout.strip()
    print(f"Source: {head or 'not a git tree'}; portable build {setup.portable}"
          + (f", default build {setup.default}" if setup.default else ""))
    print(f"Runs: {setup.runs} rounds a row, medians" + (
        "; --quick: small images, the figures cannot be held against the targets" if setup.quick else ""))
    print(flush=True)


def parse():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release",
                    help="build folder of the default build, with bench/make_image (default %(default)s)")
    ap.add_argument("--portable", default="build/bench-baseline",
                    help="build folder of the portable build (-DBOXCARVE_BASELINE=ON; default %(default)s)")
    ap.add_argument("--no-default", action="store_true", help="do not time the default build")
    ap.add_argument("--scratch", default="/tmp/boxcarve-bench", help="folder for the generated images")
    ap.add_argument("--runs", type=int, default=5, help="rounds of each row; the median is quoted")
    ap.add_argument("--core", type=int, help="core to pin the timed processes to (default: the quietest)")
    ap.add_argument("--quick", action="store_true", help="images a sixteenth of the size, for a smoke run")
    ap.add_argument("--only", default=",".join(SECTIONS),
                    help="comma-separated sections to run, of: " + ", ".join(SECTIONS))
    args = ap.parse_args()
    args.only = [s.strip() for s in args.only.split(",") if s.strip()]
    for s in args.only:
        if s not in SECTIONS:
            ap.error(f"--only: '{s}' is not a section; the sections are {', '.join(SECTIONS)}")
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    return args


def program_in(folder, name):
    path = os.path.abspath(os.path.join(folder, name))
    if not os.access(path, os.X_OK):
        sys.exit(f"bench.py: {path} is not there; build it first (bench/run does).")
    return path


def main():
    args = parse()
    os.makedirs(args.scratch, exist_ok=True)
    setup = Setup(portable=program_in(args.portable, "boxcarve"),
                  default=None if args.no_default else program_in(args.build, "boxcarve"),
                  make_image=program_in(args.build, "bench/make_image"),
                  core=args.core if args.core is not None else quietest_core(),
                  runs=args.runs, quick=args.quick, scratch=os.path.abspath(args.scratch))
    os.sched_setaffinity(0, {setup.core})
    remove_leftovers(setup)
    scale = QUICK_SCALE if args.quick else 1
    images = {key: scaled(image, scale) for key, image in IMAGES.items()}
    needed = set()
    if "targets" in args.only:
        needed.update(UNCHECKED + CHECKED)
    if "plain" in args.only:
        needed.update(("plain-ppm", "plain-pgm", "plain-pbm"))
    if "peers" in args.only or "tiling" in args.only:
        needed.add("ppm8")
    for image in images.values():
        image.path = image_file(setup, image)
    wanted = [images[k] for k in IMAGES if k in needed]
    tiles = planned_bytes(images["ppm8"]) if "tiling" in args.only else 0
    check_disk(setup, wanted, tiles)
    for image in wanted:
        make(setup, image)

    describe(setup, args)
    if "targets" in args.only:
        targets_section(setup, images, bool(shutil.which("vips")))
    if "plain" in args.only:
        plain_section(setup, images)
    if "memory" in args.only:
        memory_section(setup)
    if "peers" in args.only:
        peers_section(setup, images["ppm8"])
    if "tiling" in args.only:
        tiling_section(setup, images["ppm8"])
    used = sum(os.path.getsize(os.path.join(setup.scratch, n)) for n in os.listdir(setup.scratch)
               if os.path.isfile(os.path.join(setup.scratch, n)))
    print(f"Scratch folder {setup.scratch}: {used / 2**30:.2f} GiB of images.")


if __name__ == "__main__":
    main()
