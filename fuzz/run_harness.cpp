// AFL++ harness for the whole run: an input is a command line, one line of
// arguments separated by blanks, then the image, which becomes standard
// input. boxcarve's own main runs on them, in a process of its own.
//
// usage: run_harness FILE   (AFL++ passes the input file as @@)
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

int boxcarve_main(int argc, char** argv);

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: run_harness FILE\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    std::string input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t line_end = input.find('\n');
    std::string line = input.substr(0, line_end);
    std::string image = line_end == std::string::npos ? "" : input.substr(line_end + 1);

    std::vector<std::string> words{"boxcarve"};
    std::istringstream split(line);
    for (std::string w; split >> w && words.size() < 12;)
        words.push_back(w);
    std::vector<char*> args;
    for (std::string& w : words)
        args.push_back(w.data());
    args.push_back(nullptr);

    int fd = memfd_create("image", 0);
    if (fd < 0 || write(fd, image.data(), image.size()) != ssize_t(image.size()) ||
        lseek(fd, 0, SEEK_SET) != 0)
        return 2;
    dup2(fd, STDIN_FILENO);
    close(fd);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    return boxcarve_main(int(words.size()), args.data());
}
