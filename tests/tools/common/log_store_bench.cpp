// Storing a log with its record into a folder that already holds many logs of the same sound:
// the free number comes from the index in memory, so the rate does not fall with the folder's
// size (before the index, each upload tried every name from log1 up).
//   build/bin/log_store_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "harness.h"
#include "log_store.h"

namespace {

void StoreIntoAFolderOfLogs(benchmark::State &state)
{
    TempFolder folder;
    const int existing = (int)state.range(0);
    for (int n = 1; n <= existing; n++)
        folder.write(tool_common::log_file_name("demo", "chord", n), "an earlier log");
    int fd = open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    tool_common::LogStore store;
    store.load(fd);
    long long upload = 0;
    for (auto _ : state) {
        tool_common::ListenerRecord record;
        char id[33];
        snprintf(id, sizeof id, "%032llx", ++upload);
        record.upload = id;
        record.received = "2026-12-13T10:31:07Z";
        record.release = "2.4";
        tool_common::StoreResult result;
        std::string error;
        if (!store.store(fd, "earbench v2.4\r\nupload " + std::to_string(upload) + "\r\n", "demo", "chord", record,
                         result, error))
            state.SkipWithError(error.c_str());
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(StoreIntoAFolderOfLogs)->Arg(0)->Arg(3000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
