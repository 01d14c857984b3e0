// Runs a piece of the library in a child process, for the paths that end the program.
#include "child_run.h"

#include <cstdio>
#include <stdexcept>

#ifdef _WIN32
child_result run_in_child(const std::function<void()>&)
{
    throw std::runtime_error("this system has no fork: the test should have been skipped");
}
#else
#include <sys/wait.h>
#include <unistd.h>

child_result run_in_child(const std::function<void()>& body)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        throw std::runtime_error("cannot make a pipe");
    // Buffered output would otherwise be written twice, once by each process.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("cannot fork");
    if (pid == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], 2);
        close(pipe_fds[1]);
        body();
        std::fflush(nullptr);
        _exit(0);
    }
    close(pipe_fds[1]);
    child_result r{0, ""};
    char buf[4096];
    ssize_t got = 0;
    while ((got = read(pipe_fds[0], buf, sizeof buf)) > 0)
        r.err.append(buf, std::size_t(got));
    close(pipe_fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return r;
}
#endif
