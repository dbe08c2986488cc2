/*
 * Creates a temporary directory and fills it with test keys and certificates by running openssl
 * through the shell. MakeCerts makes each authority before the certificates it signs, because
 * signing reads the authority's files from the same directory. The base names passed there must
 * match the paths that CertSet returns. The directory lives as long as the CertSet, whose TempDir
 * member removes it.
 */
#include "testing/httpmock/certs.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace tarnvale::httpmock {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    // An unset or empty TMPDIR gives /tmp. mkdtemp replaces the X characters in place, so it needs
    // this writable string, and path_ is set only once the directory exists.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnvale-XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // With an error_code, a file that cannot be removed does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The name may hold slashes, as in a/b.txt, so the directories between are made first.
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
}

namespace {

platform::Err run(const std::string& cmd) {
    // The tool's output is dropped, so a failure is known by the exit status alone.
    std::string full = cmd + " >/dev/null 2>&1";
    int rc = std::system(full.c_str());
    if (rc != 0) return platform::Err::Text("command failed: " + cmd);
    return {};
}

// A key and a certificate signed by the authority ca (files ca.crt, ca.key in
// dir), with the given subject alternative names and extended key usage.
platform::Err signedCert(const std::string& dir, const std::string& ca, const std::string& name,
                         const std::string& cn, const std::string& ext) {
    // d opens a single quote that each use closes after the file name: dir /tmp/x and name ca give
    // '/tmp/x/ca.key'.
    std::string d = "'" + dir + "/";
    std::string extFile = dir + "/" + name + ".ext";
    // The temporary stream is closed at the end of this statement, so the file is written before
    // openssl reads it.
    std::ofstream(extFile) << ext << "\n";
    if (auto e = run("openssl req -new -newkey rsa:2048 -nodes -keyout " + d + name +
                     ".key' -out " + d + name + ".csr' -subj '/CN=" + cn + "'"))
        return e;
    return run("openssl x509 -req -in " + d + name + ".csr' -CA " + d + ca + ".crt' -CAkey " + d +
               ca + ".key' -CAcreateserial -days 2 -sha256 -out " + d + name + ".crt' -extfile '" +
               extFile + "'");
}

platform::Err makeCA(const std::string& dir, const std::string& name, const std::string& cn) {
    std::string d = "'" + dir + "/";
    return run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -sha256 -keyout " + d + name +
               ".key' -out " + d + name + ".crt' -subj '/CN=" + cn +
               "' -addext basicConstraints=critical,CA:TRUE -addext "
               "keyUsage=critical,keyCertSign,cRLSign");
}

}  // namespace

platform::Result<std::unique_ptr<CertSet>> MakeCerts() {
    auto set = std::make_unique<CertSet>();
    const std::string& dir = set->Dir();
    if (dir.empty())
        return platform::Fail(platform::Err::Text("unable to make a temporary directory"));
    const std::string serverExt =
        "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,IP:::1,DNS:localhost\nextendedKeyUsage="
        "serverAuth";
    const std::string clientExt = "extendedKeyUsage=clientAuth";
    // The list is built in full, left to right, before the loop looks at it. Later commands
    // therefore run even after one fails, and the first error in list order is returned.
    for (auto e : {makeCA(dir, "ca", "tarnvale test CA"),
                   signedCert(dir, "ca", "server", "localhost", serverExt),
                   signedCert(dir, "ca", "client", "tarnvale test client", clientExt),
                   makeCA(dir, "other-ca", "other test CA"),
                   signedCert(dir, "other-ca", "other-server", "localhost", serverExt),
                   signedCert(dir, "other-ca", "other-client", "other test client", clientExt)}) {
        if (e) return platform::Fail(e);
    }
    return set;
}

}  // namespace tarnvale::httpmock
