#include <unistd.h>

#include <climits>
#include <vector>

#include "internal/platform/http/http.h"

namespace tarnvale::platform::http {

namespace {

std::string hostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "tarnvale";
    return buf;
}

std::string joinClean(std::string_view dir, std::string_view name) {
    std::string joined(dir);
    joined += '/';
    joined += name;
    return CleanPath(joined);
}

}  // namespace

std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

ClientCertFiles ClientCertFilesFor(std::string_view dir, std::string_view localCert,
                                   std::string_view localKey, std::string_view caCert) {
    std::string host = hostName();
    ClientCertFiles f;
    f.cert = joinClean(dir, localCert.empty() ? host + ".crt" : std::string(localCert));
    f.key = joinClean(dir, localKey.empty() ? host + ".key" : std::string(localKey));
    f.ca = caCert.empty() ? joinClean(dir, host + ".ca.crt") : CleanPath(caCert);
    return f;
}

}  // namespace tarnvale::platform::http
