// Runs the built boxcarve binary with arguments and input, capturing its output.
#include "run_tool.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

const std::string& scratch_dir()
{
    static const std::string dir = [] {
        std::string pattern = "/tmp/boxcarve-test-XXXXXX";
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a scratch directory");
        return pattern;
    }();
    return dir;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

std::string scratch_file(const std::string& name, const std::string& content)
{
    std::string path = scratch_dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

run_result run_boxcarve(const std::vector<std::string>& args, const std::string& stdin_path,
                        const std::string& stdout_path)
{
    static int serial = 0;
    std::string tag = std::to_string(getpid()) + "-" + std::to_string(++serial);
    std::string out_path = stdout_path.empty() ? scratch_dir() + "/out-" + tag : stdout_path;
    std::string err_path = scratch_dir() + "/err-" + tag;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(
        &actions, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);

    std::vector<char*> argv;
    std::string program = BOXCARVE_BINARY;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + program);
    posix_spawn_file_actions_destroy(&actions);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);

    run_result r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = stdout_path.empty() ? slurp(out_path) : "";
    r.err = slurp(err_path);
    if (stdout_path.empty())
        unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

run_result run_with_input(const std::vector<std::string>& args, const std::string& input)
{
    return run_boxcarve(args, scratch_file("stdin-" + std::to_string(getpid()), input));
}

run_result run_through_pipe(const std::vector<std::string>& args, const std::string& input)
{
    // The tool may stop reading early, after a fault: the writer must then
    // get an error, not the signal.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe");
    std::thread writer([&input, fd = fds[1]] {
        std::size_t done = 0;
        while (done < input.size()) {
            ssize_t put = write(fd, input.data() + done, input.size() - done);
            if (put <= 0)
                break;
            done += std::size_t(put);
        }
        close(fd);
    });
    run_result r = run_boxcarve(args, "/dev/fd/" + std::to_string(fds[0]));
    close(fds[0]);
    writer.join();
    return r;
}

std::string command_line(const std::vector<std::string>& args)
{
    std::string line = "boxcarve";
    for (const std::string& a : args)
        line += " '" + a + "'";
    return line;
}
