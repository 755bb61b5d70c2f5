// What publishing costs the frame loop: one publish of the shirt (3578 vertices, sent as
// its rest shape) against our mesh service over loopback, answering every update or
// answering none (--hang-updates 0:600000, updates with their 1 s deadline). Frames are
// 2 ms apart; only the publish call is timed.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/common_arena.h"
#include "common/common_thread.h"
#include "mesh_bridge/mesh_bridge.h"

namespace {

struct BenchService {
    pid_t pid = -1;
    std::string target;
};

// Runs the service and reads its port from the "listening on" line.
BenchService bench_service_start(const char *fault) {
    BenchService s;
    int out[2];
    if (pipe(out) != 0) return s;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(MESH_SERVICE_EXE, MESH_SERVICE_EXE, "--listen", "127.0.0.1:0", "--summary-seconds", "0",
              "--mesh", CLOTHSIM_SOURCE_DIR "/data/shirt.obj", fault ? "--hang-updates" : nullptr, fault,
              (char *)nullptr);
        _exit(127);
    }
    close(out[1]);
    FILE *f = fdopen(out[0], "r");
    char line[512];
    while (f && fgets(line, sizeof line, f)) {
        const char *at = strstr(line, "listening on ");
        if (at) {
            std::string address = at + strlen("listening on ");
            s.target = address.substr(0, address.find(' '));
            break;
        }
    }
    s.pid = pid;
    return s;
}

void bench_service_stop(BenchService *s) {
    if (s->pid <= 0) return;
    kill(s->pid, SIGKILL);
    waitpid(s->pid, nullptr, 0);
}

void BM_Publish(benchmark::State &state, const char *fault) {
    if (!thread_ctx_get()) thread_ctx_init_current();
    BenchService service = bench_service_start(fault);
    if (service.target.empty()) {
        state.SkipWithError("mesh service did not start");
        bench_service_stop(&service);
        return;
    }
    Arena *arena = arena_create(1 << 20, __FILE__, __LINE__);
    MeshBridge bridge{};
    MeshBridgeSettings settings{service.target.c_str(), "", "", MESH_BRIDGE_CONNECT_TIMEOUT_MS,
                                MESH_BRIDGE_UPDATE_TIMEOUT_MS};
    mesh_bridge_connect_with(&bridge, arena, settings);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        mesh_bridge_publish(&bridge, nullptr);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    mesh_bridge_destroy(&bridge);
    arena_destroy(arena);
    bench_service_stop(&service);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Publish, answering, nullptr)
    ->UseManualTime()
    ->Iterations(600)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Publish, silent, "0:600000")
    ->UseManualTime()
    ->Iterations(600)
    ->Unit(benchmark::kMicrosecond);
