// The profiling routes on gperftools: the command line, a CPU profile, symbol
// lookup inside the process, the named heap profiles of the profiling
// allocator, and an answer for the execution trace that this runtime lacks.
#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/server/http.h"

namespace tarnvale::server::pprof {

namespace {

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kPrefix = "/debug/pprof/";

// The CPU profiler is one per process.
std::atomic<bool> cpuProfiling{false};

// The headers go in before WriteHeader, since in an HTTP response they travel ahead of the body. A
// failed body write is dropped, because the status has been given by then.
void answer(ResponseWriter& w, int status, std::string_view contentType, std::string_view body) {
    w.Headers().Set("Content-Type", std::string(contentType));
    w.Headers().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    (void)w.Write(body);
}

// The value of one query parameter ("" when absent).
std::string queryValue(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        // Each round cuts off one pair: for "a=1&seconds=5" the first pair is "a=1", and removing
        // four characters leaves "seconds=5". The first match wins, and nothing is
        // percent-decoded.
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        size_t eq = pair.find('=');
        // Without a '=' the whole pair is the key, so "seconds" alone matches and gives "", the
        // same as an absent key.
        if (pair.substr(0, eq) == key) {
            return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// Reads to the end of the stream instead of asking for a size first, which matters for files under
// /proc that report a size of zero. A file that can't be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives null both when the profiling allocator is not in use and when its entry point is not
// found, so callers need one check only.
MallocExtension* allocator() {
    if (!ProfilingAllocator()) return nullptr;
    using Instance = MallocExtension* (*)();
    // Looking the mangled name up at run time lets the program link without the allocator library.
    // The static makes the lookup happen once, even with concurrent first calls.
    static const auto instance =
        reinterpret_cast<Instance>(::dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
    return instance ? instance() : nullptr;
}

// The name of the function that holds the address, demangled, found in the
// process's own symbol tables (the program is linked with -rdynamic).
std::string symbolize(uintptr_t pc) {
    Dl_info info{};
    // A zero return means that no loaded object holds the address; a null name means that an
    // object does but no symbol fits it. Both give "".
    if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_sname == nullptr) return {};
    int status = 0;
    // The demangler allocates its result with malloc, hence the free below. A plain C name such as
    // "main" does not demangle, and the raw symbol is kept.
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : info.dli_sname;
    std::free(demangled);
    return name;
}

// The allocator is found at run time, so its type information is not linked
// in for the sanitizer's checks of virtual calls.
__attribute__((no_sanitize("vptr"))) std::string heapProfile(MallocExtension& ext, bool live) {
    std::string data;
    if (live)
        ext.GetHeapSample(&data);
    else
        ext.GetHeapGrowthStacks(&data);
    return data;
}

struct Named {
    std::string_view name;
    std::string_view about;
};
// Index uses this table both to print the list and to decide which names exist. A new entry also
// needs a branch there, as every name but "heap" yields the growth stacks.
constexpr Named kProfiles[] = {
    {"heap", "live heap allocations, as sampled by the profiling allocator"},
    {"growth", "stacks at which the heap grew"},
};

}  // namespace

// True from the moment a request claims the profiler until its result has been read back, which is
// slightly longer than the sampling itself.
bool CPUProfiling() { return cpuProfiling.load(); }

void Cmdline(ResponseWriter& w, const Request&) {
    std::string args = readFile("/proc/self/cmdline");
    // The kernel ends each argument with a NUL. Only the last one is dropped; those between the
    // arguments stay as separators.
    if (!args.empty() && args.back() == '\0') args.pop_back();
    answer(w, 200, kText, args);
}

void Profile(ResponseWriter& w, const Request& r) {
    int64_t seconds = 0;
    std::string text = queryValue(r.RawQuery(), "seconds");
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole text must be a positive number. "5" gives 5, while "", "0", "-1", "5s" and a value
    // too large for 64 bits all fall back to 30.
    if (ec != std::errc() || p != text.data() + text.size() || seconds <= 0) seconds = 30;

    // The exchange tests and claims in one step, so of two simultaneous requests just one sees
    // false. Each return below has to clear the flag again, or later profiles would be refused.
    if (cpuProfiling.exchange(true)) {
        answer(w, 500, kText, "Could not enable CPU profiling: cpu profiling already in use\n");
        return;
    }
    char path[] = "/tmp/tarnvale-cpu-XXXXXX";
    // mkstemp writes the chosen name into the array, which is why path is not a constant. The
    // descriptor is not needed, as the profiler opens the file by name.
    int fd = ::mkstemp(path);
    if (fd < 0) {
        cpuProfiling = false;
        answer(w, 500, kText, "Could not enable CPU profiling: no temporary file\n");
        return;
    }
    ::close(fd);
    if (!ProfilerStart(path)) {
        ::unlink(path);
        cpuProfiling = false;
        answer(w, 500, kText, "Could not enable CPU profiling: the profiler did not start\n");
        return;
    }
    // Only this request's connection waits; the wait ends early when the
    // server closes.
    r.Ctx().WaitFor(std::chrono::seconds(seconds));
    // Stopping flushes the samples to the file, so the read must follow it.
    ProfilerStop();
    std::string data = readFile(path);
    ::unlink(path);
    // The profiler is released before the answer is sent, so a slow client does not keep others
    // from profiling.
    cpuProfiling = false;
    w.Headers().Set("Content-Disposition", "attachment; filename=\"profile\"");
    answer(w, 200, "application/octet-stream", data);
}

void Symbol(ResponseWriter& w, const Request& r) {
    // A GET carries the addresses as its whole query string, with no key; for a POST the body
    // replaces it.
    std::string input = r.RawQuery();
    if (r.Method() == "POST") {
        auto body = r.RequestBody().ReadAll();
        if (!body) {
            answer(w, 413, kText, body.error().Text() + "\n");
            return;
        }
        input = *body;
    }
    // The symbol tables are always there: a caller learns it from the count.
    std::string out = "num_symbols: 1\n";
    std::string_view rest = input;
    while (!rest.empty()) {
        size_t plus = rest.find('+');
        std::string_view word = rest.substr(0, plus);
        // Addresses are joined by '+': "0x10+0x20" gives "0x10" and then "0x20". The rest is
        // advanced before any continue, so a skipped word can't loop forever.
        rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
        // from_chars does not accept a "0x" prefix in base 16, so it is taken off first.
        if (word.substr(0, 2) == "0x" || word.substr(0, 2) == "0X") word.remove_prefix(2);
        uintptr_t pc = 0;
        auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), pc, 16);
        // Words that are empty or not entirely hexadecimal are left out without failing the
        // others.
        if (ec != std::errc() || p != word.data() + word.size()) continue;
        std::string name = symbolize(pc);
        if (name.empty()) continue;
        char hex[32];
        // The address is printed anew, not echoed: "4005D0" comes back as "0x4005d0".
        std::snprintf(hex, sizeof hex, "%#zx", static_cast<size_t>(pc));
        out += hex;
        out += ' ';
        out += name;
        out += '\n';
    }
    if (input.empty()) {
        answer(w, 200, kText, out);
        return;
    }
    // A lookup drops the count line: its newline is at index 14, so the text from 15 on is sent,
    // which is empty when no address was resolved.
    answer(w, 200, kText, out.substr(out.find('\n') + 1));
}

void Trace(ResponseWriter& w, const Request&) {
    answer(w, 501, kText,
           "execution trace not available: this service has no execution tracer; "
           "use /debug/pprof/profile for a CPU profile\n");
}

void Index(ResponseWriter& w, const Request& r) {
    // The path must begin with the prefix, which Mux checks before calling; substr would throw on
    // a shorter path.
    std::string_view name = std::string_view(r.Path()).substr(kPrefix.size());
    if (name.empty()) {
        std::string out = "profiles:\n";
        for (const Named& n : kProfiles) {
            out += "  " + std::string(n.name) + "\t" + std::string(n.about) + "\n";
        }
        out += "  cmdline\tthe command line of the process\n";
        out += "  profile\tCPU profile; ?seconds=N (default 30)\n";
        out += "  symbol\tsymbol lookup of addresses\n";
        out += "  trace\tnot available\n";
        if (!ProfilingAllocator()) {
            out +=
                "\nheap profiles need the profiling allocator (tcmalloc), which this build lacks\n";
        }
        answer(w, 200, kText, out);
        return;
    }
    bool known = false;
    for (const Named& n : kProfiles) known = known || n.name == name;
    // Names are checked before the allocator, so an unknown one gets 404 in either kind of build
    // and 501 is kept for known profiles.
    if (!known) {
        answer(w, 404, kText, "Unknown profile\n");
        return;
    }
    MallocExtension* ext = allocator();
    if (!ext) {
        answer(w, 501, kText,
               "heap profile not available: this build runs without the profiling allocator "
               "(tcmalloc)\n");
        return;
    }
    answer(w, 200, kText, heapProfile(*ext, name == "heap"));
}

}  // namespace tarnvale::server::pprof
