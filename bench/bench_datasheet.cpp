// SPDX-License-Identifier: MIT
// What reading a data sheet costs where a file is large in one place: one
// section of many keys, and an object list of many entries. Both must take
// time in proportion to the file, not to the square of a section.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "canopen/eds.h"

namespace {

const char *const oneObject = "[2000]\nParameterName=Value\nDataType=0x0007\nAccessType=rw\nDefaultValue=1\n";

// [DeviceInfo] of 100,000 keys, 1.1 MB in all.
std::string oneLargeSection() {
    std::string text = std::string(oneObject) + "[DeviceInfo]\n";
    char line[32];
    for (int i = 0; i < 100000; ++i) {
        std::snprintf(line, sizeof line, "Key%05d=%d\n", i, i % 10);
        text += line;
    }
    return text;
}

// [OptionalObjects] of 100,000 entries, more than an index can name: the
// numbers past 0xFFFF and the objects without a section are warnings.
std::string longObjectList() {
    std::string text = std::string(oneObject) + "[OptionalObjects]\nSupportedObjects=65535\n";
    char line[32];
    for (int i = 1; i <= 100000; ++i) {
        std::snprintf(line, sizeof line, "%d=0x%04X\n", i, (0x2000 + i) & 0xFFFF);
        text += line;
    }
    return text;
}

void readEach(benchmark::State &state, const std::string &text) {
    for (auto _ : state) {
        auto sheet = velk::canopen::readDataSheet(text, "large.eds");
        benchmark::DoNotOptimize(sheet.objects.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["file_mb"] = static_cast<double>(text.size()) / 1e6;
}

void BM_DataSheet_OneSectionOf100000Keys(benchmark::State &state) { readEach(state, oneLargeSection()); }
void BM_DataSheet_OptionalObjectsOf100000(benchmark::State &state) { readEach(state, longObjectList()); }

BENCHMARK(BM_DataSheet_OneSectionOf100000Keys)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataSheet_OptionalObjectsOf100000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
