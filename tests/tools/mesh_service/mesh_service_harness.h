// Starts and stops a real mesh_service on the loopback address for the loopback tests,
// and reads and writes the OBJ files it serves and dumps.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/common_types.h"

struct TestService {
    pid_t pid = -1;
    int port = 0;
    std::string dir;  // temporary folder: the service's log, meshes, dumps
    std::string log_path;
};

// A fresh temporary folder for one test's files.
std::string test_temp_dir();

// Runs mesh_service with `args`, listening on 127.0.0.1:`port` (0: any free port),
// and waits until it listens. Its output goes to a log in `dir`.
bool test_service_start(TestService *s, const std::string &dir, const std::vector<std::string> &args,
                        int port = 0);
// SIGTERM, then waits (SIGKILL after 10 s). Returns the exit code, or -1 if killed.
int test_service_stop(TestService *s);
std::string test_service_output(const TestService *s);

// Stops the service and removes the folder when the test ends, whatever happened.
struct TestServiceScope {
    TestService service;
    std::string dir = test_temp_dir();
    ~TestServiceScope();
    bool start(const std::vector<std::string> &args, int port = 0) {
        return test_service_start(&service, dir, args, port);
    }
    int stop() { return test_service_stop(&service); }
    std::string target() const { return "127.0.0.1:" + std::to_string(service.port); }
    std::string file(const std::string &name) const { return dir + "/" + name; }
};

// A loopback port nothing listens on right now.
int test_unused_port();

// OBJ files: "v" lines written with every float kept exactly; faces are optional.
void test_write_obj(const std::string &path, const std::vector<f32> &positions);
std::vector<f32> test_read_obj_positions(const std::string &path);
std::string test_read_file(const std::string &path);
