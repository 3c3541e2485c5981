/*
 * Issues a short-lived TLS server certificate signed by a local CA that is kept on disk between
 * runs. make_identity loads the CA or creates and stores it, then makes a new P-256 key and
 * certificate for the server on each call. Both kinds of certificate take the same path: make_cert
 * fills in the common fields, the caller adds the extensions for that role, and signing comes last
 * because the signature covers everything set before it. OpenSSL objects that live across steps
 * are held in owning pointers, so an exception from check frees them.
 */
#include "certs.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace devservice {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Turns a failed step into the std::runtime_error that make_identity promises its callers.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate: ") + what);
}

// A file that can't be read gives an empty string. That parses to no certificate or key, and
// make_identity then creates a new CA.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& text, mode_t mode) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffered rest, so the check below also catches an error in the last
    // write, such as a full disk.
    out.close();
    check(static_cast<bool>(out), "writing a file");
    ::chmod(p.c_str(), mode);
}

// Adds one extension written in OpenSSL's configuration syntax, where a leading "critical," marks
// it critical. The context names both certificates because "hash" reads the subject's key and
// "keyid" reads the issuer's key identifier.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the local extension still has to be freed; -1 appends it at
    // the end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate; a null issuer makes it self-issued. The caller must add its
// extensions and then sign.
Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, long days) {
    Cert x(X509_new());
    check(x != nullptr, "allocation");
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(x.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear, the DER integer needs no leading zero byte and stays within 16
    // bytes: 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
    BN_free(bn);
    // Starting an hour back lets a client whose clock runs slightly behind accept a new
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), days * 24 * 3600);
    // Must come before the subject key identifier below, which is a hash of this key.
    X509_set_pubkey(x.get(), key);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* iss = issuer ? issuer : x.get();
    add_ext(x.get(), iss, NID_subject_key_identifier, "hash");
    if (issuer) add_ext(x.get(), iss, NID_authority_key_identifier, "keyid:always");
    return x;
}

template <typename F>
std::string to_pem(F write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied out before it is freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string cert_pem(X509* x) {
    return to_pem([x](BIO* b) { PEM_write_bio_X509(b, x); });
}

std::string key_pem(EVP_PKEY* k) {
    return to_pem([k](BIO* b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
}

bool is_ip(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

ServerIdentity make_identity(const std::filesystem::path& dir, const std::vector<std::string>& names) {
    std::filesystem::create_directories(dir);
    auto ca_file = dir / "ca.pem";
    auto ca_key_file = dir / "ca.key";
    Key ca_key;
    Cert ca;
    // Both files are needed. If either is missing or doesn't parse, a new CA replaces the pair,
    // and clients that trusted the old one must be given the new ca.pem.
    if (std::filesystem::exists(ca_file) && std::filesystem::exists(ca_key_file)) {
        auto cert_text = read_file(ca_file);
        auto key_text = read_file(ca_key_file);
        BIO* cb = BIO_new_mem_buf(cert_text.data(), static_cast<int>(cert_text.size()));
        BIO* kb = BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size()));
        ca.reset(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
        ca_key.reset(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
        BIO_free(cb);
        BIO_free(kb);
    }
    if (!ca || !ca_key) {
        ca_key.reset(EVP_EC_gen("P-256"));
        check(ca_key != nullptr, "key generation");
        ca = make_cert(ca_key.get(), "Orvantix stand-in service CA", nullptr, 3650);
        add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
        add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");
        write_file(ca_key_file, key_pem(ca_key.get()), 0600);
        write_file(ca_file, cert_pem(ca.get()), 0644);
    }

    Key leaf_key(EVP_EC_gen("P-256"));
    check(leaf_key != nullptr, "key generation");
    Cert leaf = make_cert(leaf_key.get(), names.empty() ? "localhost" : names.front(), ca.get(), 30);
    add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    std::string san;
    for (const auto& n : names) {
        if (!san.empty()) san += ",";
        san += (is_ip(n) ? "IP:" : "DNS:") + n;
    }
    if (!san.empty()) add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san);
    check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");
    // The server certificate goes first because TLS expects the chain to start with the
    // certificate that matches the private key.
    return ServerIdentity{cert_pem(leaf.get()) + cert_pem(ca.get()), key_pem(leaf_key.get()), ca_file};
}

}  // namespace devservice
