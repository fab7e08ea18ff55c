// A fresh directory per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp rewrites the X characters in place, so this must be a writable array.
        char tmpl[] = "/tmp/matter_test_XXXXXX";
        const char* p = mkdtemp(tmpl);
        EXPECT_NE(p, nullptr);
        path = p ? p : "";
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which would be fatal in a
        // destructor.
        std::filesystem::remove_all(path, ec);
    }
    std::string File(const char* name) const { return path + "/" + name; }
};
