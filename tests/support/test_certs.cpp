/*
 * Builds a small certificate authority and a set of server and client certificates the first time
 * they are asked for, writes each as a pair of PEM files into one temporary folder, and hands out
 * their paths. Make creates a P-256 key and a signed X.509 certificate, using AddExt for each
 * extension. Write saves the pair, and Free releases the OpenSSL objects once their files exist.
 * Holder does all of this in its constructor, and Get keeps one Holder as a function-local static,
 * so the folder lives until the program ends.
 */
#include "support/test_certs.h"

#include "support/temp_files.h"

#include <cstdio>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace testsupport {

namespace {

// Holds raw OpenSSL pointers that stay live until Free is called; copies share the same objects.
struct Issued {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
};

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // With no issuer the certificate is its own issuer context, so "hash" and "keyid" resolve
    // against its own key (the self-signed case).
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error(std::string("bad certificate extension ") + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `cn` valid from `fromDays` to `toDays` relative to now, signed by `issuer`
// (itself when null).
Issued Make(const char* cn, const char* altNames, const Issued* issuer, bool ca, long fromDays,
            long toDays, const char* usage) {
    // Incremented before use, so the first certificate gets serial 1001 and each later one the
    // next number.
    static long serial = 1000;
    Issued out;
    out.key = EVP_EC_gen("P-256");
    out.cert = X509_new();
    // Version value 2 means X.509 v3, which the extensions below require.
    X509_set_version(out.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert), ++serial);
    // Days become seconds: fromDays -30 puts notBefore 2,592,000 seconds in the past.
    X509_gmtime_adj(X509_getm_notBefore(out.cert), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), toDays * 86400);
    X509_NAME* name = X509_get_subject_name(out.cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Mail Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    // A self-signed certificate names its own subject as issuer.
    X509_set_issuer_name(out.cert, issuer ? X509_get_subject_name(issuer->cert) : name);
    X509_set_pubkey(out.cert, out.key);
    X509* signer = issuer ? issuer->cert : nullptr;
    AddExt(out.cert, signer, NID_subject_key_identifier, "hash");
    if (ca) {
        AddExt(out.cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(out.cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExt(out.cert, signer, NID_basic_constraints, "CA:FALSE");
        AddExt(out.cert, signer, NID_ext_key_usage, usage);
        if (altNames)
            AddExt(out.cert, signer, NID_subject_alt_name, altNames);
    }
    // The authority key identifier copies the issuer's subject key identifier, which Make added
    // when it made the issuer.
    if (issuer)
        AddExt(out.cert, signer, NID_authority_key_identifier, "keyid");
    // The issuer's key signs when there is one; otherwise the certificate's own key does.
    X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
    return out;
}

CertFiles Write(const TempDir& dir, const std::string& stem, const Issued& item) {
    CertFiles files{dir.File(stem + ".pem"), dir.File(stem + ".key")};
    FILE* f = std::fopen(files.cert.c_str(), "wb");
    PEM_write_X509(f, item.cert);
    std::fclose(f);
    f = std::fopen(files.key.c_str(), "wb");
    PEM_write_PrivateKey(f, item.key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    return files;
}

void Free(Issued& item) {
    X509_free(item.cert);
    EVP_PKEY_free(item.key);
}

struct Holder {
    TempDir dir;
    TestPki pki;

    Holder() {
        // Subject alternative names shared by every localhost certificate, covering both the host
        // name and the address.
        const char* names = "DNS:localhost,IP:127.0.0.1";
        Issued ca = Make("Mail Test Authority", nullptr, nullptr, true, -1, 3650, nullptr);
        Issued good = Make("localhost", names, &ca, false, -1, 365, "serverAuth");
        Issued wrong =
            Make("wrong.example", "DNS:wrong.example", &ca, false, -1, 365, "serverAuth");
        Issued self = Make("localhost", names, nullptr, false, -1, 365, "serverAuth");
        // Valid from 30 days ago to 1 day ago, so it has already expired.
        Issued expired = Make("localhost", names, &ca, false, -30, -1, "serverAuth");
        Issued soon = Make("localhost", names, &ca, false, -1, 5, "serverAuth");
        Issued client = Make("mail client", nullptr, &ca, false, -1, 365, "clientAuth");
        Issued idn =
            Make("xn--l1agef.xn--e1afmkfd.xn--p1ai", "DNS:xn--l1agef.xn--e1afmkfd.xn--p1ai", &ca,
                 false, -1, 365, "serverAuth");
        pki.folder = dir.File("");
        pki.caFile = Write(dir, "ca", ca).cert;
        pki.good = Write(dir, "good", good);
        pki.wrongName = Write(dir, "wrong-name", wrong);
        pki.selfSigned = Write(dir, "self-signed", self);
        pki.expired = Write(dir, "expired", expired);
        pki.expiresSoon = Write(dir, "expires-soon", soon);
        pki.client = Write(dir, "client", client);
        pki.idn = Write(dir, "idn", idn);
        // Only the files are kept, so the in-memory objects can go once every Write has run.
        for (Issued* item : {&ca, &good, &wrong, &self, &expired, &soon, &client, &idn})
            Free(*item);
    }
};

} // namespace

const TestPki& TestPki::Get() {
    // Built once, on the first call; the TempDir member removes the folder when this static is
    // destroyed at program exit.
    static Holder holder;
    return holder.pki;
}

} // namespace testsupport
