/*
 * Runs the mesh service as a child process for tests and supplies the file and port helpers around
 * it. Starting forks, sends the child's output to a log file and polls that log until the
 * listening line appears; stopping signals the child and reaps it. The pid in TestService is the
 * shared state: positive while there is a child to reap, -1 once it has been reaped. The scope's
 * destructor uses it to stop a service that is still running.
 */
#include "mesh_service_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// mkdtemp fills in the X characters in place, so the template must be a writable array and not a
// literal.
std::string test_temp_dir() {
    char tmpl[] = "/tmp/clothsim-mesh-XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? std::string(d) : std::string("/tmp");
}

// The service is stopped first, since it may still be writing to its log in this directory. The
// prefix check spares /tmp itself, the fallback of test_temp_dir, and the error code keeps
// remove_all from throwing out of a destructor.
TestServiceScope::~TestServiceScope() {
    if (service.pid > 0) test_service_stop(&service);
    std::error_code ec;
    if (dir.rfind("/tmp/clothsim-mesh-", 0) == 0) std::filesystem::remove_all(dir, ec);
}

// A file that can't be opened reads as empty, which lets the start loop poll a log the child
// hasn't created yet.
std::string test_read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string test_service_output(const TestService *s) { return test_read_file(s->log_path); }

// Returns true once the service has reported a positive port, which is taken from the log and not
// from the argument. Extra arguments follow the fixed ones.
bool test_service_start(TestService *s, const std::string &dir, const std::vector<std::string> &args,
                        int port) {
    // Numbers the logs so that a restart in the same directory doesn't truncate the previous one.
    static int serial = 0;
    s->dir = dir;
    s->log_path = dir + "/mesh_service_" + std::to_string(serial++) + ".log";
    std::string listen = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> all = {MESH_SERVICE_EXE, "--listen", listen, "--summary-seconds", "0"};
    all.insert(all.end(), args.begin(), args.end());

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The service must not outlive a test that crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal will ever come; a changed parent
        // pid reveals that case.
        if (getppid() != parent) _exit(127);
        int fd = open(s->log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            // Both streams share one file offset, so their output is interleaved instead of
            // overwritten.
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        std::vector<char *> argv;
        for (std::string &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached when execv fails. _exit skips the exit handlers and stdio buffers inherited from
        // the test process.
        _exit(127);
    }
    s->pid = pid;
    // Wait for "listening on 127.0.0.1:PORT".
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string out = test_service_output(s);
        size_t at = out.find("listening on 127.0.0.1:");
        // Waits for the newline as well, since a half-written line could cut port 8080 down to 80.
        if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
            s->port = atoi(out.c_str() + at + strlen("listening on 127.0.0.1:"));
            return s->port > 0;
        }
        int status;
        // The child exited during start-up and has just been reaped, so the pid is cleared to keep
        // a later stop from signalling an unrelated process.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            s->pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    test_service_stop(s);
    return false;
}

// Gives the exit status of a service that ended by itself within 10 seconds of SIGTERM. No
// service, death by a signal or a forced kill gives -1.
int test_service_stop(TestService *s) {
    if (s->pid <= 0) return -1;
    kill(s->pid, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool done = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(s->pid, &status, WNOHANG) == s->pid) {
            done = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!done) {
        kill(s->pid, SIGKILL);
        // Blocking is fine here because SIGKILL can't be caught or ignored.
        waitpid(s->pid, &status, 0);
    }
    s->pid = -1;
    return done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binding to port 0 makes the kernel choose a port, and getsockname reads the choice back in
// network byte order.
int test_unused_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, (sockaddr *)&addr, sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, (sockaddr *)&addr, &len);
    close(fd);
    return ntohs(addr.sin_port);
}

void test_write_obj(const std::string &path, const std::vector<f32> &positions) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return;
    // Writing i + 2 < size avoids unsigned wrap-around on an empty list and drops an incomplete
    // last triple: 7 values give 2 vertices. Nine digits bring a 32-bit float back exactly.
    for (size_t i = 0; i + 2 < positions.size(); i += 3) {
        fprintf(f, "v %.9g %.9g %.9g\n", positions[i], positions[i + 1], positions[i + 2]);
    }
    fclose(f);
}

std::vector<f32> test_read_obj_positions(const std::string &path) {
    std::vector<f32> out;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return out;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        f32 x, y, z;
        // The space after 'v' keeps out "vn" and "vt" lines. Lines with fewer than three numbers
        // are skipped, and a missing file gives the same empty result as one without vertices.
        if (line[0] == 'v' && line[1] == ' ' && sscanf(line + 2, "%f %f %f", &x, &y, &z) == 3) {
            out.push_back(x);
            out.push_back(y);
            out.push_back(z);
        }
    }
    fclose(f);
    return out;
}
