// What -output writes to: each kind of thing that may already have the name, standard output
// as "-", and a run whose standard output is closed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/reference_pnm.h"
#include "support/run_tool.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

const std::string image = encode(pattern_image('5', 4, 4, 255, 3));
// The cut 1 1 2 2 of it, as the tool writes it; tile() gives its tiles of 2 x 2.
const std::string cut = encode(crop_reference(pattern_image('5', 4, 4, 255, 3), 1, 2, 1, 2));

// ---- standard output as "-" ----

TEST(StandardOutput, DashIsStandardOutput)
{
    const std::string input = scratch_file("dash.pgm", image);
    const std::string stream = scratch_file("dash-stream.pgm", image + image);
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-output", "-", "1", "1", "2", "2", input}, cut},
        {{"-all", "-output", "-", "1", "1", "2", "2", stream}, cut + cut},
    };
    for (const auto& c : cases) {
        run_result r = run_boxcarve(c.args);
        EXPECT_EQ(r.status, 0) << command_line(c.args) << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << command_line(c.args);
        EXPECT_FALSE(fs::exists("-")) << "no file named '-' in the working directory";
    }
}

TEST(StandardOutput, DashWithTilesIsRefused)
{
    const std::string input = scratch_file("dash-tiles.pgm", image);
    run_result r = run_boxcarve({"-tile", "2", "-output", "-", input});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "boxcarve: -tile writes a file for every tile: -output - (standard output) "
                     "cannot take them.\n");
    EXPECT_EQ(r.out, "");
}

#ifdef _WIN32
TEST(Targets, EachKindOfExistingName)
{
    GTEST_SKIP() << "the cases make device nodes, FIFOs, sockets, symbolic links and modes, "
                    "which Windows does not have, and close standard output with fork";
}
#else

std::string tile(int row, int col)
{
    return encode(crop_reference(pattern_image('5', 4, 4, 255, 3), 2 * col, 2 * col + 1, 2 * row,
                                 2 * row + 1));
}

// A fresh directory for one test, removed with what it holds at the end.
struct scratch_dir {
    std::string path;
    scratch_dir()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/boxcarve-target-XXXXXX";
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a scratch directory");
        path = pattern;
    }
    ~scratch_dir()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void put_file(const std::string& path, const std::string& content, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
}

mode_t type_of(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

mode_t permissions_of(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The reading end of the FIFO at path, held open before the run so that
// the tool's open does not wait for a reader; what the tool wrote is read
// once it has ended. A cut this small fits in the pipe's buffer.
struct fifo_reader {
    int fd;
    explicit fifo_reader(const std::string& path)
        : fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))
    {
        if (fd < 0)
            throw std::runtime_error("cannot open the FIFO " + path);
    }
    ~fifo_reader() { close(fd); }
    fifo_reader(const fifo_reader&) = delete;
    fifo_reader& operator=(const fifo_reader&) = delete;
    std::string written()
    {
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            got.append(buf, std::size_t(n));
        return got;
    }
};

struct target_case {
    const char* name;
    // Makes what has the name, and returns the arguments that name it.
    std::function<std::vector<std::string>(const scratch_dir&, const std::string& input)> setup;
    int status;
    std::function<std::string(const scratch_dir&, const std::string& input)> err;
    // Checks what is left, with the run's standard output.
    std::function<void(const scratch_dir&, const std::string& input, const std::string& out)> check;
};

void PrintTo(const target_case& c, std::ostream* os)
{
    *os << c.name;
}

const std::string no_message;

std::vector<target_case> target_cases()
{
    return {
        // A device node is written through, and stays a device node.
        {"character_device",
         [](const scratch_dir& d, const std::string& input) -> std::vector<std::string> {
             // A node of its own where one can be made and opened (the
             // superuser, a file system that allows devices), else the
             // system's, which only the superuser could have replaced.
             if (geteuid() == 0 &&
                 mknod((d / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
                 int fd = open((d / "null").c_str(), O_WRONLY | O_CLOEXEC);
                 if (fd >= 0) {
                     close(fd);
                     return {"-output", d / "null", "1", "1", "2", "2", input};
                 }
                 fs::remove(d / "null");
             }
             return {"-output", "/dev/null", "1", "1", "2", "2", input};
         },
         0, [](const scratch_dir&, const std::string&) { return no_message; },
         [](const scratch_dir& d, const std::string&, const std::string&) {
             EXPECT_EQ(type_of("/dev/null"), S_IFCHR);
             if (fs::exists(d / "null")) {
                 EXPECT_EQ(type_of(d / "null"), S_IFCHR);
                 EXPECT_EQ(directory_names(d.path), std::vector<std::string>{"null"})
                     << "no temporary file beside it";
             }
         }},
        // A socket cannot be opened, as a shell's "> name" cannot.
        {"socket",
         [](const scratch_dir& d, const std::string& input) -> std::vector<std::string> {
             int s = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string path = d / "sock";
             path.copy(address.sun_path, sizeof address.sun_path - 1);
             if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                 throw std::runtime_error("cannot bind a socket");
             close(s);
             return {"-output", path, input};
         },
         1,
         [](const scratch_dir& d, const std::string&) {
             return "boxcarve: Cannot open '" + (d / "sock") +
                    "' for writing: No such device or address.\n";
         },
         [](const scratch_dir& d, const std::string&, const std::string&) {
             EXPECT_EQ(type_of(d / "sock"), S_IFSOCK);
             EXPECT_EQ(directory_names(d.path), std::vector<std::string>{"sock"});
         }},
        // A symbolic link into another directory: the file it names is
        // replaced there, beside itself, and keeps its mode.
        {"symbolic_link",
         [](const scratch_dir& d, const std::string& input) -> std::vector<std::string> {
             fs::create_directory(d / "real");
             put_file(d / "real/old.pgm", "old", 0600);
             fs::create_directory(d / "links");
             fs::create_symlink("../real/old.pgm", d / "links/cut.pgm");
             return {"-output", d / "links/cut.pgm", "1", "1", "2", "2", input};
         },
         0, [](const scratch_dir&, const std::string&) { return no_message; },
         [](const scratch_dir& d, const std::string&, const std::string&) {
             EXPECT_EQ(type_of(d / "links/cut.pgm"), S_IFLNK);
             EXPECT_EQ(slurp(d / "real/old.pgm"), cut);
             EXPECT_EQ(permissions_of(d / "real/old.pgm"), 0600u);
             EXPECT_EQ(directory_names(d / "real"), std::vector<std::string>{"old.pgm"});
             EXPECT_EQ(directory_names(d / "links"), std::vector<std::string>{"cut.pgm"});
         }},
        // A link to nothing yet: the file it names is made, as "> name" would.
        {"dangling_link",
         [](const scratch_dir& d, const std::string& input) -> std::vector<std::string> {
             fs::create_symlink("made.pgm", d / "link.pgm");
             return {"-output", d / "link.pgm", "1", "1", "2", "2", input};
         },
         0, [](const scratch_dir&, const std::string&) { return no_message; },
         [](const scratch_dir& d, const std::string&, const std::string&) {
             EXPECT_EQ(type_of(d / "link.pgm"), S_IFLNK);
             EXPECT_EQ(slurp(d / "made.pgm"), cut);
         }},
        {"links_in_a_ring",
         [](const scratch_dir& d, const std::string& input) -> std::vector<std::string> {
             fs::create_symlink("b.pgm", d / "a.pgm");
             fs::create_symlink("a.pgm", d / "b.pgm");
             return {"-output", d / "a.pgm", input};
         },
         1,
         [](const scratch_dir& d, const std::string&) {
             return "boxcarve: Cannot follow the symbolic link '" + (d / "a.pgm") +
                    "': Too many levels of symbolic links.\n";
         },
         [](const scratch_dir& d, const std::string&, const std::string&) {
             EXPECT_EQ(directory_names(d.path), (std::vector<std::string>{"a.pgm", "b.pgm"}));
         }},
        // A directory is refused before any row is read: the input has
        // none, and the message is not about them. (A plain image, whose
        // size says nothing of its rows, so that the input's size is not
        // what is refused first.)
        {"directory",
         [](const scratch_dir& d, const std::string&) -> std::vector<std::string> {
             fs::create_directories(d / "cut.pgm/inside");
             return {"-output", d / "cut.pgm", scratch_file("rowless.pgm", "P2\n4 4\n255\n")};
         },
         1,
         [](const scratch_dir& d, const std::string&) {
             return "boxcarve: Cannot write the output file '" + (d / "cut.pgm") +
                    "': it is a directory.\n";
         },
         [](const scratch_dir& d, const std::string&, const std::string&) {
             EXPECT_EQ(directory_names(d / "cut.pgm"), std::vector<std::string>{"inside"});
             EXPECT_EQ(directory_names(d.path), std::vector<std::string>{"cut.pgm"});
         }},
        {"directory_as_a_tile_of_the_first_band",
         [](const scratch_dir& d, const std::string&) -> std::vector<std::string> {
             fs::create_directory(d / "0_1.pgm");
             return {"-tile", "2", "-output", d / "{row}_{col}.pgm",
                     scratch_file("rowless.pgm", "P2\n4 4\n255\n")};
         },
         1,
         [](const scratch_dir& d, const std::string&) {
             return "boxcarve: Cannot write the tile '" + (d / "0_1.pgm") +
                    "': it is a directory.\n";
         },
         [](const scratch_dir& d, const std::string&, const std::string&) {
             EXPECT_EQ(directory_names(d.path), std::vector<std::string>{"0_1.pgm"});
         }},
        // In a later band: refused before its files are made, the bands
        // before it kept.
        {"directory_as_a_tile_of_a_later_band",
         [](const scratch_dir& d, const std::string& input) -> std::vector<std::string> {
             fs::create_directory(d / "1_1.pgm");
             return {"-tile", "2", "-output", d / "{row}_{col}.pgm", input};
         },
         1,
         [](const scratch_dir& d, const std::string&) {
             return "boxcarve: Cannot write the tile '" + (d / "1_1.pgm") +
                    "': it is a directory.\nboxcarve: 2 tiles were complete and are kept; 0 "
                    "unfinished were removed.\n";
         },
         [](const scratch_dir& d, const std::string&, const std::string&) {
             EXPECT_EQ(directory_names(d.path),
                       (std::vector<std::string>{"0_0.pgm", "0_1.pgm", "1_1.pgm"}));
             EXPECT_EQ(slurp(d / "0_1.pgm"), tile(0, 1));
         }},
        // The input itself, under a tile's name, under another name (a hard
        // link), and as standard input: refused before anything is written.
        {"the_input_as_a_tile",
         [](const scratch_dir& d, const std::string&) -> std::vector<std::string> {
             put_file(d / "0.pgm", image);
             return {"-tile", "2", "-output", d / "{n}.pgm", d / "0.pgm"};
         },
         1,
         [](const scratch_dir& d, const std::string&) {
             return "boxcarve: Cannot write the tile '" + (d / "0.pgm") +
                    "': it is the same file as the input, '" + (d / "0.pgm") + "'.\n";
         },
         [](const scratch_dir& d, const std::string&, const std::string&) {
             EXPECT_EQ(slurp(d / "0.pgm"), image);
             EXPECT_EQ(directory_names(d.path), std::vector<std::string>{"0.pgm"});
         }},
        {"the_input_under_another_name",
         [](const scratch_dir& d, const std::string&) -> std::vector<std::string> {
             put_file(d / "in.pgm", image);
             fs::create_hard_link(d / "in.pgm", d / "alias.pgm");
             return {"-output", d / "alias.pgm", "1", "1", "2", "2", d / "in.pgm"};
         },
         1,
         [](const scratch_dir& d, const std::string&) {
             return "boxcarve: Cannot write the output file '" + (d / "alias.pgm") +
                    "': it is the same file as the input, '" + (d / "in.pgm") + "'.\n";
         },
         [](const scratch_dir& d, const std::string&, const std::string&) {
             EXPECT_EQ(slurp(d / "in.pgm"), image);
             EXPECT_EQ(directory_names(d.path), (std::vector<std::string>{"alias.pgm", "in.pgm"}));
         }},
        // A regular file is replaced, and keeps its permissions.
        {"file_of_mode_600",
         [](const scratch_dir& d, const std::string& input) -> std::vector<std::string> {
             put_file(d / "cut.pgm", "old", 0600);
             return {"-output", d / "cut.pgm", "1", "1", "2", "2", input};
         },
         0, [](const scratch_dir&, const std::string&) { return no_message; },
         [](const scratch_dir& d, const std::string&, const std::string&) {
             EXPECT_EQ(slurp(d / "cut.pgm"), cut);
             EXPECT_EQ(permissions_of(d / "cut.pgm"), 0600u);
             EXPECT_EQ(directory_names(d.path), std::vector<std::string>{"cut.pgm"});
         }},
        {"tile_of_mode_640",
         [](const scratch_dir& d, const std::string& input) -> std::vector<std::string> {
             put_file(d / "1_0.pgm", "old", 0640);
             return {"-tile", "2", "-output", d / "{row}_{col}.pgm", input};
         },
         0, [](const scratch_dir&, const std::string&) { return no_message; },
         [](const scratch_dir& d, const std::string&, const std::string&) {
             EXPECT_EQ(slurp(d / "1_0.pgm"), tile(1, 0));
             EXPECT_EQ(permissions_of(d / "1_0.pgm"), 0640u);
             EXPECT_EQ(permissions_of(d / "0_0.pgm"), 0666u & ~0022u) << "a new one as before";
         }},
    };
}

class Targets : public testing::TestWithParam<target_case> {};

TEST_P(Targets, EachKindOfExistingName)
{
    const target_case& c = GetParam();
    scratch_dir d;
    const std::string input = scratch_file("target-input.pgm", image);
    const std::vector<std::string> args = c.setup(d, input);
    // Run with a known umask, which new files take their modes from.
    const mode_t old_mask = umask(022);
    run_result r = run_boxcarve(args);
    umask(old_mask);
    EXPECT_EQ(r.status, c.status) << command_line(args) << ": " << r.err;
    EXPECT_EQ(r.err, c.err(d, input)) << command_line(args);
    c.check(d, input, r.out);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Targets, testing::ValuesIn(target_cases()),
                         [](const testing::TestParamInfo<target_case>& param) {
                             return std::string(param.param.name);
                         });

// A FIFO is written through to the reader on its other side, with no
// temporary file beside it; tiles too.
TEST(FifoTarget, ItsReaderGetsTheCut)
{
    struct {
        std::string output; // in the scratch directory
        std::vector<std::string> args;
        std::string fifo;
        std::string got;
    } cases[] = {
        {"fifo", {"1", "1", "2", "2"}, "fifo", cut},
        {"{row}_{col}.pgm", {"-tile", "2"}, "1_1.pgm", tile(1, 1)},
    };
    for (const auto& c : cases) {
        scratch_dir d;
        ASSERT_EQ(mkfifo((d / c.fifo).c_str(), 0644), 0);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"-output", d / c.output});
        args.push_back(scratch_file("fifo-input.pgm", image));
        fifo_reader reader(d / c.fifo);
        run_result r = run_boxcarve(args);
        EXPECT_EQ(r.status, 0) << command_line(args) << ": " << r.err;
        EXPECT_EQ(reader.written(), c.got) << command_line(args);
        EXPECT_EQ(type_of(d / c.fifo), S_IFIFO);
        for (const std::string& name : directory_names(d.path))
            EXPECT_NE(name[0], '.') << "a temporary file left: " << name;
    }
}

TEST(InputTarget, StandardInputFromTheFileIsTheInputToo)
{
    scratch_dir d;
    put_file(d / "in.pgm", image);
    run_result r = run_boxcarve({"-output", d / "in.pgm", "1", "1", "2", "2"}, d / "in.pgm");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "boxcarve: Cannot write the output file '" + (d / "in.pgm") +
                         "': it is the same file as the input, standard input.\n");
    EXPECT_EQ(slurp(d / "in.pgm"), image);
}

// ---- standard output closed ----

// Runs boxcarve with standard input from the null device and standard
// output closed, or a pipe whose bytes come back in out.
run_result run_with_stdout(const std::vector<std::string>& args, bool closed)
{
    if (closed)
        return run_tool({.argv = tool_argv(args), .out = output_to::closed});
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe");
    run_result r =
        run_tool({.argv = tool_argv(args), .out = output_to::descriptor, .stdout_fd = out[1]});
    close(out[1]);
    char buf[4096];
    // Small enough, in these cases, for the pipe to hold it all.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        r.out.append(buf, std::size_t(n));
    close(out[0]);
    return r;
}

// /dev/stdout on a pipe leads to a descriptor, not a name: it is written
// through, as "> /dev/stdout" would.
TEST(StandardOutput, DevStdoutOnAPipeReachesThePipe)
{
    const std::vector<std::string> args = {
        "-output", "/dev/stdout", "1", "1", "2", "2", scratch_file("dev-stdout.pgm", image)};
    run_result r = run_with_stdout(args, false);
    EXPECT_EQ(r.status, 0) << command_line(args) << ": " << r.err;
    EXPECT_EQ(r.out, cut);
}

TEST(ClosedStandardOutput, ARunThatWritesOnlyFilesSucceeds)
{
    scratch_dir d;
    const std::string input = scratch_file("closed-input.pgm", image);
    struct {
        std::vector<std::string> args;
        std::string file, content;
    } cases[] = {
        {{"-output", d / "cut.pgm", "1", "1", "2", "2", input}, d / "cut.pgm", cut},
        {{"-tile", "2", "-output", d / "{n}.pgm", input}, d / "3.pgm", tile(1, 1)},
    };
    for (const auto& c : cases) {
        run_result r = run_with_stdout(c.args, true);
        EXPECT_EQ(r.status, 0) << command_line(c.args) << ": " << r.err;
        EXPECT_EQ(r.err, "") << command_line(c.args);
        EXPECT_EQ(slurp(c.file), c.content) << command_line(c.args);
        EXPECT_EQ(slurp(input), image) << "the input untouched";
    }
}

TEST(ClosedStandardOutput, ACutForStandardOutputFailsAsBefore)
{
    run_result r = run_with_stdout({scratch_file("closed-cut.pgm", image)}, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "boxcarve: Cannot write to standard output: Bad file descriptor.\n");
}

#endif

} // namespace
