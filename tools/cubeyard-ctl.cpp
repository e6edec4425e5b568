// cubeyard-ctl [--socket PATH | --map-dir DIR] COMMAND [ARGUMENT...]
// Sends one admin command to a running server's control socket and prints the answer. Exit status: 0 when
// the answer begins with "ok", 1 when it is an error, 2 when the server cannot be reached or the usage is
// wrong.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The longest answer printed, and the longest wait for it.
const size_t MAX_ANSWER_BYTES = 1 << 20;
const int ANSWER_TIMEOUT_MS = 15000;

// Returns 2 so that a caller can write "return usage()"; the --help branch ignores the value and
// exits with 0.
int usage() {
    fprintf(stderr, "usage: cubeyard-ctl [--socket PATH | --map-dir DIR] COMMAND [ARGUMENT...]\n"
                    "commands: status, say TEXT, kick NAME [REASON], ban NAME|ADDRESS, unban NAME|ADDRESS,\n"
                    "          save, shutdown [SECONDS], help\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[]) {
    std::string path = "../map/control.sock";
    int i = 1;
    // Options are recognised only before the command. The first other word ends the loop, so in
    // "say --help" the second word goes to the server. A repeated option overrides the earlier
    // one.
    for (; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "--socket" || a == "--map-dir") && i + 1 < argc) {
            path = a == "--socket" ? argv[++i] : std::string(argv[++i]) + "/control.sock";
        } else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            break;
        }
    }
    if (i >= argc)
        return usage();
    std::string line;
    // Joins the words with single spaces: the arguments say, hello, there become "say hello
    // there". Shell quoting is not kept.
    for (; i < argc; i++) {
        if (!line.empty())
            line += ' ';
        line += argv[i];
    }
    // Must run before the terminating newline is added below, as the search would otherwise find
    // that one.
    if (line.find('\n') != std::string::npos) {
        fprintf(stderr, "cubeyard-ctl: a command is one line\n");
        return 2;
    }
    line += '\n';

    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // An equal length is refused too, which leaves at least one zero byte from the memset to end
    // the path.
    if (path.size() >= sizeof(addr.sun_path)) {
        fprintf(stderr, "cubeyard-ctl: socket path too long: %s\n", path.c_str());
        return 2;
    }
    memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (const sockaddr *)&addr, sizeof(addr)) != 0) {
        fprintf(stderr, "cubeyard-ctl: cannot connect to %s: %s\n", path.c_str(), strerror(errno));
        return 2;
    }
    size_t sent = 0;
    while (sent < line.size()) {
        // send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a fatal SIGPIPE.
        ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            fprintf(stderr, "cubeyard-ctl: cannot send: %s\n", strerror(errno));
            close(fd);
            return 2;
        }
        sent += (size_t)n;
    }
    // Closes only the sending direction: the server sees end of input while the answer can still
    // be read.
    shutdown(fd, SHUT_WR);

    std::string answer;
    // One deadline covers the whole answer, so data arriving slowly does not extend the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ANSWER_TIMEOUT_MS);
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) {
            fprintf(stderr, "cubeyard-ctl: no answer within %d s\n", ANSWER_TIMEOUT_MS / 1000);
            close(fd);
            return 2;
        }
        struct pollfd p = {fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the remaining time decides
        // whether to give up.
        if (poll(&p, 1, left) <= 0)
            continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        // Once the cap is reached, further data is still read but dropped, so the loop ends at the
        // server's close, a receive error or the deadline.
        if (answer.size() < MAX_ANSWER_BYTES)
            answer.append(buf, (size_t)n);
    }
    close(fd);
    if (answer.empty()) {
        fprintf(stderr, "cubeyard-ctl: the server closed the connection without an answer\n");
        return 2;
    }
    fwrite(answer.data(), 1, answer.size(), stdout);
    // Only the first two bytes count; a one-byte answer compares unequal and gives 1.
    return answer.compare(0, 2, "ok") == 0 ? 0 : 1;
}
