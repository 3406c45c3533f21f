// The benchmark harness still works: one repetition of one second, raw loop
// and zarvel only, must produce every row of every table and one record per
// trial in the results folder. It asserts that figures exist, never what
// they are. Serial: the harness pins and loads two cores.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "zarvel_test.h"

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(BenchSmoke, EveryRowIsProduced)
{
    char dir[] = "/tmp/zarvel-bench-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    int port = zt::port_block(6);
    zt::Result r = zt::run_cmd({"python3", std::string(ZARVEL_SOURCE_DIR) + "/bench/bench.py",
                                "--zarvel", zt::zarvel_bin(), "--rawloop", ZARVEL_RAWLOOP,
                                "--runs", "1", "--seconds", "1", "--smoke", "--results", dir,
                                "--port", std::to_string(port)},
                               240000);
    ASSERT_TRUE(r.exited && r.status == 0) << r;

    // A row is produced when its first figure is a number ("n/a" when the
    // trial failed or gave nothing).
    struct Row {
        const char* name;
        std::vector<const char*> tools;
    } rows[] = {
        {"TCP 1 stream, 2 cores", {"raw", "zarvel", "zarvel zerocopy", "zarvel skip-rx-copy", "zarvel tcpinfo", "zarvel json"}},
        {"TCP 1 stream, 1 core", {"raw", "zarvel"}},
        {"TCP 4 streams, 2 cores", {"raw", "zarvel"}},
        {"UDP 64 B", {"raw", "zarvel", "zarvel udpstats", "zarvel batch64"}},
        {"UDP 1472 B", {"raw", "zarvel", "zarvel batch64"}},
        {"UDP 8192 B", {"raw", "zarvel"}},
        {"UDP -R 100m", {"zarvel spin", "zarvel sleep", "zarvel udpstats"}},
        {"UDP -R 1g", {"zarvel spin", "zarvel sleep"}},
        {"TCP --fq-rate 200m", {"zarvel fq-rate", "zarvel -R"}},
    };
    const std::string num = R"(\d+(\.\d+)? \[)";
    int trials = 0;
    for (const Row& row : rows) {
        for (const char* tool : row.tools) {
            std::string line = std::string("\\| ") + row.name + " \\| " + tool + " \\| " + num;
            EXPECT_TRUE(std::regex_search(r.out, std::regex(line))) << row.name << " / " << tool << "\n" << r;
            ++trials;
        }
    }
    // The sleep pacing rows carry the gaps.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\| UDP -R 100m \| zarvel sleep \|.*\| )" + num +
                                                    ".* / " + num)))
        << r;
    // -fudpstats against the same run without it, and the loopback jitter.
    for (const char* name : {"UDP 64 B", "UDP -R 100m"}) {
        std::string line = std::string("\\| ") + name + " \\| " + num + ".*\\| " + num + ".*\\| " + num;
        EXPECT_TRUE(std::regex_search(r.out, std::regex(line))) << name << "\n" << r;
    }
    // Peak RSS of both zarvel sides, for every case.
    for (const char* name : {"TCP 1 stream, 2 cores", "UDP 8192 B", "UDP -R 1g \\(sleep\\)"}) {
        std::string line = std::string("\\| ") + name + " \\| \\d+ B \\| " + num + ".*\\| " + num;
        EXPECT_TRUE(std::regex_search(r.out, std::regex(line))) << name << "\n" << r;
    }

    // The raw figures: one record per trial, and the tables.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("raw figures: (\\S+)"))) << r;
    std::string records = read_file(m[1].str() + "/trials.jsonl");
    EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), trials) << records;
    EXPECT_NE(read_file(m[1].str() + "/tables.md").find("### TCP"), std::string::npos);
    zt::run_cmd({"rm", "-rf", dir});
}

}  // namespace
