// The reference request of the delivery benchmarks: one POST with plain
// libcurl on a connection of its own, driven as the service's HTTP client
// drives its transfers (one multi handle polled until the transfer ends).
#pragma once

#include <curl/curl.h>

#include <string>

namespace tarnvale::benchsupport {

inline size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

// Whether the server answered 200. userpwd: basic authentication, or nullptr.
inline bool PlainPost(const std::string& url, const std::string& body, curl_slist* headers,
                      const char* userpwd = nullptr) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (userpwd) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERPWD, userpwd);
    }
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
    CURLM* m = curl_multi_init();
    curl_multi_add_handle(m, h);
    int running = 1;
    while (running) {
        if (curl_multi_perform(m, &running) != CURLM_OK) break;
        if (running) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    CURLcode rc = CURLE_FAILED_INIT;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
    }
    curl_multi_remove_handle(m, h);
    curl_multi_cleanup(m);
    long code = 0;
    bool ok = rc == CURLE_OK && curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
              code == 200;
    curl_easy_cleanup(h);
    return ok;
}

}  // namespace tarnvale::benchsupport
