#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>

#include <cstdint>

#include "internal/config/config.h"
#include "internal/server/http.h"

// The bytes allocated since the start, counted where the program is linked
// with the profiling allocator (allocator/count_allocations.cpp); absent
// elsewhere.
extern "C" uint64_t tarnvale_allocated_bytes_total() __attribute__((weak));

namespace tarnvale::server {

namespace {

// The profiling allocator's entry points, found at run time: the program is
// linked with tcmalloc only where heap profiles are wanted (never under the
// sanitizers, which bring allocators of their own).
using NumericProperty = int (*)(const char*, size_t*);

NumericProperty numericProperty() {
    static const auto f = reinterpret_cast<NumericProperty>(
        ::dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"));
    return f;
}

// The sanitizers' allocators count what they hold themselves.
using SanitizerAllocated = size_t (*)();
SanitizerAllocated sanitizerAllocated() {
    static const auto f = reinterpret_cast<SanitizerAllocated>(
        ::dlsym(RTLD_DEFAULT, "__sanitizer_get_current_allocated_bytes"));
    return f;
}

uint64_t threadCount() {
    uint64_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
    }
    return n > 0 ? n : 1;
}

}  // namespace

bool ProfilingAllocator() {
    return numericProperty() != nullptr;
}

RuntimeFigures ReadRuntimeFigures() {
    RuntimeFigures f;
    size_t v = 0;
    if (NumericProperty get = numericProperty();
        get && get("generic.current_allocated_bytes", &v)) {
        f.Alloc = v;
    } else if (SanitizerAllocated get = sanitizerAllocated()) {
        f.Alloc = get();
    } else {
        struct mallinfo2 mi = ::mallinfo2();
        f.Alloc = mi.uordblks + mi.hblkhd;
    }
    // Without the allocator's count only a lower bound is known: what is
    // held now.
    f.TotalAlloc = tarnvale_allocated_bytes_total ? tarnvale_allocated_bytes_total() : f.Alloc;
    if (f.TotalAlloc < f.Alloc) f.TotalAlloc = f.Alloc;
    f.Threads = threadCount();
    return f;
}

void HTTP::GetStats(ResponseWriter& w, const Request& r) {
    auto tel = host_.Tel();
    if (!tel || !tel->Stats) {
        RespondError(errors::New(errors::ErrDevelopment, "stats not implemented for this server"),
                     w, r);
        return;
    }
    const platform::Context& ctx = r.Ctx();
    stats::Stats& reg = *tel->Stats;
    auto name = [&](std::string_view metric, std::string_view kind) {
        return tel->Metric(ctx, metric, kind, "stats", "");
    };
    RuntimeFigures rt = ReadRuntimeFigures();
    reg.Set(name("alloc", "server"), rt.Alloc);
    reg.Set(name("total_alloc", "server"), rt.TotalAlloc);
    reg.Set(name("goroutines", "server"), rt.Threads);
    reg.Set(name("log_backlog_error", "server"), host_.LogBacklog());
    reg.Set(name("log_backlog_access", "server"), host_.ALogBacklog());
    if (std::string commit = config::ServiceCommitID(); !commit.empty()) {
        reg.SetText(name("commit_id", "server"), std::move(commit));
    }
    if (auto db = host_.SQLStats()) {
        auto count = [](auto v) { return v > 0 ? static_cast<uint64_t>(v) : uint64_t(0); };
        reg.Set(name("open_connections", "sql"), count(db->OpenConnections));
        reg.Set(name("in_use", "sql"), count(db->InUse));
        reg.Set(name("idle", "sql"), count(db->Idle));
        reg.Set(name("wait_count", "sql"), count(db->WaitCount));
        reg.RecordDuration(name("wait_duration", "sql"), db->WaitDuration);
    }
    auto body = tel->JSONMetrics(ctx);
    if (!body) {
        RespondError(body.error(), w, r);
        return;
    }
    w.WriteHeader(200);
    if (Err e = w.Write(*body)) RespondError(e, w, r);
}

}  // namespace tarnvale::server
