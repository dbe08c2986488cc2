/*
 * Loads PEM certificates, keys and CA pools into OpenSSL objects and installs them in an SSL_CTX.
 * The file loaders read through readFile, parse from memory and return shared const objects, or an
 * error whose detail may come from sslError. Install gives the context references of its own, so
 * object and context can be freed in either order.
 */
#include "internal/platform/http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tarnvale::platform::http {

namespace {

// Appends the oldest entry of the calling thread's OpenSSL error queue to the text; with an empty
// queue the text stands alone.
std::string sslError(std::string_view what) {
    std::string s(what);
    unsigned long e = ERR_get_error();
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        s += ": ";
        s += buf;
    }
    // Entries left here would pass for the cause of a later, unrelated failure.
    ERR_clear_error();
    return s;
}

// The file's content, or the failure to read it.
Result<std::string> readFile(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return Fail(Err::Text("open " + path + ": " + std::strerror(errno)));
    std::string out;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart while
    // the stream is still open.
    bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) return Fail(Err::Text("read " + path + ": I/O error"));
    return out;
}

}  // namespace

// Also runs on a half-filled object when LoadCertificate fails midway, since the free functions
// accept null.
Certificate::~Certificate() {
    X509_free(leaf_);
    sk_X509_pop_free(chain_, X509_free);
    EVP_PKEY_free(key_);
}

bool Certificate::Install(SSL_CTX* ctx) const {
    // The leaf goes first because chain certificates attach to the context's current certificate.
    // A false return can leave ctx partly set.
    if (SSL_CTX_use_certificate(ctx, leaf_) != 1 || SSL_CTX_use_PrivateKey(ctx, key_) != 1)
        return false;
    for (int i = 0; i < sk_X509_num(chain_); i++) {
        if (SSL_CTX_add1_chain_cert(ctx, sk_X509_value(chain_, i)) != 1) return false;
    }
    return true;
}

CertPool::~CertPool() {
    X509_STORE_free(store_);
}

bool CertPool::Install(SSL_CTX* ctx) const {
    SSL_CTX_set1_cert_store(ctx, store_);
    return true;
}

Result<std::shared_ptr<const Certificate>> LoadCertificate(const std::string& certFile,
                                                           const std::string& keyFile) {
    auto certPem = readFile(certFile);
    if (!certPem) return Fail(certPem.error());
    auto keyPem = readFile(keyFile);
    if (!keyPem) return Fail(keyPem.error());
    auto c = std::shared_ptr<Certificate>(new Certificate());
    BIO* b = BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size()));
    // The first certificate in the file is the leaf; those after it form the chain, in file order.
    c->leaf_ = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    c->chain_ = sk_X509_new_null();
    while (c->leaf_) {
        X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        if (!x) break;
        sk_X509_push(c->chain_, x);
    }
    BIO_free(b);
    // Reading past the last certificate queues an error, which sslError would otherwise report for
    // the key below.
    ERR_clear_error();
    if (!c->leaf_) return Fail(Err::Text("tls: failed to find any PEM data in certificate input"));
    b = BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size()));
    c->key_ = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (!c->key_) return Fail(Err::Text(sslError("tls: failed to find any PEM data in key input")));
    if (X509_check_private_key(c->leaf_, c->key_) != 1)
        return Fail(Err::Text(sslError("tls: private key does not match public key")));
    return std::shared_ptr<const Certificate>(std::move(c));
}

Result<std::shared_ptr<const CertPool>> LoadCertPool(const std::string& caFile) {
    auto pem = readFile(caFile);
    if (!pem) return Fail(pem.error());
    auto p = std::shared_ptr<CertPool>(new CertPool());
    p->store_ = X509_STORE_new();
    BIO* b = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    // Every certificate block that parses is trusted; whatever else the file
    // holds is passed over.
    while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(p->store_, x);
        // The store took a reference of its own, so the parser's is released here.
        X509_free(x);
    }
    BIO_free(b);
    ERR_clear_error();
    return std::shared_ptr<const CertPool>(std::move(p));
}

std::shared_ptr<const CertPool> SystemCertPool() {
    static std::once_flag once;
    static std::shared_ptr<const CertPool> pool;
    // Callers arriving during the first call wait here, so none sees pool unset.
    std::call_once(once, [] {
        auto p = std::shared_ptr<CertPool>(new CertPool());
        p->store_ = X509_STORE_new();
        X509_STORE_set_default_paths(p->store_);
        ERR_clear_error();
        pool = std::move(p);
    });
    return pool;
}

}  // namespace tarnvale::platform::http
