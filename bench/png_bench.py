#!/usr/bin/env python3
"""Times boxcarve's PNG reading and writing against vips and GDAL on a
generated 16384x16384 RGB PNG and prints every figure beside its target,
with "met" or "missed".

The image is the texture that the peers' figures were first measured on
where vips is installed (Perlin noise with Gaussian noise over it, noise
over smooth shapes as in a photograph), else bench/make_image's gradient
with noise; it is written as PNG at deflate level 6 by boxcarve where it
writes PNG, else by vips, else by ImageMagick. A 4096x4096 cut of it, Adam7
interlaced, is written by vips or ImageMagick, which interlace. Both are made anew in a scratch folder under --scratch, which
is removed at the end; with the jobs' outputs it needs about 2.5 GB.

The jobs:
  100x100 cuts at the centre and at the bottom, to PPM, against vips crop
    and gdal_translate
  the whole image to PPM, against vips copy and against inflating the
    image data in this script (no unfiltering: the floor of any reader)
  the 8192x8192 centre, PNG to PNG at level 6, against vips crop at its
    defaults, with the files' sizes
  a 100x100 cut of the Adam7 image, whose peak memory is held against the
    cut's pixels
  256x256 tiles of the whole image into PNG files, against vips dzsave

Every timed process runs on one core, as in bench.py. Each command runs
once untimed first, which brings its input into the page cache, checks its
output and measures its peak resident memory; then the tools of a job take
turns for --runs rounds and the median time is quoted. Peers that are not
installed are left out, and so are the targets held against them.
"""
import argparse
import ctypes
import dataclasses
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

# bench.py's helpers, without leaving its compiled form in the source tree.
sys.dont_write_bytecode = True
import bench

SIDE = 16384  # the big image's side; --quick divides it by QUICK_SCALE
ADAM7_SIDE = 4096
QUICK_SCALE = 4
CUT = 100
TILE = 256
MIB = 1024 * 1024
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# vips at its defaults (no row filter) but for the level, which is its
# default too, made plain.
VIPS_PNG = "[compression=6]"


@dataclasses.dataclass
class Setup:
    boxcarve: str
    make_image: str
    vips: str | None
    gdal: str | None
    scratch: str
    runs: int
    quick: bool
    side: int = SIDE
    adam7_side: int = ADAM7_SIDE


@dataclasses.dataclass
class Command:
    """One tool's run in a job: its argv, the file its standard output goes
    to (None: /dev/null), the files it writes, and CHECK(), which says what
    is wrong with what it wrote, or None. The files are removed before each
    run, untimed, so that every tool writes new ones. With fresh_folder,
    argv and CHECK are functions of a new, empty folder; with argv None, the
    run is FLOOR() in this script."""

    argv: object
    stdout: str | None = None
    outputs: tuple = ()
    check: object = None
    floor: object = None
    fresh_folder: bool = False


@dataclasses.dataclass
class Figures:
    """A tool's figures in a job, or why it has none."""

    seconds: float | None = None
    rss_kib: int | None = None
    failed: str = ""


# ---------------------------------------------------------------- running


def become_subreaper():
    """Makes this script the parent of its children's orphans, so that
    peak_rss can wait for a program that a shell started and left."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
        sys.exit(f"png_bench.py: prctl(PR_SET_CHILD_SUBREAPER) failed: "
                 f"{os.strerror(ctypes.get_errno())}")


def peak_rss(argv, stdout):
    """Runs ARGV once; returns its peak resident memory in KiB, as GNU time's
    %M, from wait4. A child's peak starts at its parent's resident memory
    when it forks, so the program is forked by a shell of about a megabyte,
    as by GNU time, rather than by this script; the shell leaves it at once
    and wait4 here collects it. Raises bench.Failed if it fails."""
    with open(stdout or os.devnull, "wb") as out:
        shell = subprocess.run(["sh", "-c", '"$@" &', "sh"] + argv, stdout=out,
                               stderr=subprocess.PIPE)
    if shell.returncode != 0:
        raise bench.Failed(bench.first_line(shell.stderr) or "the shell could not start it")
    _, status, usage = os.wait4(-1, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise bench.Failed(bench.first_line(shell.stderr) or f"wait status {status}")
    return usage.ru_maxrss


def timed(argv, stdout):
    with open(stdout or os.devnull, "wb") as out:
        start = time.perf_counter()
        done = subprocess.run(argv, stdout=out, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise bench.Failed(bench.first_line(done.stderr) or f"exit status {done.returncode}")
    return elapsed


def in_fresh_folder(setup, command, run):
    """RUN(argv, stdout) on the command's argv for a new folder, which is
    checked, then removed and the disk flushed, untimed, so that every run
    starts alike."""
    folder = tempfile.mkdtemp(prefix="tiles-", dir=setup.scratch)
    try:
        result = run(command.argv(folder), command.stdout)
        wrong = command.check(folder) if command.check else None
        return result, wrong
    finally:
        shutil.rmtree(folder)
        os.sync()


def remove_outputs(command):
    """Removes what the command wrote last time, and flushes the disk, so
    that no writing of the last run goes on in the next."""
    for path in command.outputs:
        if os.path.exists(path):
            os.remove(path)
    os.sync()


def first_run(setup, command):
    """The untimed run: (peak RSS in KiB or None, what is wrong or None)."""
    remove_outputs(command)
    if command.argv is None:
        command.floor()
        return None, None
    if command.fresh_folder:
        return in_fresh_folder(setup, command, peak_rss)
    rss = peak_rss(command.argv, command.stdout)
    return rss, command.check() if command.check else None


def timed_run(setup, command):
    remove_outputs(command)
    if command.argv is None:
        start = time.perf_counter()
        command.floor()
        return time.perf_counter() - start
    if command.fresh_folder:
        return in_fresh_folder(setup, command, timed)[0]
    return timed(command.argv, command.stdout)


def run_job(setup, commands):
    """Figures of each command (label -> Command): a first, untimed run,
    then setup.runs rounds in turn."""
    figures = {label: Figures() for label in commands}
    for label, command in commands.items():
        try:
            figures[label].rss_kib, wrong = first_run(setup, command)
        except bench.Failed as e:
            figures[label].failed = f"failed: {e}"
            continue
        if wrong:
            figures[label].failed = wrong
    times = {label: [] for label in commands}
    for _ in range(setup.runs):
        for label, command in commands.items():
            if figures[label].failed:
                continue
            try:
                times[label].append(timed_run(setup, command))
            except bench.Failed as e:
                figures[label].failed = f"failed: {e}"
    for label, t in times.items():
        if t and not figures[label].failed:
            figures[label].seconds = statistics.median(t)
    return figures


# ---------------------------------------------------------------- files


def png_header(path):
    """(width, height, bit depth, colour type, interlace) of a PNG file's
    IHDR, or None if it is not a PNG file."""
    with open(path, "rb") as f:
        head = f.read(33)
    if len(head) < 33 or head[:8] != PNG_SIGNATURE or head[12:16] != b"IHDR":
        return None
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", head[16:29])
    return width, height, depth, colour, interlace


def png_wrong(path, width, height, interlace=0):
    """What is wrong with PATH as an 8-bit RGB PNG of WIDTH x HEIGHT, or None."""
    if not os.path.exists(path):
        return f"wrote no {os.path.basename(path)}"
    header = png_header(path)
    if header != (width, height, 8, 2, interlace):
        return f"wrote {os.path.basename(path)} with IHDR {header}, not {width}x{height} RGB 8-bit"
    return None


def ppm_wrong(path, width, height):
    """What is wrong with PATH as a raw PPM of WIDTH x HEIGHT at maxval 255,
    or None. vips puts a comment in the header."""
    with open(path, "rb") as f:
        head = f.read(4096)
    fields, at = [], 0
    while len(fields) < 4 and at < len(head):
        if head[at:at + 1] == b"#":
            at = head.index(b"\n", at) + 1
        elif head[at:at + 1].isspace():
            at += 1
        else:
            end = at
            while end < len(head) and not head[end:end + 1].isspace():
                end += 1
            fields.append(head[at:end])
            at = end
    want = [b"P6", str(width).encode(), str(height).encode(), b"255"]
    size = os.path.getsize(path)
    if fields != want or size != at + 1 + width * height * 3:
        return (f"wrote {b' '.join(fields).decode(errors='replace')!r} in {size} bytes, "
                f"not a {width}x{height} PPM")
    return None


def inflate_image_data(path):
    """Inflates the IDAT chunks of the PNG file at PATH, dropping the
    output; returns the bytes that came out."""
    out = 0
    inflater = zlib.decompressobj()
    with open(path, "rb") as f:
        f.read(8)
        while True:
            head = f.read(8)
            if len(head) < 8:
                break
            length, kind = struct.unpack(">I4s", head)
            if kind == b"IDAT":
                left = length
                while left:
                    block = f.read(min(left, 1 << 20))
                    left -= len(block)
                    out += len(inflater.decompress(block))
                f.read(4)
            else:
                f.seek(length + 4, os.SEEK_CUR)
            if kind == b"IEND":
                break
    return out + len(inflater.flush())


def count_files(folder, suffix):
    files, size = 0, 0
    for root, _, names in os.walk(folder):
        for name in names:
            if name.endswith(suffix):
                files += 1
                size += os.path.getsize(os.path.join(root, name))
    return files, size


# ---------------------------------------------------------------- images


def make_texture(setup, ppm):
    """The texture of the figures that the targets were set by: vips's
    Perlin noise of cell 512 with Gaussian noise of sigma 6 over it, mapped
    to three bands (noise over smooth shapes, as in a photograph). Returns
    whether vips made it."""
    side = str(setup.side)
    steps = [["perlin", "p.v", side, side, "--cell-size", "512", "--uchar"],
             ["gaussnoise", "n.v", side, side, "--mean", "0", "--sigma", "6"],
             ["add", "p.v", "n.v", "pn.v"], ["cast", "pn.v", "r.v", "uchar"],
             ["bandjoin", "r.v r.v r.v", "rgb0.v"],
             ["linear", "rgb0.v", "rgb.v", "1 0.8 0.6", "0 20 40", "--uchar"],
             ["copy", "rgb.v", ppm]]
    made = all(subprocess.run([setup.vips] + step, cwd=setup.scratch, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0 for step in steps)
    for name in ("p.v", "n.v", "pn.v", "r.v", "rgb0.v", "rgb.v"):
        path = os.path.join(setup.scratch, name)
        if os.path.exists(path):
            os.remove(path)
    return made


def make_images(setup):
    """Writes big.png and adam7.png in the scratch folder; returns their
    paths and says how they were made."""
    ppm = os.path.join(setup.scratch, "big.ppm")
    big = os.path.join(setup.scratch, "big.png")
    adam7 = os.path.join(setup.scratch, "adam7.png")
    texture = setup.vips and make_texture(setup, ppm)
    if not texture:
        with open(ppm, "wb") as out:
            subprocess.run([setup.make_image, "6", str(setup.side), str(setup.side), "255"],
                           stdout=out, check=True)
    convert = bench.imagemagick(setup)
    writers = [("boxcarve", [setup.boxcarve, "-format", "png", "-level", "6", "-output", big, ppm])]
    if setup.vips:
        writers.append(("vips", [setup.vips, "pngsave", ppm, big, "--compression", "6"]))
    if convert:
        # ImageMagick's -quality for PNG: tens the deflate level, units 5 for
        # adaptive filtering.
        writers.append(("ImageMagick", convert + [ppm, "-quality", "65", big]))
    made = None
    for name, argv in writers:
        if subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0 \
                and not png_wrong(big, setup.side, setup.side):
            made = name
            break
    if made is None:
        sys.exit("png_bench.py: none of boxcarve, vips and ImageMagick wrote the PNG image "
                 "(apt-get install --no-install-recommends libvips-tools).")
    left = (setup.side - setup.adam7_side) // 2
    if setup.vips:
        argv = [setup.vips, "crop", ppm, adam7 + "[interlace,compression=6]",
                str(left), str(left), str(setup.adam7_side), str(setup.adam7_side)]
    elif convert:
        argv = convert + [ppm, "-crop", f"{setup.adam7_side}x{setup.adam7_side}+{left}+{left}",
                          "+repage", "-interlace", "PNG", "-quality", "65", adam7]
    else:
        argv = None
    if argv is None or subprocess.run(argv, stdout=subprocess.DEVNULL).returncode != 0 \
            or png_wrong(adam7, setup.adam7_side, setup.adam7_side, interlace=1):
        adam7 = None
    os.remove(ppm)
    size = os.path.getsize(big)
    print(f"Image: {setup.side}x{setup.side} RGB 8-bit, "
          f"{'vips Perlin noise with Gaussian noise' if texture else 'make_image gradient with noise'}, "
          f"deflate level 6, written by {made}: "
          f"{size / MIB:.0f} MiB, {size / (setup.side * setup.side * 3):.0%} of its raw "
          f"samples. Adam7 image: "
          + (f"{setup.adam7_side}x{setup.adam7_side}, written by "
             f"{'vips' if setup.vips else 'ImageMagick'}." if adam7 else
             "none (neither vips nor ImageMagick made it); its job is left out."))
    print(flush=True)
    return big, adam7


# ---------------------------------------------------------------- the jobs


def cut_commands(setup, path, left, top):
    """boxcarve, vips and GDAL cutting 100x100 at LEFT, TOP to PPM."""
    out = os.path.join(setup.scratch, "o.ppm")
    check = lambda: ppm_wrong(out, CUT, CUT)
    where = [str(left), str(top), str(CUT), str(CUT)]
    commands = {"boxcarve": Command([setup.boxcarve, "-format", "ppm", "-left", str(left), "-top",
                                     str(top), "-width", str(CUT), "-height", str(CUT), path],
                                    out, (out,), check)}
    if setup.gdal:
        commands["GDAL"] = Command([setup.gdal, "-q", "-of", "PNM", "-srcwin"] + where + [path, out],
                                   None, (out,), check)
    if setup.vips:
        commands["vips"] = Command([setup.vips, "crop", path, out] + where, None, (out,), check)
    return commands


def whole_commands(setup, path):
    out = os.path.join(setup.scratch, "o.ppm")
    check = lambda: ppm_wrong(out, setup.side, setup.side)
    raw = setup.side * (setup.side * 3 + 1)

    def floor():
        if inflate_image_data(path) != raw:
            sys.exit(f"png_bench.py: the image data of {path} did not inflate to {raw} bytes.")

    commands = {"boxcarve": Command([setup.boxcarve, "-format", "ppm", path], out, (out,), check)}
    if setup.vips:
        commands["vips"] = Command([setup.vips, "copy", path, out], None, (out,), check)
    commands["zlib inflate"] = Command(None, floor=floor)
    return commands


def half_commands(setup, path):
    half = setup.side // 2
    at = [str(setup.side // 4), str(setup.side // 4)]
    box_out = os.path.join(setup.scratch, "half.png")
    vips_out = os.path.join(setup.scratch, "half-vips.png")
    commands = {"boxcarve": Command([setup.boxcarve, "-left", at[0], "-top", at[1], "-width",
                                     str(half), "-height", str(half), "-level", "6", "-output",
                                     box_out, path], None, (box_out,),
                                    lambda: png_wrong(box_out, half, half))}
    if setup.vips:
        commands["vips"] = Command([setup.vips, "crop", path, vips_out + VIPS_PNG] + at
                                   + [str(half), str(half)], None, (vips_out,),
                                   lambda: png_wrong(vips_out, half, half))
    return commands, {"boxcarve": box_out, "vips": vips_out}


def tile_commands(setup, path):
    tiles = ((setup.side + TILE - 1) // TILE) ** 2

    def tiles_wrong(folder):
        files, _ = count_files(folder, ".png")
        return None if files == tiles else f"wrote {files} PNG files, not {tiles}"

    commands = {"boxcarve": Command(lambda folder: [setup.boxcarve, "-tile", str(TILE), "-output",
                                                    os.path.join(folder, "{row}_{col}.png"), path],
                                    check=tiles_wrong, fresh_folder=True)}
    if setup.vips:
        commands["vips dzsave"] = Command(lambda folder: [
            setup.vips, "dzsave", path, os.path.join(folder, "d"), "--depth", "one",
            "--tile-size", str(TILE), "--overlap", "0", "--suffix", ".png" + VIPS_PNG],
            check=tiles_wrong, fresh_folder=True)
    return commands, tiles


# ---------------------------------------------------------------- printing


def seconds(t):
    return "-" if t is None else f"{t:.3f} s"


def mib(kib):
    return "-" if kib is None else f"{kib / 1024:.1f} MiB"


def print_job(title, figures, sizes=None):
    print(f"## {title}\n")
    print("| tool | time | peak RSS |" + (" file |" if sizes else ""))
    print("| --- | --- | --- |" + (" --- |" if sizes else ""))
    for label, f in figures.items():
        cells = [f.failed, "-"] if f.failed else [seconds(f.seconds), mib(f.rss_kib)]
        if sizes:
            size = sizes.get(label)
            cells.append("-" if f.failed or size is None else f"{size / MIB:.1f} MiB")
        print(f"| {label} | " + " | ".join(cells) + " |")
    print(flush=True)


class Targets:
    """The targets of the jobs, (job, target, boxcarve's figure, met or
    missed), printed below each job's figures and all together at the end."""

    def __init__(self):
        self.rows = []
        self.printed = 0

    def add(self, job, target, figure, met):
        word = "-" if met is None else "met" if met else "missed"
        self.rows.append((job, target, figure, word))

    def time_against(self, job, figures, peer, limit=None):
        """boxcarve's time at most LIMIT times PEER's, or less than PEER's."""
        box, other = figures["boxcarve"].seconds, figures.get(peer)
        target = f"faster than {peer}" if limit is None else f"<= {limit:.2g}x {peer}'s time"
        if other is None:
            self.add(job, target, f"{peer} is not installed", None)
        elif box is None or other.seconds is None:
            self.add(job, target, "boxcarve failed" if box is None else f"{peer} failed", None)
        else:
            ratio = box / other.seconds
            met = box < other.seconds if limit is None else ratio <= limit
            self.add(job, target, f"{ratio:.2f}x", met)

    def rss_at_most(self, job, figures, limit_kib, what):
        rss = None if figures["boxcarve"].failed else figures["boxcarve"].rss_kib
        if rss is None:
            self.add(job, f"peak RSS <= {what}", "boxcarve failed", None)
        else:
            self.add(job, f"peak RSS <= {what}", mib(rss), rss <= limit_kib)

    def print(self, title=None):
        """Prints the rows added since the last call, or all of them under
        TITLE."""
        rows = self.rows if title else self.rows[self.printed:]
        self.printed = len(self.rows)
        if title:
            print(f"## {title}\n")
        print("| job | target | boxcarve | |")
        print("| --- | --- | --- | --- |")
        for row in rows:
            print("| " + " | ".join(row) + " |")
        print(flush=True)


# ---------------------------------------------------------------- main


def parse():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release",
                    help="build folder with boxcarve and bench/make_image (default %(default)s)")
    ap.add_argument("--scratch", default="/tmp",
                    help="folder in which the scratch folder is made (default %(default)s)")
    ap.add_argument("--runs", type=int, default=3, help="timed rounds of each job (default 3)")
    ap.add_argument("--core", type=int, help="core to pin the timed processes to (default: the quietest)")
    ap.add_argument("--quick", action="store_true",
                    help="images a quarter the side, for a smoke run; the figures are not held "
                         "against the targets")
    args = ap.parse_args()
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    return args


def main():
    args = parse()
    boxcarve = bench.program_in(args.build, "boxcarve")
    make_image = bench.program_in(args.build, "bench/make_image")
    scale = QUICK_SCALE if args.quick else 1
    core = args.core if args.core is not None else bench.quietest_core()
    os.sched_setaffinity(0, {core})
    become_subreaper()
    # The raw image, the PNG, a whole image's PPM and a set of tiles.
    need = 2.5 * 2**30 / scale**2
    free = shutil.disk_usage(args.scratch).free
    if free < need:
        sys.exit(f"png_bench.py: {args.scratch} has {free / 2**30:.1f} GiB free and the benchmark "
                 f"needs {need / 2**30:.1f} GiB.")
    scratch = tempfile.mkdtemp(prefix="png-bench-", dir=args.scratch)
    try:
        setup = Setup(boxcarve=boxcarve, make_image=make_image, vips=bench.program("vips"),
                      gdal=bench.program("gdal_translate"), scratch=scratch, runs=args.runs,
                      quick=args.quick, side=SIDE // scale, adam7_side=ADAM7_SIDE // scale)
        # GDAL would write its notes on a file into o.ppm.aux.xml beside it.
        os.environ["GDAL_PAM_ENABLED"] = "NO"
        run(setup, core)
    finally:
        shutil.rmtree(scratch)


def run(setup, core):
    print(f"Command: python3 {' '.join(sys.argv)}")
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), "")
    print(f"Machine: {cpu}, {os.cpu_count()} cores; timed processes pinned to core {core}; "
          f"{time.strftime('%Y-%m-%d %H:%M')}; boxcarve {setup.boxcarve}")
    peers = [name for name, path in (("vips", setup.vips), ("GDAL", setup.gdal)) if path]
    print(f"Peers installed: {', '.join(peers) or 'none'}. Median of {setup.runs} rounds"
          + ("; --quick: small images, the figures cannot be held against the targets." if setup.quick
             else "."))
    print(flush=True)
    big, adam7 = make_images(setup)
    side, targets = setup.side, Targets()

    for name, left, top in (("centre", side // 2 - CUT // 2, side // 2 - CUT // 2),
                            ("bottom", side // 2 - CUT // 2, side - CUT)):
        job = f"100x100 {name}"
        figures = run_job(setup, cut_commands(setup, big, left, top))
        print_job(f"100x100 at the {name} (left {left}, top {top}) to PPM", figures)
        targets.time_against(job, figures, "GDAL", 0.95)
        targets.time_against(job, figures, "vips")
        targets.rss_at_most(job, figures, 16 * 1024, "16 MiB")
        targets.print()

    figures = run_job(setup, whole_commands(setup, big))
    print_job(f"The whole {side}x{side} image to PPM", figures)
    targets.time_against("whole", figures, "vips", 0.8)
    targets.print()

    commands, outputs = half_commands(setup, big)
    figures = run_job(setup, commands)
    sizes = {label: os.path.getsize(path) for label, path in outputs.items()
             if label in figures and os.path.exists(path)}
    half = side // 2
    print_job(f"{half}x{half} at the centre, PNG to PNG at level 6", figures, sizes)
    targets.time_against("half", figures, "vips", 1.0)
    if figures["boxcarve"].failed or "boxcarve" not in sizes:
        targets.add("half", "file no larger than vips's", "boxcarve failed", None)
    elif "vips" not in sizes:
        targets.add("half", "file no larger than vips's", "vips is not installed or failed", None)
    else:
        ratio = sizes["boxcarve"] / sizes["vips"]
        targets.add("half", "file no larger than vips's", f"{ratio:.3f}x", ratio <= 1)
    targets.print()
    for path in outputs.values():
        if os.path.exists(path):
            os.remove(path)

    if adam7:
        a7 = setup.adam7_side
        at = a7 // 2 - CUT // 2
        figures = run_job(setup, cut_commands(setup, adam7, at, at))
        print_job(f"100x100 at the centre of the {a7}x{a7} Adam7 image to PPM", figures)
        cut_kib = CUT * CUT * 3 / 1024
        targets.rss_at_most("Adam7 100x100", figures, cut_kib + 16 * 1024,
                            f"the cut ({cut_kib:.0f} KiB) + 16 MiB")
        targets.print()

    commands, tiles = tile_commands(setup, big)
    figures = run_job(setup, commands)
    print_job(f"{TILE}x{TILE} tiles of the whole image into {tiles} PNG files", figures)
    targets.time_against("tiles", figures, "vips dzsave")
    targets.rss_at_most("tiles", figures, 32 * 1024, "32 MiB")
    targets.print()

    if setup.quick:
        print("--quick: the marks below are for images a quarter the side of the targets'.\n")
    targets.print("All targets")


if __name__ == "__main__":
    main()
