// The two loops of the HTTP delivery benchmarks, each counting one item per
// message: the plain libcurl reference request and the dispatcher's Send.
#pragma once

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "bench/support/plain_post.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "testing/httpmock/server.h"

namespace tarnvale::benchsupport {

// The value of r; ends the program with what failed when there is none.
template <class T>
T OrAbort(platform::Result<T> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().Text().c_str());
        std::abort();
    }
    return std::move(*r);
}

// A local HTTP server standing in for the delivery end, with libcurl set up.
inline std::unique_ptr<httpmock::Server> StartStandIn() {
    curl_global_init(CURL_GLOBAL_ALL);
    return OrAbort(httpmock::Server::Start(), "local server");
}

// Posts body to url once an iteration with the content type given, as Send
// would, and no further headers. userpwd: basic authentication, or nullptr.
inline void PlainPostLoop(benchmark::State& state, const std::string& url, const std::string& body,
                          const std::string& contentType, const char* userpwd = nullptr) {
    const std::string type = "Content-Type: " + contentType;
    curl_slist* headers = curl_slist_append(nullptr, type.c_str());
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    for (auto _ : state) {
        if (!PlainPost(url, body, headers, userpwd)) state.SkipWithError("plain request failed");
    }
    curl_slist_free_all(headers);
    state.SetItemsProcessed(state.iterations());
}

// Sends a copy of msg through d once an iteration.
template <class Dispatcher, class Message>
void SendLoop(benchmark::State& state, Dispatcher& d, const Message& msg) {
    for (auto _ : state) {
        Message m = msg;
        if (platform::Err e = d.Send(platform::Context::Background(), &m)) {
            state.SkipWithError(e.Text().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace tarnvale::benchsupport
