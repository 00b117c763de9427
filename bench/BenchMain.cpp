// The main of the benchmarks that run the engine: its log lines at fault level only, so that the
// lines of the servers and databases each iteration starts do not bury the results.
#include "platform/Log.h"

#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
    platform::Log::setLevel(platform::LogLevel::fault);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
