#pragma once
// Certificates made at test time with OpenSSL: a test authority and server certificates that
// verify, name the wrong host, sign themselves or have expired, plus a client certificate. Made
// once per test program in a temporary folder that goes with the program.

#include <string>

namespace testsupport {

struct CertFiles {
    std::string cert, key; // PEM files
};

struct TestPki {
    std::string caFile;    // the test authority's certificate
    CertFiles good;        // localhost and 127.0.0.1, issued by the test authority
    CertFiles wrongName;   // wrong.example only, issued by the test authority
    CertFiles selfSigned;  // localhost and 127.0.0.1, signed by itself
    CertFiles expired;     // localhost and 127.0.0.1, issued by the test authority, expired
    CertFiles expiresSoon; // localhost and 127.0.0.1, issued by the test authority, 5 days left
    CertFiles client;      // a client certificate issued by the test authority
    CertFiles idn; // xn--l1agef.xn--e1afmkfd.xn--p1ai (смтп.пример.рф), test authority
    std::string folder;

    static const TestPki& Get();
};

} // namespace testsupport
