// A fresh folder per test under the system's temporary folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

struct CaptureTempDir {
    std::string path;
    CaptureTempDir() {
        char pattern[] = "/tmp/capture_test_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~CaptureTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const char *name) const { return path + "/" + name; }
};
