#include <unistd.h>

#include <climits>
#include <filesystem>

#include "internal/platform/http/http.h"

namespace tarnvale::platform::http {

namespace {

std::string hostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "tarnvale";
    return buf;
}

std::string clean(std::string_view path) {
    return std::filesystem::path(path).lexically_normal().string();
}

// name below dir, also when name begins with "/".
std::string joinClean(std::string_view dir, std::string_view name) {
    std::string joined(dir);
    joined += '/';
    joined += name;
    return clean(joined);
}

}  // namespace

ClientCertFiles ClientCertFilesFor(std::string_view dir, std::string_view localCert,
                                   std::string_view localKey, std::string_view caCert) {
    std::string host = hostName();
    ClientCertFiles f;
    f.cert = joinClean(dir, localCert.empty() ? host + ".crt" : std::string(localCert));
    f.key = joinClean(dir, localKey.empty() ? host + ".key" : std::string(localKey));
    f.ca = caCert.empty() ? joinClean(dir, host + ".ca.crt") : clean(caCert);
    return f;
}

}  // namespace tarnvale::platform::http
